# Sourced by the guest scripts that run zrt-target, with the build directory as $1: the
# programs, the guest's scratch and results directories (S, OUT), and the checks. Each check
# prints "ok: ..." or "FAIL: ...", and failures counts the ones that failed; check WHAT
# COMMAND... runs COMMAND with its output into $S/check.log.
BUILD=$1
ZRT_MT=$BUILD/mt/zrt-mt
ZRT_TARGET=$BUILD/tcmu/zrt-target
S=$ZRT_UML_SCRATCH
OUT=$ZRT_UML_OUT
# zrt-mt keeps its state under HOME: the guest's own, not the host's root.
export HOME=$S
unset XDG_STATE_HOME XDG_DATA_HOME LIBISCSI_CHAP_USERNAME LIBISCSI_CHAP_PASSWORD
failures=0
ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {
  local what=$1; shift
  if "$@" >>"$S/check.log" 2>&1; then ok "$what"; else fail "$what (see check.log)"; fi
}
