#!/usr/bin/env bash
# halyard-cli scan and recover in Partition Recovery and Full Recovery over a disk whose MBR
# was zeroed (FAT16, FAT32, NTFS, exFAT made by sfdisk and the formatting tools).
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

xz -dc "$src/tests/fixtures/images/lost-mbr.img.xz" >"$tmp/lost.img"
manifest="$src/tests/fixtures/images/lost-mbr.manifest"

# The candidates in rank order with the columns of the found-partitions list; the suggested
# ones marked; exactly the four partitions sfdisk made.
out=$("$cli" scan "$tmp/lost.img" --mode partition 2>/dev/null) || fail "scan --mode partition exited $?"
grep -q '^  Partition  *Label  *Start LBA  *Size  *Suggested  *Files Match  *Folders Match$' <<<"$out" \
    || fail "scan --mode partition: the header"
for row in 'FAT16  *FIX  *2048 ' 'FAT32  *FIX  *26624 ' 'exFAT  *FIXEXFAT  *112640 ' 'NTFS  *96256 '; do
    grep -q "^\* [0-9] $row" <<<"$out" || { fail "scan --mode partition: no suggested row '$row'"; echo "$out"; }
done
[ "$(grep -c '^\*' <<<"$out")" -eq 4 ] || fail "scan --mode partition: not exactly four suggested"

json=$("$cli" scan "$tmp/lost.img" --mode partition --json - 2>/dev/null) || fail "--json exited $?"
python3 - "$json" <<'PY' || fail "scan --mode partition --json: the array"
import json, sys
rows = json.loads(sys.argv[1])
want = {("FAT16", 2048, 24576, "FIX"), ("FAT32", 26624, 69632, "FIX"), ("NTFS", 96256, 16384, ""), ("exFAT", 112640, 16384, "FIXEXFAT")}
got = {(r["fs"], r["start"], r["sectors"], r["label"]) for r in rows if r["suggested"] is True}
assert got == want, got
assert [r["index"] for r in rows] == list(range(1, len(rows) + 1))
assert all(set(r) == {"index", "fs", "start", "sectors", "label", "rank", "suggested", "files", "folders"} for r in rows)
# The picture of each FAT16 and NTFS volume starts where a carved JPEG starts.
assert all(r["files"] >= 1 for r in rows if r["suggested"] and r["fs"] in ("FAT16", "NTFS")), rows
ranks = [r["rank"] for r in rows]
assert ranks == sorted(ranks, reverse=True)
PY

# --pick: the limit of eight, and words that are not list numbers.
expect 2 "Please select no more than 8 partitions." -- "$cli" scan "$tmp/lost.img" --mode partition --pick 1,2,3,4,5,6,7,8,9
expect 2 "takes partition numbers" -- "$cli" scan "$tmp/lost.img" --mode partition --pick 0
expect 2 "no found partition 9" -- "$cli" scan "$tmp/lost.img" --mode partition --pick 9
expect 2 "--fat-copy takes 1 or 2" -- "$cli" scan "$tmp/lost.img" --mode full --fat-copy 3

# Full Recovery builds the suggested ones; --pick builds the chosen ones only.
expect 0 "report lostntfs.txt  6000  live" -- "$cli" scan "$tmp/lost.img" --mode full
ntfs=$(grep '^\* [0-9] NTFS' <<<"$out" | cut -c3)
only=$("$cli" scan "$tmp/lost.img" --mode partition --pick "$ntfs" 2>/dev/null)
grep -q 'report lostntfs.txt' <<<"$only" || fail "--pick $ntfs: the NTFS tree"
grep -q 'lost16' <<<"$only" && fail "--pick $ntfs: listed a FAT16 file"
expect 0 "notes lost32.txt" -- "$cli" scan "$tmp/lost.img" --mode partition --pick 1,2,3,4 --fat-copy 2 --mft-only

# Digital Media Recovery keeps the pictures of each found volume, nothing else.
media=$("$cli" scan "$tmp/lost.img" --mode media 2>/dev/null)
[ "$(grep -c 'picture lost.*\.jpg' <<<"$media")" -eq 4 ] || { fail "--mode media: the four pictures"; echo "$media"; }
grep -q '\.txt' <<<"$media" && fail "--mode media listed a text file"

# The deep scan after a Deleted Recovery: the table's volumes of a disk rebuilt from what the
# whole-disk scan found; one volume with --partition; the carved files when the table is gone.
xz -dc "$src/tests/fixtures/images/mbr3.img.xz" >"$tmp/mbr3.img"
expect 0 "3 found partitions, 3 rebuilt" -- "$cli" scan "$tmp/mbr3.img" --mode deleted --deep
expect 0 "report ntfs.txt  6000  live" -- "$cli" scan "$tmp/mbr3.img" --mode deleted --deep --partition 1
expect 0 "Raw Files/" -- "$cli" scan "$tmp/lost.img" --mode deleted --deep
expect 2 "use it with --mode deleted" -- "$cli" scan "$tmp/lost.img" --mode full --deep
expect 2 "--offset does not apply" -- "$cli" scan "$tmp/mbr3.img" --mode deleted --deep --offset 2048

# A GPT disk whose NTFS boot sector and backup were wiped: the volume is found through its
# $MFT (sized by its $Bitmap), its files listed; TestDisk does not find it (bench/partition_compare.sh).
xz -dc "$src/tests/fixtures/images/gpt-ntfs-noboot.img.xz" >"$tmp/noboot.img"
out=$("$cli" scan "$tmp/noboot.img" --mode partition 2>/dev/null)
grep -q '^\* [0-9] NTFS  *2048  *12.00 MB' <<<"$out" || { fail "gpt-ntfs-noboot: the NTFS volume"; echo "$out"; }
grep -q '^\* [0-9] FAT12  *FIX  *26624 ' <<<"$out" || fail "gpt-ntfs-noboot: the FAT12 volume"
expect 0 "report noboot.txt  6000  live" -- "$cli" scan "$tmp/noboot.img" --mode full

# recover saves every live file of the manifest byte-identical, under one folder per volume
# directly in the destination ("1 FAT16", ...), not under a folder of the joined root.
mkdir -p "$tmp/out"
"$cli" recover "$tmp/lost.img" --mode partition --out "$tmp/out" --force >/dev/null 2>&1 || fail "recover exited $?"
[ -d "$tmp/out/1 FAT16" ] || fail "recover: no volume folder '1 FAT16' directly in the destination: $(ls "$tmp/out")"
[ ! -e "$tmp/out/Root" ] || fail "recover: the joined root became a folder of its own"
while IFS=$'\t' read -r path kind size sha state _; do
    [[ $path == \#* || $kind != file || $state != live ]] && continue
    name=${path##*/}
    saved=$(find "$tmp/out" -type f -name "$name" | head -1)
    [ -n "$saved" ] || { fail "recover: $path not saved"; continue; }
    [ "$(sha256sum <"$saved" | cut -d' ' -f1)" = "$sha" ] || fail "recover: $path differs"
done <"$manifest"

[ "$failures" -eq 0 ] && echo "all partition recovery checks passed"
exit $((failures > 0))
