#!/usr/bin/env python3
"""Compare a fixture image with its manifest using The Sleuth Kit.

Usage: tskcheck.py IMAGE MANIFEST

For every volume (the whole image, or each "# partition:" line) it runs
`fls -r -p` and, for every manifest record, says whether fls lists it
(live, deleted, or only under $OrphanFiles) and whether `icat` (`icat -r`
for deleted entries) gives back the recorded SHA-256.

Output: one TSV line per record: path state fls icat, then a summary line.
"""
import hashlib
import re
import subprocess
import sys

FLS_LINE = re.compile(r"^(\S+)\s+(\*\s+)?(\d+)(-\d+(?:-\d+)?)?(\(realloc\))?:\t(.*)$")


def fls(image, offset):
    args = ["fls", "-r", "-p"]
    if offset is not None:
        args += ["-o", str(offset)]
    out = subprocess.run(args + [image], capture_output=True, check=False)
    entries = []
    for raw in out.stdout.decode("utf-8", "replace").splitlines():
        m = FLS_LINE.match(raw)
        if not m:
            continue
        entries.append({
            "type": m.group(1), "deleted": bool(m.group(2)),
            "inode": m.group(3) + (m.group(4) or ""),
            "realloc": bool(m.group(5)), "path": m.group(6),
        })
    return entries


def icat_sha(image, offset, inode, deleted):
    args = ["icat"]
    if deleted:
        args.append("-r")
    if offset is not None:
        args += ["-o", str(offset)]
    out = subprocess.run(args + [image, inode], capture_output=True, check=False)
    if out.returncode != 0 and not out.stdout:
        return None
    return hashlib.sha256(out.stdout).hexdigest()


def main():
    image, manifest = sys.argv[1], sys.argv[2]
    parts = {}
    records = []
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# partition:"):
                fields = line.split()
                parts[int(fields[2])] = int(fields[3])
            elif line and not line.startswith("#"):
                records.append(line.split("\t"))
    listings = {}
    counts = {}
    for path, kind, size, sha, state, mtime, notes in records:
        offset = None
        rel = path
        if parts:
            m = re.match(r"p(\d+)/(.*)$", path)
            if not m:  # a file of a partition the table no longer holds
                counts["outside the table"] = counts.get("outside the table", 0) + 1
                print("%s\t%s\t%s\toutside the table\t-" % (path, kind, state))
                continue
            offset = parts[int(m.group(1))]
            rel = m.group(2)
        if offset not in listings:
            listings[offset] = fls(image, offset)
        entries = listings[offset]
        want_deleted = state == "deleted"
        hit = [e for e in entries if e["path"] == rel and e["deleted"] == want_deleted]
        where = "listed"
        if not hit and want_deleted:
            # FAT: a deleted entry without a long name loses its first letter
            parent, _, base = rel.rpartition("/")
            alt = (parent + "/" if parent else "") + "_" + base[1:]
            hit = [e for e in entries if e["path"] == alt and e["deleted"]]
            where = "listed(_" + base[1:] + ")"
        if not hit and want_deleted:
            base = rel.rsplit("/", 1)[-1]
            hit = [e for e in entries if e["deleted"] and
                   e["path"].startswith("$OrphanFiles/") and e["path"].rsplit("/", 1)[-1] == base]
            where = "orphan" if hit else "missing"
        elif not hit:
            where = "missing"
        if hit and hit[0]["realloc"]:
            where += "(realloc)"
        result = "-"
        if hit and kind == "file":
            got = icat_sha(image, offset, hit[0]["inode"], want_deleted)
            result = "same" if got == sha else "differs"
        key = "%s %s %s" % (state, where, result)
        counts[key] = counts.get(key, 0) + 1
        print("%s\t%s\t%s\t%s\t%s" % (path, kind, state, where, result))
    print("# summary: " + "; ".join("%s=%d" % kv for kv in sorted(counts.items())))


if __name__ == "__main__":
    main()
