#!/usr/bin/env bash
# Compares the deleted files halyard-cli lists on each fixture image with what The Sleuth
# Kit's `fls -r -d -p` lists, and prints the files only one of them names.
#
#   bench/tsk_compare.sh [HALYARD_CLI] [IMAGE_NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/..
cli=${1:-$root/build/release/halyard-cli}
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(ntfs-basic ntfs-compressed ntfs-mirror ntfs-4k-record fat12 fat16 fat32 exfat)
for tool in fls python3 xz; do command -v "$tool" >/dev/null || { echo "tsk_compare: skipped: $tool is missing"; exit 0; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in "${names[@]}"; do
    xz -dc "$root/tests/fixtures/images/$name.img.xz" >"$work/$name.img"
    "$cli" scan "$work/$name.img" --mode deleted --json - >"$work/$name.json" 2>"$work/$name.err" || true
    fls -r -d -p "$work/$name.img" >"$work/$name.fls" 2>/dev/null || true
    python3 - "$name" "$work/$name.json" "$work/$name.fls" "$work/$name.err" <<'PY'
import json, re, sys
name, ours_path, fls_path, err_path = sys.argv[1:]
ours = set()
for line in open(ours_path, encoding="utf-8", errors="replace"):
    node = json.loads(line)
    if not node["dir"] and "deleted" in node["state"]:
        # Files of lost folders are compared by name alone, as fls puts them under $OrphanFiles.
        path = node["path"]
        ours.add(path.split("/")[-1] if path.startswith("LostFiles/") else path)
theirs = set()
for line in open(fls_path, encoding="utf-8", errors="replace"):
    m = re.match(r"^(\S)/(\S)\s+\*\s+[^:]+:\t(.*)$", line.rstrip("\n"))
    if not m or "d" in (m.group(1), m.group(2)):
        continue
    path = m.group(3)
    if path.startswith("$OrphanFiles/"):
        path = path.split("/")[-1]
    if re.search(r"(^|/)\$|:", path):  # metafiles and named streams
        continue
    theirs.add(path)
err = open(err_path).read().strip()
print(f"== {name}: halyard {len(ours)} deleted files, fls -r -d {len(theirs)}" + (f" ({err})" if err else ""))
for p in sorted(ours - theirs):
    print(f"   only halyard: {p}")
for p in sorted(theirs - ours):
    print(f"   only fls:     {p}")
PY
done
