#!/usr/bin/env bash
# A failing disk, as a user meets one: the source is an image served through FUSE whose chosen
# sectors fail with EIO. A bad sector costs only itself: the scan finds what the same disk
# without it gives, a saved file keeps every other sector, an unreadable first sector leaves
# the backups to do their work, and each run says how many sectors it lost (exit 1).
set -u
cli=$(realpath "$1") src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

faulty=$(dirname "$cli")/halyard-faulty-disk
skip() { echo "note: failing-disk checks skipped ($1)"; rm -rf "$tmp"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root to mount FUSE"
[ -e /dev/fuse ] || skip "no /dev/fuse"
[ -x "$faulty" ] || skip "halyard-faulty-disk was not built (libfuse3-dev missing)"
command -v fusermount3 >/dev/null || skip "fusermount3 missing"

mounts=()
cleanup() {
    for m in "${mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null; done
    [ "$failures" -eq 0 ] && rm -rf "$tmp"
}
trap cleanup EXIT

# serve IMAGE NAME SECTORS...: the image as NAME/disk.img with those sectors unreadable.
serve() {
    local image=$1 name=$2
    shift 2
    printf '%s\n' "$@" >"$tmp/$name.bad"
    mkdir -p "$tmp/$name"
    "$faulty" "$image" "$tmp/$name.bad" "$tmp/$name" || return 1
    mounts+=("$tmp/$name")
    for _ in $(seq 50); do [ -e "$tmp/$name/disk.img" ] && return 0; sleep 0.1; done
    return 1
}

xz -dc "$src/tests/fixtures/images/fat32.img.xz" >"$tmp/card.img"
xz -dc "$src/demo/demo-media.img.xz" >"$tmp/media.img"
serve "$tmp/card.img" card 2 || skip "FUSE mount failed"

# ---- A whole-device scan with one bad sector in its first block finds what the clean disk
#      gives (the bad sector is in the reserved area, zeros on the clean disk) ----
"$cli" scan "$tmp/card.img" --mode full >"$tmp/clean.txt" 2>/dev/null
"$cli" scan "$tmp/card/disk.img" --mode full --json "$tmp/bad.json" >"$tmp/bad.txt" 2>"$tmp/bad.err"
rc=$?
[ $rc -eq 1 ] || fail "scan of a disk with a bad sector: exit $rc (want 1: not everything was read)"
clean_files=$(grep -E '^[0-9]+ files' "$tmp/clean.txt")
bad_files=$(grep -E '^[0-9]+ files' "$tmp/bad.txt")
[ -n "$clean_files" ] && [ "$clean_files" = "$bad_files" ] ||
    fail "one bad sector changed the finds: '$bad_files' (clean: '$clean_files')"
grep -q "^Unreadable: 1 sector could not be read and was taken as zeros: .*disk.img sector 2$" "$tmp/bad.txt" ||
    fail "the summary does not name the unreadable sector: $(grep Unreadable "$tmp/bad.txt")"
tail -1 "$tmp/bad.json" | grep -q '"unreadable_sectors":1' || fail "the --json listing does not end with the unreadable count"

# ---- A saved file with unreadable sectors: zeros there only, its own line, exit 1 ----
"$cli" scan "$tmp/media.img" --mode media --json "$tmp/media.json" >/dev/null 2>&1
IFS=$'\t' read -r start name < <(python3 - "$tmp/media.json" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    o = json.loads(line)
    if "carved" in o.get("state", []) and not o["dir"] and o["size"] >= 4096 and "start" in o:
        print(o["start"], o["name"], sep="\t"); break
PY
)
if [ -z "${start:-}" ]; then
    fail "no carved file of 4 KiB or more on the demo card"
else
    serve "$tmp/media.img" media $((start + 2)) $((start + 3)) || fail "FUSE mount of the card failed"
    mkdir -p "$tmp/saved-clean" "$tmp/saved-bad"
    "$cli" recover "$tmp/media.img" --mode media --out "$tmp/saved-clean" >/dev/null 2>&1
    "$cli" recover "$tmp/media/disk.img" --mode media --out "$tmp/saved-bad" >"$tmp/recover.txt" 2>&1
    rc=$?
    [ $rc -eq 1 ] || fail "saving with unreadable sectors: exit $rc (want 1)"
    grep -q "Saving finished, but 1 files hold sectors that could not be read" "$tmp/recover.txt" ||
        fail "the save summary does not tell the damaged file: $(head -3 "$tmp/recover.txt")"
    grep -q "Saving is completed." "$tmp/recover.txt" && fail "a save with unreadable sectors says 'Saving is completed.'"
    # The file that holds those sectors (the carved find, or the card's own file over them).
    damaged=$(sed -n 's/^  \(.*\): 2 unreadable sectors written as zeros$/\1/p' "$tmp/recover.txt" | head -1)
    [ -n "$damaged" ] || fail "the damaged file is not listed with its 2 unreadable sectors"
    clean=$(find "$tmp/saved-clean" -name "${damaged:-none}" | sort | head -1)
    bad=$(find "$tmp/saved-bad" -name "${damaged:-none}" | sort | head -1)
    python3 - "$clean" "$bad" <<'PY' || fail "the saved file differs from the clean one beyond its two unreadable sectors"
import sys
a = open(sys.argv[1], "rb").read(); b = open(sys.argv[2], "rb").read()
assert len(a) == len(b), (len(a), len(b))
diff = [i for i in range(len(a)) if a[i] != b[i]]
assert all(1024 <= i < 2048 and b[i] == 0 for i in diff), diff[:5]
assert b[1024:2048] == bytes(1024)
PY
fi

# ---- An unreadable sector 0: every command goes on, the FAT32 backup boot sector is used ----
serve "$tmp/card.img" zero 0 || fail "FUSE mount failed"
expect 0 "File system at sector 0: FAT32" -- "$cli" info "$tmp/zero/disk.img"
"$cli" scan "$tmp/card.img" --mode deleted >"$tmp/zero-clean.txt" 2>&1
"$cli" scan "$tmp/zero/disk.img" --mode deleted >"$tmp/zero.txt" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "deleted scan with sector 0 unreadable: exit $rc (want 1), $(tail -2 "$tmp/zero.txt")"
[ "$(grep -E '^[0-9]+ files' "$tmp/zero.txt")" = "$(grep -E '^[0-9]+ files' "$tmp/zero-clean.txt")" ] ||
    fail "sector 0 unreadable: the deleted scan found other files"
"$cli" image "$tmp/zero/disk.img" --out "$tmp/zero-copy.img" >"$tmp/image.txt" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "image with sector 0 unreadable: exit $rc (want 1)"
cmp -s <(tail -c +513 "$tmp/zero-copy.img") <(tail -c +513 "$tmp/card.img") || fail "image differs past sector 0"
[ "$(head -c 512 "$tmp/zero-copy.img" | tr -d '\0' | wc -c)" -eq 0 ] || fail "image: sector 0 is not zeros"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all failing-disk checks passed"
