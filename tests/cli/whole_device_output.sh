#!/usr/bin/env bash
# The whole-device modes print what they printed before their work moved into the core's scan
# and build jobs: the listings, the JSON lines and the finds and found partitions on standard
# error, byte for byte (the scan's time and speed aside), on images made by real tools.
set -u
cli=$(realpath "$1") src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
expected="$src/tests/fixtures/expected/whole-device"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

image() {  # the decompressed image of a fixture or demo image
    local name=$1 xz="$src/tests/fixtures/images/$1.img.xz"
    [ -f "$xz" ] || xz="$src/demo/$1.img.xz"
    [ -f "$tmp/$name.img" ] || xz -dc "$xz" >"$tmp/$name.img"
    echo "$tmp/$name.img"
}
same() {  # same EXPECTED-FILE ACTUAL-FILE
    diff -u "$1" "$2" >"$tmp/diff" || fail "$(basename "$1") differs:"$'\n'"$(head -20 "$tmp/diff")"
}
# name.case | arguments after the image
cases=(
    "lost-mbr.partition|--mode partition"
    "lost-mbr.full|--mode full"
    "lost-mbr.media|--mode media"
    "lost-mbr.pick|--mode full --pick 1 --fat-copy 2 --mft-only"
    "demo-media.media|--mode media"
    "demo-media.full|--mode full"
    "fat32-reformat.full|--mode full"
    "fat32-lost-fats.full|--mode full"
    "gpt-ntfs-noboot.partition|--mode partition"
    "gpt-ntfs-noboot.full|--mode full"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name args <<<"$c"
    img=$(image "${name%%.*}")
    # shellcheck disable=SC2086
    "$cli" scan "$img" $args >"$tmp/out" 2>"$tmp/err"
    echo "exit $?" >>"$tmp/out"
    same "$expected/$name.txt" "$tmp/out"
    if [ -f "$expected/$name.stderr.txt" ]; then
        sed -E 's/in [0-9.]+ s \([0-9.]+ MB\/s\)/in T/' "$tmp/err" >"$tmp/err.t"
        same "$expected/$name.stderr.txt" "$tmp/err.t"
    fi
    if [ -f "$expected/$name.json" ]; then
        # shellcheck disable=SC2086
        "$cli" scan "$img" $args --json - >"$tmp/json" 2>/dev/null
        same "$expected/$name.json" "$tmp/json"
    fi
done

[ "$failures" -eq 0 ] && echo "all whole-device output checks passed"
[ "$failures" -eq 0 ]
