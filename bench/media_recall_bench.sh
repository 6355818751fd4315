#!/usr/bin/env bash
# Digital Media Recovery against PhotoRec on the same image, in one run:
#   bench/media_recall_bench.sh [WORKDIR] [SIZE_MIB]     (defaults: build/bench-media, 512)
# Builds (once) an image of random bytes with pictures, audio and video made by real encoders
# written at sector offsets (a file per MiB or its own size and a gap, cycling through the
# samples), then saves what
# `halyard-cli recover --mode media` finds and what PhotoRec finds with its picture, audio and
# video types enabled, and prints for each: the time, the share of the planted files recovered
# byte-identical (recall) per type, and the finds that match no planted file (extras).
# Needs: tools/install-deps.sh --bench (testdisk, imagemagick, ffmpeg).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/bench-media}
size=${2:-512}
cli=$here/build/release/halyard-cli
[ -x "$cli" ] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
for tool in photorec ffmpeg convert sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run tools/install-deps.sh --bench" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
samples=$work/samples image=$work/media-$size.img

make_samples() { # the committed test samples, and larger pictures and clips made here
    mkdir -p "$samples"
    cp "$here"/tests/raw/samples/*.* "$samples/"
    cd "$samples"
    local q=(-hide_banner -loglevel error -y)
    convert -seed 3 -size 1600x1200 plasma:fractal big.ppm
    convert big.ppm -quality 92 big-photo.jpg
    convert big.ppm -resize 50% big-image.png
    convert big.ppm -resize 40% -compress lzw big-image.tif
    convert big.ppm -resize 30% big-image.psd
    convert big.ppm -resize 25% big-image.bmp
    convert big.ppm -resize 20% -colors 128 big-image.gif
    rm -f big.ppm
    local src=(-f lavfi -i testsrc=size=320x240:rate=15:duration=4 -f lavfi -i sine=frequency=330:duration=4)
    ffmpeg "${q[@]}" "${src[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac big-clip.mp4
    ffmpeg "${q[@]}" "${src[@]}" -c:v mpeg4 -c:a aac big-clip.mov
    ffmpeg "${q[@]}" "${src[@]}" -c:v libvpx -b:v 300k -c:a libvorbis big-clip.webm
    ffmpeg "${q[@]}" "${src[@]}" -c:v mpeg4 -c:a mp3 big-clip.avi
    ffmpeg "${q[@]}" "${src[@]}" -c:v wmv2 -c:a wmav2 big-clip.wmv
    ffmpeg "${q[@]}" -f lavfi -i sine=frequency=550:duration=20 -c:a libmp3lame -b:a 128k -id3v2_version 3 big-tone.mp3
    ffmpeg "${q[@]}" -f lavfi -i sine=frequency=550:duration=20 -c:a libvorbis big-tone.ogg
    cd - >/dev/null
}

if [ ! -f "$image.placed" ]; then
    [ -f "$samples/big-tone.ogg" ] || make_samples
    mapfile -t files < <(ls "$samples" | grep -v MANIFEST | sort)
    openssl enc -aes-128-ctr -nosalt -pass pass:halyard -in <(head -c "$((size * 1048576))" /dev/zero) \
        -out "$image" 2>/dev/null || head -c "$((size * 1048576))" /dev/urandom >"$image"
    : >"$image.placed"
    n=0 sector=2048
    while :; do
        f=${files[$((n % ${#files[@]}))]}
        sectors=$((($(stat -c %s "$samples/$f") + 511) / 512))
        [ $((sector + sectors + 2048)) -lt $((size * 2048)) ] || break
        dd if="$samples/$f" of="$image" bs=512 seek="$sector" conv=notrunc status=none
        echo "$sector $f" >>"$image.placed"
        n=$((n + 1))
        # The next file after a gap of noise, at least 1 MiB on from this one's start, on a
        # 4 KiB boundary as a file system's clusters would place it.
        sector=$((sector + (sectors + 64 > 2048 ? (sectors + 64 + 7) / 8 * 8 : 2048)))
    done
fi
echo "image: $image ($size MiB, $(wc -l <"$image.placed") files written at sector offsets)"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

rm -rf "$work/halyard-out" "$work/photorec" && mkdir -p "$work/halyard-out" "$work/photorec"
t0=$(now)
"$cli" recover "$image" --mode media --raw-only --out "$work/halyard-out" >/dev/null 2>"$work/halyard.err"
t1=$(now)
hal_s=$(seconds "$t0" "$t1")
t0=$(now)
(cd "$work/photorec" && photorec /log /d "$work/photorec/out" /cmd "$image" \
    fileopt,everything,disable,jpg,enable,png,enable,gif,enable,tif,enable,bmp,enable,psd,enable,mov,enable,riff,enable,mkv,enable,flv,enable,mp3,enable,ogg,enable,asf,enable,wholespace,search \
    >/dev/null 2>&1)
t1=$(now)
pr_s=$(seconds "$t0" "$t1")

# Recall: a planted copy counts as recovered when a saved file has exactly its bytes (each
# sample is planted several times, so it may be recovered up to that many times). Extras: saved
# files whose bytes match no sample.
python3 - "$samples" "$image.placed" "$work/halyard-out" "$work/photorec" "$hal_s" "$pr_s" <<'PY'
import collections, hashlib, os, sys
samples, placed, hal_dir, pr_dir, hal_s, pr_s = sys.argv[1:]
def digest(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()
sample_sum = {n: digest(os.path.join(samples, n)) for n in os.listdir(samples) if n != 'MANIFEST'}
copies = collections.Counter()   # sha256 -> copies planted
kind = {}                         # sha256 -> extension
planted = collections.Counter()   # extension -> copies planted
for line in open(placed):
    name = line.split()[1]
    s = sample_sum[name]
    copies[s] += 1
    kind[s] = name.rsplit('.', 1)[-1]
    planted[kind[s]] += 1
def tally(top):
    found, extra = collections.Counter(), 0
    for d, _, names in os.walk(top):
        for n in names:
            if n == 'report.xml':
                continue
            s = digest(os.path.join(d, n))
            if s in copies:
                found[s] += 1
            else:
                extra += 1
    per = collections.Counter()
    for s, n in found.items():
        per[kind[s]] += min(n, copies[s])
    return per, extra
hal, hal_extra = tally(hal_dir)
pr, pr_extra = tally(pr_dir)
print(f"\n{'type':6} {'planted':>8} {'halyard':>14} {'photorec':>14}")
for t in sorted(planted):
    n = planted[t]
    print(f"{t:6} {n:8} {hal[t]:8} {100 * hal[t] // n:4}% {pr[t]:8} {100 * pr[t] // n:4}%")
th, tp, tn = sum(hal.values()), sum(pr.values()), sum(planted.values())
print(f"{'all':6} {tn:8} {th:8} {100 * th // tn:4}% {tp:8} {100 * tp // tn:4}%")
print(f"{'extras':6} {'':8} {hal_extra:14} {pr_extra:14}")
print(f"{'time':6} {'':8} {hal_s:>13}s {pr_s:>13}s")
PY
rm -rf "$work/halyard-out" "$work/photorec/out"*
