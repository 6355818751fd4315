#!/usr/bin/env bash
# halyard-cli disks and drives: dynamic volumes assembled from member images given with --disk
# (listed once each, Deleted Recovery through drive:N, degraded RAID-5), the member disks made
# by Windows in the shared corpus (skipped when absent), bad disk:N / drive:N, and, as root, a
# loop device over a fixture disk listed with its partitions and mount state, and recover
# refusing a destination on the source disk.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"
images="$src/tests/fixtures/images"
manifest="$images/ldm.manifest"

members=()
for m in ldm3-a ldm3-b ldm3-c ldm4-d ldm4-e; do
    xz -dc "$images/$m.img.xz" >"$tmp/$m.img"
    members+=(--disk "$tmp/$m.img")
done

# drive_index JSON_FILE LABEL: the index of the drive with that label
drive_index() {
    python3 -c 'import json,sys
for d in json.load(open(sys.argv[1])):
    if d["label"] == sys.argv[2]: print(d["index"]); break' "$1" "$2"
}

"$cli" drives --json "${members[@]}" >"$tmp/drives.json" || fail "drives --json exited $?"
python3 - "$tmp/drives.json" "$manifest" <<'PY' || fail "drives --json does not list the five dynamic volumes as built"
import json, sys
drives = [d for d in json.load(open(sys.argv[1])) if d["kind"] == "dynamic"]
want = {}
for line in open(sys.argv[2]):
    if line.startswith("# volume: "):
        group, name, kind, fs, sectors, sha, members = line.split()[2:]
        want[name.upper()] = (kind, fs, int(sectors), len(members.split(",")))
got = {d["label"]: (d["volume"], d["fs"], d["sectors"], len(d["extents"])) for d in drives}
if len(drives) != len(want) or got != want:
    print("got", got, "want", want)
    sys.exit(1)
PY
"$cli" drives "${members[@]}" >"$tmp/drives.txt" || fail "drives exited $?"
grep -q "RAID5 disk" "$tmp/drives.txt" || fail "the drives table lacks the RAID-5 volume's extents"
"$cli" disks --json "${members[@]}" | python3 -c 'import json,sys
d=[x for x in json.load(sys.stdin) if x["image"]]
sys.exit(0 if len(d) == 5 and d[0]["sectors"] == 49152 else 1)' || fail "disks --json does not list the five images"

# sha_of VOLUME/PATH: the manifest's sha256 of a file
sha_of() { awk -F'\t' -v p="$1" '$1 == p { print $4 }' "$manifest"; }

# Deleted Recovery through drive:N on the simple, RAID-5 and striped volumes.
for pair in SIMPLE:Simple/GONE.BIN RAID5:Raid5/LOST.BIN STRIPED:Striped/OLD.BIN; do
    label=${pair%%:*} file=${pair#*:}
    n=$(drive_index "$tmp/drives.json" "$label")
    [ -n "$n" ] || { fail "no drive labelled $label"; continue; }
    expect 0 "${file#*/}" -- "$cli" scan "drive:$n" --mode deleted "${members[@]}"
    out="$tmp/out-$label" && mkdir -p "$out"
    expect 0 "have already been recovered" -- "$cli" recover "drive:$n" --mode deleted --out "$out" "${members[@]}"
    got=$(find "$out" -name "${file#*/}" -exec sha256sum {} + | cut -d' ' -f1)
    [ "$got" = "$(sha_of "$file")" ] || fail "$file recovered through drive:$n differs from the manifest"
done

# The RAID-5 volume without its second member: rebuilt from parity, the deleted file still whole.
degraded=(--disk "$tmp/ldm3-a.img" --disk "$tmp/ldm3-c.img")
"$cli" drives --json "${degraded[@]}" >"$tmp/degraded.json" || fail "drives (degraded) exited $?"
n=$(drive_index "$tmp/degraded.json" RAID5)
if [ -z "$n" ]; then
    fail "the RAID-5 volume without one member is not listed"
else
    out="$tmp/out-degraded" && mkdir -p "$out"
    expect 0 "have already been recovered" -- "$cli" recover "drive:$n" --out "$out" "${degraded[@]}"
    got=$(find "$out" -name LOST.BIN -exec sha256sum {} + | cut -d' ' -f1)
    [ "$got" = "$(sha_of Raid5/LOST.BIN)" ] || fail "LOST.BIN from the degraded RAID-5 volume differs"
fi

# Bad list sources.
expect 1 "no such drive" -- "$cli" scan drive:999 --mode deleted "${members[@]}"
expect 1 "takes an index" -- "$cli" scan drive:x --mode deleted
expect 1 "no such disk" -- "$cli" info disk:999
expect 2 "cannot\|No such\|not" -- "$cli" drives --disk "$tmp/missing.img"

# The member disks made by Windows: test.txt of each volume reads "Filesystem test".
corpus="$src/../shared/corpus/mdbooth+libldm/test/data/ldm-data.tar.xz"
if [ -f "$corpus" ]; then
    mkdir -p "$tmp/ldm" && tar -xJf "$corpus" -C "$tmp/ldm"
    for set in 2003r2-simple 2003r2-spanned 2003r2-striped 2003r2-mirrored 2003r2-raid5 \
               2008r2-spanned 2008r2-striped 2008r2-mirrored 2008r2-raid5; do
        args=()
        for f in "$tmp/ldm/ldm-$set"-*.img; do args+=(--disk "$f"); done
        out="$tmp/out-$set" && mkdir -p "$out"
        n=$("$cli" drives --json "${args[@]}" | python3 -c 'import json,sys
print(next((d["index"] for d in json.load(sys.stdin) if d["kind"] == "dynamic"), ""))')
        [ -n "$n" ] || { fail "$set: no dynamic volume listed"; continue; }
        "$cli" recover "drive:$n" --include-live --out "$out" "${args[@]}" >/dev/null 2>&1 || fail "$set: recover exited $?"
        got=$(find "$out" -name test.txt -exec cat {} +)
        [ "$got" = "Filesystem test" ] || fail "$set: test.txt reads '$got'"
    done
else
    echo "SKIP: the shared corpus (../shared/corpus/mdbooth+libldm) is absent: Windows-made members not tested"
fi

# A loop device over a fixture disk, with its first partition mounted.
loop_test() {
    if [ "$(id -u)" != 0 ]; then echo "SKIP: loop-device test needs root"; return; fi
    command -v losetup >/dev/null || { echo "SKIP: losetup is missing"; return; }
    xz -dc "$images/mbr3.img.xz" >"$tmp/loop.img"
    local dev
    dev=$(losetup -f -P --show "$tmp/loop.img" 2>/dev/null) || { echo "SKIP: no loop device can be attached here"; return; }
    local mnt="$tmp/mnt"
    mkdir -p "$mnt"
    for _ in 1 2 3 4 5; do [ -b "${dev}p1" ] && break; sleep 0.2; done
    if ! mount -t vfat "${dev}p1" "$mnt" 2>/dev/null; then
        echo "SKIP: ${dev}p1 cannot be mounted here"; losetup -d "$dev"; return
    fi
    "$cli" disks --json >"$tmp/loop-disks.json" || fail "disks exited $?"
    "$cli" drives --json >"$tmp/loop-drives.json" || fail "drives exited $?"
    python3 - "$tmp/loop-disks.json" "$tmp/loop-drives.json" "$dev" "$mnt" <<'PY' || fail "the loop device or its partitions are not listed as expected"
import json, sys
disks, drives, dev, mnt = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3], sys.argv[4]
assert any(d["path"] == dev and d["sectors"] == 61440 for d in disks), disks
by = {d["volume"]: d for d in drives}
assert by[dev + "p1"]["mount"] == mnt and by[dev + "p1"]["fs"] == "FAT16", by.get(dev + "p1")
assert by[dev + "p2"]["mount"] == "" and by[dev + "p2"]["fs"] == "NTFS", by.get(dev + "p2")
assert by[dev + "p3"]["label"] == "FIXEXFAT"
mounted = [d["index"] for d in drives if d["mount"]]
assert mounted == list(range(len(mounted))), "mounted drives come first"
PY
    # The whole loop disk as the source, the destination on its mounted partition.
    local n
    n=$(python3 -c 'import json,sys
print(next(d["index"] for d in json.load(open(sys.argv[1])) if d["path"] == sys.argv[2]))' "$tmp/loop-disks.json" "$dev")
    mkdir -p "$mnt/out"
    expect 2 "on the source partition/disk" -- "$cli" recover "disk:$n" --partition 1 --out "$mnt/out"
    umount "$mnt"
    losetup -d "$dev"
}
loop_test

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all disk and drive checks passed"
