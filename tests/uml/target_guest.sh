# Runs inside the user-mode Linux guest (scripts/uml-run --target): zrt-target serves emulated
# cartridges through TCMU to the guest's own kernel, and the kernel's st driver, mt-st, GNU tar
# and dd use them; zrt-mt reads what st wrote through sg: and over iSCSI from the guest's own
# portal.
#
#   target_guest.sh BUILD_DIR
#
# Prints "ok: ..." or "FAIL: ..." for each check; exits 1 if any failed. The guest has no
# /dev/fd, so no process substitution.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/guest_checks.sh" "$1"
IQN=iqn.2026-12.test.zrt:target
PORTAL=127.0.0.1:3260

# Three directories of files that tell them apart, and the archives GNU tar makes of them.
for n in 1 2 3 4 5 6; do
  mkdir -p "$S/in$n/sub"
  head -c $((n * 7000 + 123)) /dev/urandom >"$S/in$n/data"
  echo "file set $n" >"$S/in$n/sub/name"
  tar -cf "$S/expected$n.tar" -C "$S/in$n" .
done
same_tree() { diff -r "$1" "$2" >/dev/null; }
# extract ARCHIVE_DEVICE N [tar options]: unpacks from the device into out N.
extract() {
  local device=$1 n=$2; shift 2
  rm -rf "$S/out$n" && mkdir -p "$S/out$n" && tar "$@" -xf "$device" -C "$S/out$n" && same_tree "$S/in$n" "$S/out$n"
}

"$ZRT_MT" -f "sim:$S/a.zrt" create --capacity 64M >/dev/null
"$ZRT_MT" -f "sim:$S/w.zrt" create --capacity 16M --write-protect >/dev/null
"$ZRT_MT" -f "sim:$S/e.zrt" create --capacity 9M >/dev/null
"$ZRT_MT" -f "sim:$S/s.zrt" create --capacity 64M >/dev/null
# CHAP for the iSCSI portal, as the iSCSI transport takes it: an owner-only file.
umask 077
printf 'username=zrt-test\npassword=guest-secret-1234\n' >"$S/chap"
umask 022
export ZRT_ISCSI_CREDENTIALS=$S/chap

# start_target LOG ARGS...: starts zrt-target and waits for it to say it is ready.
start_target() {
  local log=$1; shift
  "$ZRT_TARGET" "$@" >"$S/$log.out" 2>"$OUT/$log.err" &
  TARGET_PID=$!
  local i
  for i in $(seq 300); do
    grep -qx ready "$S/$log.out" 2>/dev/null && return 0
    kill -0 "$TARGET_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# What zrt-target may have left in configfs: backstores, loopback and iSCSI targets, and with
# "hba" the TCMU HBA directories too. An HBA or a fabric directory made by one zrt-target stays
# when it stops while another uses it (it did not make them for itself alone); the kernel gives
# a fabric directory attributes and a discovery_auth group of its own.
leftovers() {
  local root=/sys/kernel/config/target
  {
    find "$root/core" -mindepth 2 -maxdepth 2 -path '*/user_*/*' -type d
    find "$root/loopback" "$root/iscsi" -mindepth 1 -maxdepth 1 -type d ! -name discovery_auth
    [ "${1:-}" = hba ] && find "$root/core" -mindepth 1 -maxdepth 1 -name 'user_*'
  } 2>/dev/null
}
# The non-rewinding tape node zrt-target reports for an image.
nst_of() { grep -F "$1: SCSI" "$S/$2.out" | grep -o '/dev/nst[0-9]*'; }

# zrt-mt's iSCSI initiator, the one the target lets in (with CHAP).
INITIATOR=iqn.2026-12.zrt:initiator
if ! start_target first -v --loop --iscsi "$IQN" --portal "$PORTAL" --initiator "$INITIATOR" \
     --command-timeout 5 "$S/a.zrt" "$S/w.zrt" "$S/e.zrt" "$S/s.zrt"; then
  fail "zrt-target started"; cat "$OUT/first.err"; exit 1
fi
cp "$S/first.out" "$OUT/first.out"
TAPE=$(nst_of "$S/a.zrt" first)
PROTECTED=$(nst_of "$S/w.zrt" first)
SHORT=$(nst_of "$S/e.zrt" first)
[ -c "$TAPE" ] && [ -c "$PROTECTED" ] && [ -c "$SHORT" ] && ok "the kernel attached $TAPE, $PROTECTED and $SHORT" ||
  fail "the kernel attached the three drives as tapes"
grep -q 'Sequential-Access KAVRO *ZRT-2400' <<<"$(dmesg)" && ok "st sees a KAVRO ZRT-2400" || fail "st sees a KAVRO ZRT-2400"

# GNU tar: three archives as three tape files; the second back after rewind and fsf 1.
for n in 1 2 3; do tar -cf "$TAPE" -C "$S/in$n" . || fail "tar wrote archive $n"; done
check "mt status after three archives: file 3" bash -c "mt -f $TAPE status | grep -q 'File number=3, block number=0'"
mt -f "$TAPE" rewind
check "mt status at BOT" bash -c "mt -f $TAPE status | grep -q 'BOT ONLINE'"
mt -f "$TAPE" fsf 1
check "tar reads the second archive back after rewind; fsf 1" extract "$TAPE" 2

# tell and seek, with st's defaults: it asks for device-specific addresses (BT 1), which are
# the drive's logical ones.
mt -f "$TAPE" rewind
mt -f "$TAPE" fsf 2
BLOCK=$(mt -f "$TAPE" tell | grep -o 'At block [0-9]*' | grep -o '[0-9]*')
[ -n "$BLOCK" ] && [ "$BLOCK" -gt 0 ] && ok "mt tell at the third archive: block $BLOCK" || fail "mt tell gives a block"
mt -f "$TAPE" rewind
mt -f "$TAPE" seek "$BLOCK"
check "mt seek to the told block, tar reads the third archive" extract "$TAPE" 3

# eod and append.
mt -f "$TAPE" eod
tar -cf "$TAPE" -C "$S/in4" . || fail "tar appended archive 4"
mt -f "$TAPE" rewind
mt -f "$TAPE" fsf 3
check "the archive appended after eod reads back" extract "$TAPE" 4
mt -f "$TAPE" rewind
check "archive 1 is intact after the append" extract "$TAPE" 1

# Fixed blocks: setblk 10240 and tar -b 20 (20 records of 512 bytes a block).
mt -f "$TAPE" setblk 10240
check "mt status shows the fixed block size" bash -c "mt -f $TAPE status | grep -q 'Tape block size 10240 bytes'"
mt -f "$TAPE" eod
tar -b 20 -cf "$TAPE" -C "$S/in5" . || fail "tar -b 20 wrote archive 5 in fixed blocks"
mt -f "$TAPE" rewind
mt -f "$TAPE" fsf 4
check "the fixed-block archive reads back" extract "$TAPE" 5 -b 20
mt -f "$TAPE" setblk 0

# Write protection: the kernel refuses to write, and says why.
if tar -cf "$PROTECTED" -C "$S/in1" . 2>"$S/protected.err"; then
  fail "tar wrote to a write-protected cartridge"
else
  ok "tar refused on the write-protected cartridge: $(head -n 1 "$S/protected.err")"
fi
check "mt status shows WR_PROT" bash -c "mt -f $PROTECTED status | grep -q WR_PROT"

# The end of the medium: an archive, then dd until the kernel reports ENOSPC; the archive
# before it is intact.
tar -cf "$SHORT" -C "$S/in6" . || fail "tar wrote archive 6 to the short cartridge"
if dd if=/dev/urandom of="$SHORT" bs=64k count=200 2>"$S/enospc.err"; then
  fail "dd wrote 12.8 MB to a 9 MiB cartridge"
else
  grep -q 'No space left on device' "$S/enospc.err" && ok "dd met ENOSPC at the end of the medium" ||
    fail "dd failed without ENOSPC: $(tail -n 2 "$S/enospc.err")"
fi
mt -f "$SHORT" rewind
check "the archive before the end of the medium is intact" extract "$SHORT" 6

# zrt-mt through the kernel's generic driver reads what st wrote, byte for byte.
TAPE_SG=$(grep -F "$S/a.zrt: SCSI" "$S/first.out" | grep -o '/dev/sg[0-9]*')
for n in 2 5; do
  "$ZRT_MT" -f "sg:$TAPE_SG" rewind fsf $((n == 2 ? 1 : 4)) read "$S/sg$n.tar" 2>>"$S/zrt-mt.err" &&
    cmp -s "$S/sg$n.tar" "$S/expected$n.tar" && ok "zrt-mt -f sg:$TAPE_SG read st's archive $n byte for byte" ||
    fail "zrt-mt -f sg: read archive $n: $(tail -n 1 "$S/zrt-mt.err")"
done

# zrt-mt through sg, stopped and continued again and again while it writes: each block reaches
# the drive once, in order (a request that a stop interrupts must not be handed over again).
STOPPED=$(nst_of "$S/s.zrt" first)
STOPPED_SG=$(grep -F "$S/s.zrt: SCSI" "$S/first.out" | grep -o '/dev/sg[0-9]*')
head -c $((32 << 20)) /dev/urandom >"$S/stopped.src"
"$ZRT_MT" -f "sg:$STOPPED_SG" rewind write "$S/stopped.src" --block-size 0 weof >/dev/null 2>"$S/stopped.err" &
WRITER=$!
stops=0
until_time=$((SECONDS + 120))
while [ $SECONDS -lt $until_time ] && kill -STOP "$WRITER" 2>/dev/null; do
  kill -CONT "$WRITER"
  stops=$((stops + 1))
done
kill -CONT "$WRITER" 2>/dev/null
wait "$WRITER"
status=$?
mt -f "$STOPPED" rewind && dd if="$STOPPED" of="$S/stopped.back" bs=64k status=none 2>>"$S/stopped.err"
[ $status = 0 ] && cmp -s "$S/stopped.src" "$S/stopped.back" &&
  ok "zrt-mt through sg, stopped $stops times while it wrote, wrote each block once" ||
  fail "zrt-mt through sg, stopped $stops times: status $status, $(stat -c %s "$S/stopped.back" 2>/dev/null) of $((32 << 20)) bytes back as written; $(tail -n 1 "$S/stopped.err")"

# zrt-mt over iSCSI from the guest's own portal reads what st wrote, byte for byte.
ADDRESS=iscsi://$PORTAL/$IQN/0
if "$ZRT_MT" -f "$ADDRESS" rewind fsf 1 read "$S/read2.tar" 2>"$S/zrt-mt.err"; then
  cmp -s "$S/read2.tar" "$S/expected2.tar" && ok "zrt-mt read st's second archive byte for byte over iSCSI" ||
    fail "zrt-mt read the second archive, but not byte for byte"
else
  fail "zrt-mt read over iSCSI: $(cat "$S/zrt-mt.err")"
fi
"$ZRT_MT" -f "$ADDRESS" rewind fsf 4 read "$S/read5.tar" 2>>"$S/zrt-mt.err" &&
  cmp -s "$S/read5.tar" "$S/expected5.tar" && ok "zrt-mt read the fixed-block archive byte for byte" ||
  fail "zrt-mt read the fixed-block archive: $(tail -n 1 "$S/zrt-mt.err")"
env -u ZRT_ISCSI_CREDENTIALS "$ZRT_MT" -f "$ADDRESS" status >/dev/null 2>"$S/nochap.err"
nochap=$?
grep -q 'Authentication failure' "$S/nochap.err" &&
  ok "the portal refuses an initiator without CHAP (status $nochap): $(head -n 1 "$S/nochap.err")" ||
  fail "an initiator without CHAP: status $nochap, $(head -n 3 "$S/nochap.err")"
grep -q guest-secret "$OUT/first.err" "$S/first.out" && fail "the CHAP secret is in zrt-target's output" ||
  ok "the CHAP secret is in none of zrt-target's output"

# Which commands the target core hands through to the backstore and which it answers itself
# (tcmu/README.md): each is sent through the generic device of the short cartridge's LUN, and
# zrt-target's trace shows what reached it.
GENERIC=$(grep -F "$S/e.zrt: SCSI" "$S/first.out" | grep -o '/dev/sg[0-9]*')
probe() {  # probe NAME EXPECTED(through|core) CDB-BYTES... (data-in up to 512 bytes)
  local name=$1 expected=$2; shift 2
  local before after
  before=$(grep -c '^zrt-target: e: ' "$OUT/first.err")
  sg_raw -r 512 "$GENERIC" "$@" >/dev/null 2>&1
  sleep 0.2
  after=$(grep -c '^zrt-target: e: ' "$OUT/first.err")
  local seen=core
  [ "$after" -gt "$before" ] && seen=through
  echo "$name: $seen" >>"$OUT/handed-through"
  local words="answered by the target core"
  [ "$seen" = through ] && words="handed through to zrt-target"
  [ "$seen" = "$expected" ] && ok "$name: $words" ||
    fail "$name was expected $expected, was $seen"
}
probe "REPORT LUNS" core a0 00 00 00 00 00 00 00 02 00 00 00
probe "RESERVE(6)" core 16 00 00 00 00 00
probe "RELEASE(6)" core 17 00 00 00 00 00
probe "PERSISTENT RESERVE IN" core 5e 00 00 00 00 00 00 02 00 00
probe "INQUIRY" through 12 00 00 00 60 00
probe "INQUIRY, device identification page" through 12 01 83 00 60 00
probe "REQUEST SENSE" through 03 00 00 00 20 00
probe "TEST UNIT READY" through 00 00 00 00 00 00
probe "MODE SENSE(10)" through 5a 00 3f 00 00 00 00 00 ff 00
probe "LOG SENSE" through 4d 00 40 00 00 00 00 00 ff 00
probe "REPORT SUPPORTED OPERATION CODES" through a3 0c 00 00 00 00 00 00 01 00 00 00
probe "REPORT TARGET PORT GROUPS" through a3 0a 00 00 00 00 00 00 01 00 00 00
probe "READ ATTRIBUTE" through 8c 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00

# A stream of known bytes, written slowly (64 KiB every 10 ms) so that a signal comes mid-write.
head -c $((8 << 20)) /dev/urandom >"$S/stream"
slow_write() {  # slow_write DEVICE ERRORS
  (for i in $(seq 128); do dd if="$S/stream" bs=64k skip=$((i - 1)) count=1 status=none || break; sleep 0.01; done) |
    dd of="$1" bs=64k iflag=fullblock 2>"$2" &
  WRITER_PID=$!
}
# The blocks the drive took (WRITE GOOD in the trace) since the last spacing, the eod before the
# write: st may still write its closing filemark while zrt-target stops, so a filemark after them
# does not start the count again.
acknowledged_writes() { awk '/Space\(6\)/ { n = 0 } /Write\(6\).*: Good/ { n++ } END { print n + 0 }' "$1"; }

# SIGTERM mid-write: the command in hand finished, nothing left in configfs, the image durable
# with every block the drive took.
mt -f "$TAPE" eod
slow_write "$TAPE" "$S/terminated.err"
sleep 1
kill -TERM "$TARGET_PID"
wait "$TARGET_PID"
status=$?
wait "$WRITER_PID"
[ $status = 0 ] && ok "zrt-target ended on SIGTERM mid-write with status 0" || fail "zrt-target ended on SIGTERM with status $status"
LEFT=$(leftovers hba)
[ -z "$LEFT" ] && ok "nothing left behind in configfs" || fail "left in configfs: $LEFT"
[ ! -e "$TAPE" ] && ok "the kernel's tape device went with the LUN" || fail "$TAPE is still there"
"$ZRT_MT" -f "sim:$S/a.zrt" rewind fsf 1 read "$S/after-term2.tar" 2>>"$S/zrt-mt.err" &&
  cmp -s "$S/after-term2.tar" "$S/expected2.tar" && ok "the image reopens with the archives st wrote" ||
  fail "the image reopens after SIGTERM: $(tail -n 1 "$S/zrt-mt.err")"
TAKEN=$(acknowledged_writes "$OUT/first.err")
"$ZRT_MT" -f "sim:$S/a.zrt" rewind fsf 5 read "$S/terminated.bin" 2>>"$S/zrt-mt.err" || true
head -c $((TAKEN * 65536)) "$S/stream" >"$S/taken.bin"
[ "$TAKEN" -gt 0 ] && cmp -s "$S/terminated.bin" "$S/taken.bin" &&
  ok "the $TAKEN blocks the drive took before SIGTERM are in the image, byte for byte" ||
  fail "after SIGTERM the image holds $(stat -c %s "$S/terminated.bin" 2>/dev/null) bytes of the $TAKEN blocks taken"

# Two zrt-targets share the HBA and the loopback fabric: the one that made them stops first,
# cleanly, leaving them to the other, whose drive still serves; then the other stops, and
# nothing is left.
"$ZRT_MT" -f "sim:$S/x.zrt" create --capacity 16M >/dev/null
"$ZRT_MT" -f "sim:$S/y.zrt" create --capacity 16M >/dev/null
if start_target maker --loop "$S/x.zrt" && MAKER=$TARGET_PID && start_target sharer --loop "$S/y.zrt"; then
  SHARER=$TARGET_PID
  kill -TERM "$MAKER"; wait "$MAKER"; maker_status=$?
  SHARED_TAPE=$(nst_of "$S/y.zrt" sharer)
  [ $maker_status = 0 ] && mt -f "$SHARED_TAPE" status >/dev/null &&
    ok "the zrt-target that made the HBA and the fabric stopped first with status 0; the other still serves" ||
    fail "the first of two zrt-targets stopped with status $maker_status: $(cat "$OUT/maker.err")"
  kill -TERM "$SHARER"; wait "$SHARER"; sharer_status=$?
  LEFT=$(leftovers)
  [ $sharer_status = 0 ] && [ -z "$LEFT" ] && ok "the second stopped with status 0, nothing left" ||
    fail "the second of two zrt-targets: status $sharer_status, left: $LEFT"
else
  fail "two zrt-targets side by side: $(cat "$OUT/maker.err" "$OUT/sharer.err" 2>/dev/null)"
fi

# SIGTERM while zrt-target is still setting up, at a few moments: whatever it had set up is
# undone.
for delay in 0.02 0.1 0.3; do
  "$ZRT_TARGET" --loop --iscsi "$IQN" --portal "$PORTAL" --initiator "$INITIATOR" "$S/a.zrt" \
    >"$S/early.out" 2>"$S/early.err" &
  early=$!
  sleep "$delay"
  kill -TERM "$early"
  wait "$early"
  early_status=$?
  LEFT=$(leftovers)
  # 143: the signal came before the program took signals in hand, when it had done nothing.
  { [ $early_status = 0 ] || [ $early_status = 143 ]; } && [ -z "$LEFT" ] &&
    ok "SIGTERM $delay s after the start: status $early_status, nothing left ($(tail -n 1 "$S/early.err"))" ||
    fail "SIGTERM $delay s after the start: status $early_status, left: $LEFT $(cat "$S/early.err")"
done

# SIGKILL mid-write: the kernel sees the device fail, and every file st closed is intact.
if ! start_target second --loop --command-timeout 3 "$S/a.zrt"; then
  fail "zrt-target started again"; cat "$OUT/second.err"
else
  TAPE=$(nst_of "$S/a.zrt" second)
  # The data cut short by SIGTERM is a file of its own, then archive 6. Whether st's closing
  # filemark reached the drive before it stopped is a race, so archive 6 is found by its block.
  mt -f "$TAPE" eod
  mt -f "$TAPE" weof 1
  ARCHIVE6=$(mt -f "$TAPE" tell | grep -o 'At block [0-9]*' | grep -o '[0-9]*')
  tar -cf "$TAPE" -C "$S/in6" . || fail "tar wrote archive 6 before the kill"
  slow_write "$TAPE" "$S/killed.err"
  sleep 1
  kill -KILL "$TARGET_PID"
  wait "$TARGET_PID" 2>/dev/null
  started=$SECONDS
  wait "$WRITER_PID"
  grep -q 'Input/output error' "$S/killed.err" &&
    ok "dd failed with EIO $((SECONDS - started)) s after the kill" ||
    fail "dd after the kill: $(tail -n 2 "$S/killed.err")"
  for n in 1 2 3 4 5 6; do
    place="rewind fsf $((n - 1))"; [ $n = 6 ] && place="seek $ARCHIVE6"
    "$ZRT_MT" -f "sim:$S/a.zrt" $place read "$S/killed$n.tar" 2>>"$S/zrt-mt.err" &&
      cmp -s "$S/killed$n.tar" "$S/expected$n.tar" || { fail "archive $n after the kill"; continue; }
    ok "archive $n is intact after SIGKILL"
  done

  # The backstore and its LUN outlive the killed server; zrt-target takes them over, and
  # nothing the killed one left in the ring is carried out again.
  # It also opens an iSCSI portal to any initiator, which must then log in with CHAP.
  OPEN_PORTAL=127.0.0.1:3261
  if start_target third --existing --name a --iscsi "$IQN.open" --portal "$OPEN_PORTAL" "$S/a.zrt"; then
    ok "zrt-target took over the backstore left by the killed one"
    mt -f "$TAPE" rewind 2>/dev/null || mt -f "$TAPE" rewind
    mt -f "$TAPE" seek "$ARCHIVE6"
    check "archive 6 reads back through the LUN the killed server left" extract "$TAPE" 6
    check "a portal open to any initiator lets one in with CHAP" "$ZRT_MT" -f "iscsi://$OPEN_PORTAL/$IQN.open/0" status
    env -u ZRT_ISCSI_CREDENTIALS "$ZRT_MT" -f "iscsi://$OPEN_PORTAL/$IQN.open/0" status >/dev/null 2>"$S/open-nochap.err"
    grep -q 'Authentication failure' "$S/open-nochap.err" &&
      ok "a portal open to any initiator refuses one without CHAP" ||
      fail "a portal open to any initiator, without CHAP: $(head -n 2 "$S/open-nochap.err")"
    kill -TERM "$TARGET_PID"
    wait "$TARGET_PID"
    [ -d /sys/kernel/config/target/core/user_0/a ] && ok "a backstore taken over is left in place" ||
      fail "the backstore taken over was removed"
    [ ! -e "/sys/kernel/config/target/iscsi/$IQN.open" ] && ok "the portal it opened is gone" ||
      fail "the portal zrt-target opened is left in configfs"
  else
    fail "zrt-target took over the backstore: $(cat "$OUT/third.err")"
  fi
fi

cp "$S/check.log" "$OUT/check.log" 2>/dev/null
dmesg >"$OUT/dmesg"
[ $failures = 0 ] && echo "all checks passed"
exit $((failures > 0))
