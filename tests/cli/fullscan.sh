#!/usr/bin/env bash
# halyard-cli scan and recover in the whole-device modes (media, full): finds by content.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"


xz -dc "$src/demo/demo-ntfs.img.xz" >"$tmp/demo.img"

# The demo image's pictures are found by their content.
expect 0 "JPG         8 found" -- "$cli" scan "$tmp/demo.img" --mode media
expect 0 "Raw Files/" -- "$cli" scan "$tmp/demo.img" --mode full --raw-only
expect 2 "unknown file type 'xyz' in --types (known: 3gp,asf," -- "$cli" scan "$tmp/demo.img" --mode media --types jpg,xyz
expect 2 "scans the whole source" -- "$cli" scan "$tmp/demo.img" --mode full --partition 0
expect 2 "available: deleted, media, full" -- "$cli" scan "$tmp/demo.img" --mode fast

# The formatted demo card: Digital Media Recovery saves every picture, sound and clip that was
# on it, byte for byte: 15 from the old folders the scan found (their "." and ".." sectors
# remain) and the 17 carved finds.
xz -dc "$src/demo/demo-media.img.xz" >"$tmp/card.img"
mkdir -p "$tmp/card"
expect 0 "32 files have already been recovered." -- "$cli" recover "$tmp/card.img" --mode media --out "$tmp/card"
find "$tmp/card" -type f -exec sha256sum {} + | cut -d' ' -f1 | sort >"$tmp/card.got"
while IFS=$'\t' read -r path _ _ sum _; do
    grep -qx "$sum" "$tmp/card.got" || fail "recover --mode media on the demo card: $path not saved byte for byte"
done < <(grep -v '^#' "$src/demo/demo-media.manifest")

# A 1 MiB image: zeros with a 1,000-byte BMP at sector 100 and a WAV at sector 300.
head -c 1048576 /dev/zero >"$tmp/carve.img"
{ printf 'BM\350\003\000\000\000\000\000\000\066\000\000\000\050\000\000\000'; head -c 982 /dev/urandom; } >"$tmp/a.bmp"
{ printf 'RIFF\044\010\000\000WAVEfmt '; head -c 2076 /dev/urandom; } >"$tmp/a.wav"
dd if="$tmp/a.bmp" of="$tmp/carve.img" bs=512 seek=100 conv=notrunc status=none
dd if="$tmp/a.wav" of="$tmp/carve.img" bs=512 seek=300 conv=notrunc status=none

"$cli" scan "$tmp/carve.img" --mode full --json - >"$tmp/carve.json" 2>/dev/null || fail "scan --json exited $?"
grep -q '^{"path":"Raw Files/Bitmap file(.bmp)/FILE001.BMP","name":"FILE001.BMP","dir":false,"size":1000,"start":100,"state":\["carved"\]' "$tmp/carve.json" \
    || { fail "scan --json: the BMP's record"; cat "$tmp/carve.json"; }
grep -q '"name":"FILE001.WAV","dir":false,"size":2092,"start":300,"state":\["carved"\]' "$tmp/carve.json" \
    || fail "scan --json: the WAV's record"
expect 0 "FILE001.BMP  1000  carved" -- "$cli" scan "$tmp/carve.img" --mode full --types bmp
# --types narrows the search: no WAV.
"$cli" scan "$tmp/carve.img" --mode full --types BMP 2>/dev/null | grep -q WAV && fail "--types bmp listed a WAV"

mkdir -p "$tmp/out"
expect 0 "" -- "$cli" recover "$tmp/carve.img" --mode media --out "$tmp/out" --force
saved=$(find "$tmp/out" -name FILE001.BMP)
cmp -s "$saved" "$tmp/a.bmp" || fail "recover --mode media: FILE001.BMP differs from the BMP written"
find "$tmp/out" -name 'FILE001.WAV' | grep -q . || fail "recover --mode media: no WAV"

[ "$failures" -eq 0 ] && echo "all fullscan checks passed"
exit $((failures > 0))
