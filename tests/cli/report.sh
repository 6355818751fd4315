#!/usr/bin/env bash
# halyard-cli recover --report and --report-csv: the DFXML and CSV reports of a save, whose
# digests are those of the saved files, and report paths refused before anything is written.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

xz -dc "$src/demo/demo-ntfs.img.xz" >"$tmp/demo.img"
xz -dc "$src/tests/fixtures/images/fat16.img.xz" >"$tmp/fat16.img"

# x FILE XPATH: the XPath's value in the report (the DFXML namespace is the default one, so
# elements are matched by local name).
x() { xmllint --xpath "$2" "$1" 2>/dev/null; }
fo="//*[local-name()='fileobject']"

# check_report XML OUT: one fileobject with a filename per saved file (a file that was not kept
# has none); each names a saved file whose size, SHA-256 and MD5 it gives; the byte runs of a file
# held outside its record add up to its size.
check_report() {
    local xml=$1 out=$2
    xmllint --noout "$xml" || { fail "$xml is not well-formed XML"; return; }
    [ "$(x "$xml" "namespace-uri(/*)")" = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML" ] ||
        fail "$xml: the root is not in the DFXML namespace"
    [ "$(x "$xml" "string(/*/*[local-name()='creator']/*[local-name()='program'])")" = halyard ] ||
        fail "$xml: no <program>halyard</program>"
    local count files
    local kept="$fo[*[local-name()='filename']]"
    count=$(x "$xml" "count($kept)")
    files=$(find "$out" -type f | wc -l)
    [ "$count" = "$files" ] || fail "$xml: $count fileobjects for $files saved files"
    for i in $(seq 1 "$count"); do
        local o="($kept)[$i]"
        local name size sha md5 resident runs f
        name=$(x "$xml" "string($o/*[local-name()='filename'])")
        size=$(x "$xml" "string($o/*[local-name()='filesize'])")
        sha=$(x "$xml" "string($o/*[local-name()='hashdigest'][@type='sha256'])")
        md5=$(x "$xml" "string($o/*[local-name()='hashdigest'][@type='md5'])")
        f="$out/$name"
        if [ -z "$name" ] || [ ! -f "$f" ]; then fail "$xml: fileobject $i names no saved file ('$name')"; continue; fi
        [ "$(stat -c %s "$f")" = "$size" ] || fail "$name: filesize $size, the file has $(stat -c %s "$f")"
        [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$sha" ] || fail "$name: sha256 differs from sha256sum"
        [ "$(md5sum <"$f" | cut -d' ' -f1)" = "$md5" ] || fail "$name: md5 differs from md5sum"
        resident=$(x "$xml" "count($o//*[local-name()='byte_run'][@type='resident'])")
        runs=$(printf '%.0f' "$(x "$xml" "sum($o//*[local-name()='byte_run']/@len)")")
        if [ "$resident" = 0 ] && [ "$runs" != "$size" ]; then
            fail "$name: its byte runs hold $runs bytes, the file $size"
        fi
    done
}

# A Deleted Recovery of the demo volume with both reports.
mkdir -p "$tmp/out"
expect 0 "10 files have already been recovered." -- "$cli" recover "$tmp/demo.img" --out "$tmp/out" \
    --report "$tmp/report.xml" --report-csv "$tmp/report.csv"
check_report "$tmp/report.xml" "$tmp/out"
[ "$(x "$tmp/report.xml" "string(//*[local-name()='image_filename'])")" = "$(cd "$tmp" && pwd)/demo.img" ] ||
    fail "image_filename is not the source"
[ "$(x "$tmp/report.xml" "string(//*[local-name()='image_size'])")" = "$(stat -c %s "$tmp/demo.img")" ] ||
    fail "image_size is not the source's size"
x "$tmp/report.xml" "string(//*[local-name()='command_line'])" | grep -q -- "--report-csv" ||
    fail "the command line is not in the report"
[ "$(x "$tmp/report.xml" "count($fo[*[local-name()='state']='deleted'][*[local-name()='outcome']='saved'][*[local-name()='condition']='unchecked'])")" = 10 ] ||
    fail "not every file is reported deleted, saved and unchecked"
x "$tmp/report.xml" "string(($fo)[1]/*[local-name()='mtime'])" | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z$' ||
    fail "mtime is not ISO 8601 UTC"
# A resident file's run lies inside its record: the one run, of the file's length.
[ "$(x "$tmp/report.xml" "count(//*[local-name()='byte_run'][@type='resident'])")" -gt 0 ] ||
    fail "the demo's resident files have no resident run"

# The CSV: a header and one row per saved file; its digests are those of the files.
python3 - "$tmp/report.csv" "$tmp/out" <<'EOF' || fail "the CSV report does not match the saved files"
import csv, hashlib, os, sys
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
saved = [os.path.join(d, f) for d, _, fs in os.walk(sys.argv[2]) for f in fs]
assert len(rows) == len(saved), (len(rows), len(saved))
for row in rows:
    data = open(os.path.join(sys.argv[2], row['filename']), 'rb').read()
    assert hashlib.sha256(data).hexdigest() == row['sha256'], row['filename']
    assert hashlib.md5(data).hexdigest() == row['md5'], row['filename']
    assert int(row['filesize']) == len(data), row['filename']
    assert row['outcome'] == 'saved' and row['state'] == 'deleted', row
    runs = [r.split('+') for r in row['byte_runs'].split(';') if r]
    assert runs, row['filename']
EOF

# A FAT volume with live files too: fragmented chains add up to each file's size.
mkdir -p "$tmp/fat"
expect 0 "have already been recovered." -- "$cli" recover "$tmp/fat16.img" --include-live --out "$tmp/fat" \
    --report "$tmp/fat.xml"
check_report "$tmp/fat.xml" "$tmp/fat"
frag="$fo[*[local-name()='filename']='1 FAT16/Frag/fragmented live.txt']"
[ "$(x "$tmp/fat.xml" "count($frag//*[local-name()='byte_run'])")" = 3 ] ||
    fail "Frag/fragmented live.txt is not reported as its 3 runs"

# Ctrl-C during a save: the report says what was saved until then, and each file it names is
# there whole with its digests. (A machine fast enough to finish first gets a whole report.)
truncate -s 300M "$tmp/big.img"
mkfs.fat -F 32 -n BIG "$tmp/big.img" >/dev/null
head -c 1000 /dev/urandom >"$tmp/first.bin"
head -c 200M /dev/urandom >"$tmp/large.bin"
mcopy -i "$tmp/big.img" "$tmp/first.bin" ::/first.bin && mcopy -i "$tmp/big.img" "$tmp/large.bin" ::/large.bin &&
    mcopy -i "$tmp/big.img" "$tmp/first.bin" ::/last.bin || fail "mcopy could not fill the FAT32 image"
rm -f "$tmp/large.bin"
mkdir -p "$tmp/cut"
"$cli" recover "$tmp/big.img" --include-live --out "$tmp/cut" --report "$tmp/cut.xml" >"$tmp/cut.txt" 2>&1 &
pid=$!
for _ in $(seq 2000); do [ -e "$tmp/cut/1 FAT32/large.bin" ] && break; sleep 0.005; done
kill -INT "$pid" 2>/dev/null
wait "$pid"
rc=$?
if grep -q "Save is cancelled." "$tmp/cut.txt"; then
    [ "$rc" -eq 1 ] || fail "a cancelled save exited $rc"
    [ "$(x "$tmp/cut.xml" "count($fo)")" -ge 1 ] || fail "the report of a cancelled save names no file"
    [ "$(x "$tmp/cut.xml" "count($fo[*[local-name()='filename']='1 FAT32/last.bin'])")" = 0 ] ||
        fail "the report of a cancelled save names a file saved after the cancel"
else
    echo "note: the save ended before Ctrl-C reached it"
fi
check_report "$tmp/cut.xml" "$tmp/cut"
rm -f "$tmp/big.img"

# Refused before anything is written: the source itself, an existing file (without --force), a
# missing folder, both options on one file. The destination stays empty and the source as it was.
before=$(sha256sum <"$tmp/demo.img")
mkdir -p "$tmp/none"
: >"$tmp/exists.xml"
expect 2 "is the source being read" -- "$cli" recover "$tmp/demo.img" --out "$tmp/none" --report "$tmp/demo.img"
expect 2 "is the source being read" -- "$cli" recover "$tmp/demo.img" --out "$tmp/none" --report-csv "$tmp/demo.img" --force
expect 2 "exists" -- "$cli" recover "$tmp/demo.img" --out "$tmp/none" --report "$tmp/exists.xml"
expect 2 "does not exist" -- "$cli" recover "$tmp/demo.img" --out "$tmp/none" --report "$tmp/missing/r.xml"
expect 2 "same file" -- "$cli" recover "$tmp/demo.img" --out "$tmp/none" --report "$tmp/r" --report-csv "$tmp/./r"
expect 2 "Invalid path" -- "$cli" recover "$tmp/demo.img" --out "$tmp/no such folder" --report "$tmp/never.xml"
[ ! -e "$tmp/never.xml" ] || fail "a refused destination still left a report"
[ -z "$(ls -A "$tmp/none")" ] || fail "a refused report still saved files"
[ "$(sha256sum <"$tmp/demo.img")" = "$before" ] || fail "the source changed"
[ ! -s "$tmp/exists.xml" ] || fail "an existing file was written over"
ls -a "$tmp" | grep -q '^\.[^.].*\.[A-Za-z0-9]\{6\}$' && fail "a temporary report file was left behind"
# With --force an existing report file is replaced, whole.
expect 0 "" -- "$cli" recover "$tmp/demo.img" --out "$tmp/none" --report "$tmp/exists.xml" --force
xmllint --noout "$tmp/exists.xml" || fail "the replaced report is not well-formed"

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all report checks passed"
