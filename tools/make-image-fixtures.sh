#!/usr/bin/env bash
# Build the disk-image container fixtures from the committed mbr3 fixture disk with the real
# tools of each format: ewfacquire (E01 segment set), qemu-img (VHD dynamic and fixed, VHDX,
# VMDK monolithic and split extents, qcow2 and a qcow2 over a backing file) and split (raw
# pieces .001.. and .aa..).
#
#   tools/make-image-fixtures.sh
#
# Output: tests/fixtures/images/containers/FILE.xz for every file of every container, and
# tests/fixtures/images/containers.manifest (tools, steps, and per file its size, sha256 and
# the container it belongs to). Every container reads back as mbr3.img, whose sha256 the
# manifest records. Works in a temp folder removed on exit; installs nothing.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
IMAGES="$ROOT/tests/fixtures/images"
OUT="$IMAGES/containers"
# shellcheck source=fixture-lib/common.sh
source "$ROOT/tools/fixture-lib/common.sh"

TOOL_PACKAGES+=(ewfacquire:ewf-tools ewfverify:ewf-tools qemu-img:qemu-utils split:coreutils)
for entry in ewfacquire:ewf-tools ewfverify:ewf-tools qemu-img:qemu-utils qemu-io:qemu-utils split:coreutils xz:xz-utils sha256sum:coreutils; do
  command -v "${entry%%:*}" >/dev/null 2>&1 || die "missing tool: ${entry%%:*} (Debian package: ${entry#*:})"
done
[[ -f $IMAGES/mbr3.img.xz ]] || die "tests/fixtures/images/mbr3.img.xz is missing"

init_work
cd "$WORK"
xz -dc "$IMAGES/mbr3.img.xz" > mbr3.img
RAW_SHA=$(sha_of mbr3.img)
RAW_BYTES=$(stat -c %s mbr3.img)

HEAD=("# Halyard fixture containers: mbr3.img in every image format"
      "# source: mbr3.img ($RAW_BYTES bytes, sha256 $RAW_SHA)")
for t in ewfacquire qemu-img split; do HEAD+=("# tool: $(tool_version "$t")"); done
ROWS=()
step() { HEAD+=("# step: $*"); }
# add CONTAINER FILE...: record the files of one container (the first one is what is opened)
add() {
  local c=$1 f; shift
  for f in "$@"; do ROWS+=("$f	$(stat -c %s "$f")	$(sha_of "$f")	$c"); done
}

log "E01: ewfacquire, 8 MiB segments, no compression"
ewfacquire -u -q -t mbr3 -f encase6 -c none -S 8388608 -d sha1 -C "HAL-2024-001" \
  -D "mbr3 fixture disk" -e "Halyard tests" -E "EV-1" -N "acquired from the mbr3 fixture" \
  mbr3.img >/dev/null
ewfverify -q mbr3.E01 >/dev/null || die "ewfverify rejected mbr3.E01"
step "ewfacquire -u -q -t mbr3 -f encase6 -c none -S 8388608 -d sha1 -C HAL-2024-001 -D 'mbr3 fixture disk' -e 'Halyard tests' -E EV-1 -N 'acquired from the mbr3 fixture' mbr3.img; ewfverify passes"
mapfile -t ewf < <(ls mbr3.E0*)
((${#ewf[@]} >= 3)) || die "expected at least 3 E01 segments, got ${#ewf[@]}"
add e01 "${ewf[@]}"

log "VHD, VHDX, VMDK, qcow2: qemu-img convert"
qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on mbr3.img mbr3-dynamic.vhd
step "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on mbr3.img mbr3-dynamic.vhd"
add vhd-dynamic mbr3-dynamic.vhd
qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on mbr3.img mbr3-fixed.vhd
step "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on mbr3.img mbr3-fixed.vhd"
add vhd-fixed mbr3-fixed.vhd
qemu-img convert -f raw -O vhdx mbr3.img mbr3.vhdx
step "qemu-img convert -f raw -O vhdx mbr3.img mbr3.vhdx"
add vhdx mbr3.vhdx
qemu-img convert -f raw -O vmdk mbr3.img mbr3.vmdk
step "qemu-img convert -f raw -O vmdk mbr3.img mbr3.vmdk (monolithicSparse)"
add vmdk mbr3.vmdk
qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse mbr3.img mbr3-split.vmdk
step "qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse mbr3.img mbr3-split.vmdk (descriptor + extent file)"
mapfile -t vmdkext < <(ls mbr3-split-s*.vmdk)
add vmdk-split mbr3-split.vmdk "${vmdkext[@]}"
# A snapshot with nothing written reads all of its data from its parent.
qemu-img create -q -f vmdk -b mbr3.vmdk -F vmdk mbr3-snapshot.vmdk
step "qemu-img create -f vmdk -b mbr3.vmdk -F vmdk mbr3-snapshot.vmdk (a snapshot whose data all lie in its parent)"
add vmdk-snapshot mbr3-snapshot.vmdk mbr3.vmdk
qemu-img convert -f raw -O qcow2 mbr3.img mbr3.qcow2
step "qemu-img convert -f raw -O qcow2 mbr3.img mbr3.qcow2"
add qcow2 mbr3.qcow2

# The backing file holds the disk with its NTFS partition (sectors 26624..43007) zeroed; the
# overlay over it holds only that partition, so both layers are needed to read mbr3.img back.
cp mbr3.img base.img
dd if=/dev/zero of=base.img bs=512 seek=26624 count=16384 conv=notrunc status=none
dd if=mbr3.img of=ntfs-part.bin bs=512 skip=26624 count=16384 status=none
qemu-img convert -f raw -O qcow2 base.img mbr3-base.qcow2
qemu-img create -q -f qcow2 -b mbr3-base.qcow2 -F qcow2 mbr3-overlay.qcow2
qemu-io -f qcow2 -c "write -q -s ntfs-part.bin 13631488 8M" mbr3-overlay.qcow2
[[ $(qemu-img info mbr3-overlay.qcow2 | sed -n 's/^backing file: //p') == mbr3-base.qcow2 ]] ||
  die "overlay does not name mbr3-base.qcow2 as its backing file"
step "base: mbr3.img with sectors 26624..43007 zeroed, qemu-img convert -O qcow2 to mbr3-base.qcow2; overlay: qemu-img create -f qcow2 -b mbr3-base.qcow2 -F qcow2 mbr3-overlay.qcow2, then qemu-io -c 'write -s NTFS-PARTITION 13631488 8M' (the partition's bytes from mbr3.img)"
add qcow2-backing mbr3-overlay.qcow2 mbr3-base.qcow2

log "split raw"
split -b 8M -d -a 3 --numeric-suffixes=1 mbr3.img mbr3-split.raw.
step "split -b 8M -d -a 3 --numeric-suffixes=1 mbr3.img mbr3-split.raw."
mapfile -t pieces < <(ls mbr3-split.raw.0*)
add split-numeric "${pieces[@]}"
split -b 10M mbr3.img mbr3-alpha.raw.
step "split -b 10M mbr3.img mbr3-alpha.raw."
mapfile -t pieces < <(ls mbr3-alpha.raw.a*)
add split-alpha "${pieces[@]}"

# Every container must read back as the raw disk (checked with qemu-img, an independent reader).
for pair in vpc:mbr3-dynamic.vhd vpc:mbr3-fixed.vhd vhdx:mbr3.vhdx vmdk:mbr3.vmdk vmdk:mbr3-split.vmdk vmdk:mbr3-snapshot.vmdk \
            qcow2:mbr3.qcow2 qcow2:mbr3-overlay.qcow2; do
  f=${pair#*:}
  qemu-img convert -f "${pair%%:*}" -O raw "$f" check.raw
  [[ $(sha_of check.raw) == "$RAW_SHA" ]] || die "$f does not read back as mbr3.img"
  rm -f check.raw
done
HEAD+=("# check: qemu-img convert -O raw of every VHD/VHDX/VMDK/qcow2 container gives sha256 $RAW_SHA; ewfverify passes")

rm -rf "$OUT"
mkdir -p "$OUT"
for row in "${ROWS[@]}"; do
  f=${row%%	*}
  [[ -e $OUT/$f.xz ]] || xz -9e -T1 -c "$f" > "$OUT/$f.xz"  # mbr3.vmdk is also the snapshot's parent
done
{
  printf '%s\n' "${HEAD[@]}"
  printf '# columns: file\tsize\tsha256\tcontainer\n'
  printf '%s\n' "${ROWS[@]}"
} > "$IMAGES/containers.manifest"
log "wrote $(ls "$OUT" | wc -l) files to $OUT ($(du -sh "$OUT" | cut -f1))"
