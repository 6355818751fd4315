#!/usr/bin/env bash
# What the checkpoints of a carving-only scan cost: a carving image (bench/make_carving_image.sh,
# 4 GiB by default) scanned with `scan --mode full --raw-only` without a session, with
# --save-session at the checkpoint interval a user gets (five minutes), and with a checkpoint
# after every block (HALYARD_CHECKPOINT_SECONDS=0, the worst case: 1366 checkpoints on 4 GiB).
# Each is run RUNS times; the scan's own time (the "Scanned ... in S s" line) is compared.
#
#   bench/checkpoint_bench.sh [HALYARD_CLI] [WORK_DIR]
#   SIZE_MIB=4096 RUNS=3 bench/checkpoint_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/release/halyard-cli}
work=${2:-$here/../build/bench-checkpoint}
size_mib=${SIZE_MIB:-4096}
runs=${RUNS:-3}

[ -x "$cli" ] || { echo "checkpoint_bench: no halyard-cli at $cli (build it first)"; exit 0; }
mkdir -p "$work"
image=$work/carving-$size_mib.img
[ -f "$image" ] || "$here/make_carving_image.sh" "$image" "$size_mib" "$work/carving-samples"

# scan_seconds LABEL env...: the scan's seconds of one run, from its own report.
scan_seconds() {
    local label=$1
    shift
    local session=$work/bench.hys
    rm -f "$session" "$work/$label.json"
    local -a keep=()
    [ "$label" = none ] || keep=(--save-session "$session")
    env "$@" "$cli" scan "$image" --mode full --raw-only "${keep[@]}" --json "$work/$label.json" \
        >/dev/null 2>"$work/$label.err"
    sed -n 's/^Scanned .* in \([0-9.]*\) s .*/\1/p' "$work/$label.err"
}

declare -A best
for label in none every-5-min every-block; do
    for ((r = 1; r <= runs; r++)); do
        case $label in
        none | every-5-min) s=$(scan_seconds "$label" HALYARD_BENCH=1) ;;
        every-block) s=$(scan_seconds "$label" HALYARD_CHECKPOINT_SECONDS=0) ;;
        esac
        echo "$label run $r: $s s"
        if [ -z "${best[$label]:-}" ] || awk -v a="$s" -v b="${best[$label]}" 'BEGIN{exit !(a<b)}'; then
            best[$label]=$s
        fi
    done
done
cmp -s "$work/none.json" "$work/every-block.json" || echo "checkpoint_bench: WARNING: the listings differ"
blocks=$(( (size_mib * 2048 + 6143) / 6144 ))
awk -v n="${best[none]}" -v f="${best[every-5-min]}" -v e="${best[every-block]}" -v b="$blocks" 'BEGIN {
    printf "best of runs: no session %.2f s, checkpoints every 5 min %.2f s (%+.2f%%), after every block %.2f s (%+.2f%%)\n",
           n, f, (f - n) * 100 / n, e, (e - n) * 100 / n
    c = (e - n) / (b - 1)
    printf "cost of one checkpoint (from the every-block run): %.1f ms; at one every 5 minutes: %.4f%% of the scan time\n",
           c * 1000, c * 100 / 300
}'
