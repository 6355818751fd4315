#!/usr/bin/env bash
# What a careless or hostile user can do to halyard-cli: the source is never written, outputs
# never land on it, every failure is told with its reason and exit code.
set -u
cli=$(realpath "$1") src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"
root=0
[ "$(id -u)" -eq 0 ] && root=1

sha() { sha256sum "$1" | cut -d' ' -f1; }

xz -dc "$src/demo/demo-ntfs.img.xz" >"$tmp/v.img"
xz -dc "$src/tests/fixtures/images/fat12.img.xz" >"$tmp/fat12.img"
want=$(sha "$tmp/v.img")

# ---- The source is never written: every command and output option, through every name ----
ln -s "$tmp/v.img" "$tmp/link.img"
ln "$tmp/v.img" "$tmp/hard.img"
names=("$tmp/v.img" "$tmp/link.img" "$tmp/hard.img")
loop=""
if [ $root -eq 1 ] && loop=$(losetup -f --show -r "$tmp/v.img" 2>/dev/null); then
    names+=("$loop")
else
    echo "note: read-only loop device checks skipped (needs root and a free loop device)"
fi
mkdir -p "$tmp/out"
for name in "${names[@]}"; do
    for out in "${names[@]}"; do
        # The source (by any of its names) as the log, the listing, or both.
        expect 2 "" -- "$cli" --log "$out" scan "$name"
        expect 2 "" -- "$cli" --log "$out" info "$name"
        expect 2 "" -- "$cli" --log "$out" partitions "$name"
        expect 2 "" -- "$cli" --log "$out" recover "$name" --out "$tmp/out"
        expect 2 "" -- "$cli" scan "$name" --json "$out"
        expect 2 "" -- "$cli" scan "$name" --json "$out" --force
        expect 2 "" -- "$cli" --log "$out" scan "$name" --json "$out" --force
    done
    "$cli" info "$name" >/dev/null 2>&1
    "$cli" partitions "$name" --json >/dev/null 2>&1
    "$cli" scan "$name" --include-live --json - >/dev/null 2>&1
    [ "$(sha "$tmp/v.img")" = "$want" ] || fail "the source changed after the commands on $name"
done
expect 2 "is the source being read" -- "$cli" --log "$tmp/v.img" scan "$tmp/v.img"
expect 2 "is the source being read" -- "$cli" scan "$tmp/link.img" --json "$tmp/hard.img"
expect 2 "block device" -- "$cli" scan "$tmp/fat12.img" --json "${loop:-/dev/loop0}"
[ -n "$loop" ] && losetup -d "$loop"
[ "$(sha "$tmp/v.img")" = "$want" ] || fail "the source changed"

# ---- Outputs: created without cutting an existing file; every write checked ----
echo keep >"$tmp/existing.json"
expect 2 "exists" -- "$cli" scan "$tmp/v.img" --json "$tmp/existing.json"
[ "$(cat "$tmp/existing.json")" = keep ] || fail "an existing --json file was cut"
expect 0 "" -- "$cli" scan "$tmp/v.img" --json "$tmp/existing.json" --force
grep -q '"name":"scan-receipt.jpg"' "$tmp/existing.json" || fail "--force did not replace the --json file"
echo "old line" >"$tmp/log.txt"
expect 0 "" -- "$cli" --log "$tmp/log.txt" scan "$tmp/v.img"
head -1 "$tmp/log.txt" | grep -q "old line" || fail "--log cut an existing log"
expect 1 "No space left on device" -- "$cli" scan "$tmp/v.img" --json /dev/full
expect 1 "writing to standard output failed" -- sh -c "'$cli' scan '$tmp/v.img' >/dev/full"
out=$(sh -c "'$cli' scan '$tmp/v.img' --include-live | head -1" 2>&1)
[ "$(wc -l <<<"$out")" -eq 1 ] || fail "a closed pipe was not quiet: $out"
# A listing file is always made, empty when nothing is found.
truncate -s 4M "$tmp/fresh.img"
if command -v mkntfs >/dev/null && mkntfs -F -q -s 512 -c 4096 "$tmp/fresh.img" >/dev/null 2>&1; then
    expect 0 "No files found" -- "$cli" scan "$tmp/fresh.img" --json "$tmp/none.json"
    [ -f "$tmp/none.json" ] && [ ! -s "$tmp/none.json" ] || fail "--json with nothing found made no empty file"
fi
# An unwritable --log fails before any work.
expect 2 "does not exist" -- "$cli" --log "$tmp/no/such/folder/log" scan "$tmp/v.img"
expect 2 "is a folder" -- "$cli" --log "$tmp" scan "$tmp/v.img"
expect 2 "cannot be written" -- "$cli" --log /dev/full scan "$tmp/v.img"
expect 2 "empty path" -- "$cli" --log "" scan "$tmp/v.img"

# ---- Command-line input ----
expect 2 "--offset takes a sector number" -- "$cli" scan "$tmp/v.img" --offset -1
expect 2 "--offset takes a sector number" -- "$cli" scan "$tmp/v.img" --offset 18446744073709551616
expect 2 "--offset takes a sector number" -- "$cli" scan "$tmp/v.img" --offset ''
expect 2 "--offset takes a sector number" -- "$cli" scan "$tmp/v.img" --offset 12abc
expect 2 "--partition takes a partition index" -- "$cli" scan "$tmp/v.img" --partition -1
expect 2 "--modified: not a date: 2024-02-30" -- "$cli" scan "$tmp/v.img" --modified 2024-02-30..
expect 0 "" -- "$cli" scan "$tmp/v.img" --modified 2024-02-29..
expect 2 "unknown subcommand 'frobnicate'; the subcommands are: info, partitions, disks, drives, scan, recover, image, types" -- "$cli" frobnicate
expect 2 "does not exist" -- "$cli" recover "$tmp/v.img" --out "$tmp/missing"
: >"$tmp/afile"
expect 2 "is not a folder" -- "$cli" recover "$tmp/v.img" --out "$tmp/afile"
# Relative destinations are taken against the working folder.
(cd "$tmp" && mkdir -p rel/x && expect 0 "Files are saved in: $tmp/rel/x/1 NTFS" -- "$cli" recover v.img --out rel/x)
(cd "$tmp/rel" && expect 0 "Files are saved in: $tmp/rel/x/1 NTFS_000" -- "$cli" recover ../v.img --out ./x/)

# ---- A floppy without a table is one volume, not two ----
n=$("$cli" partitions "$tmp/fat12.img" --json | grep -c '"index"')
[ "$n" -eq 1 ] || fail "partitions of a FAT12 floppy listed $n volumes"

# ---- Names with control characters: escaped on the listing, replaced in saved names ----
cp "$tmp/fat12.img" "$tmp/ctl.img"
python3 - "$tmp/ctl.img" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
# "deleted note with long name.txt": put a newline and an escape into its long name.
# Long-name entries hold 13 characters in three runs; "ed not" is the second run of the first.
needle = 'ed not'.encode('utf-16-le')
at = data.find(needle)
assert at > 0, 'long name not found'
data[at + 2:at + 4] = '\n'.encode('utf-16-le')
data[at + 10:at + 12] = '\x1b'.encode('utf-16-le')
open(sys.argv[1], 'wb').write(data)
PY
listing=$("$cli" scan "$tmp/ctl.img" 2>&1)
grep -qF 'delete\n no\x1be with long name.txt' <<<"$listing" \
    || fail "control characters are not shown escaped: $(grep -a 'with long' <<<"$listing")"
grep -q $'\x1b' <<<"$listing" && fail "a raw escape reached the listing"
# The JSON lines escape them as JSON does, and nothing else: each line is what a JSON library
# writes for the object it holds.
"$cli" scan "$tmp/ctl.img" --include-live --json "$tmp/ctl.json" >/dev/null 2>&1
python3 - "$tmp/ctl.json" <<'PY' || fail "a JSON line is not in its canonical form"
import json, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
assert any('\\n no\\u001be' in l for l in lines), 'the escaped name is missing'
for line in lines:
    assert json.dumps(json.loads(line), ensure_ascii=False, separators=(',', ':')) == line, line
PY
# A path longer than the writers' 128 KiB pieces once escaped (100 folders of 253-character
# names): its JSON line comes whole.
truncate -s 16M "$tmp/deep.img"
mkfs.vfat -F 16 "$tmp/deep.img" >/dev/null || fail "mkfs.vfat failed"
deep=""
for i in $(seq 100 199); do
    deep="$deep/$(printf 'q%.0s' $(seq 250))$i"
    mmd -i "$tmp/deep.img" "::$deep" || fail "mmd could not make folder $i"
done
"$cli" scan "$tmp/deep.img" --include-live --json "$tmp/deep.json" >/dev/null 2>&1
python3 - "$tmp/deep.json" "${deep#/}" <<'PY' || fail "the deepest folder's JSON line is not whole"
import json, sys
paths = [json.loads(line)['path'] for line in open(sys.argv[1], encoding='utf-8')]
assert len(paths) == 100 and sys.argv[2] in paths, (len(paths), max(map(len, paths)))
PY
mkdir -p "$tmp/ctl-out"
"$cli" recover "$tmp/ctl.img" --out "$tmp/ctl-out" >/dev/null 2>&1
saved=$(find "$tmp/ctl-out" -name '*with long name.txt' -printf '%f\n')
[ "$saved" = "delete_ no_e with long name.txt" ] || fail "saved name with control characters: $(printf %q "$saved")"

# ---- A full destination: failures with reasons, no partial files, no "completed" ----
if [ $root -eq 1 ] && mkdir -p "$tmp/small" && mount -t tmpfs -o size=64k tmpfs "$tmp/small" 2>/dev/null; then
    # The demo's deleted files hold 62,354 bytes, which fits the free-space check of 64 KiB,
    # but in 4 KiB pages they need 88 KiB: the writes run out of room.
    out=$("$cli" recover "$tmp/v.img" --out "$tmp/small" 2>&1)
    rc=$?
    [ $rc -eq 1 ] || fail "disk full: exit $rc: $out"
    if [ $rc -eq 1 ]; then
        grep -q "No space left on device" <<<"$out" || fail "disk full: no reason given: $out"
        grep -q "Saving is completed." <<<"$out" && fail "disk full: 'Saving is completed.' printed"
        # Every file left behind is complete.
        while IFS=$'\t' read -r path kind size sha state mtime notes; do
            case "$path" in '#'*|'') continue ;; esac
            f="$tmp/small/1 NTFS/$path"
            [ -f "$f" ] || continue
            [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$sha" ] || fail "disk full left a partial file: $path"
        done <"$src/demo/demo-ntfs.manifest"
    fi
    umount "$tmp/small"
    # Too few inodes: every failed file is listed with its reason.
    if mount -t tmpfs -o size=4m,nr_inodes=6 tmpfs "$tmp/small" 2>/dev/null; then
        out=$("$cli" recover "$tmp/v.img" --out "$tmp/small" 2>&1)
        rc=$?
        [ $rc -eq 1 ] || fail "too few inodes: exit $rc"
        n=$(grep -c "Failed to recover this file. (No space left on device)" <<<"$out")
        want_n=$(grep -o '^[0-9]* files could not be saved' <<<"$out" | cut -d' ' -f1)
        [ -n "$want_n" ] && [ "$n" -eq "$want_n" ] || fail "too few inodes: $n of ${want_n:-?} failures listed: $out"
        umount "$tmp/small"
    fi
else
    echo "note: full-destination checks skipped (needs root to mount a small tmpfs)"
fi

# ---- Recovering into the image being recovered, through a loop mount of it ----
if [ $root -eq 1 ] && command -v mkfs.ext4 >/dev/null; then
    # A disk image: an ext4 file system in its first 8 MiB, the FAT12 volume after it.
    truncate -s 8M "$tmp/two.img"
    mkfs.ext4 -q -F "$tmp/two.img" >/dev/null 2>&1
    cat "$tmp/fat12.img" >>"$tmp/two.img"
    mkdir -p "$tmp/mnt"
    if l=$(losetup -f --show --sizelimit 8388608 "$tmp/two.img" 2>/dev/null) && mount "$l" "$tmp/mnt" 2>/dev/null; then
        # Refused before anything is made there: the folder's time does not move (a probe file
        # made and removed again would take a record of the volume being recovered).
        before=$(stat -c %y "$tmp/mnt")
        sleep 0.05
        expect 2 "use --force" -- "$cli" recover "$tmp/two.img" --offset 16384 --out "$tmp/mnt"
        [ "$(stat -c %y "$tmp/mnt")" = "$before" ] || fail "the refused recover created or removed a file in the destination"
        expect 2 "lies on the source" -- "$cli" scan "$tmp/two.img" --offset 16384 --json "$tmp/mnt/list.json"
        # The same image named as a disk or a drive of the lists gets the same checks.
        expect 2 "lies on the source" -- "$cli" scan disk:0 --disk "$tmp/two.img" --images-only --offset 16384 \
            --json "$tmp/mnt/list.json"
        expect 2 "lies on the source" -- "$cli" --log "$tmp/mnt/run.log" scan disk:0 --disk "$tmp/two.img" \
            --images-only --offset 16384
        [ -e "$tmp/mnt/list.json" ] || [ -e "$tmp/mnt/run.log" ] && fail "an output was made on the source's volume"
        umount "$tmp/mnt"
        losetup -d "$l"
    else
        [ -n "${l:-}" ] && losetup -d "$l"
        echo "note: loop-mount check skipped (cannot mount ext4 on a loop device here)"
    fi
fi

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all safety checks passed"
