#!/usr/bin/env bash
# Whole-command benchmark of Deleted Recovery's scan on a large NTFS volume: an image with
# FILES files (default 100,000) in FOLDERS folders, a tenth of them deleted, is scanned with
# `halyard-cli scan --mode deleted --include-live` and listed with The Sleuth Kit's `fls -r`
# in the same run; prints both times, their ratio, and `cat` of the image for scale.
#
#   bench/ntfs_scan_bench.sh [HALYARD_CLI] [WORK_DIR]
#
# The image is built once (root, mkntfs and ntfs-3g) and kept in WORK_DIR for later runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/release/halyard-cli}
work=${2:-${TMPDIR:-/tmp}/halyard-ntfs-bench}
files=${FILES:-100000}
folders=${FOLDERS:-100}
runs=${RUNS:-3}

skip() { echo "ntfs_scan_bench: skipped: $*"; exit 0; }
for tool in fls mkntfs ntfs-3g python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
[ -x "$cli" ] || skip "no halyard-cli at $cli (build it first)"

mkdir -p "$work"
img=$work/ntfs-$files.img
if [ ! -f "$img" ]; then
    [ "$(id -u)" = 0 ] || skip "building the image needs root (ntfs-3g mount)"
    mnt=$work/mnt
    mkdir -p "$mnt"
    truncate -s 1G "$img.part"
    mkntfs -F -q -s 512 -c 4096 -L BENCH "$img.part" >/dev/null 2>&1
    echo "building $img: $files files in $folders folders (a few minutes)..."
    ntfs-3g "$img.part" "$mnt"
    trap 'mountpoint -q "$mnt" && umount "$mnt"' EXIT
    python3 - "$mnt" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = files // folders
for d in range(folders):
    path = os.path.join(root, "folder %03d" % d)
    os.mkdir(path)
    for f in range(per):
        with open(os.path.join(path, "file %05d.txt" % f), "w") as out:
            out.write("x" * (f % 1500))
for d in range(folders):
    path = os.path.join(root, "folder %03d" % d)
    for f in range(0, per, 10):
        os.remove(os.path.join(path, "file %05d.txt" % f))
PY
    umount "$mnt"
    trap - EXIT
    mv "$img.part" "$img"
fi

best() {  # best wall time of $runs runs of a command, in seconds
    local best="" t
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    echo "$best"
}

command -v bc >/dev/null || skip "bc is missing"
cat "$img" >/dev/null  # warm the page cache for every contender alike
t_cat=$(best cat "$img")
t_fls=$(best fls -r "$img")
t_halyard=$(best "$cli" scan "$img" --mode deleted --include-live)
found=$("$cli" scan "$img" --mode deleted --include-live | tail -1)
printf 'image:   %s (%s files)\n' "$img" "$files"
printf 'halyard: %s\n' "$found"
printf 'cat:     %.3f s\n' "$t_cat"
printf 'fls -r:  %.3f s\n' "$t_fls"
printf 'halyard scan --mode deleted --include-live: %.3f s\n' "$t_halyard"
printf 'ratio halyard / fls: %.2f (goal: at most 1, aim 0.5)\n' "$(echo "$t_halyard / $t_fls" | bc -l)"
printf 'ratio halyard / cat: %.2f\n' "$(echo "$t_halyard / $t_cat" | bc -l)"
