#!/usr/bin/env bash
# halyard-cli --save-session and --open-session: a reopened scan lists, filters and saves as the
# scan did (the same --json bytes, the same listing, the same saved files), and a session of
# another source, a file that is not a session and a damaged one are refused.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

image() { xz -dc "$src/$1" >"$tmp/$2"; }
image demo/demo-ntfs.img.xz demo.img
image tests/fixtures/images/ntfs-compressed.img.xz compressed.img
image tests/fixtures/images/fat16.img.xz fat16.img
image tests/fixtures/images/exfat.img.xz exfat.img
image tests/fixtures/images/lost-mbr.img.xz lost.img

# name image options...: a scan saved, then reopened; the JSON and the listing are the same.
same_as_scan() {
    local name=$1 img=$2
    shift 2
    "$cli" scan "$tmp/$img" "$@" --json "$tmp/$name.scan.json" --save-session "$tmp/$name.hys" \
        >"$tmp/$name.scan.txt" 2>"$tmp/$name.scan.err" || fail "$name: scan exited $?: $(head -3 "$tmp/$name.scan.err")"
    [ -s "$tmp/$name.hys" ] || fail "$name: no session file"
    "$cli" scan "$tmp/$img" --open-session "$tmp/$name.hys" --json "$tmp/$name.open.json" \
        >"$tmp/$name.open.txt" 2>"$tmp/$name.open.err" || fail "$name: reopening exited $?: $(head -3 "$tmp/$name.open.err")"
    [ -s "$tmp/$name.scan.json" ] || fail "$name: the scan listed nothing"
    cmp -s "$tmp/$name.scan.json" "$tmp/$name.open.json" || fail "$name: --json differs after reopening"
    cmp -s "$tmp/$name.scan.txt" "$tmp/$name.open.txt" || fail "$name: the listing differs after reopening"
}
same_as_scan demo demo.img
same_as_scan demo-live demo.img --include-live
same_as_scan compressed compressed.img --include-live
same_as_scan fat16 fat16.img --include-live
same_as_scan exfat exfat.img --include-live
same_as_scan full lost.img --mode full
same_as_scan media lost.img --mode media

# Filters work on a reopened scan as on a scan.
"$cli" scan "$tmp/demo.img" --include-live --type jpg --json "$tmp/jpg.scan.json" >/dev/null 2>&1
"$cli" scan "$tmp/demo.img" --open-session "$tmp/demo-live.hys" --type jpg --json "$tmp/jpg.open.json" >/dev/null 2>&1 \
    || fail "reopening with --type exited $?"
[ -s "$tmp/jpg.scan.json" ] || fail "the filtered scan listed nothing"
cmp -s "$tmp/jpg.scan.json" "$tmp/jpg.open.json" || fail "--type jpg lists otherwise after reopening"

# recover --open-session saves the same bytes as recover after a scan.
saves_same() {
    local name=$1 img=$2
    shift 2
    mkdir -p "$tmp/$name.a" "$tmp/$name.b"
    "$cli" recover "$tmp/$img" "$@" --out "$tmp/$name.a" >/dev/null 2>&1 || fail "$name: recover exited $?"
    "$cli" recover "$tmp/$img" --open-session "$tmp/$name.hys" --out "$tmp/$name.b" >/dev/null 2>&1 \
        || fail "$name: recover --open-session exited $?"
    [ -n "$(find "$tmp/$name.a" -type f | head -1)" ] || fail "$name: recover saved nothing"
    diff -r "$tmp/$name.a" "$tmp/$name.b" >/dev/null || fail "$name: the files saved from the session differ"
}
saves_same demo demo.img
saves_same compressed compressed.img --include-live
saves_same full lost.img --mode full

# Refusals: another source, a file that is not a session, a damaged one, a scan option.
expect 2 "made of another source" -- "$cli" scan "$tmp/fat16.img" --open-session "$tmp/demo.hys"
echo "not a session" >"$tmp/text.hys"
expect 2 "not a Halyard session file" -- "$cli" scan "$tmp/demo.img" --open-session "$tmp/text.hys"
head -c 6000 "$tmp/demo-live.hys" >"$tmp/cut.hys"
expect 1 "open-session" -- "$cli" scan "$tmp/demo.img" --open-session "$tmp/cut.hys"
expect 1 "cannot open" -- "$cli" scan "$tmp/demo.img" --open-session "$tmp/missing.hys"
expect 2 "--offset does not apply" -- "$cli" scan "$tmp/demo.img" --open-session "$tmp/demo.hys" --offset 0
expect 2 "choose the partitions with --pick" -- "$cli" scan "$tmp/lost.img" --mode partition --save-session "$tmp/p.hys"
# The session file is an output like --json: not in a missing folder, not over the source, and
# an existing file is replaced only with --force.
expect 2 "save-session" -- "$cli" scan "$tmp/demo.img" --save-session "$tmp/no/such/folder.hys"
expect 2 "save-session" -- "$cli" scan "$tmp/demo.img" --save-session "$tmp/demo.img"
expect 2 "save-session" -- "$cli" scan "$tmp/demo.img" --save-session "$tmp/demo.hys"
expect 0 "" -- "$cli" scan "$tmp/demo.img" --save-session "$tmp/demo.hys" --force
expect 0 "" -- "$cli" scan "$tmp/demo.img" --open-session "$tmp/demo.hys"

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all session checks passed"
