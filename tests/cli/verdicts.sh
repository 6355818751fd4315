#!/usr/bin/env bash
# halyard-cli's conditions against the truth, on a FAT volume made by mkfs.fat and mtools:
# deleted files kept whole, one partly overwritten by a later file, one cut short before it was
# written, one whose cluster was zeroed after its deletion, one of a type without a check, and a
# live one. No overwritten or damaged file may be called intact.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

img=$tmp/fat.img
bash "$src/tests/testkit/make_verdict_image.sh" "$src" "$img" "$tmp" || fail "the FAT image could not be made"

"$cli" scan "$img" --verdicts --include-live --json - >"$tmp/all.json" || fail "scan --verdicts exited $?"
# condition NAME: the condition of the file whose name ends in NAME (FAT keeps no first
# letter of a deleted name).
condition() { grep "\"name\":\"[^\"]*${1}\"" "$tmp/all.json" | grep -o '"condition":"[a-z]*"' | cut -d'"' -f4; }
detail() { grep "\"name\":\"[^\"]*${1}\"" "$tmp/all.json" | grep -o '"condition_detail":"[^"]*"' | cut -d'"' -f4; }
while read -r name want pattern; do
    got=$(condition "$name")
    [ "$got" = "$want" ] || fail "$name: condition '$got', want '$want' ($(detail "$name"))"
    [ -z "$pattern" ] || detail "$name" | grep -q -- "$pattern" || fail "$name: detail '$(detail "$name")' lacks '$pattern'"
done <<'EOF'
ver.jpg overwritten % overwritten:
ntact.jpg intact
ntact.png intact
ntact.pdf intact
ut.jpg damaged JPEG data ends at
eroed.xlsx damaged ZIP member
dd.xyz unchecked no check for its type
ive.docx intact
ill.bin unchecked
EOF

# --condition filters the listing: only the damaged and overwritten files.
"$cli" scan "$img" --condition damaged,overwritten --json - >"$tmp/bad.json" || fail "scan --condition exited $?"
[ "$(wc -l <"$tmp/bad.json")" -eq 3 ] || fail "--condition damaged,overwritten: $(wc -l <"$tmp/bad.json") lines, want 3"
grep -q '"condition":"intact"' "$tmp/bad.json" && fail "--condition damaged,overwritten lists an intact file"
expect 0 "Conditions: 3 intact, 2 damaged, 1 overwritten, 1 unchecked" -- "$cli" scan "$img" --verdicts
expect 0 "No files found matching" -- "$cli" scan "$img" --condition intact --name '*.gif'
expect 2 "" -- "$cli" scan "$img" --condition good

# recover --condition intact saves only the intact files and says so per file.
mkdir -p "$tmp/out"
expect 0 "ntact.png: intact" -- "$cli" recover "$img" --condition intact --out "$tmp/out"
saved=$(find "$tmp/out" -type f | wc -l)
[ "$saved" -eq 3 ] || fail "recover --condition intact saved $saved files, want 3"

# Without --condition or --verdicts nothing is judged: the JSON carries no condition.
"$cli" scan "$img" --json - | grep -q condition && fail "scan without --verdicts judged files"

[ "$failures" -eq 0 ] || exit 1
echo "verdicts: all checks passed"
