# Usage: bash bench/tcmu/guest.sh BUILD SIZE_MIB ROUNDS BLOCKS
# Inside the guest (bench/tcmu/run): BUILD SIZE_MIB ROUNDS BLOCKS.
set -euo pipefail
# --help prints the comment above.
[[ ${1-} == -h || ${1-} == --help ]] && { sed -n '/^#!/d;/^[^#]/q;s/^# \{0,1\}//p' "$0"; exit 0; }
BUILD=$1 SIZE=$2 ROUNDS=$3 BLOCKS=$4
S=$ZRT_UML_SCRATCH
export HOME=$S XDG_STATE_HOME=$S/state
ZRT_MT=$BUILD/mt/zrt-mt
"$ZRT_MT" -f "sim:$S/bench.zrt" create --capacity $((SIZE * 2 + 64))M >/dev/null
head -c $((SIZE << 20)) /dev/urandom >"$S/source"
"$BUILD/tcmu/zrt-target" --loop "$S/bench.zrt" >"$S/target.out" 2>"$S/target.err" &
TARGET=$!
for i in $(seq 300); do grep -qx ready "$S/target.out" 2>/dev/null && break; sleep 0.1; done
TAPE=$(grep -o '/dev/nst[0-9]*' "$S/target.out")
[ -c "$TAPE" ] || { cat "$S/target.err"; exit 1; }
# The same LUN's generic node, for zrt-mt.
SG=/dev/$(ls "/sys/class/scsi_tape/${TAPE#/dev/}/device/scsi_generic/")
[ -c "$SG" ] || { echo "no generic node for $TAPE" >&2; exit 1; }

now() { date +%s.%N; }
# Runs "$@" and prints its wall time in seconds.
timed() { local t=$(now); "$@"; awk -v end="$(now)" -v start="$t" 'BEGIN { print end - start }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The tape's dd ends as a user's does, with the filemark st writes at close; the file's with
# conv=fsync. The rewind before each tape round is not timed.
to_tape() { mt -f "$TAPE" rewind; timed dd if="$S/source" of="$TAPE" bs="$1" status=none; }
to_file() { rm -f "$S/copy"; timed dd if="$S/source" of="$S/copy" bs="$1" conv=fsync status=none; }
# Both read back what the last round of the same block size wrote; tape and file are in the
# guest's memory alike (the image and the copy on tmpfs).
from_tape() { mt -f "$TAPE" rewind; timed dd if="$TAPE" of=/dev/null bs="$1" status=none; }
from_file() { timed dd if="$S/copy" of=/dev/null bs="$1" status=none; }
# zrt-mt through the generic node against dd through st, each as a user runs it, the rewind,
# the process and the opening of the drive timed on both sides; 64 KiB variable blocks, the
# tape file ended by one filemark on both.
sg_write() { timed sh -c "$ZRT_MT -f sg:$SG rewind write $S/source --block-size 0 weof >/dev/null 2>>$S/zrt-mt.err"; }
st_write() { timed sh -c "mt -f $TAPE rewind && dd if=$S/source of=$TAPE bs=64k status=none"; }
sg_read() { timed sh -c "$ZRT_MT -f sg:$SG rewind read - --block-size 0 >/dev/null 2>>$S/zrt-mt.err"; }
st_read() { timed sh -c "mt -f $TAPE rewind && dd if=$TAPE of=/dev/null bs=64k status=none"; }

# pair LABEL BLOCK OURS THEIRS: ROUNDS rounds of both, alternating which goes first; prints
# the medians, their ratio THEIRS/OURS (1.0: as fast as THEIRS), and the median of the rounds'
# own ratios, each of two runs next to each other in time: on a shared machine, whose load
# moves the times by half from one second to the next, that one moves least.
pair() {
  local label=$1 bs=$2 ours=$3 theirs=$4
  : >"$S/ours.times"; : >"$S/theirs.times"
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) = 1 ]; then
      "$ours" "$bs" >>"$S/ours.times"; "$theirs" "$bs" >>"$S/theirs.times"
    else
      "$theirs" "$bs" >>"$S/theirs.times"; "$ours" "$bs" >>"$S/ours.times"
    fi
  done
  local a b paired
  a=$(median <"$S/ours.times") b=$(median <"$S/theirs.times")
  paired=$(paste "$S/ours.times" "$S/theirs.times" | awk '{ print $2 / $1 }' | median)
  awk -v label="$label" -v bs="$bs" -v a="$a" -v b="$b" -v p="$paired" -v mib="$SIZE" 'BEGIN {
    printf "%-24s %-6s %10.3f %10.3f %10.1f %10.1f %7.2fx %7.2fx\n", label, bs, a, b, mib * 1.048576 / a, mib * 1.048576 / b, b / a, p }'
}

echo "$SIZE MiB a round, $ROUNDS rounds, medians; $TAPE is the emulated drive through TCMU and tcm_loop, $SG its generic node, the file on tmpfs"
printf '%-24s %-6s %10s %10s %10s %10s %8s %8s\n' case block "ours s" "theirs s" "ours MB/s" "theirs MB/s" ratio paired
for bs in $BLOCKS; do
  to_tape "$bs" >/dev/null  # warm-up: the image's first pass allocates its pages
  pair "dd to tape / to file" "$bs" to_tape to_file
  pair "dd from tape / file" "$bs" from_tape from_file
done
pair "zrt-mt sg / dd st write" 64k sg_write st_write
pair "zrt-mt sg / dd st read" 64k sg_read st_read
kill -TERM "$TARGET"
wait "$TARGET"
