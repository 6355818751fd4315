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

# --images-only keeps the machine's own disks (and loop devices other tests attach meanwhile)
# out of the lists, so that drive numbers stay put between two commands.
members=(--images-only)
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
    name=${file#*/}
    # A deleted FAT entry has lost its first character.
    expect 0 "${name:1}  *[0-9]*  deleted" -- "$cli" scan "drive:$n" --mode deleted "${members[@]}"
    out="$tmp/out-$label" && mkdir -p "$out"
    expect 0 "have already been recovered" -- "$cli" recover "drive:$n" --mode deleted --out "$out" "${members[@]}"
    got=$(find "$out" -name "?${name:1}" -exec sha256sum {} + | cut -d' ' -f1)
    [ "$got" = "$(sha_of "$file")" ] || fail "$file recovered through drive:$n differs from the manifest"
done

# The RAID-5 volume without its second member: rebuilt from parity, the deleted file still whole.
degraded=(--images-only --disk "$tmp/ldm3-a.img" --disk "$tmp/ldm3-c.img")
"$cli" drives --json "${degraded[@]}" >"$tmp/degraded.json" || fail "drives (degraded) exited $?"
n=$(drive_index "$tmp/degraded.json" RAID5)
if [ -z "$n" ]; then
    fail "the RAID-5 volume without one member is not listed"
else
    out="$tmp/out-degraded" && mkdir -p "$out"
    expect 0 "have already been recovered" -- "$cli" recover "drive:$n" --out "$out" "${degraded[@]}"
    got=$(find "$out" -name "?OST.BIN" -exec sha256sum {} + | cut -d' ' -f1)
    [ "$got" = "$(sha_of Raid5/LOST.BIN)" ] || fail "LOST.BIN from the degraded RAID-5 volume differs"
fi

# Bad list sources.
expect 1 "no such drive" -- "$cli" scan drive:999 --mode deleted "${members[@]}"
expect 0 "^4 .*ldm4-e.img" -- "$cli" disks "${members[@]}"
"$cli" disks --json --images-only | grep -q '^\[\]$' || fail "disks --images-only without images is not an empty list"
# A list entry that is no index is bad input, refused before any work.
for bad in drive:x disk:abc disk:-1 disk: drive:1x; do
    expect 2 "takes an index" -- "$cli" scan "$bad" --mode deleted
done
expect 2 "takes an index" -- "$cli" image disk:-1 --out "$tmp/never.img"
[ -e "$tmp/never.img" ] && fail "image of a bad disk:N made a file"
expect 1 "no such disk" -- "$cli" info disk:999
expect 2 "cannot\|No such\|not" -- "$cli" drives --disk "$tmp/missing.img"

# The member disks made by Windows: test.txt of each volume reads "Filesystem test".
corpus="$src/../shared/corpus/mdbooth+libldm/test/data/ldm-data.tar.xz"
if [ -f "$corpus" ]; then
    mkdir -p "$tmp/ldm" && tar -xJf "$corpus" -C "$tmp/ldm"
    for set in 2003r2-simple 2003r2-spanned 2003r2-striped 2003r2-mirrored 2003r2-raid5 \
               2008r2-spanned 2008r2-striped 2008r2-mirrored 2008r2-raid5; do
        args=(--images-only)
        for f in "$tmp/ldm/ldm-$set"-*.img; do args+=(--disk "$f"); done
        out="$tmp/out-$set" && mkdir -p "$out"
        n=$("$cli" drives --json "${args[@]}" | python3 -c 'import json,sys
print(next((d["index"] for d in json.load(sys.stdin) if d["kind"] == "dynamic"), ""))')
        [ -n "$n" ] || { fail "$set: no dynamic volume listed"; continue; }
        "$cli" drives --json "${args[@]}" | grep -q '"kind": "partition"' && fail "$set: a member disk's own partitions are listed"
        "$cli" recover "drive:$n" --include-live --out "$out" "${args[@]}" >/dev/null 2>&1 || fail "$set: recover exited $?"
        got=$(find "$out" -name test.txt -exec cat {} +)
        [ "$got" = "Filesystem test" ] || fail "$set: test.txt reads '$got'"
    done
else
    echo "SKIP: the shared corpus (../shared/corpus/mdbooth+libldm) is absent: Windows-made members not tested"
fi

# Loop devices: one over a whole fixture disk (its partitions read from its table), one over its
# NTFS partition alone, mounted through FUSE.
loop_test() {
    if [ "$(id -u)" != 0 ]; then echo "SKIP: loop-device test needs root"; return; fi
    command -v losetup >/dev/null || { echo "SKIP: losetup is missing"; return; }
    xz -dc "$images/mbr3.img.xz" >"$tmp/loop.img"
    local disk part mnt="$tmp/mnt" mounted=0
    disk=$(losetup -f --show "$tmp/loop.img" 2>/dev/null) || { echo "SKIP: no loop device can be attached here"; return; }
    part=$(losetup -f --show -o $((26624 * 512)) --sizelimit $((16384 * 512)) "$tmp/loop.img" 2>/dev/null) || {
        echo "SKIP: a second loop device cannot be attached here"; losetup -d "$disk"; return; }
    mkdir -p "$mnt"
    if command -v ntfs-3g >/dev/null && ntfs-3g "$part" "$mnt" 2>/dev/null; then
        mounted=1
    else
        echo "SKIP: $part cannot be mounted here (ntfs-3g/FUSE): mount state not checked"
    fi
    "$cli" disks --json >"$tmp/loop-disks.json" || fail "disks exited $?"
    "$cli" drives --json >"$tmp/loop-drives.json" || fail "drives exited $?"
    python3 - "$tmp/loop-disks.json" "$tmp/loop-drives.json" "$disk" "$part" "$mnt" "$mounted" <<'PY' || fail "the loop devices, their partitions or the mount are not listed as expected"
import json, sys
disks, drives = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
disk, part, mnt, mounted = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6] == "1"
index = {d["path"]: d["index"] for d in disks}
assert disk in index and part in index, disks
assert next(d for d in disks if d["path"] == disk)["sectors"] == 61440
on_disk = sorted((d["extents"][0]["start"], d["fs"]) for d in drives
                 if d["kind"] == "partition" and d["extents"][0]["disk"] == index[disk])
assert on_disk == [(2048, "FAT16"), (26624, "NTFS"), (43008, "exFAT")], on_disk
alone = [d for d in drives if d["extents"][0]["disk"] == index[part]]
assert len(alone) == 1 and alone[0]["fs"] == "NTFS" and alone[0]["volume"] == part, alone
if mounted:
    assert alone[0]["mount"] == mnt, alone
    mounts = [d["mount"] for d in drives if d["mount"]]
    assert [d["mount"] for d in drives[:len(mounts)]] == sorted(mounts), "mounted drives come first, by path"
PY
    if [ "$mounted" = 1 ]; then
        local n
        n=$(python3 -c 'import json,sys
print(next(d["index"] for d in json.load(open(sys.argv[1])) if d["path"] == sys.argv[2]))' "$tmp/loop-disks.json" "$part")
        mkdir -p "$mnt/out"
        expect 2 "on the source partition/disk" -- "$cli" recover "disk:$n" --out "$mnt/out"
        umount "$mnt"
    fi
    losetup -d "$part"
    losetup -d "$disk"
}
loop_test

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all disk and drive checks passed"
