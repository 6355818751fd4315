#!/usr/bin/env bash
# Builds a disk image for the carving benchmark: random bytes with real files of many types
# (made here by ImageMagick, ffmpeg, p7zip, gzip and tar) written at sector offsets.
#   bench/make_carving_image.sh IMAGE SIZE_MIB [SAMPLES_DIR]
# One sample file every 4 MiB, cycling through the samples; their offsets are listed in
# IMAGE.placed (sector, file).
set -euo pipefail
image=$1 size_mib=$2
samples=${3:-$(dirname "$image")/carving-samples}
convert=/usr/bin/convert
for tool in "$convert" ffmpeg 7z gzip tar; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run tools/install-deps.sh --bench" >&2; exit 1; }
done

make_samples() {
    local d=$1
    mkdir -p "$d" && cd "$d"
    "$convert" -size 640x480 plasma:fractal -seed 7 photo.ppm
    for ext in jpg png gif bmp tif psd; do "$convert" photo.ppm "photo.$ext"; done
    "$convert" photo.ppm -resize 48x48 icon.ico
    local q=(-hide_banner -loglevel error -y)
    ffmpeg "${q[@]}" -f lavfi -i "sine=frequency=440:duration=3" tone.wav
    ffmpeg "${q[@]}" -i tone.wav tone.mp3
    ffmpeg "${q[@]}" -i tone.wav -c:a libvorbis tone.ogg
    ffmpeg "${q[@]}" -i tone.wav -f au tone.au
    ffmpeg "${q[@]}" -i tone.wav -c:a wmav2 tone.wma
    ffmpeg "${q[@]}" -f lavfi -i "testsrc=duration=2:size=320x240:rate=15" -pix_fmt yuv420p clip.mp4
    ffmpeg "${q[@]}" -i clip.mp4 -c:v mjpeg clip.avi
    ffmpeg "${q[@]}" -i clip.mp4 clip.mov
    ffmpeg "${q[@]}" -i clip.mp4 clip.mkv
    ffmpeg "${q[@]}" -i clip.mp4 -c:v flv1 clip.flv
    ffmpeg "${q[@]}" -i clip.mp4 -c:v flv1 -f swf clip.swf
    tar cf bundle.tar photo.png tone.wav
    gzip -c photo.bmp >photo.bmp.gz
    7z a -bd -y bundle.7z photo.bmp tone.wav >/dev/null
    7z a -bd -y -tzip bundle.zip photo.bmp tone.wav >/dev/null
    printf '<!DOCTYPE html>\n<html><head><title>t</title></head><body>%s</body></html>\n' "$(head -c 3000 /dev/zero | tr '\0' x)" >page.html
    printf '{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}} \\f0 Hello %s}\n' "$(head -c 2000 /dev/zero | tr '\0' y)" >note.rtf
    printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' >doc.pdf
    rm -f photo.ppm
    cd - >/dev/null
}

[ -f "$samples/note.rtf" ] || make_samples "$samples"
mapfile -t files < <(ls "$samples" | sort)

# Random bytes: a stream cipher over zeros is much faster than /dev/urandom.
openssl enc -aes-128-ctr -nosalt -pass pass:halyard -in <(head -c "$((size_mib * 1048576))" /dev/zero) -out "$image" 2>/dev/null \
    || head -c "$((size_mib * 1048576))" /dev/urandom >"$image"
: >"$image.placed"
step=$((4 * 2048))  # sectors
n=0
for ((sector = 2048; sector + 4096 < size_mib * 2048; sector += step)); do
    f=${files[$((n % ${#files[@]}))]}
    dd if="$samples/$f" of="$image" bs=512 seek="$sector" conv=notrunc status=none
    echo "$sector $f" >>"$image.placed"
    n=$((n + 1))
done
echo "$image: $size_mib MiB, $n files of ${#files[@]} kinds (${files[*]})"
