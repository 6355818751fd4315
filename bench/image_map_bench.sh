#!/usr/bin/env bash
# `halyard-cli image --map` against GNU ddrescue on a failing disk: an image of SIZE_MIB
# random bytes served through FUSE by halyard-faulty-disk, whose chosen sectors fail with EIO
# (1, 100 and 10,000 scattered bad sectors, and a bad area of 4 MiB with 100 more). Both tools
# run with their defaults (ddrescue: copy passes, trimming, one scraping pass, no retry).
# Prints, per case: the time of each (halyard-cli's includes the SHA-256 of the image read back
# and the flush of the image; ddrescue's a sync of its image and map), the sectors each
# rescued, the bytes each lost, and whether the two images and the two lists of bad sectors
# agree.
#
#   bench/image_map_bench.sh [HALYARD_CLI] [WORK_DIR]
#   SIZE_MIB=64 bench/image_map_bench.sh
#
# Needs root, /dev/fuse, halyard-faulty-disk beside halyard-cli, ddrescue (tools/install-deps.sh
# --bench installs gddrescue) and python3; skips (exit 0, with a message) otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/release/halyard-cli}
work=${2:-${TMPDIR:-/tmp}/halyard-image-map-bench}
size_mib=${SIZE_MIB:-256}
faulty=$(dirname "$cli")/halyard-faulty-disk

skip() { echo "image_map_bench: skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root (FUSE mounts)"
[ -c /dev/fuse ] || skip "no /dev/fuse"
[ -x "$cli" ] || skip "no halyard-cli at $cli (build it first)"
[ -x "$faulty" ] || skip "no halyard-faulty-disk at $faulty (build it first)"
for tool in ddrescue python3 fusermount3 cmp; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (tools/install-deps.sh --bench)"
done
mkdir -p "$work"
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -ge $((size_mib * 1024 * 4)) ] || skip "needs $((size_mib * 4)) MiB free in $work"
mnt=$work/mnt
mkdir -p "$mnt"
trap 'fusermount3 -u "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >src.img
sectors=$((size_mib * 2048))

# bad list for a case: N scattered sectors (seeded), and an area of AREA sectors in the middle.
make_bad() {
    python3 - "$sectors" "$1" "$2" <<'EOF' >bad.txt
import random, sys
sectors, n, area = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
random.seed(n * 7 + area)
bad = set(random.sample(range(sectors), n))
start = sectors // 2
bad |= set(range(start, start + area))
for s in sorted(bad):
    print(s)
EOF
}

# sectors rescued and bytes lost, from a mapfile
map_figures() {
    python3 - "$1" <<'EOF'
import sys
done = lost = 0
first = True
for line in open(sys.argv[1]):
    w = line.split()
    if not w or line.lstrip().startswith("#"):
        continue
    if first:
        first = False
        continue
    size = int(w[1], 0)
    if w[2] == "+":
        done += size
    else:
        lost += size
print(done // 512, lost)
EOF
}

# the bad sectors ('-' or not finished) of a mapfile, one a line
map_bad() {
    python3 - "$1" <<'EOF'
import sys
first = True
for line in open(sys.argv[1]):
    w = line.split()
    if not w or line.lstrip().startswith("#"):
        continue
    if first:
        first = False
        continue
    if w[2] != "+":
        pos, size = int(w[0], 0), int(w[1], 0)
        for s in range(pos // 512, (pos + size + 511) // 512):
            print(s)
EOF
}

seconds() { date +%s.%N; }

printf '%-30s %9s %9s %12s %12s %12s %12s %7s %7s\n' case halyard_s ddrescue_s \
    halyard_ok ddrescue_ok halyard_lost ddrescue_lost images maps
for layout in "1 0" "100 0" "10000 0" "100 8192"; do
    read -r n area <<<"$layout"
    make_bad "$n" "$area"
    nbad=$(wc -l <bad.txt)
    name="$n scattered"
    [ "$area" -gt 0 ] && name="$name + $((area / 2048)) MiB area"
    "$faulty" src.img bad.txt "$mnt"
    rm -f h.img h.map d.img d.map
    t0=$(seconds)
    "$cli" image "$mnt/disk.img" --out h.img --map h.map >h.out 2>&1 || true
    t1=$(seconds)
    ddrescue -q "$mnt/disk.img" d.img d.map >/dev/null 2>&1 || true
    sync d.img d.map  # halyard-cli flushes its image before it ends; so both are timed to the disk
    t2=$(seconds)
    fusermount3 -u "$mnt"
    read -r h_ok h_lost < <(map_figures h.map)
    read -r d_ok d_lost < <(map_figures d.map)
    # ddrescue leaves a short file when the last sectors are bad; both are compared at full size.
    truncate -s $((sectors * 512)) d.img
    images=no
    cmp -s h.img d.img && images=yes
    maps=no
    cmp -s <(map_bad h.map) <(map_bad d.map) && maps=yes
    truth=""
    [ "$h_ok" -eq $((sectors - nbad)) ] || truth=" (halyard rescued $h_ok, the disk has $((sectors - nbad)) good)"
    printf '%-30s %9.2f %9.2f %12s %12s %12s %12s %7s %7s%s\n' "$name" \
        "$(awk "BEGIN { print $t1 - $t0 }")" "$(awk "BEGIN { print $t2 - $t1 }")" "$h_ok" "$d_ok" "$h_lost" "$d_lost" \
        "$images" "$maps" "$truth"
done
echo "($size_mib MiB disk of $sectors sectors; *_ok: sectors rescued; *_lost: bytes not rescued;"
echo " images/maps: the two images identical / the same bad sectors)"
