#!/usr/bin/env bash
# Make the small picture, audio and video samples the carving tests plant in a noise image.
#
#   tools/make-carving-samples.sh
#
# Every sample is made by a real encoder from a generated picture or tone and written to
# tests/raw/samples/, with MANIFEST listing each file, its size, its SHA-256 and the command
# that made it. Re-running overwrites them (the encoders' output may differ between versions;
# the tests read the sizes from the files themselves). A missing tool is named with its
# Debian package.
set -euo pipefail

cd "$(dirname "$0")/.."
OUT=tests/raw/samples
mkdir -p "$OUT"
need() { command -v "$1" >/dev/null || { echo "missing $1 (Debian package $2)" >&2; exit 1; }; }
need convert imagemagick
need ffmpeg ffmpeg
need python3 python3

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
MANIFEST="$TMP/MANIFEST"
echo "# file size sha256 command" > "$MANIFEST"

make() { # NAME COMMAND...: runs COMMAND (its last argument is the output) and records it
  local name=$1; shift
  "$@"
  local size sum
  size=$(stat -c %s "$OUT/$name")
  sum=$(sha256sum "$OUT/$name" | cut -d' ' -f1)
  local command="$*"
  echo "$name $size $sum ${command//$TMP/\$TMP}" >> "$MANIFEST"
}

# Source pictures: fixed seeds, so the plasma is the same on every run.
convert -seed 7 -size 96x64 plasma:red-blue "$TMP/small.png"
convert -seed 11 -size 320x240 plasma:green-yellow "$TMP/large.png"

# JPEG: baseline JFIF in colour and in grey, one large enough to cross a read window, and a
# progressive one.
make photo-small.jpg convert "$TMP/small.png" -quality 85 "$OUT/photo-small.jpg"
make photo-grey.jpg convert "$TMP/small.png" -colorspace Gray -quality 90 "$OUT/photo-grey.jpg"
make photo-large.jpg convert "$TMP/large.png" -quality 90 "$OUT/photo-large.jpg"
make photo-progressive.jpg convert "$TMP/small.png" -interlace Plane "$OUT/photo-progressive.jpg"

# TIFF: little-endian uncompressed and big-endian LZW (the directory after the strips).
make image-le.tif convert "$TMP/small.png" -compress none "$OUT/image-le.tif"
make image-be.tif convert "$TMP/small.png" -compress lzw -define tiff:endian=msb "$OUT/image-be.tif"
# TIFF of three LZW pages, of LZW tiles, and of many LZW strips.
make image-pages.tif convert "$TMP/small.png" \( "$TMP/small.png" -rotate 180 \) \( "$TMP/small.png" -negate \) \
  -compress lzw "$OUT/image-pages.tif"
make image-tiled.tif convert "$TMP/small.png" -define tiff:tile-geometry=32x32 -compress lzw "$OUT/image-tiled.tif"
make image-strips.tif convert "$TMP/small.png" -define tiff:rows-per-strip=4 -compress lzw "$OUT/image-strips.tif"

# DPX (version 2.0, 16-bit RGB: the header states a smaller size than the pixels take), plain
# EPS, and an icon of three sizes, the largest 256 pixels (stored as PNG).
make image.dpx convert "$TMP/small.png" "$OUT/image.dpx"
make drawing.eps convert "$TMP/small.png" eps2:"$OUT/drawing.eps"
make icon-sizes.ico convert "$TMP/small.png" -define icon:auto-resize=256,32,16 "$OUT/icon-sizes.ico"
# WebP (RIFF), HEIF and AVIF (ISO media boxes), and a SQLite database of 1 KiB pages made by
# Python's SQLite module.
make photo.webp convert "$TMP/small.png" -quality 80 "$OUT/photo.webp"
make photo.heic convert "$TMP/small.png" -quality 60 "$OUT/photo.heic"
make photo.avif convert "$TMP/small.png" -quality 60 "$OUT/photo.avif"
make notes.sqlite python3 -c 'import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); db.execute("PRAGMA page_size=1024"); db.execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT)"); db.executemany("INSERT INTO notes(title, body) VALUES (?, ?)", [("note %d" % i, "carving sample " * 20) for i in range(200)]); db.commit(); db.close()' "$OUT/notes.sqlite"

# PNG: true colour, palette, and interlaced with text chunks.
make image-rgb.png convert "$TMP/small.png" -define png:exclude-chunks=date,time "$OUT/image-rgb.png"
make image-palette.png convert "$TMP/small.png" -colors 16 -define png:exclude-chunks=date,time PNG8:"$OUT/image-palette.png"
make image-text.png convert "$TMP/small.png" -interlace PNG -define png:exclude-chunks=date,time -set comment "carving sample" \
  "$OUT/image-text.png"

# GIF: one image with a global colour table, and an animation of three frames (application,
# graphic control and comment extensions).
make still.gif convert "$TMP/small.png" -colors 64 "$OUT/still.gif"
make animation.gif convert -delay 20 -loop 0 "$TMP/small.png" \( "$TMP/small.png" -rotate 90 \) \
  \( "$TMP/small.png" -negate \) -set comment "carving sample" "$OUT/animation.gif"

# ISO media and QuickTime: one second of test pattern and tone, with the index after the data,
# with it moved before the data, as 3GP and as QuickTime.
SRC=(-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -f lavfi -i sine=frequency=440:duration=1)
ENC=(-c:v mpeg4 -q:v 12 -c:a aac -b:a 32k -fflags +bitexact -map_metadata -1)
ff() { ffmpeg -loglevel error -y "$@"; }
make clip.mp4 ff "${SRC[@]}" "${ENC[@]}" "$OUT/clip.mp4"
make clip-faststart.mp4 ff "${SRC[@]}" "${ENC[@]}" -movflags +faststart "$OUT/clip-faststart.mp4"
make clip.3gp ff -f lavfi -i testsrc=size=128x96:rate=5:duration=1 -f lavfi -i sine=duration=1 \
  -c:v mpeg4 -q:v 12 -ar 8000 -ac 1 -c:a aac -b:a 16k -fflags +bitexact "$OUT/clip.3gp"
make clip.mov ff "${SRC[@]}" "${ENC[@]}" "$OUT/clip.mov"
# 3GP with H.264 video (brand 3gp6).
make clip-h264.3gp ff -f lavfi -i testsrc=size=128x96:rate=5:duration=1 -f lavfi -i sine=duration=1 \
  -c:v libx264 -preset ultrafast -ar 8000 -ac 1 -c:a aac -b:a 16k -fflags +bitexact -map_metadata -1 \
  "$OUT/clip-h264.3gp"
# An MP4 written by the QuickTime muxer (a "wide" atom before the media data), and AAC audio
# in an M4A.
make clip-wide.mp4 ff "${SRC[@]}" "${ENC[@]}" -f mov -brand mp42 "$OUT/clip-wide.mp4"
make tone.m4a ff -f lavfi -i sine=frequency=660:duration=2 -c:a aac -b:a 32k -fflags +bitexact -map_metadata -1 \
  "$OUT/tone.m4a"

# Audio and video streams: MP3 with ID3v2.3 and ID3v1 tags, MP3 with an ID3v2.4 tag (what
# current taggers write), Vorbis and Opus in Ogg, Matroska, WebM and FLV.
TONE=(-f lavfi -i sine=frequency=660:duration=2)
make tone.mp3 ff "${TONE[@]}" -c:a libmp3lame -b:a 32k -id3v2_version 3 -write_id3v1 1 \
  -metadata title=carving -fflags +bitexact "$OUT/tone.mp3"
make tone-id3v24.mp3 ff "${TONE[@]}" -c:a libmp3lame -b:a 32k -id3v2_version 4 -write_id3v1 0 \
  -metadata title=carving -metadata artist=halyard -fflags +bitexact "$OUT/tone-id3v24.mp3"
# MP3 without any tag: its first frame carries the encoder's "Info" frame.
make tone-untagged.mp3 ff "${TONE[@]}" -c:a libmp3lame -b:a 48k -id3v2_version 0 -write_id3v1 0 \
  -fflags +bitexact "$OUT/tone-untagged.mp3"
make tone.flac ff "${TONE[@]}" -c:a flac -fflags +bitexact -map_metadata -1 "$OUT/tone.flac"
make tone.ogg ff "${TONE[@]}" -c:a libvorbis -q:a 0 -fflags +bitexact "$OUT/tone.ogg"
make tone.opus ff "${TONE[@]}" -c:a libopus -b:a 16k -fflags +bitexact "$OUT/tone.opus"
make clip.mkv ff "${SRC[@]}" "${ENC[@]}" "$OUT/clip.mkv"
make clip.webm ff "${SRC[@]}" -c:v libvpx -b:v 50k -c:a libvorbis -q:a 0 -fflags +bitexact \
  -map_metadata -1 "$OUT/clip.webm"
make clip.flv ff -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v flv -q:v 12 \
  -fflags +bitexact "$OUT/clip.flv"

# RIFF forms: WAV and AVI.
make tone.wav ff -f lavfi -i sine=duration=0.5 -ar 8000 -fflags +bitexact "$OUT/tone.wav"
make clip.avi ff -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v mpeg4 -q:v 12 \
  -fflags +bitexact "$OUT/clip.avi"

# Photoshop: run-length rows (ImageMagick's default) and raw planes.
make image-rle.psd convert "$TMP/small.png" "$OUT/image-rle.psd"
make image-raw.psd convert "$TMP/small.png" -compress none "$OUT/image-raw.psd"

# ASF: Windows Media video with its simple index, and Windows Media audio.
make clip.wmv ff -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v wmv2 -q:v 12 \
  -fflags +bitexact "$OUT/clip.wmv"
make tone.wma ff "${TONE[@]}" -c:a wmav2 -b:a 32k -fflags +bitexact "$OUT/tone.wma"

# Theora video in Ogg.
make clip.ogv ff -f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v libtheora -q:v 2 \
  -fflags +bitexact "$OUT/clip.ogv"

mv "$MANIFEST" "$OUT/MANIFEST"
