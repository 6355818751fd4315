#!/usr/bin/env bash
# halyard-cli partitions on the partitioned fixtures agrees with the tables the fixtures were
# made with (sfdisk and sgdisk, as their manifests and `sfdisk --dump` say): same starts, same
# sizes, except that a partition takes the size its file system declares when that is smaller
# (NTFS declares one sector less: its backup boot sector), and that GPT partitions of a type
# outside the known table are not listed.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

for name in mbr3 mbr-logical gpt; do
    img=$tmp/$name.img
    xz -dc "$src/tests/fixtures/images/$name.img.xz" >"$img"
    "$cli" partitions "$img" >"$tmp/$name.out" 2>&1 || fail "$name: partitions exited $?"
    # Rows of ours: start sectors fs
    awk 'NR > 1 { print $2, $3, $6 }' "$tmp/$name.out" >"$tmp/$name.ours"
    : >"$tmp/$name.want"
    while read -r _ _ index start sectors fs label; do
        if [ "$name" = gpt ] && [ "$index" = 2 ]; then continue; fi  # custom type GUID
        [ "$fs" = NTFS ] && sectors=$((sectors - 1))
        echo "$start $sectors $fs" >>"$tmp/$name.want"
    done < <(grep '^# partition:' "$src/tests/fixtures/images/$name.manifest")
    diff -u "$tmp/$name.want" "$tmp/$name.ours" >/dev/null || {
        fail "$name: partitions differ from the manifest"
        diff -u "$tmp/$name.want" "$tmp/$name.ours"
    }
    # The table itself, as sfdisk reads it, has the same starts (extended containers aside).
    if command -v sfdisk >/dev/null; then
        # Extended containers (types 5 and f) and the custom GPT type hold no volume of their own.
        starts_sfdisk=$(sfdisk --dump "$img" 2>/dev/null | grep 'start=' \
            | sed 's/.*start= *\([0-9]*\).*type=\([^,]*\).*/\1 \2/' \
            | awk '$2 != "5" && $2 != "f" && $2 !~ /^48616C79/ { print $1 }' | sort -n)
        starts_ours=$(awk '{print $1}' "$tmp/$name.ours" | sort -n)
        [ "$starts_sfdisk" = "$starts_ours" ] || fail "$name: starts differ from sfdisk --dump: $(echo $starts_sfdisk) vs $(echo $starts_ours)"
    fi
done

# A chain of extended boot records that links back to its start ends after one round.
xz -dc "$src/tests/fixtures/images/mbr-loop.img.xz" >"$tmp/mbr-loop.img"
timeout 20 "$cli" partitions "$tmp/mbr-loop.img" >"$tmp/mbr-loop.out" 2>&1 || fail "mbr-loop: partitions exited $? (or hung)"
awk 'NR > 1 { print $2, $3, $6 }' "$tmp/mbr-loop.out" >"$tmp/mbr-loop.ours"
grep '^# partition:' "$src/tests/fixtures/images/mbr-loop.manifest" | awk '{ print $4, $5, $6 }' >"$tmp/mbr-loop.want"
diff -u "$tmp/mbr-loop.want" "$tmp/mbr-loop.ours" || fail "mbr-loop: partitions differ from the manifest"

# JSON carries the same rows.
"$cli" partitions "$tmp/mbr3.img" --json | grep -q '"index": 2,' || fail "partitions --json lacks index 2"
"$cli" partitions "$tmp/mbr3.img" --json | grep -q '"label": "FIXEXFAT"' || fail "partitions --json lacks the exFAT label"

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all partition checks passed"
