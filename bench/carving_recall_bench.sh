#!/usr/bin/env bash
# Carving of real files against PhotoRec on the same image, in one run, type by type:
#   bench/carving_recall_bench.sh [WORKDIR] [CORPUS]   (defaults: build/bench-recall, ../shared/corpus)
# Plants every real file of a carvable kind (at most 8 a type, each under 8 MiB) from the
# shared corpus (files other people's programs made), with the committed encoder and document
# samples (tests/raw/samples, tests/raw/document-samples), each once and whole, at 4 KiB
# boundaries with random noise between them. Then saves what `halyard-cli recover --mode full
# --raw-only` finds and what PhotoRec finds with every file type enabled, and prints per type:
# files planted, exact (a saved file has exactly the planted bytes), partial (a saved file
# begins with the planted file's first 4 KiB but is not it), missed, and the finds of each tool
# that begin with no planted file (extra); then the totals and both times.
# Needs: tools/install-deps.sh --bench (testdisk), python3.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/bench-recall}
corpus=${2:-$here/../shared/corpus}
cli=$here/build/release/halyard-cli
[ -x "$cli" ] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v photorec >/dev/null || { echo "PhotoRec missing: tools/install-deps.sh --bench" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at $corpus: nothing to plant" >&2; exit 0; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
image=$work/recall.img

# The image and its list of planted files (offset, size, type, path), made once.
if [ ! -f "$image.placed" ]; then
    python3 - "$here" "$corpus" "$image" <<'PY'
import collections, os, random, sys
here, corpus, image = sys.argv[1:]
# Extensions of the kinds the carvers know, and the type name they are counted under.
kinds = {
    'jpg': 'jpg', 'jpeg': 'jpg', 'png': 'png', 'gif': 'gif', 'bmp': 'bmp', 'tif': 'tif',
    'tiff': 'tif', 'psd': 'psd', 'ico': 'ico', 'webp': 'webp', 'heic': 'heic', 'hif': 'heic',
    'avif': 'avif', 'jxl': 'jxl', 'cr2': 'cr2', 'cr3': 'cr3', 'crw': 'crw', 'nef': 'nef',
    'pef': 'pef', 'raf': 'raf', 'rw2': 'rw2', 'orf': 'orf', 'dng': 'dng', 'arw': 'arw',
    'dpx': 'dpx', 'eps': 'eps', 'emf': 'emf', 'djvu': 'djvu', 'mp3': 'mp3', 'wav': 'wav',
    'ogg': 'ogg', 'oga': 'ogg', 'opus': 'ogg', 'flac': 'flac', 'm4a': 'm4a', 'mp4': 'mp4',
    'mov': 'mov', '3gp': '3gp', '3g2': '3gp', 'avi': 'avi', 'mkv': 'mkv', 'webm': 'webm',
    'flv': 'flv', 'wmv': 'asf', 'wma': 'asf', 'asf': 'asf', 'mid': 'mid', 'amr': 'amr',
    'au': 'au', 'swf': 'swf', 'flp': 'flp', 'pdf': 'pdf', 'ai': 'pdf', 'doc': 'doc',
    'xls': 'xls', 'ppt': 'ppt', 'vsd': 'vsd', 'mpp': 'mpp', 'pub': 'pub', 'docx': 'docx',
    'xlsx': 'xlsx', 'pptx': 'pptx', 'odt': 'odt', 'ods': 'ods', 'odp': 'odp', 'rtf': 'rtf',
    'html': 'html', 'htm': 'html', 'zip': 'zip', '7z': '7z', 'rar': 'rar', 'gz': 'gz',
    'tgz': 'gz', 'tar': 'tar', 'cab': 'cab', 'mdb': 'mdb', 'pst': 'pst', 'dbx': 'dbx',
    'dwg': 'dwg', 'dxf': 'dxf', 'cdr': 'cdr', 'cmx': 'cmx', 'chm': 'chm', 'one': 'one',
    'max': 'max', 'sqlite': 'sqlite', 'db': 'sqlite', 'eml': 'eml', 'mbox': 'mbox',
}
per_type = 8
max_bytes = 8 << 20
chosen = collections.defaultdict(list)
def take(path):
    ext = path.rsplit('.', 1)[-1].lower() if '.' in os.path.basename(path) else ''
    kind = kinds.get(ext)
    if kind is None or os.path.islink(path):
        return
    size = os.path.getsize(path)
    if size < 64 or size > max_bytes:
        return
    if kind == 'sqlite' and open(path, 'rb').read(16) != b'SQLite format 3\0':
        return
    if len(chosen[kind]) < per_type:
        chosen[kind].append(path)
for top in (os.path.join(here, 'tests/raw/samples'), os.path.join(here, 'tests/raw/document-samples')):
    for name in sorted(os.listdir(top)):
        take(os.path.join(top, name))
for d, dirs, names in sorted(os.walk(corpus)):
    dirs.sort()
    for name in sorted(names):
        take(os.path.join(d, name))
files = [(k, p) for k in sorted(chosen) for p in chosen[k]]
random.Random(2026).shuffle(files)
rng = random.Random(7)
placed, offset = [], 1 << 20
for kind, path in files:
    placed.append((offset, os.path.getsize(path), kind, path))
    end = offset + os.path.getsize(path)
    offset = (end + rng.randint(64 << 10, 1 << 20) + 4095) // 4096 * 4096
total = offset + (1 << 20)
with open(image, 'wb') as out:
    noise = random.Random(11)
    left = total
    while left:
        n = min(left, 1 << 20)
        out.write(noise.randbytes(n))
        left -= n
    for at, size, kind, path in placed:
        out.seek(at)
        out.write(open(path, 'rb').read())
with open(image + '.placed', 'w') as f:
    for at, size, kind, path in placed:
        f.write(f'{at} {size} {kind} {path}\n')
PY
fi
files=$(wc -l <"$image.placed")
kinds=$(cut -d' ' -f3 "$image.placed" | sort -u | wc -l)
echo "image: $image ($(($(stat -c %s "$image") >> 20)) MiB, $files real files of $kinds types, whole, at 4 KiB boundaries)"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rm -rf "$work/halyard-out" "$work/photorec" && mkdir -p "$work/halyard-out" "$work/photorec"
t0=$(now)
"$cli" recover "$image" --mode full --raw-only --out "$work/halyard-out" >/dev/null 2>"$work/halyard.err" || true
t1=$(now)
hal_s=$(seconds "$t0" "$t1")
t0=$(now)
(cd "$work/photorec" && photorec /log /d "$work/photorec/out" /cmd "$image" fileopt,everything,enable,wholespace,search >/dev/null 2>&1)
t1=$(now)
pr_s=$(seconds "$t0" "$t1")

python3 - "$image.placed" "$work/halyard-out" "$work/photorec" "$hal_s" "$pr_s" <<'PY'
import collections, hashlib, os, sys
placed_list, hal_dir, pr_dir, hal_s, pr_s = sys.argv[1:]
HEAD = 4096
placed = []
for line in open(placed_list):
    at, size, kind, path = line.rstrip('\n').split(' ', 3)
    data = open(path, 'rb').read()
    placed.append((kind, hashlib.sha256(data).hexdigest(), hashlib.sha256(data[:HEAD]).hexdigest(), len(data)))
whole = {p[1] for p in placed}
heads = collections.defaultdict(list)
for i, p in enumerate(placed):
    heads[p[2]].append(i)

def tally(top):
    saved_whole, saved_heads, extra = set(), set(), collections.Counter()
    for d, _, names in os.walk(top):
        for n in names:
            if n in ('report.xml', 'photorec.log', 'photorec.ses'):
                continue
            path = os.path.join(d, n)
            data = open(path, 'rb').read()
            w = hashlib.sha256(data).hexdigest()
            if w in whole:
                saved_whole.add(w)
                continue
            # A partial find begins with a planted file's first bytes (or all of a smaller one).
            matched = False
            for i, p in enumerate(placed):
                k = min(HEAD, p[3])
                if len(data) >= k and hashlib.sha256(data[:k]).hexdigest() == (p[2] if p[3] >= HEAD else p[1]):
                    saved_heads.add(i)
                    matched = True
                    break
            if not matched:
                ext = n.rsplit('.', 1)[-1].lower() if '.' in n else '?'
                extra[ext] += 1
    result = collections.defaultdict(lambda: [0, 0, 0])
    for i, p in enumerate(placed):
        r = result[p[0]]
        if p[1] in saved_whole:
            r[0] += 1
        elif i in saved_heads:
            r[1] += 1
        else:
            r[2] += 1
    return result, extra

hal, hal_extra = tally(hal_dir)
pr, pr_extra = tally(pr_dir)
planted = collections.Counter(p[0] for p in placed)
print(f"\n{'type':7} {'files':>5}   {'halyard exact/partial/missed':>28}   {'photorec exact/partial/missed':>29}")
behind = []
for t in sorted(planted):
    h, r = hal[t], pr[t]
    mark = '' if h[0] >= r[0] else '   <- fewer exact than PhotoRec'
    if h[0] < r[0]:
        behind.append(t)
    print(f"{t:7} {planted[t]:5}   {h[0]:14}/{h[1]:6}/{h[2]:6}   {r[0]:15}/{r[1]:6}/{r[2]:6}{mark}")
ht = [sum(hal[t][i] for t in planted) for i in range(3)]
pt = [sum(pr[t][i] for t in planted) for i in range(3)]
print(f"{'all':7} {sum(planted.values()):5}   {ht[0]:14}/{ht[1]:6}/{ht[2]:6}   {pt[0]:15}/{pt[1]:6}/{pt[2]:6}")
print(f"extra finds (beginning with no planted file): halyard {sum(hal_extra.values())}, photorec {sum(pr_extra.values())}")
print(f"time: halyard {hal_s} s, photorec {pr_s} s")
print("types where halyard saves fewer files exactly than PhotoRec: " + (', '.join(behind) if behind else 'none'))
PY
rm -rf "$work/halyard-out" "$work/photorec/out"*
