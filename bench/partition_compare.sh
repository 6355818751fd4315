#!/usr/bin/env bash
# Partition Recovery against TestDisk's deep search on the same disk images, in one run:
#   bench/partition_compare.sh [WORKDIR] [FIXTURE...]   (defaults: build/bench-partitions, lost-mbr gpt-ntfs-noboot ntfs-under-fat32 mbr3 gpt)
# For each fixture: `halyard-cli scan --mode partition --json -` (the suggested candidates) and
# `testdisk /log /cmd IMAGE partition_i386,analyze,search` (the partitions its log lists, start
# from its CHS columns with the geometry it names), each timed; prints both lists, what only
# one of them found, and what the fixture's manifest says sfdisk/sgdisk made.
# Needs: tools/install-deps.sh --bench (testdisk).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/bench-partitions}
shift || true
fixtures=("$@")
((${#fixtures[@]})) || fixtures=(lost-mbr gpt-ntfs-noboot ntfs-under-fat32 mbr3 gpt)
cli=$here/build/release/halyard-cli
[ -x "$cli" ] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v testdisk >/dev/null || { echo "TestDisk missing: tools/install-deps.sh --bench" >&2; exit 1; }
mkdir -p "$work"

for name in "${fixtures[@]}"; do
    img=$work/$name.img
    xz -dc "$here/tests/fixtures/images/$name.img.xz" >"$img"
    t0=$(date +%s.%N)
    "$cli" scan "$img" --mode partition --types jpg --json - >"$work/$name.halyard.json" 2>/dev/null
    t1=$(date +%s.%N)
    (cd "$work" && rm -f testdisk.log && testdisk /log /cmd "$img" partition_i386,analyze,search >/dev/null 2>&1 && mv testdisk.log "$name.testdisk.log")
    t2=$(date +%s.%N)
    python3 - "$name" "$work/$name.halyard.json" "$work/$name.testdisk.log" \
        "$here/tests/fixtures/images/$name.manifest" "$t0" "$t1" "$t2" <<'PY'
import json, re, sys
name, hj, tl, manifest, t0, t1, t2 = sys.argv[1:]
rows = json.load(open(hj))
hal = {(r["start"], r["sectors"], r["fs"]) for r in rows if r["suggested"]}
log = open(tl, errors="replace").read()
geo = re.search(r"CHS (\d+) (\d+) (\d+)", log)
heads, spt = int(geo.group(2)), int(geo.group(3))
td = set()
for m in re.finditer(r"^\s+(\S.*?)\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s+\d+\s+(\d+)(?: \[.*\])?\n\s+(\S+)", log, re.M):
    c, h, s, size = (int(m.group(i)) for i in (2, 3, 4, 5))
    fs = m.group(6).rstrip(",")
    if not re.match(r"(FAT\d+|NTFS|exFAT|ext\d|Linux|HFS)", fs):
        continue  # a log line that is not a partition's
    td.add(((c * heads + h) * spt + s - 1, size, fs))
made, old = set(), set()
for line in open(manifest):
    f = line.split()
    if line.startswith("# partition:") and f[5] != "UNKNOWN":
        made.add((int(f[3]), int(f[4]), f[5]))
    elif line.startswith("# overwritten partition:"):  # under a later table: found, not suggested
        old.add((int(f[3]), int(f[4]), f[5]))
key = lambda t: (t[0], t[1])
print(f"== {name}: halyard {float(t1) - float(t0):.2f} s, testdisk {float(t2) - float(t1):.2f} s")
print("  made:    ", sorted(made))
print("  halyard: ", sorted(hal))
print("  testdisk:", sorted(td))
hk, tk, mk = {key(t) for t in hal}, {key(t) for t in td}, {key(t) for t in made}
print("  halyard == made:", hk == mk, " testdisk == made:", tk == mk)
if hk - tk: print("  only halyard:", sorted(hk - tk))
if tk - hk: print("  only testdisk:", sorted(tk - hk))
for o in sorted(old):
    seen = [r for r in rows if (r["start"], r["sectors"]) == o[:2]]
    print("  overwritten", o, "halyard candidate:", [(r["fs"], round(r["rank"], 3), r["suggested"]) for r in seen] or "none",
          " testdisk:", "listed" if o[:2] in tk else "not listed")
PY
done
