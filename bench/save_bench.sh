#!/usr/bin/env bash
# Whole-command benchmark of a batch save: an NTFS image holding about 1 GiB in a few files
# is saved with `halyard-cli recover`, and the time is compared with `cp` of a file of the
# same total size on the same file system. Prints both throughputs and their ratio.
#
#   bench/save_bench.sh [HALYARD_CLI] [WORK_DIR]
#   SIZE_MIB=1024 FILES=8 DROP_CACHES=1 bench/save_bench.sh
#
# Skips (exit 0, with a message) when not root, when a tool is missing, when the CLI has no
# working recover command, or when the work folder lacks room.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/release/halyard-cli}
work=${2:-${TMPDIR:-/tmp}/halyard-save-bench}
size_mib=${SIZE_MIB:-1024}
files=${FILES:-8}
drop_caches=${DROP_CACHES:-0}

skip() { echo "save_bench: skipped: $*"; exit 0; }

[ "$(id -u)" = 0 ] || skip "needs root to mount the image with ntfs-3g"
for tool in mkntfs ntfs-3g truncate umount head awk date du df; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
[ -x "$cli" ] || skip "no halyard-cli at $cli (build it first)"
"$cli" recover --help 2>&1 | grep -q -- '--out' || skip "halyard-cli has no recover command"

mkdir -p "$work"
need_kib=$(( (size_mib * 3 + 512) * 1024 ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -ge "$need_kib" ] || skip "needs $((need_kib / 1024)) MiB free in $work"

img=$work/bench.img
mnt=$work/mnt
out=$work/out
plain=$work/plain
cleanup() {
    mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
    rm -rf "$img" "$mnt" "$out" "$plain"
}
trap cleanup EXIT
cleanup
mkdir -p "$mnt" "$out" "$plain"

per_file_mib=$(( size_mib / files ))
total_mib=$(( per_file_mib * files ))
echo "save_bench: building an NTFS image with $files files of $per_file_mib MiB"
truncate -s "$(( total_mib + total_mib / 8 + 64 ))M" "$img"
mkntfs -F -q -s 512 -c 4096 -L BENCH "$img" >/dev/null 2>&1
# The FUSE daemon lives as long as this shell: fill and unmount here.
ntfs-3g "$img" "$mnt"
for i in $(seq 1 "$files"); do
    head -c "${per_file_mib}M" /dev/urandom > "$mnt/file$i.bin"
done
sync
umount "$mnt"
head -c "${total_mib}M" /dev/urandom > "$plain/source.bin"
sync

now() { date +%s.%N; }
maybe_drop() {
    if [ "$drop_caches" = 1 ]; then sync; echo 3 > /proc/sys/vm/drop_caches; fi
}

maybe_drop
start=$(now)
if ! "$cli" recover "$img" --mode deleted --include-live --out "$out" > "$work/recover.log" 2>&1; then
    tail -5 "$work/recover.log"
    skip "halyard-cli recover failed (log: $work/recover.log)"
fi
sync
end=$(now)
save_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
saved_bytes=$(du -sb "$out" | awk '{ print $1 }')

maybe_drop
start=$(now)
cp "$plain/source.bin" "$plain/copy.bin"
sync
end=$(now)
cp_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')

awk -v mib="$total_mib" -v s="$save_s" -v c="$cp_s" -v saved="$saved_bytes" 'BEGIN {
    printf "save_bench: %d MiB, halyard-cli recover %.3f s (%.1f MiB/s, %.1f MiB written)\n",
           mib, s, mib / s, saved / 1048576
    printf "save_bench: cp of the same size        %.3f s (%.1f MiB/s)\n", c, mib / c
    printf "save_bench: ratio recover / cp time    %.2f\n", s / c
}'
