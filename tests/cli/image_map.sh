#!/usr/bin/env bash
# halyard-cli image --map: refusals of bad input (exit 2), a finished map rerun, and, on a
# failing disk served through FUSE (chosen sectors fail with EIO; needs root, /dev/fuse and
# halyard-faulty-disk): bad sectors are zeros in the image and '-' in the map, Ctrl-C and a
# rerun end with the image of an uninterrupted run, and a map GNU ddrescue wrote is resumed.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

sha() { sha256sum "$1" | cut -d' ' -f1; }

# ---- Without a failing disk ----
head -c $((4 * 1024 * 1024)) /dev/urandom >"$tmp/good.img"
good_sha=$(sha "$tmp/good.img")
expect 2 "is the source itself" -- "$cli" image "$tmp/good.img" --out "$tmp/good.img"
expect 2 "is the source itself" -- "$cli" image "$tmp/good.img" --out "$tmp/good.img" --map "$tmp/x.map"
expect 2 "is the source itself" -- "$cli" image "$tmp/good.img" --out "$tmp/x.img" --map "$tmp/good.img"
expect 2 "no such folder" -- "$cli" image "$tmp/good.img" --out "$tmp/none/x.img" --map "$tmp/x.map"
expect 2 "no such folder" -- "$cli" image "$tmp/good.img" --out "$tmp/x.img" --map "$tmp/none/x.map"
expect 2 "is a folder" -- "$cli" image "$tmp/good.img" --out "$tmp/x.img" --map "$tmp"
expect 2 "the map and the image must be two files" -- "$cli" image "$tmp/good.img" --out "$tmp/x.img" --map "$tmp/x.img"
expect 2 "the map and the image must be two files" -- "$cli" image "$tmp/good.img" --out "$tmp/x.img" --map "$tmp/./x.img"
# disk:N is checked as the file it reads.
expect 2 "is the source itself" -- "$cli" image disk:0 --images-only --disk "$tmp/good.img" --out "$tmp/good.img"
[ -e "$tmp/x.img" ] || [ -e "$tmp/x.map" ] && fail "a refused image left a file"

# A copy with a map ends with the map finished; the same command again reads nothing more.
expect 0 "SHA-256: $good_sha" -- "$cli" image "$tmp/good.img" --out "$tmp/copy.img" --map "$tmp/copy.map"
grep -q '^0x00000000  0x00400000  +$' "$tmp/copy.map" || fail "finished map: $(cat "$tmp/copy.map")"
grep -qE '^0x[0-9A-F]+ +\+ +[0-9]+$' "$tmp/copy.map" || fail "finished map's status line: $(cat "$tmp/copy.map")"
expect 0 "SHA-256: $good_sha" -- "$cli" image "$tmp/good.img" --out "$tmp/copy.img" --map "$tmp/copy.map"
# Without --map an existing file is never touched; with --map it needs its map, and the reverse.
expect 2 "already exists; image never overwrites" -- "$cli" image "$tmp/good.img" --out "$tmp/copy.img"
expect 2 "does not; image never overwrites a file" -- "$cli" image "$tmp/good.img" --out "$tmp/copy.img" --map "$tmp/other.map"
expect 2 "exists but $tmp/new.img does not" -- "$cli" image "$tmp/good.img" --out "$tmp/new.img" --map "$tmp/copy.map"
# A map of another size, or no map at all, is refused naming why; so is a file larger than the source.
head -c $((2 * 1024 * 1024)) "$tmp/good.img" >"$tmp/half.img"
cp "$tmp/copy.map" "$tmp/half.map"
cp "$tmp/half.img" "$tmp/half-copy.img"
expect 2 "the map covers 4194304 bytes, the source $tmp/half.img has 2097152" -- \
    "$cli" image "$tmp/half.img" --out "$tmp/half-copy.img" --map "$tmp/half.map"
printf '0x0 ? 1\n0x0 0x200000 +\n0x100000 0x200 -\n' >"$tmp/bad.map"
expect 2 "line 3: this block overlaps" -- "$cli" image "$tmp/half.img" --out "$tmp/half-copy.img" --map "$tmp/bad.map"
printf '0x0 ? 1\n0x0 0x200000 ?\n' >"$tmp/fresh.map"
expect 2 "more than the source's" -- "$cli" image "$tmp/half.img" --out "$tmp/copy.img" --map "$tmp/fresh.map"
# A map that says half is done: only the rest is read, and the file's first half is trusted;
# a file shorter than that half is not the map's image.
printf '# by hand\n0x00100000 ? 1\n0x0 0x100000 +\n0x100000 0x100000 ?\n' >"$tmp/resume.map"
head -c $((1024 * 1024 - 512)) "$tmp/half.img" >"$tmp/resume.img"
expect 2 "says the first 1048576 were rescued into it" -- "$cli" image "$tmp/half.img" --out "$tmp/resume.img" --map "$tmp/resume.map"
head -c $((1024 * 1024)) "$tmp/half.img" >"$tmp/resume.img"
expect 0 "SHA-256: $(sha "$tmp/half.img")" -- "$cli" image "$tmp/half.img" --out "$tmp/resume.img" --map "$tmp/resume.map"
cmp -s "$tmp/resume.img" "$tmp/half.img" || fail "resumed image differs from its source"
rm -f "$tmp"/*.img "$tmp"/*.map

# ---- On a failing disk ----
faulty="$(dirname "$cli")/halyard-faulty-disk"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ] || [ ! -x "$faulty" ]; then
    echo "note: failing-disk checks skipped (need root, /dev/fuse and $faulty)"
    [ "$failures" -eq 0 ] && echo "image_map: all passed"
    exit $((failures > 0))
fi
mnt="$tmp/mnt"
mkdir -p "$mnt"
cleanup() { fusermount3 -u "$mnt" 2>/dev/null; }
trap cleanup EXIT
# 32 MiB: 100 scattered bad sectors and a bad area of 4 MiB.
head -c $((32 * 1024 * 1024)) /dev/urandom >"$tmp/src.img"
python3 - "$tmp/bad.txt" "$tmp/src.img" "$tmp/want.img" <<'EOF'
import random, sys
random.seed(7)
sectors = 65536
bad = set(random.sample(range(sectors), 100)) | set(range(20000, 20000 + 8192))
with open(sys.argv[1], "w") as f:
    for s in sorted(bad):
        f.write("%d\n" % s)
data = bytearray(open(sys.argv[2], "rb").read())
for s in bad:
    data[s * 512:(s + 1) * 512] = bytes(512)
open(sys.argv[3], "wb").write(data)
EOF
want_sha=$(sha "$tmp/want.img")
if ! "$faulty" "$tmp/src.img" "$tmp/bad.txt" "$mnt"; then
    echo "note: failing-disk checks skipped (the FUSE mount failed)"
    [ "$failures" -eq 0 ] && echo "image_map: all passed"
    exit $((failures > 0))
fi
disk="$mnt/disk.img"
head -c 512 "$disk" >/dev/null || fail "the failing disk's first sector cannot be read"
head -c $((20000 * 512 + 512)) "$disk" >/dev/null 2>&1 && fail "the failing disk's bad area can be read"

# The map lists exactly the bad sectors; the image holds zeros there and the source elsewhere.
nbad=$(wc -l <"$tmp/bad.txt")
expect 1 "Unreadable: $nbad sectors, written as zeros" -- "$cli" image "$disk" --out "$tmp/a.img" --map "$tmp/a.map"
cmp -s "$tmp/a.img" "$tmp/want.img" || fail "the image of the failing disk is not the source with zeros at the bad sectors"
map_bad() {
    python3 - "$1" <<'EOF'
import sys
for line in open(sys.argv[1]):
    w = line.split()
    if line.startswith("#") or len(w) != 3:
        continue
    if w[2] == "-":
        first, size = int(w[0], 16) // 512, int(w[1], 16) // 512
        for s in range(first, first + size):
            print(s)
EOF
}
map_bad "$tmp/a.map" | cmp -s - "$tmp/bad.txt" || fail "the map's bad sectors are not the disk's"
grep -cE ' [?*/]$' "$tmp/a.map" | grep -qx 0 || fail "a finished map still holds areas to try"
expect 2 "is the source itself" -- "$cli" image "$disk" --out "$disk" --map "$tmp/x.map"
# The same disk as disk:0 of the disk list.
expect 1 "Unreadable: $nbad sectors, written as zeros" -- \
    "$cli" image disk:0 --images-only --disk "$disk" --out "$tmp/n.img" --map "$tmp/n.map"
cmp -s "$tmp/n.img" "$tmp/want.img" || fail "the image of disk:0 is not the source with zeros at the bad sectors"
map_bad "$tmp/n.map" | cmp -s - "$tmp/bad.txt" || fail "the map of disk:0 has other bad sectors"
rm -f "$tmp/n.img" "$tmp/n.map"

# Ctrl-C while scraping, then the same command: the image of an uninterrupted run.
"$cli" image "$disk" --out "$tmp/b.img" --map "$tmp/b.map" >"$tmp/int.txt" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
    grep -qE '^0x[0-9A-F]+ +/' "$tmp/b.map" 2>/dev/null && break
    sleep 0.05
done
kill -INT "$pid"
wait "$pid"
rc=$?
if grep -q "^Interrupted: the image $tmp/b.img is incomplete" "$tmp/int.txt"; then
    [ "$rc" -eq 1 ] || fail "interrupted image exited $rc"
    grep -q "^SHA-256:" "$tmp/int.txt" && fail "an incomplete image printed a hash"
    grep -q "run the same command again to resume" "$tmp/int.txt" || fail "interrupt message: $(cat "$tmp/int.txt")"
    [ -e "$tmp/b.img" ] || fail "the interrupted image was removed"
    grep -qE ' [?*/]$' "$tmp/b.map" || fail "the interrupted map holds nothing left to try"
else
    fail "the copy was not interrupted (exit $rc): $(cat "$tmp/int.txt")"
fi
expect 1 "SHA-256: $want_sha" -- "$cli" image "$disk" --out "$tmp/b.img" --map "$tmp/b.map"
cmp -s "$tmp/b.img" "$tmp/want.img" || fail "the resumed image differs from an uninterrupted one"

# A map GNU ddrescue left after its copying pass (no trimming, no scraping) is resumed.
ddr=$(command -v ddrescue || true)
if [ -n "$ddr" ]; then
    "$ddr" -q -n -N "$disk" "$tmp/c.img" "$tmp/c.map" >/dev/null 2>&1
    grep -qE ' \*$' "$tmp/c.map" || fail "ddrescue's map holds no non-trimmed area: $(cat "$tmp/c.map")"
    expect 1 "SHA-256: $want_sha" -- "$cli" image "$disk" --out "$tmp/c.img" --map "$tmp/c.map"
    map_bad "$tmp/c.map" | cmp -s - "$tmp/bad.txt" || fail "the map resumed from ddrescue's has other bad sectors"
else
    echo "note: ddrescue check skipped (ddrescue absent: tools/install-deps.sh --bench installs gddrescue)"
fi

[ "$failures" -eq 0 ] && echo "image_map: all passed"
exit $((failures > 0))
