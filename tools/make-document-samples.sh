#!/usr/bin/env bash
# Make the small document and archive samples the carving tests plant in a noise image.
#
#   tools/make-document-samples.sh        (needs: tools/install-deps.sh --samples)
#
# Every sample is made by a real program (LibreOffice headless for the office formats, PDF,
# RTF and HTML; iconv for the UTF-16 page; zip, 7z, tar, gzip and gcab for the archives) from
# a generated text, table and slide, and written to tests/raw/document-samples/, with MANIFEST
# listing each file, its size, its SHA-256 and the command that made it (a large sample is
# committed as NAME.xz; the MANIFEST gives its size and SHA-256 before compression). Re-running overwrites
# them (the programs' output may differ between versions; the tests read the sizes from the
# files themselves). A missing tool is named with its Debian package.
set -euo pipefail

cd "$(dirname "$0")/.."
OUT=tests/raw/document-samples
mkdir -p "$OUT"
need() { command -v "$1" >/dev/null || { echo "missing $1 (Debian package $2)" >&2; exit 1; }; }
need soffice "libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui"
need zip zip
need 7z p7zip-full
need gcab gcab
need iconv libc-bin

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
MANIFEST="$TMP/MANIFEST"
echo "# file size sha256 command" > "$MANIFEST"
export SOURCE_DATE_EPOCH=1765584000 # fixed times where a program honours it
export HOME="$TMP/home"             # a fresh LibreOffice profile

record() { # NAME COMMAND...: records NAME, made by COMMAND
  local name=$1; shift
  local size sum
  size=$(stat -c %s "$OUT/$name")
  sum=$(sha256sum "$OUT/$name" | cut -d' ' -f1)
  echo "$name $size $sum $*" >> "$MANIFEST"
}
make() { # NAME COMMAND...: runs COMMAND (it writes $OUT/NAME) and records it
  local name=$1; shift
  "$@"
  record "$name" "$@"
}
# office SOURCE FILTER NAME: LibreOffice converts SOURCE with FILTER into $OUT/NAME.
office() {
  local source=$1 filter=$2 name=$3 ext
  ext=${filter%%:*}
  soffice --headless --convert-to "$filter" --outdir "$TMP/conv" "$source" >/dev/null 2>&1
  mv "$TMP/conv/$(basename "${source%.*}").$ext" "$OUT/$name"
  record "$name" soffice --headless --convert-to "$filter" "$(basename "$source")"
}

# Sources: a letter (with literal braces and a backslash, which RTF escapes), a table, and a
# presentation of two slides written as flat OpenDocument.
cat > "$TMP/letter.txt" <<'EOF'
Carving sample letter

This letter is written by the sample script. It holds {literal braces}, a \ backslash and
enough text to take more than one sector in every format: the quick brown fox jumps over the
lazy dog, the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy
dog.

Second paragraph, with numbers 0123456789 and punctuation: ; : ! ? ( ) [ ] < > & " '.
EOF
{
  echo "item,count,price"
  for i in $(seq 1 40); do echo "part-$i,$((i * 3)),$((i * 7)).25"; done
} > "$TMP/table.csv"
cat > "$TMP/slides.fodp" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="one"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>Carving sample, first slide</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="two"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>Second slide</text:p></draw:text-box></draw:frame></draw:page>
 </office:presentation></office:body>
</office:document>
EOF

# Word processing: OpenDocument, Word 97 (compound document), Office Open XML, RTF, HTML, PDF.
mkdir -p "$TMP/conv"
office "$TMP/letter.txt" odt letter.odt
office "$OUT/letter.odt" doc letter.doc
office "$OUT/letter.odt" docx letter.docx
office "$OUT/letter.odt" rtf letter.rtf
office "$OUT/letter.odt" html letter.html
office "$OUT/letter.odt" pdf letter.pdf
# The same page in UTF-16 with a byte-order mark.
make letter-utf16.html sh -c "{ printf '\377\376'; iconv -f UTF-8 -t UTF-16LE $OUT/letter.html; } > $OUT/letter-utf16.html"

# Spreadsheets: Excel 97 (compound document), Office Open XML, OpenDocument.
office "$TMP/table.csv" xls table.xls
office "$TMP/table.csv" xlsx table.xlsx
office "$TMP/table.csv" ods table.ods

# Presentations: PowerPoint 97 (compound document), Office Open XML, OpenDocument, PDF.
office "$TMP/slides.fodp" ppt slides.ppt
xz -9 -f "$OUT/slides.ppt" # 450 KiB of mostly unused sectors: committed compressed
office "$TMP/slides.fodp" pptx slides.pptx
office "$TMP/slides.fodp" odp slides.odp

# Archives of the sources: ZIP with a comment, ZIP written as a stream (sizes in data
# descriptors), 7z, tar with a folder as its first member, gzip, cabinet.
mkdir -p "$TMP/tree/folder"
cp "$TMP/letter.txt" "$TMP/table.csv" "$TMP/tree/folder/"
: > "$TMP/tree/folder/empty.txt"
touch -d @"$SOURCE_DATE_EPOCH" "$TMP/tree/folder" "$TMP/tree/folder"/*
(cd "$TMP/tree" && zip -q -X -r "$OLDPWD/$OUT/tree.zip" folder)
echo "carving sample archive" | zip -q -z "$OUT/tree.zip"
record tree.zip zip -X -r tree.zip folder \&\& zip -z tree.zip
make stream.zip sh -c "cat $TMP/letter.txt $TMP/table.csv | zip -q -X - - > $OUT/stream.zip"
(cd "$TMP/tree" && 7z a -bd -mtm=off "$OLDPWD/$OUT/tree.7z" folder >/dev/null)
record tree.7z 7z a -mtm=off tree.7z folder
make tree.tar tar -C "$TMP/tree" --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime=@"$SOURCE_DATE_EPOCH" -cf "$OUT/tree.tar" folder
make letter.txt.gz sh -c "gzip -n -9 < $TMP/letter.txt > $OUT/letter.txt.gz"
make tree.cab gcab -c -n "$OUT/tree.cab" "$TMP/letter.txt" "$TMP/table.csv"

mv "$MANIFEST" "$OUT/MANIFEST"
