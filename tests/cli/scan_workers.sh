#!/usr/bin/env bash
# The whole-device scan gives the same finds, byte for byte, whatever the number of threads
# that run its controllers and size its carved finds: the listing and the JSON lines of every
# fixture and demo image in each whole-device mode with 1, 2 and 4 workers.
set -u
cli=$(realpath "$1") src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

modes=("--mode full" "--mode full --raw-only" "--mode partition" "--mode media")
for xz in "$src"/tests/fixtures/images/*.img.xz "$src"/demo/*.img.xz; do
    name=$(basename "$xz" .img.xz)
    img="$tmp/$name.img"
    xz -dc "$xz" >"$img"
    for m in "${modes[@]}"; do
        for w in 1 2 4; do
            # shellcheck disable=SC2086
            "$cli" scan "$img" $m --workers "$w" --json "$tmp/$w.json" >"$tmp/$w.txt" 2>/dev/null
            echo "exit $?" >>"$tmp/$w.txt"
        done
        for w in 2 4; do
            cmp -s "$tmp/1.txt" "$tmp/$w.txt" || fail "$name $m: the listing with $w workers differs"
            cmp -s "$tmp/1.json" "$tmp/$w.json" || fail "$name $m: the JSON with $w workers differs"
        done
        rm -f "$tmp"/*.json "$tmp"/*.txt
    done
    rm -f "$img"
done

# A worker count out of range is refused as bad input.
"$cli" scan "$src/demo/demo-media.img.xz" --mode media --workers 0 >/dev/null 2>&1
[ $? -eq 2 ] || fail "--workers 0 was not refused with exit code 2"

[ "$failures" -eq 0 ] && rm -rf "$tmp" && echo "scan workers: ok"
exit $((failures > 0))
