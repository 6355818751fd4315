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

# Headers stating sizes far past the source's end: 25 of them (cabinets, bitmaps, WAVs and
# AVIs) in 64 MiB of random bytes, one in the last sector. No find runs past the image's end,
# and recovering them all writes no more than the image holds.
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
le16() { printf "$(printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)))"; }
cab_header() { printf 'MSCF'; le32 0; le32 "$1"; le32 0; le32 0; le32 0; printf '\003\001'; le16 0; le16 0; le16 0; le16 0; le16 0; }
bmp_header() { printf 'BM'; le32 "$1"; le32 0; le32 54; le32 40; le32 100; le32 100; le16 1; le16 24; le32 0; le32 30000; }
wav_header() { printf 'RIFF'; le32 "$1"; printf 'WAVEfmt '; le32 16; printf '\001\000\002\000\104\254\000\000\020\261\002\000\004\000\020\000data'; le32 4294967040; }
avi_header() { printf 'RIFF'; le32 "$1"; printf 'AVI LIST'; le32 2147483632; }
image_bytes=67108864
head -c "$image_bytes" /dev/urandom >"$tmp/huge.img"
kinds=(cab_header bmp_header wav_header avi_header)
for i in $(seq 0 23); do
    stated=4294967280
    [ $((i % 3)) -eq 1 ] && stated=1073741824
    "${kinds[$((i % 4))]}" "$stated" | dd of="$tmp/huge.img" bs=512 seek=$((i * 5000 + 7)) conv=notrunc status=none
done
bmp_header 4294967280 | dd of="$tmp/huge.img" bs=512 seek=$((image_bytes / 512 - 1)) conv=notrunc status=none
huge_args=(--mode full --raw-only --types cab,bmp,wav,avi)
"$cli" scan "$tmp/huge.img" "${huge_args[@]}" --json - >"$tmp/huge.json" 2>/dev/null || fail "scan of the stated sizes exited $?"
listed=$(grep -c '"dir":false' "$tmp/huge.json")
[ "$listed" -ge 25 ] || fail "scan of the stated sizes: $listed files listed, 25 expected"
past=$(grep -o '"size":[0-9]*,"start":[0-9]*' "$tmp/huge.json" | tr -c '0-9\n' ' ' |
    awk -v end="$image_bytes" '$2 * 512 + $1 > end { n++ } END { print n + 0 }')
if [ "$past" -ne 0 ]; then
    fail "scan of the stated sizes: $past finds run past the image's end"
else
    # Only once the sizes are sane: a find of 4 GiB would fill the disk.
    mkdir -p "$tmp/huge-out"
    "$cli" recover "$tmp/huge.img" "${huge_args[@]}" --out "$tmp/huge-out" --force >/dev/null 2>&1 ||
        fail "recover of the stated sizes exited $?"
    written=$(find "$tmp/huge-out" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
    [ "$written" -le "$image_bytes" ] || fail "recover of the stated sizes wrote $written bytes, more than the image"
    [ "$(find "$tmp/huge-out" -type f | wc -l)" -ge 25 ] || fail "recover of the stated sizes: fewer than 25 files saved"
fi
rm -rf "$tmp/huge.img" "$tmp/huge-out"

# Ctrl-C during a whole-device scan: the demo card followed by 128 MiB of zeros in which 32
# baseline JPEG headers of 65535 x 65535 pixels begin, 1 MiB apart; each one's end marker is
# searched for through the zeros up to the find's work budget, so the scan takes many seconds.
# What was found so far is listed, the --json file is made, and the exit code says the scan
# was stopped.
jpeg_header() {
    printf '\377\330\377\333\000\004\000\000\377\300\000\021\010\377\377\377\377\003\001\021\000\002\021\001\003\021\001'
    printf '\377\332\000\014\003\001\000\002\021\003\021\000\077\000'
}
head -c 134217728 /dev/zero >"$tmp/endless.bin"
for i in $(seq 0 31); do
    jpeg_header | dd of="$tmp/endless.bin" bs=512 seek=$((i * 2048)) conv=notrunc status=none
done
cat "$tmp/card.img" "$tmp/endless.bin" >"$tmp/stopped.img"
rm -f "$tmp/endless.bin"
stop_check() {
    local what=$1
    shift
    rm -f "$tmp/stopped.json"
    # One SIGINT, as Ctrl-C sends (timeout would signal the process twice).
    "$cli" scan "$tmp/stopped.img" "$@" --json "$tmp/stopped.json" >"$tmp/stopped.out" 2>"$tmp/stopped.err" &
    local pid=$!
    sleep 2
    kill -INT "$pid"
    wait "$pid"
    local code=$?
    [ "$code" -eq 1 ] || fail "Ctrl-C during $what: exit $code, 1 expected"
    grep -q "stopped\|cancelled" "$tmp/stopped.err" || fail "Ctrl-C during $what: the scan was not stopped (make the image larger?)"
    grep -q "\.JPG" "$tmp/stopped.out" || { fail "Ctrl-C during $what: no JPEG listed"; cat "$tmp/stopped.err"; }
    [ -s "$tmp/stopped.json" ] || fail "Ctrl-C during $what: no --json file"
    grep -q '"name":"[^"]*\.JPG"' "$tmp/stopped.json" || fail "Ctrl-C during $what: no JPEG in the --json file"
}
stop_check "--mode media" --mode media
stop_check "--mode full" --mode full
stop_check "--deep" --mode deleted --deep
rm -f "$tmp/stopped.img"

[ "$failures" -eq 0 ] && echo "all fullscan checks passed"
exit $((failures > 0))
