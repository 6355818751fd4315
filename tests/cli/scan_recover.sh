#!/usr/bin/env bash
# halyard-cli scan and recover on fixture images: listings, JSON, partitions, saved bytes.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"


image() { xz -dc "$src/$1" >"$tmp/$2"; }
image demo/demo-ntfs.img.xz demo.img
image tests/fixtures/images/mbr3.img.xz mbr3.img

# Listings match the expected output exactly.
for mode in scan scan-live; do
    flag=""
    [ "$mode" = scan-live ] && flag=--include-live
    "$cli" scan "$tmp/demo.img" $flag >"$tmp/$mode.txt" 2>&1 || fail "scan $flag exited $?"
    diff -u "$src/tests/fixtures/expected/demo-ntfs.$mode.txt" "$tmp/$mode.txt" || fail "scan $flag listing differs"
done

# JSON: one object per node, deleted files only by default.
"$cli" scan "$tmp/demo.img" --json - >"$tmp/scan.json" || fail "scan --json exited $?"
[ "$(wc -l <"$tmp/scan.json")" -eq 15 ] || fail "scan --json: $(wc -l <"$tmp/scan.json") lines, want 15"
grep -q '^{"path":"Photos/Scans/scan-receipt.jpg","name":"scan-receipt.jpg","dir":false,"size":7611,"state":\["deleted"\],"attributes":\["archive"\],"created":"[0-9T:Z-]*","modified":"2024-01-12T00:00:00Z","accessed":' "$tmp/scan.json" \
    || fail "scan --json: the record of scan-receipt.jpg is not as expected"

# Not a file system we know; a partitioned disk asks for a partition.
head -c 65536 /dev/urandom >"$tmp/noise.img"
expect 1 "The file system cannot be recognized." -- "$cli" scan "$tmp/noise.img"
expect 2 "choose one with --partition" -- "$cli" scan "$tmp/mbr3.img"
expect 0 "deleted ntfs.txt  9000  deleted" -- "$cli" scan "$tmp/mbr3.img" --partition 1
expect 0 "deleted ntfs.txt  9000  deleted" -- "$cli" scan "$tmp/mbr3.img" --offset 26624
expect 2 "no partition 7" -- "$cli" scan "$tmp/mbr3.img" --partition 7
expect 2 "beyond the end" -- "$cli" scan "$tmp/demo.img" --offset 99999999
expect 2 "unknown mode" -- "$cli" scan "$tmp/demo.img" --mode quick
expect 0 '"fs": "NTFS"' -- "$cli" partitions "$tmp/mbr3.img" --json

# A fresh volume has nothing deleted.
if command -v mkntfs >/dev/null; then
    truncate -s 4M "$tmp/fresh.img" && mkntfs -F -q -s 512 -c 4096 "$tmp/fresh.img" >/dev/null 2>&1
    expect 0 "No files found" -- "$cli" scan "$tmp/fresh.img"
fi

# Recover: every deleted file of the manifest comes back byte-identical with its time.
mkdir -p "$tmp/out"
expect 0 "10 files have already been recovered." -- "$cli" recover "$tmp/demo.img" --out "$tmp/out"
while IFS=$'\t' read -r path kind size sha state mtime notes; do
    case "$path" in '#'*|'') continue ;; esac
    [ "$kind" = file ] && [ "$state" = deleted ] || continue
    f="$tmp/out/1 NTFS/$path"
    if [ ! -f "$f" ]; then fail "not recovered: $path"; continue; fi
    [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$sha" ] || fail "content differs: $path"
    [ "$(stat -c %Y "$f")" = "$mtime" ] || fail "modification time differs: $path"
done <"$src/demo/demo-ntfs.manifest"
# A second save never overwrites the first: it goes to a numbered folder.
expect 0 "Files are saved in: $tmp/out/1 NTFS_000" -- "$cli" recover "$tmp/demo.img" --out "$tmp/out"
expect 2 "" -- "$cli" recover "$tmp/demo.img"
expect 2 "Invalid path" -- "$cli" recover "$tmp/demo.img" --out "$tmp/missing"
: >"$tmp/afile"
expect 2 "Invalid path" -- "$cli" recover "$tmp/demo.img" --out "$tmp/afile"

# Filters: recover saves exactly the files that pass, their folders following.
mkdir -p "$tmp/jpg"
expect 0 "5 files have already been recovered." -- "$cli" recover "$tmp/demo.img" --out "$tmp/jpg" --name '*.jpg' --state deleted
want=$(awk -F'\t' '!/^#/ && $2 == "file" && $5 == "deleted" && $1 ~ /\.jpg$/ { print $1 }' "$src/demo/demo-ntfs.manifest" | sort)
got=$(cd "$tmp/jpg/1 NTFS" && find . -type f | sed 's|^\./||' | sort)
[ "$want" = "$got" ] || fail "recover --name '*.jpg' --state deleted saved: $got"
expect 0 "No files found matching your criteria." -- "$cli" scan "$tmp/demo.img" --name 'nothing like this'
expect 0 "Letter to landlord.txt" -- "$cli" scan "$tmp/demo.img" --name landlord
expect 0 "1 files, 1 folders" -- "$cli" scan "$tmp/demo.img" --name 'LETTER*' 
expect 0 "No files found matching" -- "$cli" scan "$tmp/demo.img" --name 'letter*' --match-case
expect 0 "2 files, 1 folders" -- "$cli" scan "$tmp/demo.img" --modified 2024-02-01..2024-01-31
expect 0 "6 files, 2 folders" -- "$cli" scan "$tmp/demo.img" --state live,deleted --name 'IMG_041?.jpg'
expect 0 "3 files, 3 folders" -- "$cli" scan "$tmp/demo.img" --state live --type 'jpg;csv' --min-size 0.2K --max-size 12.3K
expect 0 "Music/" -- "$cli" scan "$tmp/demo.img" --max-size 200 --type .m3u
expect 2 "not a size" -- "$cli" scan "$tmp/demo.img" --min-size 3x
expect 2 "not a date" -- "$cli" scan "$tmp/demo.img" --created 2024-13-01..
expect 2 "no name may hold" -- "$cli" scan "$tmp/demo.img" --name 'a/b'
expect 2 "" -- "$cli" scan "$tmp/demo.img" --state gone

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all scan and recover checks passed"
