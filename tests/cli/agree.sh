#!/usr/bin/env bash
# info, partitions and scan decide alike: on every fixture, the file system info names at
# sector 0, the file system partitions lists for each volume, and the file system scan reads
# in that volume are the same.
set -u
cli=$(realpath "$1") src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

for xz in "$src"/tests/fixtures/images/*.img.xz; do
    name=$(basename "$xz" .img.xz)
    img="$tmp/$name.img"
    xz -dc "$xz" >"$img"
    info=$("$cli" info "$img" 2>&1 | sed -n 's/^File system at sector 0: \([A-Za-z0-9]*\).*/\1/p')
    "$cli" partitions "$img" --json >"$tmp/parts.json" 2>/dev/null
    # index, start and file system of every volume, one per line
    python3 - "$tmp/parts.json" >"$tmp/parts.txt" <<'PY'
import json, sys
try:
    parts = json.load(open(sys.argv[1]))
except Exception:
    parts = []
for p in parts:
    print(p["index"], p["start"], p["fs"])
PY
    at0=$(awk '$2 == 0 { print $3 }' "$tmp/parts.txt")
    if [ -n "$at0" ]; then
        [ "$info" = "$at0" ] || fail "$name: info says '$info' at sector 0, partitions '$at0'"
    else
        [ "$info" = "none" ] || fail "$name: info says '$info' at sector 0, partitions lists nothing there"
    fi
    if [ ! -s "$tmp/parts.txt" ]; then
        got=$("$cli" scan "$img" --include-live --json - 2>/dev/null | head -1 |
              sed -n 's/.*"fs":"\([A-Za-z0-9]*\)".*/\1/p')
        [ -z "$got" ] || fail "$name: partitions lists no volume, yet scan reads $got at sector 0"
    fi
    while read -r index start fs; do
        case "$fs" in UNKNOWN | BITLOCKER) continue ;; esac
        got=$("$cli" scan "$img" --partition "$index" --include-live --json - 2>/dev/null | head -1 |
              sed -n 's/.*"fs":"\([A-Za-z0-9]*\)".*/\1/p')
        if [ -z "$got" ]; then
            out=$("$cli" scan "$img" --partition "$index" 2>&1)
            grep -q "No files found" <<<"$out" || fail "$name: partition $index ($fs) cannot be scanned: $out"
            continue
        fi
        [ "$got" = "$fs" ] || fail "$name: partition $index is $fs to partitions, $got to scan"
    done <"$tmp/parts.txt"
    rm -f "$img"
done

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "info, partitions and scan agree on every fixture"
