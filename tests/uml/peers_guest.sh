# Runs inside the user-mode Linux guest (scripts/uml-run --target --modules loop): Linux tape
# software against the emulated drive through st, zrt-target serving it through TCMU and
# tcm_loop: mt-st's settings and partitions, tell and seek with st's defaults, sg3_utils'
# identity and inquiry commands, dump and restore and GNU tar across two small cartridges,
# and Bacula's btape. Each result is checked, not only the exit status.
#
#   peers_guest.sh BUILD_DIR
#
# Prints "ok: ..." or "FAIL: ..." for each check; exits 1 if any failed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/guest_checks.sh" "$1"
same_tree() { diff -r "$1" "$2" >/dev/null; }

for n in 1 2 3; do
  mkdir -p "$S/in$n/sub"
  head -c $((n * 9000 + 77)) /dev/urandom >"$S/in$n/data"
  echo "file set $n" >"$S/in$n/sub/name"
done
# What spans two small cartridges: more than one holds before its early warning.
mkdir -p "$S/big"
for n in 1 2 3 4 5 6 7; do head -c 1000000 /dev/urandom >"$S/big/f$n"; done
extract() {  # extract DEVICE N: unpacks one archive into out N and compares it with in N
  rm -rf "$S/out$2" && mkdir -p "$S/out$2" && tar -xf "$1" -C "$S/out$2" && same_tree "$S/in$2" "$S/out$2"
}

for image in p d1 d2 t1 t2; do
  size=9M; [ $image = p ] && size=64M
  "$ZRT_MT" -f "sim:$S/$image.zrt" create --capacity $size >/dev/null
done
# btape's test writes twice 10,000 blocks (of 16 KiB here, a setting of its device), and its
# fill a cartridge that holds more than 10,000 of them: more than the guest's memory holds, so
# on the host's disk.
"$ZRT_MT" -f "sim:$OUT/b.zrt" create --capacity 512M >/dev/null
"$ZRT_MT" -f "sim:$OUT/f.zrt" create --capacity "${ZRT_PEERS_FILL_CAPACITY:-352M}" >/dev/null

"$ZRT_TARGET" --loop "$S/p.zrt" "$S/d1.zrt" "$S/d2.zrt" "$S/t1.zrt" "$S/t2.zrt" "$OUT/b.zrt" \
  "$OUT/f.zrt" \
  >"$S/target.out" 2>"$OUT/target.err" &
TARGET_PID=$!
for i in $(seq 300); do grep -qx ready "$S/target.out" 2>/dev/null && break; sleep 0.1; done
grep -qx ready "$S/target.out" || { fail "zrt-target started"; cat "$OUT/target.err"; exit 1; }
cp "$S/target.out" "$OUT/target.out"
nst_of() { grep -F "/$1.zrt: SCSI" "$S/target.out" | grep -o '/dev/nst[0-9]*'; }
sg_of() { grep -F "/$1.zrt: SCSI" "$S/target.out" | grep -o '/dev/sg[0-9]*'; }
P=$(nst_of p); P_SG=$(sg_of p)

# Byte N (from 0) of a mode page sensed through sg: MODE SENSE(6) with DBD.
data_bytes() {  # data_bytes SG CDB...: the data-in of a command, one hex byte a line
  local sg=$1; shift
  sg_raw -b -r 512 "$sg" "$@" 2>/dev/null | od -An -tx1 -v | tr -s ' ' '\n' | grep -v '^$'
}
page_byte() {  # page_byte SG PAGE N
  data_bytes "$1" 1a 08 "$2" 00 40 00 | sed -n "$(( $3 + 5 ))p"
}

# mt-st's settings: compression on and off (st sends back the sensed block descriptor).
check "mt compression 1" mt -f "$P" compression 1
[ "$(page_byte "$P_SG" 0f 2)" = c0 ] && ok "the drive has compression on (DCE set)" ||
  fail "compression after mt compression 1: byte $(page_byte "$P_SG" 0f 2)"
check "mt compression 0" mt -f "$P" compression 0
[ "$(page_byte "$P_SG" 0f 2)" = 40 ] && ok "the drive has compression off" ||
  fail "compression after mt compression 0: byte $(page_byte "$P_SG" 0f 2)"
printf 'manufacturer=KAVRO model = "ZRT-2400" {\n  mode1 blocksize=0 compression=1\n}\n' >"$S/stinit.def"
check "stinit with compression=1" stinit -f "$S/stinit.def" "$P"
[ "$(page_byte "$P_SG" 0f 2)" = c0 ] && ok "stinit turned compression on" || fail "stinit's compression"
mt -f "$P" compression 0

# The block size, density and buffering as mt-st sets them; MODE SENSE shows what the drive took.
descriptor_bytes() {  # descriptor_bytes SG FIRST LAST: bytes of the block descriptor (from 0)
  data_bytes "$1" 1a 00 00 00 0c 00 | sed -n "$(( $2 + 5 )),$(( $3 + 5 ))p" | tr -d '\n'
}
check "mt setblk 512" mt -f "$P" setblk 512
[ "$(descriptor_bytes "$P_SG" 5 7)" = 000200 ] && ok "the drive has fixed blocks of 512" ||
  fail "block length after setblk 512: $(descriptor_bytes "$P_SG" 5 7)"
mt -f "$P" status | grep "Tape block size 512 bytes. Density code 0x4c" >/dev/null &&
  ok "mt status shows the block size and density" || fail "mt status after setblk 512"
check "mt setblk 0" mt -f "$P" setblk 0
[ "$(descriptor_bytes "$P_SG" 5 7)" = 000000 ] && ok "variable blocks again" || fail "setblk 0"
check "mt setdensity 0x4c" mt -f "$P" setdensity 0x4c
check "mt drvbuffer 1" mt -f "$P" drvbuffer 1
[ "$(data_bytes "$P_SG" 1a 08 00 00 04 00 | sed -n 3p)" = 10 ] && ok "the drive is buffered" ||
  fail "buffered mode after drvbuffer 1"

# Partitions: mkpartition (st sends the rest as FFFFh), a tar archive in each, partseek,
# and back to one partition. st partitions only a drive it is told can.
mt -f "$P" stsetoptions can-partitions
check "mt mkpartition 20" mt -f "$P" mkpartition 20
[ "$(page_byte "$P_SG" 11 3)" = 01 ] && ok "two partitions" || fail "partitions after mkpartition 20"
mt -f "$P" setpartition 1 && tar -cf "$P" -C "$S/in1" . && mt -f "$P" setpartition 0 &&
  tar -cf "$P" -C "$S/in2" . || fail "tar into each partition"
mt -f "$P" partseek 1 0
check "mt partseek 1 0, the archive of partition 1" extract "$P" 1
mt -f "$P" partseek 0 0
check "mt partseek 0 0, the archive of partition 0" extract "$P" 2
check "mt mkpartition 0" mt -f "$P" mkpartition 0
[ "$(page_byte "$P_SG" 11 3)" = 00 ] && ok "one partition again" || fail "partitions after mkpartition 0"

# tell and seek with st's defaults (no scsi2logical): st asks for BT=1 positions.
for n in 1 2 3; do tar -cf "$P" -C "$S/in$n" . || fail "tar archive $n"; done
mt -f "$P" rewind && mt -f "$P" fsf 2
BLOCK=$(mt -f "$P" tell | grep -o 'At block [0-9]*' | grep -o '[0-9]*')
[ -n "$BLOCK" ] && [ "$BLOCK" -gt 0 ] && ok "mt tell: block $BLOCK" || fail "mt tell gives a block"
mt -f "$P" rewind && mt -f "$P" seek "${BLOCK:-0}"
check "mt seek to the told block, tar reads the third archive" extract "$P" 3

# sg3_utils: identity and the inquiry commands tools use.
SERIAL=$(sg_vpd -p sn "$P_SG" 2>/dev/null | sed -n 's/.*Unit serial number: *//p')
[ -n "$SERIAL" ] && ok "sg_vpd -p sn: $SERIAL" || fail "sg_vpd -p sn"
sg_vpd -p di "$P_SG" >"$S/di.txt" 2>&1
grep -q "KAVRO" "$S/di.txt" && grep -q "$SERIAL" "$S/di.txt" &&
  ok "sg_vpd -p di names vendor, product and serial" || fail "sg_vpd -p di"
tapeinfo -f "$P_SG" >"$S/tapeinfo.txt" 2>&1
grep -q "SerialNumber: '$SERIAL'" "$S/tapeinfo.txt" && ok "tapeinfo shows the serial number" ||
  fail "tapeinfo: $(head -n 3 "$S/tapeinfo.txt")"
sg_vpd -p sv "$P_SG" 2>/dev/null | grep -i "unit serial" >/dev/null && ok "sg_vpd lists the pages" ||
  fail "sg_vpd -p sv"
"$ZRT_MT" -f "sg:$P_SG" status >"$S/status.txt" 2>&1
grep -q "serial number *$SERIAL" "$S/status.txt" &&
  ok "zrt-mt status shows the serial number" || fail "zrt-mt status shows the serial number"
sg_opcodes "$P_SG" 2>/dev/null | grep -i "read position" >/dev/null && ok "sg_opcodes lists the commands" ||
  fail "sg_opcodes"
sg_logs -p 0x2e "$P_SG" 2>/dev/null | grep -i "tape alert\|tapealert" >/dev/null && ok "sg_logs: TapeAlert" ||
  fail "sg_logs -p 0x2e"
sg_logs -p 0xc "$P_SG" 2>/dev/null | grep "Native capacity from BOP to EW" >/dev/null &&
  ok "sg_logs: the sequential-access capacities" || fail "sg_logs -p 0xc"
sg_read_attr "$P_SG" 2>/dev/null | grep -i -q "medium serial number" && ok "sg_read_attr: the MAM" ||
  fail "sg_read_attr"
sg_modes -10 -p 0x10 "$P_SG" >/dev/null 2>&1 && ok "MODE SENSE(10)" || fail "sg_modes -10"
[ "$(data_bytes "$P_SG" 44 01 00 00 00 00 00 00 40 00 | sed -n 5,7p | tr -d '\n')" = 4c4ca1 ] &&
  ok "REPORT DENSITY SUPPORT" || fail "REPORT DENSITY SUPPORT"

# dump and restore across two cartridges of 9 MiB.
D1=$(nst_of d1); D2=$(nst_of d2)
mke2fs -q -t ext2 -d "$S/big" "$S/fs.img" 16M
LOOP=$(losetup -f --show "$S/fs.img")
if dump -0 -a -b 32 -F /bin/true -f "$D1,$D2" "$LOOP" >"$S/dump.log" 2>&1; then
  grep -q "Volume 2" "$S/dump.log" && ok "dump spanned two cartridges" || fail "dump used one cartridge"
  mt -f "$D1" rewind; mt -f "$D2" rewind
  mkdir -p "$S/restored" && cd "$S/restored" &&
    printf '%s\nn\n' "$D2" | restore -x -v -y -a -f "$D1" >"$S/restore.log" 2>&1
  echo "restore: status $?" >>"$S/restore.log"
  cd "$S"
  diff -r -x lost+found "$S/big" "$S/restored" >>"$S/restore.log" 2>&1 && ok "restore across two cartridges gives every file back" ||
    fail "restore across two cartridges (see restore.log)"
else
  fail "dump across two cartridges: $(tail -n 3 "$S/dump.log")"
fi
cp "$S/dump.log" "$S/restore.log" "$OUT/" 2>/dev/null

# GNU tar across two cartridges of 9 MiB.
T1=$(nst_of t1); T2=$(nst_of t2)
if tar -c -M -f "$T1" -f "$T2" -C "$S/big" . 2>"$S/tar-m.err"; then
  mt -f "$T1" rewind; mt -f "$T2" rewind
  rm -rf "$S/untarred" && mkdir -p "$S/untarred" &&
    tar -x -M -f "$T1" -f "$T2" -C "$S/untarred" 2>>"$S/tar-m.err" &&
    same_tree "$S/big" "$S/untarred" && ok "tar -M across two cartridges reads back whole" ||
    fail "tar -M read back: $(tail -n 2 "$S/tar-m.err")"
else
  fail "tar -M across two cartridges: $(tail -n 2 "$S/tar-m.err")"
fi

# Bacula's btape: its test, and fill on a small cartridge.
B=$(nst_of b)
mkdir -p "$S/bacula"
btape_configuration() {  # btape_configuration DEVICE
  cat <<CONF
Storage {
  Name = t-sd
  WorkingDirectory = "$S/bacula"
  Pid Directory = "$S/bacula"
  SDAddress = 127.0.0.1
}
Director {
  Name = t-dir
  Password = "t"
}
Device {
  Name = Tape-1
  Media Type = LTO
  Maximum Block Size = 16384
  Archive Device = $1
  Device Type = Tape
  AutomaticMount = yes
  AlwaysOpen = yes
  RemovableMedia = yes
  RandomAccess = no
  LabelMedia = yes
  Hardware End of Medium = yes
  BSF at EOM = no
  Backward Space Record = yes
  Backward Space File = yes
  Fast Forward Space File = yes
  TWO EOF = no
  Offline On Unmount = no
}
Messages {
  Name = Standard
  stdout = all
}
CONF
}
btape_configuration "$B" >"$S/bacula/sd.conf"
printf 'test\nquit\n' | timeout 120 btape -c "$S/bacula/sd.conf" "$B" >"$OUT/btape-test.log" 2>&1
# Every step of the test, as btape words its success, and nothing it words as a failure.
btape_steps() {
  grep -c -e "=== Test Succeeded. End Write, rewind, and re-read test ===" \
    -e "Block re-read correct. Test succeeded!" -e "=== End Forward space files test ===" \
    -e "Total files=4, blocks=7," "$OUT/btape-test.log"
}
[ "$(btape_steps)" = 6 ] && [ "$(grep -c "This is correct!" "$OUT/btape-test.log")" = 6 ] &&
  ! grep -q -e "ERR=" -e "NOT correct" -e "Error writing" -e "Error reading" "$OUT/btape-test.log" &&
  ok "btape test passes every step" || fail "btape test (see btape-test.log)"
F=$(nst_of f)
btape_configuration "$F" >"$S/bacula/fill.conf"
printf 'fill\ns\n\n\nquit\n' | timeout 120 btape -c "$S/bacula/fill.conf" "$F" >"$OUT/btape-fill.log" 2>&1
grep -q "End of Volume \"TestVolume1\"" "$OUT/btape-fill.log" &&
  grep -q "The last block on the tape matches. Test succeeded." "$OUT/btape-fill.log" &&
  ! grep -q -e "ERR=" -e "Error writing" -e "Error reading" "$OUT/btape-fill.log" &&
  ok "btape fill to the end of the cartridge and back" || fail "btape fill (see btape-fill.log)"

losetup -d "$LOOP" 2>/dev/null
kill -TERM "$TARGET_PID"; wait "$TARGET_PID"
cp "$S/check.log" "$S/di.txt" "$S/status.txt" "$S/tapeinfo.txt" "$OUT/" 2>/dev/null
rm -f "$OUT/b.zrt" "$OUT/f.zrt"
echo "$failures failed"
[ $failures = 0 ]
