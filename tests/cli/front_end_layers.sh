#!/usr/bin/env bash
# The layer check keeps the front ends on the jobs: a front end that includes a layer below
# volume/ (or names a step of the whole-device scan) fails it, and the tree as it stands passes.
set -u
src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check="$src/tools/check-layers.sh"

out=$(bash "$check" "$src" 2>&1) || fail "the tree as it stands: $out"

# A copy of the layer folders' names with one offending line each.
fake() {  # fake FOLDER FILE LINE
    rm -rf "$tmp/tree" && mkdir -p "$tmp/tree"/{support,storage,model,fat,fullscan,raw,recover,volume,cli,app}
    printf '%s\n' "$3" >"$tmp/tree/$1/$2"
}
cases=(
    "cli|x.cpp|#include \"fullscan/whole_device_scan_job.h\"|upward include"
    "app|x.cpp|#include \"fat/fat_candidate.h\"|upward include"
    "cli|x.cpp|#include \"recover/destination.h\"|upward include"
    "cli|x.cpp|    WholeScanReport r = RunWholeScanJob(&d, options, nullptr);|front end below the jobs"
    "app|x.cpp|    auto picks = DefaultPicks(report);|front end below the jobs"
    "app|x.cpp|    PruneTreeToTypes(v, codes);|front end below the jobs"
)
for c in "${cases[@]}"; do
    IFS='|' read -r folder file line want <<<"$c"
    fake "$folder" "$file" "$line"
    if out=$(bash "$check" "$tmp/tree" 2>&1); then
        fail "$folder: '$line' passed"
    elif [[ $out != *"$want"* ]]; then
        fail "$folder: '$line' said: $out"
    fi
done
# What a front end may call: the jobs, the model, support and the device lists.
fake cli x.cpp '#include "volume/whole_device_job.h"'
printf '%s\n' '#include "storage/storage_dev.h"' '#include "model/file_node.h"' '#include "support/log.h"' \
    '    volume::WholeDeviceScan scan = volume::ScanWholeDevice(request);' >>"$tmp/tree/cli/x.cpp"
out=$(bash "$check" "$tmp/tree" 2>&1) || fail "the jobs and the lower layers they name: $out"

[ "$failures" -eq 0 ] && echo "all front-end layer checks passed"
[ "$failures" -eq 0 ]
