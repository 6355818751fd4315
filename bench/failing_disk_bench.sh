#!/usr/bin/env bash
# What a failing disk costs: a whole-device scan (--mode full) and a save of everything found,
# on a card image served through FUSE with 0, 1, 100 and 10,000 scattered unreadable sectors
# (halyard-faulty-disk), against the same image without bad sectors: files found, bytes saved,
# bytes that differ from the clean save (lost), the sectors reported unreadable, and the times.
#
#   bench/failing_disk_bench.sh [IMAGE]     (default: the FAT32 test fixture, 40 MiB; as root)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cli=$here/build/release/halyard-cli
faulty=$here/build/release/halyard-faulty-disk
[ -x "$cli" ] && [ -x "$faulty" ] || { echo "build first: make release" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ] || { echo "needs root and /dev/fuse (FUSE)" >&2; exit 1; }

work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$mnt"
cleanup() { fusermount3 -u "$mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

image=${1:-}
if [ -z "$image" ]; then
    image=$work/card.img
    xz -dc "$here/tests/fixtures/images/fat32.img.xz" >"$image"
fi
sectors=$(( $(stat -c %s "$image") / 512 ))

# run N: scan and save through a disk with N unreadable sectors spread with a fixed seed.
run() {
    local n=$1 out=$work/out-$1
    python3 - "$sectors" "$n" >"$work/bad-$n" <<'PY'
import random, sys
total, n = int(sys.argv[1]), int(sys.argv[2])
random.seed(42)
for s in sorted(random.sample(range(total), n)):
    print(s)
PY
    "$faulty" "$image" "$work/bad-$n" "$mnt"
    for _ in $(seq 50); do [ -e "$mnt/disk.img" ] && break; sleep 0.1; done
    mkdir -p "$out"
    local t0 t1 t2
    t0=$(date +%s.%N)
    "$cli" scan "$mnt/disk.img" --mode full --json "$work/list-$n.json" >"$work/scan-$n.txt" 2>/dev/null || true
    t1=$(date +%s.%N)
    "$cli" recover "$mnt/disk.img" --mode full --out "$out" >"$work/recover-$n.txt" 2>/dev/null || true
    t2=$(date +%s.%N)
    fusermount3 -u "$mnt"
    local files unreadable
    files=$(grep -c '"dir":false' "$work/list-$n.json" || true)
    unreadable=$(sed -n 's/^Unreadable: \([0-9]*\) sector.*/\1/p' "$work/scan-$n.txt")
    echo "$n $files ${unreadable:-0} $(awk "BEGIN{print $t1 - $t0}") $(awk "BEGIN{print $t2 - $t1}")"
}

printf '%-12s %8s %12s %14s %14s %10s %10s\n' "bad sectors" "files" "reported" "bytes saved" "bytes lost" "scan s" "save s"
for n in 0 1 100 10000; do
    read -r _ files reported scan save < <(run "$n")
    # Bytes saved, and bytes that differ from the clean save. A file is matched by its path,
    # else by its name and size anywhere (a damaged folder puts it under LOST DIR); a file not
    # found counts whole.
    read -r saved lost < <(python3 - "$work/out-0" "$work/out-$n" <<'PY'
import os, sys
clean, bad = sys.argv[1], sys.argv[2]
def files(top):
    for root, _, names in os.walk(top):
        for name in names:
            yield os.path.join(root, name)
by_name = {}
saved = 0
for f in files(bad):
    size = os.path.getsize(f)
    saved += size
    by_name.setdefault((os.path.basename(f), size), []).append(f)
lost = 0
for a in files(clean):
    x = open(a, "rb").read()
    b = os.path.join(bad, os.path.relpath(a, clean))
    if not os.path.exists(b):
        b = (by_name.get((os.path.basename(a), len(x))) or [None])[0]
    if b is None:
        lost += len(x)
        continue
    y = open(b, "rb").read()
    lost += sum(1 for i in range(min(len(x), len(y))) if x[i] != y[i]) + abs(len(x) - len(y))
print(saved, lost)
PY
)
    printf '%-12s %8s %12s %14s %14s %10.2f %10.2f\n' "$n" "$files" "$reported" "$saved" "$lost" "$scan" "$save"
done
