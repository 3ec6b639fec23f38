# Sourced by the guest scripts: each check prints "ok: ..." or "FAIL: ...", and failures counts
# the ones that failed. check WHAT COMMAND... runs COMMAND, its output into $S/check.log.
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {
  local what=$1; shift
  if "$@" >>"$S/check.log" 2>&1; then ok "$what"; else fail "$what (see check.log)"; fi
}
