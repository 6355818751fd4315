#!/usr/bin/env bash
# Whole-device carving scan against PhotoRec on the same image, in one run:
#   bench/fullscan_bench.sh [WORKDIR] [SIZE_MIB]     (defaults: build/bench-carving, 2048)
# Builds (once) an image of random bytes with real files of many types at sector offsets,
# then times a warm `cat IMAGE > /dev/null`, `halyard-cli scan --mode full --raw-only` with
# every type, `halyard-cli scan --mode full` (the FAT, NTFS, exFAT and RAW controllers, every
# type), and PhotoRec in its batch form with every file type, and prints GB/s and the
# ratios. Then the peak RSS of the scan over a 1 GiB and a 4 GiB image (flat memory).
# Needs: tools/install-deps.sh --bench (testdisk, imagemagick, ffmpeg, p7zip-full, time).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/bench-carving}
size=${2:-2048}
cli=$here/build/release/halyard-cli
mkdir -p "$work"
[ -x "$cli" ] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v photorec >/dev/null || { echo "PhotoRec missing: tools/install-deps.sh --bench" >&2; exit 1; }

image() {  # image SIZE_MIB -> path (built once)
    local img=$work/carving-$1.img
    [ -f "$img.placed" ] || "$here/bench/make_carving_image.sh" "$img" "$1" "$work/samples" >&2
    echo "$img"
}
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
gbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.2f", bytes / s / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
runs=${RUNS:-3}  # each tool's best of three runs: the machine may be shared

img=$(image "$size")
bytes=$(stat -c %s "$img")
echo "image: $img ($((bytes >> 20)) MiB, $(wc -l <"$img.placed") files written at sector offsets)"

cat "$img" >/dev/null  # warm the page cache
cat_s="" hal_s="" all_s="" pr_s=""
for ((i = 0; i < runs; i++)); do
    t0=$(now); cat "$img" >/dev/null; t1=$(now)
    cat_s=$(min "$cat_s" "$(seconds "$t0" "$t1")")

    t0=$(now)
    "$cli" scan "$img" --mode full --raw-only >"$work/halyard.txt" 2>"$work/halyard.err"
    t1=$(now)
    hal_s=$(min "$hal_s" "$(seconds "$t0" "$t1")")

    # Full Recovery: the file-system controllers (FAT, NTFS, exFAT) beside the carving one.
    t0=$(now)
    "$cli" scan "$img" --mode full >"$work/halyard-all.txt" 2>"$work/halyard-all.err"
    t1=$(now)
    all_s=$(min "$all_s" "$(seconds "$t0" "$t1")")

    rm -rf "$work/photorec" && mkdir -p "$work/photorec"
    t0=$(now)
    (cd "$work/photorec" && photorec /log /d "$work/photorec/out" /cmd "$img" fileopt,everything,enable,wholespace,search >/dev/null 2>&1)
    t1=$(now)
    pr_s=$(min "$pr_s" "$(seconds "$t0" "$t1")")
done
hal_found=$(sed -n 's/.*: \([0-9]*\) files found by content/\1/p' "$work/halyard.err")
pr_found=$(sed -n 's/^Total: \([0-9]*\) files found.*/\1/p' "$work/photorec/photorec.log" | tail -1)
rm -rf "$work/photorec/out"*

printf '\n%-44s %8s %8s %s\n' "run (best of $runs)" "seconds" "GB/s" "found"
printf '%-44s %8s %8s\n' "cat IMAGE > /dev/null (warm)" "$cat_s" "$(gbps "$bytes" "$cat_s")"
printf '%-44s %8s %8s %s\n' "halyard-cli scan --mode full --raw-only" "$hal_s" "$(gbps "$bytes" "$hal_s")" "$hal_found"
printf '%-44s %8s %8s\n' "halyard-cli scan --mode full (all)" "$all_s" "$(gbps "$bytes" "$all_s")"
printf '%-44s %8s %8s %s\n' "photorec (batch, every file type)" "$pr_s" "$(gbps "$bytes" "$pr_s")" "$pr_found"
echo
echo "halyard / photorec throughput: $(ratio "$pr_s" "$hal_s")x   (goal: at least 3x)"
echo "halyard / cat throughput:      $(ratio "$cat_s" "$hal_s")   (goal: 3 GB/s where cat is faster)"
echo "halyard (FAT, NTFS, exFAT and RAW controllers) / photorec throughput: $(ratio "$pr_s" "$all_s")x   (goal: at least 2x)"
echo "halyard (all controllers) / cat throughput: $(ratio "$cat_s" "$all_s")"

echo
for mib in 1024 4096; do
    small=$(image "$mib")
    rss=$(/usr/bin/time -f %M "$cli" scan "$small" --mode full --raw-only 2>&1 >/dev/null | tail -1)
    echo "peak RSS, $((mib / 1024)) GiB image: $((rss / 1024)) MiB"
    rss=$(/usr/bin/time -f %M "$cli" scan "$small" --mode full 2>&1 >/dev/null | tail -1)
    echo "peak RSS, $((mib / 1024)) GiB image, all controllers (--mode full): $((rss / 1024)) MiB"
done
