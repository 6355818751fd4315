#!/usr/bin/env bash
# halyard-cli on disk-image containers (E01, VHD, VHDX, VMDK, qcow2, split raw): info,
# partitions and Deleted Recovery of the NTFS partition through each; damaged containers;
# the image command (raw copy, hash, refusals, interrupt).
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"


c="$tmp/c"
mkdir -p "$c"
for f in "$src"/tests/fixtures/images/containers/*.xz; do
    xz -dc "$f" >"$c/$(basename "$f" .xz)"
done
xz -dc "$src/tests/fixtures/images/mbr3.img.xz" >"$tmp/mbr3.img"
raw_sha=$(sha256sum "$tmp/mbr3.img" | cut -d' ' -f1)
manifest="$src/tests/fixtures/images/mbr3.manifest"

# Every container: what info says, the partition table, and the deleted NTFS files saved
# byte-identical.
while read -r file format; do
    expect 0 "Container: $format" -- "$cli" info "$c/$file"
    expect 0 "Virtual size: 31457280 bytes" -- "$cli" info "$c/$file"
    expect 0 "^1 *26624 .*NTFS" -- "$cli" partitions "$c/$file"
    out="$tmp/out-$file"
    mkdir -p "$out"
    expect 0 "have already been recovered" -- "$cli" recover "$c/$file" --partition 1 --out "$out"
    while IFS=$'\t' read -r path kind size sha state mtime notes; do
        case "$path" in p1/*) ;; *) continue ;; esac
        [ "$kind" = file ] && [ "$state" = deleted ] || continue
        saved=$(find "$out" -type f -path "*/${path#p1/}" | head -1)
        if [ -z "$saved" ]; then fail "$file: not recovered: $path"; continue; fi
        [ "$(sha256sum "$saved" | cut -d' ' -f1)" = "$sha" ] || fail "$file: content differs: $path"
    done <"$manifest"
done <<'LIST'
mbr3.E01 EWF (E01), 4 files
mbr3-dynamic.vhd VHD dynamic
mbr3-fixed.vhd VHD fixed
mbr3.vhdx VHDX dynamic
mbr3.vmdk VMDK, 1 file
mbr3-split.vmdk VMDK descriptor, 2 files
mbr3-snapshot.vmdk VMDK, 2 files
mbr3.qcow2 qcow2, 1 file
mbr3-overlay.qcow2 qcow2, 2 files
mbr3-split.raw.001 split raw, 4 files
mbr3-alpha.raw.aa split raw, 3 files
LIST

# E01: the stored MD5 is the raw disk's; the acquisition notes are shown.
expect 0 "Stored MD5: $(md5sum "$tmp/mbr3.img" | cut -d' ' -f1)" -- "$cli" info "$c/mbr3.E01"
expect 0 "Notes: acquired from the mbr3 fixture" -- "$cli" info "$c/mbr3.E01"
expect 0 "Backing file: .*mbr3-base.qcow2" -- "$cli" info "$c/mbr3-overlay.qcow2"

# Damaged containers: a clear reason and exit 1.
d="$tmp/damaged"
mkdir -p "$d/ewf" "$d/qcow" "$d/split"
cp "$c"/mbr3.E01 "$c"/mbr3.E03 "$c"/mbr3.E04 "$d/ewf/"
expect 1 "EWF segment mbr3.E02 is missing" -- "$cli" info "$d/ewf/mbr3.E01"
cp "$c/mbr3.vhdx" "$d/zeroed.vhdx"
dd if=/dev/zero of="$d/zeroed.vhdx" bs=4096 seek=16 count=32 conv=notrunc status=none  # both headers
expect 1 "VHDX image: cannot open zeroed.vhdx" -- "$cli" partitions "$d/zeroed.vhdx"
cp "$c/mbr3.qcow2" "$d/l1.qcow2"
printf '\x00\x00\x00\x01\x00\x00\x00\x00' | dd of="$d/l1.qcow2" bs=1 seek=40 conv=notrunc status=none
expect 1 "qcow image" -- "$cli" scan "$d/l1.qcow2" --partition 1
cp "$c/mbr3-overlay.qcow2" "$d/qcow/"
expect 1 "backing file \"mbr3-base.qcow2\", which was not found" -- "$cli" info "$d/qcow/mbr3-overlay.qcow2"
head -c 4000000 "$c/mbr3-dynamic.vhd" >"$d/truncated.vhd"
expect 1 "unable to read file footer" -- "$cli" info "$d/truncated.vhd"
# A qcow2 cut short opens; the clusters past its end are unreadable, named with their offset.
head -c 1500000 "$c/mbr3.qcow2" >"$d/truncated.qcow2"
expect 1 "Last read error: qcow2: the clusters at virtual bytes [0-9.]* lie past the end of truncated.qcow2" -- "$cli" image "$d/truncated.qcow2" --out "$tmp/from-truncated.img"
expect 1 "Unreadable: 3712 sectors, written as zeros" -- "$cli" image "$d/truncated.qcow2" --out "$tmp/from-truncated2.img"
cp "$c/mbr3-split.raw.001" "$c/mbr3-split.raw.003" "$d/split/"
expect 1 "piece mbr3-split.raw.002 is missing" -- "$cli" info "$d/split/mbr3-split.raw.001"

# Member files named inside a container are read only as regular files in the image's folder:
# a VMDK extent that links to a secret outside is not copied, a FIFO extent is refused at once
# (timeout: a regression would wait for a writer forever), a split set with two pieces missing
# in the middle is refused.
h="$tmp/hostile"
mkdir -p "$h/vmdk" "$h/fifo" "$h/split" "$h/outside"
printf 'secret-%.0s' $(seq 1 200000) >"$h/outside/secret.img"
descriptor() {
    printf '# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicFlat"\n\n'
    printf '# Extent description\nRW 2048 FLAT "%s" 0\n\n# The Disk Data Base\n#DDB\n\n' "$1"
    printf 'ddb.virtualHWVersion = "4"\nddb.geometry.cylinders = "2"\nddb.geometry.heads = "16"\n'
    printf 'ddb.geometry.sectors = "63"\nddb.adapterType = "ide"\n'
}
descriptor disk-flat.vmdk >"$h/vmdk/disk.vmdk"
ln -s "$h/outside/secret.img" "$h/vmdk/disk-flat.vmdk"
expect 1 "disk-flat.vmdk leads out of the image's folder" -- timeout 10 "$cli" image "$h/vmdk/disk.vmdk" --out "$tmp/stolen.img"
[ -e "$tmp/stolen.img" ] && fail "image copied an extent linked out of the image's folder"
descriptor ../outside/secret.img >"$h/vmdk/climb.vmdk"
expect 1 "leads out of the image's folder (..)" -- timeout 10 "$cli" info "$h/vmdk/climb.vmdk"
descriptor disk-flat.vmdk >"$h/fifo/disk.vmdk"
mkfifo "$h/fifo/disk-flat.vmdk"
expect 1 "disk-flat.vmdk is a FIFO" -- timeout 10 "$cli" info "$h/fifo/disk.vmdk"
cp "$c/mbr3-split.raw.001" "$c/mbr3-split.raw.002" "$h/split/"
cp "$c/mbr3-split.raw.004" "$h/split/mbr3-split.raw.005"  # .003 and .004 missing
expect 1 "piece mbr3-split.raw.003 is missing (mbr3-split.raw.005 is present)" -- "$cli" info "$h/split/mbr3-split.raw.001"
# --disk: a folder is bad input; the same image under two names is one disk.
expect 2 "is a folder, not a disk image file" -- "$cli" drives --images-only --disk "$h"
n=$("$cli" disks --images-only --json --disk "$c/mbr3.vmdk" --disk "$h/../c/mbr3.vmdk" | grep -c '"index"')
[ "$n" = 1 ] || fail "the same image given twice to --disk is listed $n times"
rm -rf "$h"

# image: a raw copy of a container, its SHA-256 printed, the file identical to the disk.
expect 0 "SHA-256: $raw_sha" -- "$cli" image "$c/mbr3.E01" --out "$tmp/from-e01.img"
cmp -s "$tmp/from-e01.img" "$tmp/mbr3.img" || fail "image of mbr3.E01 differs from mbr3.img"
expect 0 "SHA-256: $raw_sha" -- "$cli" image "$tmp/mbr3.img" --out "$tmp/from-raw.img"
head -c 1300 "$tmp/mbr3.img" >"$tmp/odd.img"
expect 0 "Note: the last 276 bytes of $tmp/odd.img (less than a sector) are not in the image" -- \
    "$cli" image "$tmp/odd.img" --out "$tmp/odd-copy.img"
# Refusals: nothing is overwritten, the source never receives its own image.
expect 2 "already exists; image never overwrites" -- "$cli" image "$c/mbr3.vhdx" --out "$tmp/from-e01.img"
cmp -s "$tmp/from-e01.img" "$tmp/mbr3.img" || fail "an existing image file was changed"
expect 2 "is the source itself" -- "$cli" image "$tmp/mbr3.img" --out "$tmp/mbr3.img"
ln -s "$tmp/mbr3.img" "$tmp/link.img"
expect 2 "is the source itself" -- "$cli" image "$tmp/mbr3.img" --out "$tmp/link.img"
expect 2 "no such folder" -- "$cli" image "$tmp/mbr3.img" --out "$tmp/missing/x.img"
expect 2 "" -- "$cli" image "$tmp/mbr3.img"
blockdev=$(find /dev -maxdepth 1 -type b 2>/dev/null | head -1)
[ -n "$blockdev" ] && expect 2 "is a block device" -- "$cli" image "$tmp/mbr3.img" --out "$blockdev"
# Free space is checked before anything is written.
truncate -s 15T "$tmp/huge.img"
expect 1 "not enough free space" -- "$cli" image "$tmp/huge.img" --out "$tmp/huge-copy.img"
[ -e "$tmp/huge-copy.img" ] && fail "a refused image left a file"
# Ctrl-C removes the partial file and says so.
avail=$(df --output=avail -B1 "$tmp" | tail -1)
if [ "$avail" -gt $((40 * 1024 * 1024 * 1024)) ]; then
    truncate -s 16G "$tmp/big.img"
    "$cli" image "$tmp/big.img" --out "$tmp/big-copy.img" >"$tmp/int.txt" 2>&1 &
    pid=$!
    sleep 0.5
    kill -INT "$pid"
    wait "$pid"
    rc=$?
    [ "$rc" -eq 1 ] || fail "interrupted image exited $rc"
    grep -q "interrupted; removed the partial image $tmp/big-copy.img" "$tmp/int.txt" || fail "interrupt message: $(cat "$tmp/int.txt")"
    [ -e "$tmp/big-copy.img" ] && fail "the partial image was left behind"
    rm -f "$tmp/big.img"
fi

rm -rf "$c" "$tmp"/out-* "$tmp"/*.img
[ "$failures" -eq 0 ] && echo "images: all passed"
exit $((failures > 0))
