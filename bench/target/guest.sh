# Usage: bash bench/target/guest.sh BUILD SIZE_MIB ROUNDS BLOCKS
# Inside the guest (bench/target/run): BUILD SIZE_MIB ROUNDS BLOCKS.
set -euo pipefail
# --help prints the comment above.
[[ ${1-} == -h || ${1-} == --help ]] && { sed -n '/^#!/d;/^[^#]/q;s/^# \{0,1\}//p' "$0"; exit 0; }
BUILD=$1 SIZE=$2 ROUNDS=$3 BLOCKS=$4
S=$ZRT_UML_SCRATCH
export HOME=$S
"$BUILD/tools/zrt-mt" -f "sim:$S/bench.zrt" create --capacity $((SIZE * 2 + 64))M >/dev/null
head -c $((SIZE << 20)) /dev/urandom >"$S/source"
"$BUILD/target/zrt-target" --loop "$S/bench.zrt" >"$S/target.out" 2>"$S/target.err" &
TARGET=$!
for i in $(seq 300); do grep -qx ready "$S/target.out" 2>/dev/null && break; sleep 0.1; done
TAPE=$(grep -o '/dev/nst[0-9]*' "$S/target.out")
[ -c "$TAPE" ] || { cat "$S/target.err"; exit 1; }

now() { date +%s.%N; }
to_tape() { mt -f "$TAPE" rewind; local t=$(now); dd if="$S/source" of="$TAPE" bs="$1" status=none; awk -v end="$(now)" -v start="$t" 'BEGIN { print end - start }'; }
to_file() { rm -f "$S/copy"; local t=$(now); dd if="$S/source" of="$S/copy" bs="$1" conv=fsync status=none; awk -v end="$(now)" -v start="$t" 'BEGIN { print end - start }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "dd of $SIZE MiB: to $TAPE (TCMU, tcm_loop, the emulated drive) against to a file on tmpfs, $ROUNDS rounds"
printf '%-8s %12s %12s %10s %10s %8s\n' block "tape s" "file s" "tape MB/s" "file MB/s" ratio
for bs in $BLOCKS; do
  : >"$S/tape.times"; : >"$S/file.times"
  to_tape "$bs" >/dev/null  # warm-up: the image's first pass allocates its pages
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) = 1 ]; then
      to_tape "$bs" >>"$S/tape.times"; to_file "$bs" >>"$S/file.times"
    else
      to_file "$bs" >>"$S/file.times"; to_tape "$bs" >>"$S/tape.times"
    fi
  done
  tape=$(median <"$S/tape.times") file=$(median <"$S/file.times")
  awk -v bs="$bs" -v t="$tape" -v f="$file" -v mib="$SIZE" 'BEGIN {
    printf "%-8s %12.3f %12.3f %10.1f %10.1f %7.2fx\n", bs, t, f, mib * 1.048576 / t, mib * 1.048576 / f, f / t }'
done
kill -TERM "$TARGET"
wait "$TARGET"
