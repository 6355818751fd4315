#!/usr/bin/env bash
# Whole-command benchmark of the Deleted Recovery listing: a 2 GiB NTFS volume with 100,000
# files and a 1 GiB FAT32 volume with 50,000 files (a tenth of each deleted), then the same FAT32
# volume with five more folders, each grown in three pieces with other files written between
# them and then deleted (their chains freed: the free-space pass must find their later
# clusters), listed with
# `halyard-cli scan --mode deleted --include-live --json FILE` and with The Sleuth Kit's
# `fls -r -p` (TZ=UTC) in the same run, warm cache, best of RUNS. Prints both times, the ratio
# and halyard's peak RSS.
#
#   bench/listing_bench.sh [HALYARD_CLI] [WORK_DIR]
#
# The images are built once (root for the ntfs-3g mount; mtools for FAT) and kept in WORK_DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=${1:-$here/../build/release/halyard-cli}
work=${2:-${TMPDIR:-/tmp}/halyard-listing-bench}
runs=${RUNS:-3}
export TZ=UTC

skip() { echo "listing_bench: skipped: $*"; exit 0; }
for tool in fls mkntfs ntfs-3g mkfs.vfat mcopy mmd mdeltree python3 bc /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
[ -x "$cli" ] || skip "no halyard-cli at $cli (build it first)"
mkdir -p "$work"

# make_tree DIR FILES FOLDERS: FILES small files in FOLDERS folders.
make_tree() {
    python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = files // folders
for d in range(folders):
    path = os.path.join(root, "folder %03d" % d)
    os.makedirs(path, exist_ok=True)
    for f in range(per):
        with open(os.path.join(path, "file %05d.txt" % f), "w") as out:
            out.write("x" * (f % 1500))
PY
}

ntfs=$work/ntfs-100k.img
if [ ! -f "$ntfs" ]; then
    [ "$(id -u)" = 0 ] || skip "building the NTFS image needs root (ntfs-3g mount)"
    echo "building $ntfs (a few minutes)..."
    mnt=$work/mnt
    mkdir -p "$mnt"
    truncate -s 2G "$ntfs.part"
    mkntfs -F -q -s 512 -c 4096 -L BENCH "$ntfs.part" >/dev/null 2>&1
    ntfs-3g "$ntfs.part" "$mnt"
    trap 'mountpoint -q "$mnt" && umount "$mnt"' EXIT
    make_tree "$mnt" 100000 100
    find "$mnt" -name 'file *0.txt' -delete  # a tenth of the files
    umount "$mnt"
    trap - EXIT
    mv "$ntfs.part" "$ntfs"
fi

fat=$work/fat32-50k.img
if [ ! -f "$fat" ]; then
    echo "building $fat (a few minutes)..."
    rm -rf "$work/tree" && mkdir -p "$work/tree"
    make_tree "$work/tree" 50000 50
    truncate -s 1G "$fat.part"
    mkfs.vfat -F 32 -n BENCH "$fat.part" >/dev/null
    (cd "$work/tree" && MTOOLS_NO_VFAT=0 mcopy -s -Q -i "$fat.part" ./* ::/)
    # Delete a tenth of the files, one mtools call per folder.
    for d in $(seq -f '%03g' 0 49); do mdel -i "$fat.part" "::/folder $d/file *0.txt"; done
    rm -rf "$work/tree"
    mv "$fat.part" "$fat"
fi

# The FAT32 volume again, with deleted folders whose later clusters only the free space holds.
fatdel=$work/fat32-50k-deleted-folders.img
if [ ! -f "$fatdel" ]; then
    echo "building $fatdel..."
    cp "$fat" "$fatdel.part"
    piece=$work/piece
    for g in 1 2 3 4 5; do
        mmd -i "$fatdel.part" "::/grown $g"
        for p in 1 2 3; do
            # 40 long names (three entries each) fill a 4 KiB folder cluster; a filler file
            # between the pieces keeps the folder's clusters apart.
            rm -rf "$piece" && mkdir -p "$piece"
            for f in $(seq -w 1 40); do head -c $((300 + 10 * 10#$f)) /dev/urandom >"$piece/piece $p file $f.bin"; done
            mcopy -Q -i "$fatdel.part" "$piece"/* "::/grown $g/"
            head -c 65536 /dev/urandom >"$piece/filler $g $p.bin"
            mcopy -Q -i "$fatdel.part" "$piece/filler $g $p.bin" ::/
        done
        mdeltree -i "$fatdel.part" "::/grown $g"
    done
    rm -rf "$piece"
    mv "$fatdel.part" "$fatdel"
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

for img in "$ntfs" "$fat" "$fatdel"; do
    cat "$img" >/dev/null
    json=$work/listing.json
    listing() { rm -f "$json"; "$cli" scan "$img" --mode deleted --include-live --json "$json"; }
    t_cat=$(best cat "$img")
    t_fls=$(best fls -r -p "$img")
    t_hal=$(best listing)
    rm -f "$json"
    rss=$( { /usr/bin/time -f '%M' "$cli" scan "$img" --mode deleted --include-live --json "$json" >/dev/null; } 2>&1 | tail -1)
    lines=$(wc -l <"$json")
    printf '%s: %s JSON lines\n' "$(basename "$img")" "$lines"
    printf '  cat %.3f s   fls -r -p %.3f s   halyard --json %.3f s   ratio %.2f (goal 0.25)   peak RSS %d MiB\n' \
        "$t_cat" "$t_fls" "$t_hal" "$(echo "$t_hal / $t_fls" | bc -l)" "$((rss / 1024))"
done
rm -f "$work/listing.json"
