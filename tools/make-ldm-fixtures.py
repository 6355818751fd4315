#!/usr/bin/env python3
"""Build the dynamic-disk fixture images: member disks of two disk groups whose database is
written here field by field, with real NTFS and FAT file systems (mkntfs, mkfs.fat, mtools,
ntfscp) written across the members as each volume's layout puts them.

    tools/make-ldm-fixtures.py            # writes tests/fixtures/images/ldm*.img.xz + ldm.manifest

Groups:
  HalyardDg3 (disk records of revision 3, the GUID as text; each record two blocks long):
    members ldm3-a, ldm3-b, ldm3-c (24 MiB each)
    Simple   FAT16 4 MiB on a (with a deleted file)
    Mirror   NTFS  3 MiB on a and c (two components of one partition each)
    Raid5    FAT16 6 MiB of data over a, b, c (3 MiB columns, left-symmetric parity)
  HalyardDg4 (disk records of revision 4, the GUID as 16 bytes):
    members ldm4-d, ldm4-e (16 MiB each)
    Spanned  NTFS  6 MiB: 2 MiB on d, then 4 MiB on e
    Striped  FAT16 4 MiB over d and e (2 MiB columns, 64 KiB stripes)

Content is deterministic (seeded random.Random); NTFS volumes differ between runs in their
creation times and serial number, so the manifest always gives the sha256 of the volumes of
that run. Needs: dosfstools, mtools, ntfs-3g, xz-utils.
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
STRIPE = 128  # sectors
LOGICAL_START = 63
DB_SECTORS = 2048
T0 = 1704067200

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "images")
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", SOURCE_DATE_EPOCH=str(T0))


def run(*args):
    subprocess.run(args, check=True, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def tool_version(cmd):
    out = subprocess.run(cmd, env=ENV, capture_output=True, text=True)
    text = (out.stdout + out.stderr).strip().splitlines()
    return text[0] if text else "?"


# ---------------------------------------------------------------- encodings of the database

def num(value):
    """A variable-length number: a length byte and the value's big-endian bytes."""
    raw = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return bytes([len(raw)]) + raw


def text(s):
    raw = s.encode("ascii")
    return bytes([len(raw)]) + raw


def guid_text(raw16):
    h = raw16.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def privhead(disk_guid, group, disk_size):
    s = bytearray(SECTOR)
    s[0:8] = b"PRIVHEAD"
    struct.pack_into(">I", s, 8, 0x2C00)  # checksum field: not checked by readers here
    struct.pack_into(">HH", s, 12, 2, 12)
    s[48:48 + len(disk_guid)] = disk_guid.encode()
    s[240:240 + len(group)] = group.encode()
    config_start = disk_size - DB_SECTORS
    struct.pack_into(">QQQQQQ", s, 283, LOGICAL_START, config_start - LOGICAL_START, config_start,
                     DB_SECTORS, 2, 2045)
    struct.pack_into(">IIQQI", s, 331, 1, 1, DB_SECTORS, 224, 0x48414C59)
    return bytes(s)


class Database:
    """VBLK records in 128-byte blocks; records longer than one block continue in further
    blocks of the same group with 16-byte headers and 112 data bytes each."""

    def __init__(self):
        self.blocks = []
        self.group = 0
        self.next_id = 1

    def new_id(self):
        self.next_id += 1
        return self.next_id

    def record(self, rtype, flags, data):
        self.group += 1
        total = 24 + len(data)
        count = 1 if total <= 128 else 1 + (total - 128 + 111) // 112
        seq = len(self.blocks) + 4
        head = b"VBLK" + struct.pack(">IIHHHBBI", seq, self.group, 0, count, 0, flags, rtype, len(data))
        first = (head + data)[:128]
        self.blocks.append(first.ljust(128, b"\0"))
        rest = data[104:]
        for n in range(1, count):
            chunk = rest[(n - 1) * 112:n * 112]
            block = b"VBLK" + struct.pack(">IIHH", len(self.blocks) + 4, self.group, n, count) + chunk
            self.blocks.append(block.ljust(128, b"\0"))

    def disk(self, rev, name, guid_raw):
        did = self.new_id()
        if rev == 3:
            alt = "Halyard fixture member disk " + name + " of a group made field by field for tests"
            self.record(0x34, 0, num(did) + text(name) + text(guid_text(guid_raw)) + text(alt) + b"\0" * 8)
        else:
            self.record(0x44, 0, num(did) + text(name) + guid_raw + b"\0" * 12)
        return did

    def volume(self, name, vtype, children, size, ptype, guid_raw, vnum):
        vid = self.new_id()
        type_name = "raid5" if vtype == 4 else "gen"
        data = (num(vid) + text(name) + text(type_name) + b"\0" + b"ACTIVE".ljust(14, b"\0") +
                bytes([vtype, 1, vnum]) + b"\0" * 3 + bytes([0x11]) + num(children) + b"\0" * 16 +
                num(size) + b"\0" * 4 + bytes([ptype]) + guid_raw + text(name[0] + ":"))
        self.record(0x51, 0x02, data)
        return vid

    def component(self, name, layout, children, parent, columns=0):
        cid = self.new_id()
        data = (num(cid) + text(name) + text("ACTIVE") + bytes([layout]) + b"\0" * 4 + num(children) +
                b"\0" * 16 + num(parent))
        flags = 0
        if layout in (1, 3):
            data += b"\0" + num(STRIPE) + num(columns)
            flags = 0x10
        self.record(0x32, flags, data)
        return cid

    def partition(self, name, start, offset, size, parent, disk, column=None):
        pid = self.new_id()
        data = num(pid) + text(name) + b"\0" * 12 + struct.pack(">QQ", start, offset) + num(size) + num(parent) + num(disk)
        flags = 0
        if column is not None:
            data += num(column)
            flags = 0x08
        self.record(0x33, flags, data)
        return pid

    def area(self):
        vmdb = bytearray(SECTOR)
        vmdb[0:4] = b"VMDB"
        struct.pack_into(">IIHH", vmdb, 4, len(self.blocks) + 4, 128, 4, 10)
        return bytes(vmdb) + b"".join(self.blocks)


# ---------------------------------------------------------------- file systems by real tools

def rand_bytes(seed, size):
    return random.Random("halyard-ldm-" + seed).randbytes(size)


def make_fat(tmp, name, kib, label, files, deleted):
    img = os.path.join(tmp, name + ".vol")
    if os.path.exists(img):
        os.remove(img)
    run("mkfs.fat", "-C", "-F", "16", "-s", "1", "-n", label, "-i", "1D1D1D1D", img, str(kib))
    entries = []
    for path, data in files + deleted:
        host = os.path.join(tmp, "host.bin")
        with open(host, "wb") as f:
            f.write(data)
        os.utime(host, (T0, T0))
        run("mcopy", "-m", "-i", img, host, "::/" + path)
    for path, data in deleted:
        run("mdel", "-i", img, "::/" + path)
    for path, data in files:
        entries.append((path, data, "live"))
    for path, data in deleted:
        entries.append((path, data, "deleted"))
    return img, entries


def make_ntfs(tmp, name, kib, label, files):
    img = os.path.join(tmp, name + ".vol")
    with open(img, "wb") as f:
        f.truncate(kib * 1024)
    run("mkntfs", "-F", "-q", "-s", "512", "-c", "4096", "-L", label, img)
    for path, data in files:
        host = os.path.join(tmp, "host.bin")
        with open(host, "wb") as f:
            f.write(data)
        run("ntfscp", "-f", img, host, "/" + path)
    return img, [(p, d, "live") for p, d in files]


# ---------------------------------------------------------------- layouts

def write_at(member, sector, data):
    member[sector * SECTOR:sector * SECTOR + len(data)] = data


def unit(vol, index):
    return vol[index * STRIPE * SECTOR:(index + 1) * STRIPE * SECTOR]


def place_striped(vol, members, starts):
    n = len(members)
    for u in range(len(vol) // (STRIPE * SECTOR)):
        row, column = u // n, u % n
        write_at(members[column], starts[column] + row * STRIPE, unit(vol, u))


def place_raid5(vol, members, starts):
    n = len(members)
    units = len(vol) // (STRIPE * SECTOR)
    for row in range(units // (n - 1)):
        parity_column = n - 1 - (row % n)
        parity = bytearray(STRIPE * SECTOR)
        for d in range(n - 1):
            data = unit(vol, row * (n - 1) + d)
            column = (parity_column + 1 + d) % n
            write_at(members[column], starts[column] + row * STRIPE, data)
            parity = bytearray(a ^ b for a, b in zip(parity, data))
        write_at(members[parity_column], starts[parity_column] + row * STRIPE, bytes(parity))


def mbr(disk_sectors):
    s = bytearray(SECTOR)
    struct.pack_into("<I", s, 440, 0x48414C59)
    entry = struct.pack("<B3sB3sII", 0, b"\0\1\1", 0x42, b"\xfe\xff\xff", LOGICAL_START, disk_sectors - LOGICAL_START)
    s[446:462] = entry
    s[510:512] = b"\x55\xaa"
    return bytes(s)


def build_group(tmp, group, rev, members, volumes, manifest):
    """members: [(name, sectors)]; volumes: [(name, kind, fs, image, entries, extents)] where
    extents are [(member index, relative start, sectors)] in volume order."""
    db = Database()
    rng = random.Random("halyard-ldm-guid-" + group)
    guids = [rng.randbytes(16) for _ in members]
    disk_ids = [db.disk(rev, "Disk%d" % (i + 1), guids[i]) for i in range(len(members))]
    images = [bytearray(sectors * SECTOR) for _, sectors in members]
    for vnum, (vname, kind, fs, img, entries, extents) in enumerate(volumes, 1):
        with open(img, "rb") as f:
            vol = f.read()
        sectors = len(vol) // SECTOR
        ptype = 0x07 if fs == "NTFS" else 0x06
        vguid = rng.randbytes(16)
        vtype = 4 if kind == "RAID5" else 3
        children = 2 if kind == "MIRROR" else 1
        vid = db.volume(vname, vtype, children, sectors, ptype, vguid, vnum)
        starts = [LOGICAL_START + rel for _, rel, _ in extents]
        if kind == "MIRROR":
            for c, (m, rel, size) in enumerate(extents):
                cid = db.component("%s-%02d" % (vname, c + 1), 2, 1, vid)
                db.partition("Disk%d-%s" % (m + 1, vname), rel, 0, size, cid, disk_ids[m])
                write_at(images[m], LOGICAL_START + rel, vol)
        else:
            layout = {"SIMPLE": 2, "SPANNED": 2, "STRIPPED": 1, "RAID5": 3}[kind]
            cid = db.component(vname + "-01", layout, len(extents), vid, len(extents))
            offset = 0
            for c, (m, rel, size) in enumerate(extents):
                column = c if kind in ("STRIPPED", "RAID5") else None
                db.partition("Disk%d-%s" % (m + 1, vname), rel, offset if kind in ("SIMPLE", "SPANNED") else 0,
                             size, cid, disk_ids[m], column)
                if kind in ("SIMPLE", "SPANNED"):
                    write_at(images[m], LOGICAL_START + rel, vol[offset * SECTOR:(offset + size) * SECTOR])
                    offset += size
            member_images = [images[m] for m, _, _ in extents]
            if kind == "STRIPPED":
                place_striped(vol, member_images, starts)
            if kind == "RAID5":
                place_raid5(vol, member_images, starts)
        manifest.append("# volume: %s %s %s %s %d %s %s" % (group, vname, kind, fs, sectors,
                        hashlib.sha256(vol).hexdigest(), ",".join(members[m][0] for m, _, _ in extents)))
        for path, data, state in entries:
            manifest.append("%s/%s\tfile\t%d\t%s\t%s\t%d\t-" % (vname, path, len(data),
                            hashlib.sha256(data).hexdigest(), state, T0))
    area = db.area()
    for i, (name, sectors) in enumerate(members):
        image = images[i]
        write_at(image, 0, mbr(sectors))
        head = privhead(guid_text(guids[i]), group, sectors)
        write_at(image, 6, head)
        write_at(image, sectors - 1, head)
        write_at(image, sectors - DB_SECTORS, area)
        path = os.path.join(tmp, name + ".img")
        with open(path, "wb") as f:
            f.write(image)
        manifest.append("# member: %s %s %d %s %s" % (name, group, sectors, guid_text(guids[i]),
                        hashlib.sha256(image).hexdigest()))
        subprocess.run(["xz", "-9", "-T1", "-f", "-k", path], check=True)
        shutil.move(path + ".xz", os.path.join(OUT, name + ".img.xz"))


def main():
    for tool in ("mkfs.fat", "mcopy", "mdel", "mkntfs", "ntfscp", "xz"):
        if shutil.which(tool) is None:
            sys.exit("make-ldm-fixtures: %s is missing (Debian packages dosfstools, mtools, ntfs-3g, xz-utils)" % tool)
    test_txt = ("test.txt", b"Filesystem test")
    manifest = [
        "# Halyard fixture image: ldm (dynamic disk groups, database written by tools/make-ldm-fixtures.py)",
        "# tool: " + tool_version(["mkfs.fat", "--help"]),
        "# tool: " + tool_version(["mkntfs", "--version"]),
        "# tool: " + tool_version(["mcopy", "--version"]),
        "# step: each volume made alone (mkfs.fat -C -F 16 -s 1, mkntfs -F -q -s 512 -c 4096; files by mcopy -m, "
        "mdel, ntfscp), then written across its members; the database (PRIVHEAD at sectors 6 and last, "
        "VBLK records after a VMDB sector at the last 2048 sectors) written field by field",
        "# step: RAID-5 is left-symmetric with 128-sector stripe units; striped volumes use 128-sector stripes",
        "# columns: VOLUME/path<TAB>kind<TAB>size<TAB>sha256<TAB>state<TAB>mtime<TAB>notes",
    ]
    with tempfile.TemporaryDirectory() as tmp:
        simple = make_fat(tmp, "simple", 4096, "SIMPLE", [test_txt, ("KEEP.BIN", rand_bytes("keep", 30000))],
                          [("GONE.BIN", rand_bytes("gone", 20000))])
        mirror = make_ntfs(tmp, "mirror", 3072, "MIRROR", [test_txt, ("mirror data.bin", rand_bytes("mirror", 50000))])
        raid5 = make_fat(tmp, "raid5", 6144, "RAID5", [test_txt, ("PARITY.BIN", rand_bytes("raid5", 400000))],
                         [("LOST.BIN", rand_bytes("lost", 90000))])
        sa = 24 * 2048
        build_group(tmp, "HalyardDg3", 3, [("ldm3-a", sa), ("ldm3-b", sa), ("ldm3-c", sa)], [
            ("Simple", "SIMPLE", "FAT16", simple[0], simple[1], [(0, 0, 8192)]),
            ("Mirror", "MIRROR", "NTFS", mirror[0], mirror[1], [(0, 8192, 6144), (2, 0, 6144)]),
            ("Raid5", "RAID5", "FAT16", raid5[0], raid5[1], [(0, 14336, 6144), (1, 0, 6144), (2, 6144, 6144)]),
        ], manifest)
        spanned = make_ntfs(tmp, "spanned", 6144, "SPANNED", [test_txt, ("span.bin", rand_bytes("span", 1500000))])
        striped = make_fat(tmp, "striped", 4096, "STRIPED", [test_txt, ("STRIPE.BIN", rand_bytes("stripe", 300000))],
                           [("OLD.BIN", rand_bytes("old", 70000))])
        sd = 16 * 2048
        build_group(tmp, "HalyardDg4", 4, [("ldm4-d", sd), ("ldm4-e", sd)], [
            ("Spanned", "SPANNED", "NTFS", spanned[0], spanned[1], [(0, 0, 4096), (1, 0, 8192)]),
            ("Striped", "STRIPPED", "FAT16", striped[0], striped[1], [(0, 4096, 4096), (1, 8192, 4096)]),
        ], manifest)
    with open(os.path.join(OUT, "ldm.manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
