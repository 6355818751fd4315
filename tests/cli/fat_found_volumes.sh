#!/usr/bin/env bash
# halyard-cli scan and recover in Partition Recovery over FAT32 volumes that a script damaged:
# one whose boot sectors and FATs were zeroed (found by its folders alone) and one formatted
# again over older files.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"
images="$src/tests/fixtures/images"

# No boot sector: one suggested FAT32 candidate; its picked tree lists the folders by name and
# the root's files below "LOST DIR"; recover saves the live files written in one piece whole.
xz -dc "$images/fat32-lost-fats.img.xz" >"$tmp/lost.img"
out=$("$cli" scan "$tmp/lost.img" --mode partition 2>/dev/null) || fail "scan --mode partition exited $?"
[ "$(grep -c '^\* [0-9] FAT32' <<<"$out")" -eq 1 ] || { fail "fat32-lost-fats: not one suggested FAT32"; echo "$out"; }
out=$("$cli" scan "$tmp/lost.img" --mode partition --pick 1 2>/dev/null) || fail "scan --pick 1 exited $?"
grep -q '^    Letters and Notes/' <<<"$out" || fail "fat32-lost-fats: Documents/Letters and Notes not listed"
grep -q '^  LOST DIR/' <<<"$out" || fail "fat32-lost-fats: no LOST DIR"
grep -q 'big log file.txt  4500000' <<<"$out" || fail "fat32-lost-fats: the root's big file"
mkdir -p "$tmp/out"
"$cli" recover "$tmp/lost.img" --mode partition --pick 1 --out "$tmp/out" --force >/dev/null 2>&1 || fail "recover exited $?"
saved=0
while IFS=$'\t' read -r path kind size sha state _ notes; do
    [[ $path == \#* || $kind != file || $state != live || $size == 0 || $notes == *fragmented* || $notes == *longname-split* ]] && continue
    file=$(find "$tmp/out" -type f -name "${path##*/}" | head -1)
    [ -n "$file" ] || { fail "recover: $path not saved"; continue; }
    [ "$(sha256sum <"$file" | cut -d' ' -f1)" = "$sha" ] || fail "recover: $path differs"
    saved=$((saved + 1))
done <"$images/fat32-lost-fats.manifest"
[ "$saved" -ge 15 ] || fail "recover: only $saved live files checked"

# Formatted again: exactly the volume mkfs.fat made, with the old photos' folder found.
xz -dc "$images/fat32-reformat.img.xz" >"$tmp/reformat.img"
out=$("$cli" scan "$tmp/reformat.img" --mode partition 2>/dev/null) || fail "scan --mode partition exited $?"
[ "$(grep -c '^\*' <<<"$out")" -eq 1 ] || { fail "fat32-reformat: not one suggested"; echo "$out"; }
grep -q '^\* 1 FAT32  *NEWVOL  *0 ' <<<"$out" || fail "fat32-reformat: the suggested row"
out=$("$cli" scan "$tmp/reformat.img" --mode full 2>/dev/null) || fail "scan --mode full exited $?"
grep -q 'holiday 2.jpg  13197  deleted' <<<"$out" || fail "fat32-reformat: the old photos"

[ "$failures" -eq 0 ] && echo "all found FAT volume checks passed"
exit $((failures > 0))
