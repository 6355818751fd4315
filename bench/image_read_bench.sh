#!/usr/bin/env bash
# Read throughput of each disk-image container against the raw disk with the same content:
# a disk of SIZE_MIB (the mbr3 fixture followed by random bytes, so that nothing compresses
# or stays sparse) is converted by ewfacquire and qemu-img. Prints, per format:
#  - the pure read rate through Halyard's device (halyard_bench BM_ImageRead_*, page cache
#    warm) and its ratio to the raw disk;
#  - `halyard-cli image` to a raw file in memory (/dev/shm): read, SHA-256 and write;
#  - the same conversion by the format's own tool (qemu-img convert, ewfexport; cp and cat
#    for raw), which does not hash.
#
#   bench/image_read_bench.sh [HALYARD_CLI] [WORK_DIR]
#   SIZE_MIB=512 bench/image_read_bench.sh
#
# Skips (exit 0, with a message) when a tool is missing or there is no room.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/release/halyard-cli}
bench=${BENCH:-$(dirname "$cli")/bench/halyard_bench}
work=${2:-${TMPDIR:-/tmp}/halyard-image-bench}
size_mib=${SIZE_MIB:-512}
out_dir=/dev/shm
[ -d "$out_dir" ] || out_dir=$work

skip() { echo "image_read_bench: skipped: $*"; exit 0; }
for tool in ewfacquire ewfexport qemu-img xz head date awk; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
[ -x "$cli" ] || skip "no halyard-cli at $cli (build it first)"
[ -x "$bench" ] || skip "no halyard_bench at $bench (build it first)"
mkdir -p "$work"
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$free_kib" -ge $((size_mib * 1024 * 8)) ] || skip "needs $((size_mib * 8)) MiB free in $work"
shm_kib=$(df -Pk "$out_dir" | awk 'NR == 2 { print $4 }')
[ "$shm_kib" -ge $((size_mib * 1024 * 2)) ] || skip "needs $((size_mib * 2)) MiB free in $out_dir"
out=$out_dir/halyard-image-bench.raw
trap 'rm -rf "$work" "$out" "$out_dir/halyard-image-bench-ref"*' EXIT

cd "$work"
xz -dc "$here/../tests/fixtures/images/mbr3.img.xz" >start.raw
head -c $(((size_mib - 30) * 1024 * 1024)) /dev/urandom >>start.raw
# Rewritten in large blocks: a file written in small pieces sits in the page cache in small
# pages and copies out about three times slower, which would flatter every container.
dd if=start.raw of=disk.raw bs=8M status=none
rm start.raw
ewfacquire -u -q -t disk -c none -S 1073741824 disk.raw >/dev/null
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw disk.vhd
qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on disk.raw disk-fixed.vhd
qemu-img convert -f raw -O vhdx disk.raw disk.vhdx
qemu-img convert -f raw -O vmdk disk.raw disk.vmdk
qemu-img convert -f raw -O qcow2 disk.raw disk.qcow2
split -b 128M -d -a 3 --numeric-suffixes=1 disk.raw disk.split.

echo "Pure reads through the device (1 MiB pieces, cache warm, median of 3), $size_mib MiB of dense data:"
cat disk.* >/dev/null
HALYARD_IMAGE_BENCH_DIR=$work "$bench" --benchmark_filter=ImageRead --benchmark_min_time=1 \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null | awk -F, '
    /^"BM_ImageRead_.*_median"/ { name = $1; gsub(/"|BM_ImageRead_|\/real_time_median/, "", name)
                        rate[++n] = $6 / 1048576; names[n] = name }
    END { printf "%-12s %10s %8s\n", "format", "MiB/s", "vs raw"
          for (i = 1; i <= n; i++) printf "%-12s %10.0f %7.2fx\n", names[i], rate[i], rate[i] / rate[1] }'
echo

now() { date +%s.%N; }
# seconds of one command, caches warm (each input is read once before)
timed() { local t0; cat "$1"* >/dev/null; t0=$(now); "${@:2}" >/dev/null 2>&1; awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }'; }

echo "halyard-cli image (read + SHA-256 + write to /dev/shm) against each format's own tool:"
printf '%-10s %10s %8s   %-22s %10s\n' format "MiB/s" "vs raw" "reference tool" "MiB/s"
raw_s=$(rm -f "$out"; timed disk.raw "$cli" image disk.raw --out "$out")
rate() { awk -v s="$1" -v m="$size_mib" 'BEGIN { printf "%.0f", m / s }'; }
row() { # name file ref-name ref-seconds
    local s
    rm -f "$out"
    s=$(timed "$2" "$cli" image "$2" --out "$out")
    printf '%-10s %10s %7.2fx   %-22s %10s\n' "$1" "$(rate "$s")" \
        "$(awk -v a="$raw_s" -v b="$s" 'BEGIN { print a / b }')" "$3" "${4:+$(rate "$4")}"
}
ref() { rm -f "$out_dir/halyard-image-bench-ref"*; timed "$1" "${@:2}"; }
printf '%-10s %10s %7.2fx   %-22s %10s\n' raw "$(rate "$raw_s")" 1 "cp" \
    "$(rate "$(ref disk.raw cp disk.raw "$out_dir/halyard-image-bench-ref")")"
row E01 disk.E01 "ewfexport -f raw" \
    "$(ref disk.E01 ewfexport -q -u -f raw -t "$out_dir/halyard-image-bench-ref" disk.E01)"
for f in vhd:vpc vhdx:vhdx vmdk:vmdk qcow2:qcow2; do
    ext=${f%%:*} fmt=${f#*:}
    row "$ext" "disk.$ext" "qemu-img convert" \
        "$(ref "disk.$ext" qemu-img convert -f "$fmt" -O raw "disk.$ext" "$out_dir/halyard-image-bench-ref")"
done
row "split raw" disk.split.001 "cat" "$(ref disk.split. sh -c "cat disk.split.* > $out_dir/halyard-image-bench-ref")"
