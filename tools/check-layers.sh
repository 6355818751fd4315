#!/usr/bin/env bash
# Layers call only downward. Each folder may include its own headers and those of the folders
# listed for it; anything else is an upward (or sideways) include and fails the check.
#
#   support, storage      leaves (storage may use support)
#   model                 the found-file tree and the scan framework
#   ntfs fat exfat raw    the engines (they may use each other: the FAT scan uses the type table)
#   recover               the writer, which knows no file system
#   fullscan              the whole-device scan over the engines
#   volume                probe, engine table, scan and recover jobs
#   cli app               the front ends: they call the jobs of volume/ and the model, support
#                         and device lists beneath; scan, pick and save logic stays below them
#
# The front ends also name none of the whole-device scan's inner steps: they run the scan and
# build jobs of volume/ and nothing below them, so that the CLI and the desktop cannot drift.
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
declare -A allowed=(
    [support]="support"
    [storage]="support storage"
    [model]="support storage model"
    [ntfs]="support storage model ntfs fat exfat raw"
    [fat]="support storage model ntfs fat exfat raw"
    [exfat]="support storage model ntfs fat exfat raw"
    [raw]="support storage model ntfs fat exfat raw"
    [recover]="support storage model recover"
    [fullscan]="support storage model ntfs fat exfat raw recover fullscan"
    [volume]="support storage model ntfs fat exfat raw recover fullscan volume"
    [cli]="support storage model volume cli"
    [app]="support storage model volume app"
)
bad=0
for layer in "${!allowed[@]}"; do
    [ -d "$root/$layer" ] || continue
    while IFS= read -r line; do
        file=${line%%:*}
        target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
        [[ " ${allowed[$layer]} " == *" $target "* ]] && continue
        [ -d "$root/$target" ] || continue  # a header beside the file, not a layer
        echo "upward include: ${file#"$root"/} includes $target/"
        bad=1
    done < <(grep -H '#include "[a-z]*/' "$root/$layer"/*.h "$root/$layer"/*.cpp 2>/dev/null)
done
inner='RunWholeScanJob|RunWholeDeviceScan|BuildFoundPartitionTrees|DefaultPicks|BuildScanControllers'
inner+='|PruneTreeToTypes|RawTreeBuilder|OpenFoundPartition|RankCandidates|SuggestCandidates|SortByRank'
for front in cli app; do
    [ -d "$root/$front" ] || continue
    while IFS= read -r line; do
        echo "front end below the jobs: ${line#"$root"/}"
        bad=1
    done < <(grep -HnwE "$inner" "$root/$front"/*.h "$root/$front"/*.cpp 2>/dev/null)
done
[ $bad -eq 0 ] && echo "layers: every include points downward"
exit $bad
