#!/usr/bin/env python3
"""Deterministic content for Halyard's fixture images.

Usage (everything goes to stdout):
  gen.py rand  SEED SIZE         pseudo-random bytes
  gen.py text  SEED SIZE         compressible text (repeated numbered lines)
  gen.py mixed SEED SIZE         alternating 4 KiB blocks of text and random bytes
  gen.py jpeg  SEED WIDTH HEIGHT a small baseline JPEG (a made-up landscape)

The same arguments always give the same bytes (Python's random.Random).
"""
import math
import random
import struct
import sys


def rand_bytes(seed, size):
    return random.Random("halyard-" + seed).randbytes(size)


def text_bytes(seed, size):
    r = random.Random("halyard-text-" + seed)
    words = ["anchor", "halyard", "keel", "mast", "sail", "rudder", "deck",
             "bow", "stern", "hull", "rope", "wind", "tide", "harbour"]
    out = bytearray()
    n = 0
    while len(out) < size:
        n += 1
        if n % 50 == 1:
            phrase = " ".join(r.choice(words) for _ in range(6))
        out += ("%06d %s %s\n" % (n, seed, phrase)).encode()
    return bytes(out[:size])


def mixed_bytes(seed, size):
    out = bytearray()
    t = text_bytes(seed, size)
    b = rand_bytes(seed, size)
    pos = 0
    blk = 0
    while pos < size:
        n = min(4096, size - pos)
        out += (t if blk % 2 == 0 else b)[pos:pos + n]
        pos += n
        blk += 1
    return bytes(out)


# ---------------------------------------------------------------- JPEG ----
# A plain baseline (SOF0) encoder: 4:4:4 YCbCr, one quantisation table and
# simple canonical Huffman tables (all DC codes 4 bits, all AC codes 8 bits).
# Any decoder accepts it; size does not matter for fixtures.

QUANT = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
         14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
         18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def zigzag():
    order = []
    for s in range(15):
        rng = range(s + 1) if s < 8 else range(s - 7, 8)
        cells = [(i, s - i) for i in rng if 0 <= s - i < 8]
        if s % 2 == 0:
            cells = [(c, r) for (r, c) in cells]  # go up-right
        order += [r * 8 + c for (r, c) in cells]
    return order


ZZ = zigzag()
DC_SYMS = list(range(12))
AC_SYMS = [0x00, 0xF0] + [(run << 4) | size for run in range(16) for size in range(1, 11)]


def canon(symbols, length):
    return {s: (i, length) for i, s in enumerate(symbols)}


DC_CODE = canon(DC_SYMS, 4)
AC_CODE = canon(AC_SYMS, 8)
COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((code >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = 0
                self.n = 0

    def flush(self):
        while self.n:
            self.put(1, 1)


def magnitude(v):
    size = 0 if v == 0 else abs(v).bit_length()
    bits = v if v >= 0 else v + (1 << size) - 1
    return size, bits


C_UV = [[(math.sqrt(0.125) if u == 0 else 0.5) * COS[u][x] for x in range(8)] for u in range(8)]


def fdct_quant(block):
    # separable 2-D DCT-II: rows, then columns
    tmp = [0.0] * 64
    for y in range(8):
        row = block[y * 8:(y + 1) * 8]
        for v in range(8):
            cv = C_UV[v]
            tmp[y * 8 + v] = sum(row[x] * cv[x] for x in range(8))
    out = [0] * 64
    for u in range(8):
        cu = C_UV[u]
        for v in range(8):
            s = sum(tmp[y * 8 + v] * cu[y] for y in range(8))
            out[u * 8 + v] = int(round(s / QUANT[u * 8 + v]))
    return [out[i] for i in ZZ]


def jpeg_bytes(seed, w, h):
    r = random.Random("halyard-jpeg-" + seed)
    hue = r.random()
    sun = (r.randint(w // 4, 3 * w // 4), r.randint(h // 8, h // 3))
    horizon = int(h * (0.45 + 0.2 * r.random()))
    pix = []
    for y in range(h):
        for x in range(w):
            if y < horizon:  # sky with a sun
                t = y / max(1, horizon)
                rr, gg, bb = 90 + 100 * t, 140 + 70 * t, 230 - 20 * t
                d = math.hypot(x - sun[0], y - sun[1])
                if d < h / 10:
                    rr, gg, bb = 255, 230, 120
            else:  # sea or meadow
                t = (y - horizon) / max(1, h - horizon)
                wave = 12 * math.sin(x / 5.0 + y * 0.9 + hue * 6)
                rr, gg, bb = (20 + 30 * hue + wave, 90 + 60 * (1 - t) + wave,
                              140 - 60 * t * hue + wave)
            n = r.randint(-6, 6)
            rr, gg, bb = [max(0, min(255, c + n)) for c in (rr, gg, bb)]
            yy = 0.299 * rr + 0.587 * gg + 0.114 * bb
            cb = 128 - 0.168736 * rr - 0.331264 * gg + 0.5 * bb
            cr = 128 + 0.5 * rr - 0.418688 * gg - 0.081312 * bb
            pix.append((yy, cb, cr))

    bits = Bits()
    pred = [0, 0, 0]
    for by in range(0, h, 8):
        for bx in range(0, w, 8):
            for comp in range(3):
                block = []
                for y in range(8):
                    for x in range(8):
                        px = pix[min(h - 1, by + y) * w + min(w - 1, bx + x)]
                        block.append(px[comp] - 128)
                coef = fdct_quant(block)
                diff = coef[0] - pred[comp]
                pred[comp] = coef[0]
                size, b = magnitude(diff)
                bits.put(*DC_CODE[size])
                if size:
                    bits.put(b, size)
                run = 0
                for k in range(1, 64):
                    c = coef[k]
                    if c == 0:
                        run += 1
                        continue
                    while run > 15:
                        bits.put(*AC_CODE[0xF0])
                        run -= 16
                    size, b = magnitude(c)
                    size = min(size, 10)
                    bits.put(*AC_CODE[(run << 4) | size])
                    bits.put(b, size)
                    run = 0
                if run:
                    bits.put(*AC_CODE[0x00])
    bits.flush()

    def seg(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload

    def dht(cls_id, symbols, length):
        counts = [0] * 16
        counts[length - 1] = len(symbols)
        return bytes([cls_id]) + bytes(counts) + bytes(symbols)

    out = bytearray(b"\xff\xd8")
    out += seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00")
    out += seg(0xFE, ("Halyard fixture photo " + seed).encode())
    out += seg(0xDB, bytes([0]) + bytes(QUANT[i] for i in ZZ))
    out += seg(0xC0, struct.pack(">BHHB", 8, h, w, 3) +
               bytes([1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0]))
    out += seg(0xC4, dht(0x00, DC_SYMS, 4) + dht(0x10, AC_SYMS, 8))
    out += seg(0xDA, bytes([3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0]))
    out += bits.out
    out += b"\xff\xd9"
    return bytes(out)


def main(argv):
    kind = argv[1]
    if kind == "rand":
        data = rand_bytes(argv[2], int(argv[3]))
    elif kind == "text":
        data = text_bytes(argv[2], int(argv[3]))
    elif kind == "mixed":
        data = mixed_bytes(argv[2], int(argv[3]))
    elif kind == "jpeg":
        data = jpeg_bytes(argv[2], int(argv[3]), int(argv[4]))
    else:
        sys.exit("unknown kind " + kind)
    sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main(sys.argv)
