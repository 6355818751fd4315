#!/usr/bin/env python3
"""Show where the entries of each name sit in a FAT folder.

Usage: fatdir.py IMAGE CLUSTER...   (the folder's clusters, in chain order)

Reads the BPB of IMAGE (FAT12/16/32), walks the 32-byte entries of the
given clusters and prints one TSV line per short entry:
  first_slot  last_slot  first_cluster_index  last_cluster_index  state  long_name
where the slots are the entries (long-name entries included) that make up
the name, the cluster indexes say which of the given clusters they are in
(so first != last means the long name straddles a cluster boundary), and
state is live or deleted (0xE5).
"""
import struct
import sys


def main():
    img = open(sys.argv[1], "rb").read()
    clusters = [int(c) for c in sys.argv[2:]]
    bps, spc, rsv, nfats, rootents, tot16, _media, fat16 = struct.unpack_from("<HBHBHHBH", img, 11)
    fatsz = fat16 or struct.unpack_from("<I", img, 36)[0]
    root_secs = (rootents * 32 + bps - 1) // bps
    data = (rsv + nfats * fatsz + root_secs) * bps
    csize = spc * bps
    per = csize // 32
    entries = []
    for ci, c in enumerate(clusters):
        base = data + (c - 2) * csize
        for k in range(per):
            entries.append((ci, img[base + 32 * k: base + 32 * k + 32]))
    pending = []  # (slot, cluster index, name part)
    for slot, (ci, e) in enumerate(entries):
        if e[0] == 0:
            break
        if e[11] == 0x0F:
            part = (e[1:11] + e[14:26] + e[28:32]).decode("utf-16-le", "replace")
            part = part.split("\x00")[0].replace("\uffff", "")
            pending.append((slot, ci, part, e[0] & 0x3F if e[0] != 0xE5 else None))
            continue
        if pending:
            name = "".join(p[2] for p in reversed(pending))
            first_slot, first_ci = pending[0][0], pending[0][1]
        else:
            name = e[0:11].decode("latin-1")
            first_slot, first_ci = slot, ci
        state = "deleted" if e[0] == 0xE5 else "live"
        print("%d\t%d\t%d\t%d\t%s\t%s" % (first_slot, slot, first_ci, ci, state, name))
        pending = []


if __name__ == "__main__":
    main()
