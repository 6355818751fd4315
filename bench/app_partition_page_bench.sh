#!/usr/bin/env bash
# Partition Recovery of a 4 GiB disk in the desktop application against the CLI: the time from
# the SCAN button to the found-partitions page (the app driven offscreen by the desktop test
# binary's BenchScanToPartitionPage) and the time of `halyard-cli scan IMAGE --mode partition`
# on the same image. The image is sparse: the wiped-table fixture (four volumes) at its start,
# zeros after. Each is run RUNS times (default 3); the best of each is compared.
#
#   bench/app_partition_page_bench.sh [BUILD_DIR] [WORK_DIR]
#   SIZE_GIB=8 RUNS=5 bench/app_partition_page_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
work=${2:-${TMPDIR:-/tmp}/halyard-app-partition-page-bench}
size_gib=${SIZE_GIB:-4}
runs=${RUNS:-3}
cli=$build/halyard-cli
app_tests=$(find "$build" -name halyard_desktop_tests -type f -perm -u+x | head -n 1)

skip() { echo "app_partition_page_bench: skipped: $*"; exit 0; }
[ -x "$cli" ] || skip "no halyard-cli in $build (build it first)"
[ -n "$app_tests" ] || skip "no halyard_desktop_tests in $build (build it first)"
command -v xz >/dev/null 2>&1 || skip "xz is missing"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
image=$work/lost-mbr-${size_gib}g.img
xz -dc "$here/../tests/fixtures/images/lost-mbr.img.xz" >"$image"
truncate -s "${size_gib}G" "$image"

now_ms() { date +%s%3N; }
# One untimed run first: the first read of a new sparse file costs the file system more than
# later ones, whichever program makes it.
"$cli" scan "$image" --mode partition >/dev/null 2>&1
best_app=
best_cli=
for ((i = 1; i <= runs; i++)); do
    # The page appears once the scan is done: the test prints the milliseconds it waited.
    out=$(HALYARD_BENCH_IMAGE=$image QT_QPA_PLATFORM=offscreen HALYARD_SCREENSHOTS=$work/shots \
        "$app_tests" BenchScanToPartitionPage 2>&1)
    app_ms=$(sed -n 's/^app-ms: \([0-9]*\)$/\1/p' <<<"$out")
    [ -n "$app_ms" ] || { echo "$out"; echo "app_partition_page_bench: the app run printed no time" >&2; exit 1; }
    start=$(now_ms)
    "$cli" scan "$image" --mode partition >"$work/cli.txt" 2>&1
    cli_ms=$(($(now_ms) - start))
    grep -q "FAT16" "$work/cli.txt" || { cat "$work/cli.txt"; echo "app_partition_page_bench: the CLI found no FAT16 volume" >&2; exit 1; }
    echo "run $i: app $app_ms ms, cli $cli_ms ms"
    if [ -z "$best_app" ] || [ "$app_ms" -lt "$best_app" ]; then best_app=$app_ms; fi
    if [ -z "$best_cli" ] || [ "$cli_ms" -lt "$best_cli" ]; then best_cli=$cli_ms; fi
done
ratio=$(awk -v a="$best_app" -v c="$best_cli" 'BEGIN { printf "%.2f", (c > 0 ? a / c : 0) }')
echo "SCAN to the found-partitions page, ${size_gib} GiB sparse image (best of $runs):"
echo "  app (offscreen)                 ${best_app} ms"
echo "  halyard-cli scan --mode partition ${best_cli} ms"
echo "  ratio app / cli                 ${ratio}"
