#!/bin/bash
# Inside the guest of tests/uml/power_cut_test: runs the steps of $ZRT_UML_OUT/plan with zrt-mt
# on a cartridge image on an ext4 filesystem of the guest's first disk, and logs every filemark
# the drive acknowledges as it arrives.
#
#   power_cut_guest.sh ZRT_MT kill|log
#
# The filesystem is mounted with $ZRT_CUT_MOUNT_OPTIONS (default: ext4's defaults, data=ordered).
#
# kill: the filesystem is on /dev/ubdb itself; the host cuts the power (kills the guest) at a
#       moment of its choosing after $ZRT_UML_OUT/armed (mounted) or $ZRT_UML_OUT/writing (a
#       write begins) appears.
# log:  the filesystem is on a dm-log-writes device over /dev/ubdb that logs every write, flush
#       and FUA to /dev/ubdc, with a mark at each step and acknowledgement, for the host to replay
#       up to each of them; the guest is not killed.
#
# Plan lines:
#   create BYTES               makes the cartridge (acknowledged as "created")
#   check COUNT                status, then rewind and read up to COUNT tape files into
#                              $ZRT_UML_OUT/got/N, the JSON report in $ZRT_UML_OUT/check.json
#   read COUNT                 the same into the guest's scratch space (a reader's run, kept
#                              nowhere: what it writes to the image is what matters)
#   write START BLOCK ID...    rewind, space over START files, and write $ZRT_UML_OUT/data/ID of
#                              each ID as one tape file in blocks of BLOCK bytes (0: 64 KiB);
#                              every file is closed by its own filemark (weof), except that the
#                              last one is closed by zrt-mt at the end of the run when START is
#                              odd and the file is not empty
#   nudged START BLOCK ID      the same for one file, fed through a pipe that pauses halfway for
#                              two seconds, in the middle of which another file on the filesystem
#                              is synced (as any program may do), which commits the filesystem's
#                              journal in the middle of the write
# Acknowledgements go to $ZRT_UML_OUT/acks ("created", "ack:ID", "step:N", "exit:STATUS"), each
# line synced as it is written (hostfs keeps what the guest writes in the guest's page cache,
# which a killed guest loses), and in log mode also as marks in the write log.
set -uo pipefail
ZRT=${1:?usage: power_cut_guest.sh ZRT_MT kill|log}
MODE=${2:?usage: power_cut_guest.sh ZRT_MT kill|log}
OUT=$ZRT_UML_OUT
set -- $ZRT_UML_DISKS
DISK=$1 LOG_DISK=${2:-}
FS=$ZRT_UML_SCRATCH/fs
IMAGE=$FS/tape.zrt
LOG_NAME=zrt-cut

mark() {
  echo "$1" >>"$OUT/acks" && sync "$OUT/acks"
  if [ "$MODE" = log ]; then dmsetup message "$LOG_NAME" 0 mark "$1" || exit 1; fi
}

# Reads zrt-mt's trace on standard input: each filemark the drive answers Good acknowledges the
# next file of those named.
acknowledge_filemarks() {
  local line pending=0 next=1
  while IFS= read -r line; do
    case $line in
      *"Write filemarks(6) cdb:"*) pending=1 ;;
      *"-> "*)
        if [ $pending = 1 ] && [[ $line == *"-> Good"* ]] && [ $next -le $# ]; then
          mark "ack:${!next}"
          next=$((next + 1))
        fi
        pending=0 ;;
    esac
  done
}

read_files() {  # read_files COUNT DIRECTORY: status, rewind, up to COUNT reads
  local count=$1 directory=$2 i
  local commands=(status rewind)
  mkdir -p "$directory"
  for ((i = 0; i < count; i++)); do commands+=(read "$directory/$i"); done
  "$ZRT" --json -f "sim:$IMAGE" "${commands[@]}" 2>"$directory/stderr"
}

write_files() {  # write_files START BLOCK ID...
  local start=$1 block=$2 id; shift 2
  local commands=(rewind)
  [ "$start" -gt 0 ] && commands+=(fsf "$start")
  for id in "$@"; do commands+=(write "$OUT/data/$id" --block-size "$block" weof); done
  # An odd start leaves the last file to the filemark zrt-mt writes at the end of the run
  # (which ends no file that is empty: a closed tape device writes no filemark after nothing).
  [ $((start % 2)) = 1 ] && [ -s "$OUT/data/$id" ] && unset 'commands[-1]'
  { "$ZRT" -v -f "sim:$IMAGE" "${commands[@]}" 2>&1 >/dev/null; echo "exit:$?" >>"$OUT/acks"; } |
    acknowledge_filemarks "$@"
}

# The same, for one file fed through a pipe that pauses halfway while another file is synced.
write_nudged() {  # write_nudged START BLOCK ID
  local start=$1 block=$2 id=$3 data=$OUT/data/$3 half
  local commands=(rewind)
  [ "$start" -gt 0 ] && commands+=(fsf "$start")
  commands+=(write - --block-size "$block" weof)
  half=$(($(stat -c %s "$data") / 2))
  { head -c "$half" "$data"; sleep 1; : >"$FS/nudge"; sync "$FS/nudge"; sleep 1
    tail -c +$((half + 1)) "$data"; } |
    { "$ZRT" -v -f "sim:$IMAGE" "${commands[@]}" 2>&1 >/dev/null; echo "exit:$?" >>"$OUT/acks"; } |
    acknowledge_filemarks "$id"
}

device=$DISK
if [ "$MODE" = log ]; then
  dmsetup create "$LOG_NAME" --table "0 $(blockdev --getsz "$DISK") log-writes $DISK $LOG_DISK" &&
    dmsetup mknodes "$LOG_NAME" || exit 1
  device=/dev/mapper/$LOG_NAME
fi
mkdir -p "$FS" && mount -t ext4 -o "${ZRT_CUT_MOUNT_OPTIONS:-defaults}" "$device" "$FS" || exit 1
export HOME=$FS XDG_STATE_HOME=$FS/state
: >"$OUT/armed"

step=0
while read -r verb first second rest <&3; do
  step=$((step + 1))
  [ "$MODE" = log ] && mark "step:$step"
  case $verb in
    create) "$ZRT" -f "sim:$IMAGE" create --capacity "$first" && mark created ;;
    check)
      read_files "$first" "$OUT/got" >"$OUT/check.json"
      sync "$OUT/check.json" "$OUT/got"/* && : >"$OUT/checked" ;;
    read) read_files "$first" "$ZRT_UML_SCRATCH/read" >/dev/null ;;
    write) : >"$OUT/writing"; write_files "$first" "$second" $rest ;;
    nudged) : >"$OUT/writing"; write_nudged "$first" "$second" $rest ;;
    *) echo "unknown step: $verb"; exit 1 ;;
  esac
done 3<"$OUT/plan"
: >"$OUT/done"

if [ "$MODE" = log ]; then
  umount "$FS" && dmsetup remove "$LOG_NAME" || exit 1
fi
