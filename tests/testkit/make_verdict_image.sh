#!/usr/bin/env bash
# A FAT12 volume for the condition tests, made by mkfs.fat and mtools: deleted files kept whole
# (intact.jpg, intact.png, intact.pdf), one partly overwritten by a later file (over.jpg, under
# keep/fill.bin), one cut short before it was written (cut.jpg), one whose second cluster was
# zeroed after its deletion (zeroed.xlsx), one of a type without a check (odd.xyz), and a live
# one (live.docx).
#   tests/testkit/make_verdict_image.sh SOURCE_DIR IMAGE WORK_DIR
set -euo pipefail
src=$1 img=$2 tmp=$3
export MTOOLS_SKIP_CHECK=1
samples=$src/tests/raw/samples docs=$src/tests/raw/document-samples
mkdir -p "$tmp"
rm -f "$img"
truncate -s 8M "$img"
mkfs.fat -F 12 -s 4 -n VERDICTS "$img" >/dev/null
put() { mcopy -i "$img" "$1" "::$2"; }

# The folder first, so that the file written after the deletions lands in the freed clusters of
# over.jpg and its directory entry does not take a deleted file's slot.
mmd -i "$img" ::keep
put "$samples/photo-large.jpg" over.jpg
put "$samples/photo-large.jpg" intact.jpg
put "$samples/image-rgb.png" intact.png
put "$docs/letter.pdf" intact.pdf
head -c 19000 "$samples/photo-large.jpg" >"$tmp/cut.jpg"
put "$tmp/cut.jpg" cut.jpg
put "$docs/table.xlsx" zeroed.xlsx
head -c 3000 /dev/zero >"$tmp/odd.xyz"
put "$tmp/odd.xyz" odd.xyz
put "$docs/letter.docx" live.docx
# The sectors of zeroed.xlsx while it is live (its second cluster is zeroed once it is deleted).
inode=$(fls "$img" | awk '/zeroed.xlsx/ { sub(":", "", $2); print $2 }')
sector=$(istat "$img" "$inode" | awk '/^Sectors:/ { getline; print $5 }')
[ -n "$sector" ] || { echo "no sectors for zeroed.xlsx" >&2; exit 1; }

mdel -i "$img" ::over.jpg
head -c 20000 /dev/urandom >"$tmp/fill.bin"
put "$tmp/fill.bin" keep/fill.bin
mdel -i "$img" ::intact.jpg ::intact.png ::intact.pdf ::cut.jpg ::zeroed.xlsx ::odd.xyz
dd if=/dev/zero of="$img" bs=512 seek="$sector" count=4 conv=notrunc status=none
