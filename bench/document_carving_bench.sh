#!/usr/bin/env bash
# Documents-and-archives carving against PhotoRec on the same image, in one run:
#   bench/document_carving_bench.sh [WORKDIR] [SIZE_MIB]     (defaults: build/bench-documents, 512)
# Builds (once) an image of random bytes with real documents and archives written at sector
# offsets: the committed samples of tests/raw/document-samples (LibreOffice, zip, 7z, tar, gzip,
# gcab) and, when ../shared/corpus is there, its RAR, CHM, MDB, PST, DBX, DWG, MPP, PUB, VSD
# and 3ds Max files (read in place). Then recovers with `halyard-cli recover --mode full
# --raw-only` and with PhotoRec (batch, every file type), and prints per type: files written,
# files each tool recovered byte-identical (by SHA-256), its extra finds, and the times.
# Needs: tools/install-deps.sh --bench (testdisk, openssl).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$here/build/bench-documents}
size_mib=${2:-512}
cli=$here/build/release/halyard-cli
[ -x "$cli" ] || { echo "build first: cmake --build --preset release" >&2; exit 1; }
command -v photorec >/dev/null || { echo "PhotoRec missing: tools/install-deps.sh --bench" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The files to plant: committed samples (decompressed) and the corpus's own files.
samples=$work/samples
if [ ! -f "$samples/.done" ]; then
    rm -rf "$samples" && mkdir -p "$samples"
    for f in "$here"/tests/raw/document-samples/*; do
        case $f in
            */MANIFEST) ;;
            *.xz) xz -dc "$f" >"$samples/$(basename "${f%.xz}")" ;;
            *) cp "$f" "$samples/" ;;
        esac
    done
    corpus=${HALYARD_CORPUS:-$here/../shared/corpus}
    if [ -d "$corpus" ]; then
        t=$corpus/apache+tika/test-documents i=$corpus/sepinf-inc+IPED/test-files
        for f in "$t/test-documents.rar" "$i/test_mockRar4.rar" "$t/testChm.chm" \
            "$t/testACCESS.mdb" "$t/testAccess_V1997.mdb" "$t/testPST_variousBodyTypes.pst" \
            "$i/test_sample.pst" "$i/test_OutlookDBX.dbx" "$t/testDWG2000.dwg" \
            "$t/testDWG2004.dwg" "$t/testPROJECT2003.mpp" "$t/testPUBLISHER.pub" \
            "$t/testVISIO.vsd" "$t/testWORD.doc" "$t/testEXCEL.xls" "$t/testPPT.ppt" \
            "$t/testRTF.rtf" "$t/testPDF.pdf" "$t/test-documents.zip" "$t/test-documents.7z" \
            "$t/test-documents.tar" "$t/test-documents.cab" \
            "$corpus/NeKidaem+max_dump/max_dump/tests/data/2014_many_cams.max"; do
            [ -f "$f" ] && ln -sf "$f" "$samples/corpus-$(basename "$f")"
        done
    fi
    touch "$samples/.done"
fi
mapfile -t files < <(cd "$samples" && ls | sort)

# The image: random bytes (a stream cipher over zeros), a file every ~3 MiB cycling through the
# samples, each at a sector offset; IMAGE.placed lists sector, file and SHA-256.
img=$work/documents-$size_mib.img
if [ ! -f "$img.placed" ]; then
    openssl enc -aes-128-ctr -nosalt -pass pass:halyard \
        -in <(head -c "$((size_mib * 1048576))" /dev/zero) -out "$img" 2>/dev/null
    : >"$img.placed.part"
    n=0
    for ((sector = 2048 + 7; sector + 8192 < size_mib * 2048; sector += 6144 + n % 97)); do
        f=${files[$((n % ${#files[@]}))]}
        dd if="$samples/$f" of="$img" bs=512 seek="$sector" conv=notrunc status=none
        echo "$sector $f $(sha256sum <"$samples/$f" | cut -d' ' -f1)" >>"$img.placed.part"
        n=$((n + 1))
    done
    mv "$img.placed.part" "$img.placed"
fi
echo "image: $img ($size_mib MiB, $(wc -l <"$img.placed") files of ${#files[@]} kinds)"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

types=doc,xls,ppt,mpp,pub,vsd,max,pdf,rtf,htm,chm,mdb,pst,dbx,dwg,zip,rar,7z,tar,gz,cab
rm -rf "$work/halyard" "$work/photorec" && mkdir -p "$work/halyard" "$work/photorec"
t0=$(now)
"$cli" recover "$img" --mode full --raw-only --types "$types" --out "$work/halyard" --force \
    >"$work/halyard.log" 2>&1 || true
t1=$(now)
hal_s=$(seconds "$t0" "$t1")
t0=$(now)
(cd "$work/photorec" && photorec /log /d "$work/photorec/out" /cmd "$img" \
    fileopt,everything,enable,wholespace,search >/dev/null 2>&1) || true
t1=$(now)
pr_s=$(seconds "$t0" "$t1")

# Hashes of what each tool recovered.
find "$work/halyard" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort >"$work/halyard.sums"
find "$work/photorec" -path '*/out.*' -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 |
    sort >"$work/photorec.sums"

# Per type (the planted file's extension): planted, recovered byte-identical by each tool;
# then the recovered files that match no planted file (extra finds).
awk -v hs="$work/halyard.sums" -v ps="$work/photorec.sums" '
    BEGIN {
        while ((getline s < hs) > 0) hal[s]++
        while ((getline s < ps) > 0) pr[s]++
    }
    {
        ext = $2; sub(/^.*\./, "", ext); ext = tolower(ext)
        if (ext ~ /^(docx|xlsx|pptx|odt|ods|odp)$/) ext = ext "(zip)"
        planted[ext]++; wanted[$3] = 1
        if ($3 in hal) h[ext]++
        if ($3 in pr) p[ext]++
    }
    END {
        for (t in planted) {
            printf "%-12s %8d %16d %16d\n", t, planted[t], h[t], p[t] | "sort"
            ht += h[t]; pt += p[t]; all += planted[t]
        }
        close("sort")
        for (s in hal) if (!(s in wanted)) hx += hal[s]
        for (s in pr) if (!(s in wanted)) px += pr[s]
        printf "%-12s %8d %16d %16d\n", "total", all, ht, pt
        printf "%-12s %8s %16d %16d\n", "extra finds", "", hx, px
    }' "$img.placed" >"$work/recall.txt"
echo
printf '%-12s %8s %16s %16s\n' "type" "planted" "halyard exact" "photorec exact"
cat "$work/recall.txt"
printf '\n%-40s %8s\n' "run" "seconds"
printf '%-40s %8s\n' "halyard-cli recover --mode full --raw-only" "$hal_s"
printf '%-40s %8s\n' "photorec (batch, every file type)" "$pr_s"
