#!/usr/bin/env bash
# The cost of judging found files: an image of random bytes with COUNT pictures planted at
# sector offsets (the committed JPEG, PNG and GIF samples in turn, every tenth one cut short
# and every tenth one with a sector of noise inside), carved by `halyard-cli scan --mode media
# --raw-only` once without and once with --verdicts. Prints both times, the time per judged
# file, and the conditions found against the planted truth.
#   bench/verdict_bench.sh [WORKDIR] [COUNT]     (defaults: build/bench-verdict, 10000)
# Needs: python3, openssl (tools/install-deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/bench-verdict}
count=${2:-10000}
cli=$here/build/release/halyard-cli
[ -x "$cli" ] || { echo "build first: cmake --build --preset release --target halyard-cli" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
image=$work/pictures-$count.img

if [ ! -f "$image.placed" ]; then
    python3 - "$here/tests/raw/samples" "$image" "$count" <<'EOF'
import os, random, sys
samples, image, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = ["photo-small.jpg", "photo-large.jpg", "photo-grey.jpg", "photo-progressive.jpg",
         "image-rgb.png", "image-palette.png", "still.gif", "animation.gif"]
data = {n: open(os.path.join(samples, n), "rb").read() for n in names}
rng = random.Random(20261215)
with open(image, "wb") as out, open(image + ".placed", "w") as placed:
    out.write(rng.randbytes(2048 * 512))
    for i in range(count):
        name = names[i % len(names)]
        body = bytearray(data[name])
        truth = "intact"
        if i % 10 == 3:  # cut short: the rest of its sectors hold noise
            body = body[: len(body) * 6 // 10]
            truth = "damaged"
        elif i % 10 == 7 and len(body) > 2048:  # a sector of noise inside
            at = len(body) // 2 // 512 * 512
            body[at:at + 512] = rng.randbytes(512)
            truth = "damaged"
        sector = out.tell() // 512
        out.write(body)
        pad = (-len(body)) % 512 + 512 * rng.randint(1, 8)
        out.write(rng.randbytes(pad))
        placed.write(f"{sector} {name} {truth}\n")
    out.write(rng.randbytes(2048 * 512))
EOF
fi
echo "image: $image ($(($(stat -c %s "$image") / 1048576)) MiB, $count pictures planted)"

run() { # LABEL ARGS...: the wall time in seconds of a media carve with ARGS
    local start end
    start=$(date +%s.%N)
    "$cli" scan "$image" --mode media --raw-only --workers 2 "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    python3 -c "print(f'{$end - $start:.2f}')"
}
plain=$(run --json "$work/plain.json" --force)
judged=$(run --verdicts --json "$work/judged.json" --force)
files=$(grep -c '"condition"' "$work/judged.json" || true)
echo "carve alone:           $plain s"
echo "carve and judge:       $judged s ($files files judged)"
python3 - "$plain" "$judged" "$files" "$image.placed" "$work/judged.json" <<'EOF'
import json, sys
plain, judged, files, placed, listing = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
if files:
    print(f"judging per file:      {(judged - plain) / files * 1000:.3f} ms")
truth = {}
for line in open(placed):
    sector, name, state = line.split()
    truth[int(sector)] = state
counts, wrong = {}, 0
for line in open(listing):
    o = json.loads(line)
    if o.get("dir") or "condition" not in o or "start" not in o:
        continue
    want = truth.get(o["start"])
    got = o["condition"]
    counts[(want, got)] = counts.get((want, got), 0) + 1
    if want == "damaged" and got == "intact":
        wrong += 1
for (want, got), n in sorted(counts.items(), key=lambda kv: (str(kv[0][0]), kv[0][1])):
    print(f"  planted {want or 'nothing'} -> judged {got}: {n}")
print(f"damaged files judged intact: {wrong}")
EOF
