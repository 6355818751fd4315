#!/usr/bin/env bash
# Build Halyard's test fixture images with real file-system tools.
#
#   sudo tools/make-fixtures.sh            # every image
#   sudo tools/make-fixtures.sh fat12 gpt  # only these
#
# Each image NAME ends up as tests/fixtures/images/NAME.img.xz with
# NAME.manifest beside it (format in tests/fixtures/README.md); the demo
# stick goes to demo/. Everything is built in a temp folder, which is
# removed (and any mount or loop device released) on exit. Re-running
# rebuilds and overwrites. Nothing is installed: a missing tool is named
# together with its Debian package.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT="$ROOT/tests/fixtures/images"
DEMO="$ROOT/demo"
# shellcheck source=fixture-lib/common.sh
source "$ROOT/tools/fixture-lib/common.sh"

T0=1704067200 # 2024-01-01 00:00:00 UTC: the base of all file times

# ------------------------------------------------------------ helpers ----

new_ntfs() { # IMG MIB [extra mkntfs options]: 512-byte sectors, 4 KiB clusters
  local img=$1 mib=$2; shift 2
  rm -f "$img"
  truncate -s "${mib}M" "$img"
  mkntfs -F -q -s 512 -c 4096 -L FIX "$@" "$img" >/dev/null 2>&1
  man_tool mkntfs ntfs-3g
  man_step "truncate -s ${mib}M; mkntfs -F -q -s 512 -c 4096 -L FIX${*:+ $*}"
}

# ntfs_attrib MNT REL HEX: set the NTFS attribute flags and check them
ntfs_attrib() {
  setfattr -n system.ntfs_attrib_be -v "$3" "$1/$2"
  local got
  got=$(getfattr --absolute-names -n system.ntfs_attrib_be -e hex --only-values "$1/$2" 2>/dev/null | xxd -p)
  (( (16#$got & $3) == $3 )) || die "attributes of $2 are 0x$got, wanted $3"
}

# ntfs_ads MNT REL STREAM TEXT: add an alternate data stream
ntfs_ads() {
  setfattr -n "user.$3" -v "0x$(printf '%s' "$4" | xxd -p | tr -d '\n')" "$1/$2"
  rec_note "$2" "ads:$3"
}

# inode of a live path (ifind), and the number of data runs of an inode
ntfs_inode() { ifind -n "$2" "$1"; }
data_runs() { # IMG INODE: count contiguous runs in istat's cluster (NTFS) or sector (FAT, exFAT) list
  istat "$1" "$2" | awk '
    /^Type: \$DATA/ || /^Sectors:/ { inside = 1; next }
    /^Type: / { inside = 0 }
    inside { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/ && $i != 0) {
      if (have && $i != last + 1) runs++; if (!have) runs = 1; have = 1; last = $i } }
    END { print runs + 0 }'
}

# check_resident IMG: every live record noted "resident" must have a resident $DATA
check_resident() {
  local i p ino
  for ((i = 0; i < ${#R_PATH[@]}; i++)); do
    [[ ${R_STATE[i]} == live && ,${R_NOTES[i]}, == *,resident,* ]] || continue
    p=${R_PATH[i]#"$M_PREFIX"}
    ino=$(ntfs_inode "$1" "$p")
    istat "$1" "$ino" | grep -q '^Type: \$DATA.*Resident' && ! istat "$1" "$ino" | grep -q '^Type: \$DATA.*Non-Resident' ||
      die "$p is not resident"
  done
  man_comment "check: files noted resident have a resident \$DATA (istat)"
}

# check IMG: compare with the manifest through TSK, keep the report
check_image() {
  local img=$1 dest=${2:-$OUT}
  {
    echo "# TSK $(fls -V | grep -o '[0-9.]*$') against $M_NAME.manifest: path kind state fls icat"
    if grep -q '^# partition:' "$dest/$M_NAME.manifest"; then
      { mmls "$img" 2>/dev/null || echo "no partition table"; } | sed 's/^/# mmls: /'
    fi
    python3 "$TSKCHECK" "$img" "$dest/$M_NAME.manifest"
  } >"$dest/$M_NAME.tsk.txt"
  local off offs=() n
  mapfile -t offs < <(awk '/^# partition:/ { print $4 }' "$dest/$M_NAME.manifest")
  ((${#offs[@]})) || offs=("")
  for off in "${offs[@]}"; do
    n=$(fls -r -d -p ${off:+-o "$off"} "$img" 2>/dev/null | wc -l || true)
    echo "# fls -r -d${off:+ -o $off}: $n deleted entries" >>"$dest/$M_NAME.tsk.txt"
  done
  grep "^# summary" "$dest/$M_NAME.tsk.txt" >&2
}

# ======================================================== ntfs-basic ====
build_ntfs_basic() {
  man_begin ntfs-basic
  local img="$WORK/ntfs-basic.img" m="$WORK/mnt"
  new_ntfs "$img" 16

  # --- session 1: create everything
  ntfs_mount "$img" "$m"
  man_step "ntfs-3g mount 1: create folders and files"
  # Created first so that its record is the lowest one freed later.
  mk_dir "$m" "Old Projects"
  mk_file "$m" "Old Projects/plan.txt" text plan 5000 $((T0 + 1000))
  mk_text "$m" "Old Projects/budget.csv" $((T0 + 1010)) resident <<'EOF'
item,amount
rope,12.50
sail cloth,89.00
paint,23.10
EOF
  mk_file "$m" "Old Projects/sketch.bin" rand sketch 20000 $((T0 + 1020))

  mk_dir "$m" Documents
  mk_dir "$m" Documents/Reports
  mk_dir "$m" Documents/Reports/2023
  mk_file "$m" Documents/readme.txt text readme 300 $((T0 + 2000)) resident
  mk_file "$m" Documents/notes-small.txt text notes 310 $((T0 + 2010)) resident
  mk_file "$m" "Documents/Ünïcode résumé.txt" text resume 3000 $((T0 + 2020))
  mk_file "$m" "Documents/Reports/2023/annual report.txt" text annual 20480 $((T0 + 2030))
  mk_file "$m" "Documents/Reports/2023/Q4 numbers.csv" text q4 9000 $((T0 + 2040))
  mk_file "$m" Documents/Reports/draft-v1.txt text draft 7000 $((T0 + 2050))
  mk_file "$m" "Documents/Reports/Ελληνικά και 日本語.txt" text intl 4100 $((T0 + 2060))

  mk_dir "$m" Media
  mk_file "$m" Media/photo-001.jpg jpeg photo1 160x120 $((T0 + 3000))
  mk_file "$m" Media/photo-002.jpg jpeg photo2 160x120 $((T0 + 3010))
  mk_file "$m" Media/big-log.txt text biglog 1572864 $((T0 + 3020))
  mk_file "$m" Media/empty.dat zero - 0 $((T0 + 3030)) resident
  mk_file "$m" Media/empty-live.dat zero - 0 $((T0 + 3040)) resident

  # sparse: 16 KiB data, a hole, 16 KiB data at 2 MiB, size 3 MiB
  local sp="$WORK/sparse.bin"
  rm -f "$sp"
  gen_content rand sparse-a 16384 >"$sp"
  gen_content rand sparse-b 16384 | dd of="$sp" bs=4096 seek=512 conv=notrunc status=none
  truncate -s 3M "$sp"
  gen_content rand sparse-a 16384 >"$m/sparse.bin"
  gen_content rand sparse-b 16384 | dd of="$m/sparse.bin" bs=4096 seek=512 conv=notrunc status=none
  truncate -s 3M "$m/sparse.bin"
  touch -d "@$((T0 + 4000))" "$m/sparse.bin"
  cmp -s "$sp" "$m/sparse.bin" || die "sparse.bin differs"
  rec_add sparse.bin file "$(stat -c %s "$sp")" "$(sha_of "$sp")" live $((T0 + 4000)) sparse
  cp --sparse=always "$sp" "$m/sparse-deleted.bin"
  touch -d "@$((T0 + 4010))" "$m/sparse-deleted.bin"
  rec_add sparse-deleted.bin file "$(stat -c %s "$sp")" "$(sha_of "$sp")" live $((T0 + 4010)) sparse
  man_step "sparse.bin: 16 KiB, dd seek=512 (4 KiB blocks) 16 KiB, truncate -s 3M"

  # alternate data streams (streams_interface=xattr)
  mk_file "$m" "with stream.txt" text adsmain 2500 $((T0 + 4100))
  ntfs_ads "$m" "with stream.txt" Zone.Identifier $'[ZoneTransfer]\r\nZoneId=3\r\n'
  mk_file "$m" "stream-deleted.txt" text adsdel 1800 $((T0 + 4110))
  ntfs_ads "$m" "stream-deleted.txt" comment "written by the fixture builder"
  man_step "alternate streams: setfattr -n user.STREAM on a streams_interface=xattr mount"

  # hidden / system flags
  mk_file "$m" hidden.txt text hidden 1200 $((T0 + 4200))
  ntfs_attrib "$m" hidden.txt 0x00000022; rec_note hidden.txt hidden
  mk_file "$m" hidden-deleted.txt text hiddendel 1300 $((T0 + 4210))
  ntfs_attrib "$m" hidden-deleted.txt 0x00000022; rec_note hidden-deleted.txt hidden
  mk_file "$m" system.dat rand system 6000 $((T0 + 4220))
  ntfs_attrib "$m" system.dat 0x00000026; rec_note system.dat hidden system
  mk_file "$m" system-deleted.dat rand systemdel 6100 $((T0 + 4230))
  ntfs_attrib "$m" system-deleted.dat 0x00000026; rec_note system-deleted.dat hidden system
  mk_file "$m" readonly.txt text readonly 900 $((T0 + 4240))
  ntfs_attrib "$m" readonly.txt 0x00000021; rec_note readonly.txt readonly
  man_step "flags: setfattr -n system.ntfs_attrib_be -v 0x22 (hidden) / 0x26 (hidden+system) / 0x21 (readonly)"

  # a folder that will be deleted with everything in it
  mk_dir "$m" "Temp Folder"
  mk_dir "$m" "Temp Folder/Sub"
  mk_file "$m" "Temp Folder/a.txt" text tempa 4500 $((T0 + 5000))
  mk_file "$m" "Temp Folder/small.txt" text temps 200 $((T0 + 5010)) resident
  mk_file "$m" "Temp Folder/Sub/b.bin" rand tempb 30000 $((T0 + 5020))

  # fragmentation: append 8 KiB pieces to two files in turn, so each
  # allocation lands after the other file's last piece
  mk_dir "$m" Frag
  local i frag="$WORK/frag.bin" keep="$WORK/keep.bin"
  gen_content rand fragmented 81920 >"$frag"
  gen_content rand interleaved 81920 >"$keep"
  : >"$m/Frag/fragmented.bin"; : >"$m/Frag/interleaved.bin"
  for ((i = 0; i < 10; i++)); do
    dd if="$frag" bs=8192 skip=$i count=1 status=none >>"$m/Frag/fragmented.bin"
    sync "$m/Frag/fragmented.bin"
    dd if="$keep" bs=8192 skip=$i count=1 status=none >>"$m/Frag/interleaved.bin"
    sync "$m/Frag/interleaved.bin"
  done
  touch -d "@$((T0 + 6000))" "$m/Frag/fragmented.bin" "$m/Frag/interleaved.bin"
  cmp -s "$frag" "$m/Frag/fragmented.bin" || die "fragmented.bin differs"
  rec_add Frag/fragmented.bin file 81920 "$(sha_of "$frag")" live $((T0 + 6000)) fragmented
  rec_add Frag/interleaved.bin file 81920 "$(sha_of "$keep")" live $((T0 + 6000)) fragmented
  man_step "Frag: fragmented.bin and interleaved.bin grown by 8 KiB appends in turn (10 each)"

  fix_dir_times "$m" $((T0 + 7000))
  ntfs_umount "$m"

  check_resident "$img"
  local runs
  for f in Frag/fragmented.bin Frag/interleaved.bin; do
    runs=$(data_runs "$img" "$(ntfs_inode "$img" "$f")")
    ((runs > 1)) || die "$f is not fragmented ($runs runs)"
    man_comment "check: $f has $runs data runs (istat)"
  done
  local sflag
  # --- session 2: deletions only (no new records, no new clusters)
  ntfs_mount "$img" "$m"
  man_step "ntfs-3g mount 2: deletions"
  sflag=$(getfattr --absolute-names -n system.ntfs_attrib_be -e hex --only-values "$m/sparse.bin" | xxd -p)
  (( (16#$sflag & 0x200) )) || die "sparse.bin is not sparse (0x$sflag)"
  rm_file "$m" "Old Projects/plan.txt" orphan
  rm_file "$m" "Old Projects/budget.csv" orphan
  rm_file "$m" "Old Projects/sketch.bin" orphan
  rmdir "$m/Old Projects"; rec_deleted "Old Projects" overwritten
  rm_file "$m" Documents/notes-small.txt
  rm_file "$m" "Documents/Reports/2023/Q4 numbers.csv"
  rm_file "$m" Documents/Reports/draft-v1.txt
  rm_file "$m" Media/big-log.txt
  rm_file "$m" Media/empty.dat
  rm_file "$m" sparse-deleted.bin
  rm_file "$m" stream-deleted.txt
  rm_file "$m" hidden-deleted.txt
  rm_file "$m" system-deleted.dat
  rm_file "$m" Frag/fragmented.bin
  rm_tree "$m" "Temp Folder" $((T0 + 7100))
  fix_dir_times "$m" $((T0 + 7200))
  ntfs_umount "$m"

  # --- session 3: one new folder takes the lowest free record, which is
  # the one "Old Projects" had; its files keep records whose parent is gone
  local oldrec
  oldrec=$(fls -d -p "$img" | awk -F'\t' '$2 == "Old Projects" { print $1 }' | grep -o '[0-9][0-9]*-' | head -n 1 | tr -d -)
  ntfs_mount "$img" "$m"
  man_step "ntfs-3g mount 3: mkdir 'New Folder' (reuses the record of 'Old Projects')"
  mk_dir "$m" "New Folder"
  fix_dir_times "$m" $((T0 + 8000))
  ntfs_umount "$m"
  local newrec
  newrec=$(ntfs_inode "$img" "New Folder")
  [[ $newrec == "$oldrec" ]] || die "New Folder got record $newrec, not $oldrec"
  man_comment "check: 'Old Projects' had MFT record $oldrec; 'New Folder' now has it, so the three files deleted from it are orphans"

  man_write "$img" "$OUT"
  check_image "$img"
}

# ============================================================== demo ====
# A USB stick as a person would leave it: documents, holiday photos, music
# lists, and about ten things deleted by mistake.
build_demo_ntfs() {
  man_begin demo-ntfs
  local img="$WORK/demo-ntfs.img" m="$WORK/mnt"
  new_ntfs "$img" 8
  ntfs_mount "$img" "$m"
  man_step "ntfs-3g mount 1: create"
  mk_dir "$m" Documents
  mk_dir "$m" Photos
  mk_dir "$m" "Photos/2024 Holiday"
  mk_dir "$m" "Photos/Scans"
  mk_dir "$m" Music
  mk_text "$m" "Documents/Shopping list.txt" $((T0 + 86400 * 40)) resident <<'TXT'
Shopping list
- milk
- bread (wholemeal)
- 6 eggs
- tomatoes, basil
- coffee beans
- batteries AA x4
TXT
  mk_text "$m" "Documents/Budget 2024.csv" $((T0 + 86400 * 41)) <<'TXT'
month,rent,food,transport,savings
January,850,320,75,200
February,850,295,75,200
March,850,340,90,150
April,850,310,75,250
May,850,365,60,200
June,850,330,75,300
July,850,410,120,100
August,850,395,140,100
September,850,300,75,250
October,850,315,75,200
November,850,325,75,200
December,850,480,90,50
TXT
  mk_file "$m" "Documents/Meeting notes.md" text meeting 2600 $((T0 + 86400 * 42))
  mk_text "$m" "Documents/Tax return 2023.csv" $((T0 + 86400 * 30)) resident <<'TXT'
field,value
gross income,41250.00
tax paid,8120.40
pension contributions,2100.00
charitable gifts,150.00
refund expected,312.55
TXT
  mk_file "$m" "Documents/Letter to landlord.txt" text landlord 1900 $((T0 + 86400 * 31))
  mk_file "$m" "Documents/todo.md" text todo 450 $((T0 + 86400 * 32)) resident
  mk_file "$m" "Documents/Recipes.txt" text recipes 5200 $((T0 + 86400 * 33))
  local n
  for n in 0412 0413 0414 0415 0416 0417; do
    mk_file "$m" "Photos/2024 Holiday/IMG_$n.jpg" jpeg "holiday-$n" 320x240 $((T0 + 86400 * 200 + 10#$n * 60))
  done
  mk_file "$m" "Photos/Scans/scan-passport.jpg" jpeg passport 240x160 $((T0 + 86400 * 10))
  mk_file "$m" "Photos/Scans/scan-receipt.jpg" jpeg receipt 160x240 $((T0 + 86400 * 11))
  mk_text "$m" "Music/playlist.m3u" $((T0 + 86400 * 50)) resident <<'TXT'
#EXTM3U
#EXTINF:215,Harbour Lights - Evening Tide
Harbour Lights/Evening Tide.mp3
#EXTINF:187,The Deckhands - Rope and Sail
The Deckhands/Rope and Sail.mp3
#EXTINF:242,Keel - North Wind
Keel/North Wind.mp3
TXT
  mk_text "$m" "Music/old playlist.m3u" $((T0 + 86400 * 5)) resident <<'TXT'
#EXTM3U
#EXTINF:198,Anchor Street - Low Water
Anchor Street/Low Water.mp3
#EXTINF:231,Bowline - Stern Light
Bowline/Stern Light.mp3
TXT
  fix_dir_times "$m" $((T0 + 86400 * 210))
  ntfs_umount "$m"
  check_resident "$img"
  ntfs_mount "$img" "$m"
  man_step "ntfs-3g mount 2: delete"
  rm_file "$m" "Documents/Tax return 2023.csv"
  rm_file "$m" "Documents/Letter to landlord.txt"
  rm_file "$m" "Documents/todo.md"
  rm_file "$m" "Documents/Recipes.txt"
  rm_file "$m" "Photos/2024 Holiday/IMG_0414.jpg"
  rm_file "$m" "Photos/2024 Holiday/IMG_0415.jpg"
  rm_file "$m" "Photos/2024 Holiday/IMG_0417.jpg"
  rm_file "$m" "Music/old playlist.m3u"
  rm_tree "$m" "Photos/Scans" $((T0 + 86400 * 211))
  fix_dir_times "$m" $((T0 + 86400 * 212))
  ntfs_umount "$m"
  man_write "$img" "$DEMO"
  check_image "$img" "$DEMO"
}

# =============================================================== FAT ====
# clusters of a FAT path, in chain order (from mshowfat)
fat_clusters() {
  mshowfat -i "$1" "::/$2" | grep -o '<[^>]*>' | tr -d '<>' |
    awk -F- '{ last = ($2 == "") ? $1 : $2; for (i = $1; i <= last; i++) print i }'
}
# FAT32 keeps a "next free cluster" hint in FSInfo, and mtools allocates from
# there; set it to "unknown" (FFFFFFFF, in FSInfo and its backup) so the next
# write starts at the first free cluster, as on FAT12/16
fat_hint_reset() {
  [[ $(dd if="$1" bs=1 skip=82 count=5 status=none) == FAT32 ]] || return 0
  local s bps
  bps=$(od -An -tu2 -j11 -N2 "$1" | tr -d ' ')
  for s in 1 7; do
    printf '\xff\xff\xff\xff' | dd of="$1" bs=1 seek=$((s * bps + 492)) conv=notrunc status=none
  done
}
fat_chain_runs() { mshowfat -i "$1" "::/$2" | grep -o '<[^>]*>' | wc -l; }

# fat_longnames IMG DIR COUNT PREFIX: COUNT files "PREFIX NN.txt" whose long
# names take 3 entries each; prints the names whose entries straddle a
# cluster boundary of DIR
fat_longnames() {
  local img=$1 dir=$2 count=$3 prefix=$4 k
  for ((k = 0; k < count; k++)); do
    fat_file "$img" "$dir/$prefix $(printf %02d "$k").txt" text "$prefix-$k" $((300 + 37 * k)) $((T0 + 20000 + 2 * k))
  done
}
fat_split_names() { # IMG DIR
  # shellcheck disable=SC2046
  python3 "$LIB_DIR/fatdir.py" "$1" $(fat_clusters "$1" "$2") | awk -F'\t' '$3 != $4 { print $6 }'
}

# fat_content IMG SMALL: the same kinds of content on FAT12, FAT16 and FAT32;
# SMALL=1 keeps it within a floppy
fat_content() {
  local img=$1 small=$2 csize per k split f
  csize=$(fsstat "$img" | awk '/^Cluster Size:/ { print $3 }')
  per=$((csize / 32))
  fat_dir "$img" Documents $((T0 + 10000))
  fat_dir "$img" "Documents/Letters and Notes" $((T0 + 10002))
  fat_dir "$img" "Documents/Letters and Notes/2024" $((T0 + 10004))
  fat_text "$img" "Documents/readme.txt" $((T0 + 10010)) <<'TXT'
Halyard test volume. Files here are live; others were deleted on purpose.
TXT
  fat_file "$img" "Documents/Letters and Notes/A rather long file name for a letter.txt" text letter 3000 $((T0 + 10020))
  fat_file "$img" "Documents/Letters and Notes/2024/Ünïcode résumé.txt" text resume 2100 $((T0 + 10030))
  fat_file "$img" "Documents/Letters and Notes/2024/deleted note with long name.txt" text delnote 1500 $((T0 + 10040))
  fat_file "$img" "Documents/SHORT.TXT" text short 700 $((T0 + 10050))
  fat_file "$img" "Documents/gone.txt" text gone 1234 $((T0 + 10060))
  fat_file "$img" "Documents/Mixed Case Deleted File.DOC" rand mixedcase 5000 $((T0 + 10070))
  fat_file "$img" "Documents/hidden notes.txt" text hidden 800 $((T0 + 10080))
  fat_attr "$img" "Documents/hidden notes.txt" +h
  fat_file "$img" "Documents/system file.sys" rand system 1024 $((T0 + 10090))
  fat_attr "$img" "Documents/system file.sys" +h +s
  fat_file "$img" "Documents/read only.txt" text readonly 600 $((T0 + 10100))
  fat_attr "$img" "Documents/read only.txt" +r
  fat_file "$img" "Documents/empty.txt" zero - 0 $((T0 + 10110))

  fat_dir "$img" "Old Stuff" $((T0 + 11000))
  fat_dir "$img" "Old Stuff/Inner Folder" $((T0 + 11002))
  fat_file "$img" "Old Stuff/first file in deleted folder.txt" text oldfirst 2500 $((T0 + 11010))
  fat_file "$img" "Old Stuff/OLD.BIN" rand oldbin 3000 $((T0 + 11020))
  fat_file "$img" "Old Stuff/Inner Folder/deep file.txt" text olddeep 900 $((T0 + 11030))

  # fragmentation: mtools takes the first free clusters, so files written
  # into the gaps left by deleted fillers are fragmented. The fillers sit in
  # their own folder, so that new names do not take their deleted entries.
  fat_dir "$img" Frag $((T0 + 12000))
  fat_dir "$img" "Frag/Fillers" $((T0 + 12002))
  local fsz=$((2 * csize))
  for ((k = 0; k < 8; k++)); do
    fat_file "$img" "Frag/Fillers/filler $k.bin" rand "filler-$k" $fsz $((T0 + 12010 + 2 * k))
  done
  for k in 1 3 5; do fat_del "$img" "Frag/Fillers/filler $k.bin" overwritten; done
  fat_hint_reset "$img"
  fat_file "$img" "Frag/fragmented live.txt" text fraglive $((5 * csize + 100)) $((T0 + 12100))
  for k in 0 2 4 6; do fat_del "$img" "Frag/Fillers/filler $k.bin"; done
  # the fragmented file to be deleted takes the gaps of fillers 0, 2, 4, 6,
  # so those fillers are overwritten as well
  fat_hint_reset "$img"
  fat_file "$img" "Frag/fragmented deleted.txt" text fragdel $((7 * csize + 300)) $((T0 + 12200))
  for k in 0 2 4 6; do rec_note "Frag/Fillers/filler $k.bin" overwritten; done
  for f in "Frag/fragmented live.txt" "Frag/fragmented deleted.txt"; do
    (($(fat_chain_runs "$img" "$f") > 1)) || die "$f is not fragmented"
    rec_note "$f" fragmented
    man_comment "check: $f chain $(mshowfat -i "$img" "::/$f" | grep -o '<.*>')"
  done

  # an overwritten deleted file: delete it, then write a new file, which
  # takes the same first free clusters; the new name is longer, so it does
  # not fit in the deleted entries and those stay
  local before after
  fat_dir "$img" Reused $((T0 + 12500))
  fat_file "$img" "Reused/old report.txt" text overwritten-old 3000 $((T0 + 12510))
  fat_text "$img" "Reused/kept.txt" $((T0 + 12512)) <<<"This file keeps the deleted entries above it in place."
  before=$(fat_clusters "$img" "Reused/old report.txt" | head -n 1)
  fat_del "$img" "Reused/old report.txt" overwritten
  fat_hint_reset "$img"
  fat_file "$img" "Reused/replacement with a longer name.txt" text replacement 3000 $((T0 + 12520))
  after=$(fat_clusters "$img" "Reused/replacement with a longer name.txt" | head -n 1)
  [[ $before == "$after" ]] || die "the replacement did not reuse cluster $before"
  man_comment "check: Reused/replacement with a longer name.txt starts at cluster $after, where the deleted 'old report.txt' started"

  # long names straddling a cluster boundary of their folder: "." and ".."
  # take 2 slots, each name 3 (two long-name entries and the short one)
  local count=$(((per - 4 + 2) / 3 + 4))
  fat_dir "$img" "Long Names" $((T0 + 13000))
  fat_longnames "$img" "Long Names" "$count" "long file name number"
  while IFS= read -r split; do
    rec_note "Long Names/$split" longname-split
    man_comment "check: 'Long Names/$split' has long-name and short entries in two clusters of its folder (fatdir.py)"
  done < <(fat_split_names "$img" "Long Names")
  fat_dir "$img" "Long Names Deleted" $((T0 + 13100))
  fat_longnames "$img" "Long Names Deleted" "$count" "deleted long file name"
  SPLIT_DELETED=()
  while IFS= read -r split; do
    rec_note "Long Names Deleted/$split" longname-split
    SPLIT_DELETED+=("Long Names Deleted/$split")
    man_comment "check: 'Long Names Deleted/$split' has long-name and short entries in two clusters of its folder (fatdir.py)"
  done < <(fat_split_names "$img" "Long Names Deleted")

  if ((small == 0)); then
    fat_file "$img" "big log file.txt" text biglog 4500000 $((T0 + 14000))
    fat_file "$img" "big deleted log.txt" text bigdel 1300000 $((T0 + 14010))
  else
    fat_file "$img" "big log file.txt" text biglog 300000 $((T0 + 14000))
    fat_file "$img" "big deleted log.txt" text bigdel 200000 $((T0 + 14010))
  fi
  fat_file "$img" "photo.jpg" jpeg fatphoto 160x120 $((T0 + 14020))

  # deletions (after all writes, so the clusters and entries stay as they were)
  fat_del "$img" "Documents/Letters and Notes/2024/deleted note with long name.txt"
  fat_del "$img" "Documents/gone.txt"
  fat_del "$img" "Documents/Mixed Case Deleted File.DOC"
  fat_del "$img" "Documents/system file.sys"
  fat_del "$img" "Documents/empty.txt"
  fat_del "$img" "Frag/fragmented deleted.txt"
  fat_del "$img" "big deleted log.txt"
  for split in "${SPLIT_DELETED[@]}"; do fat_del "$img" "$split"; done
  fat_del "$img" "Long Names Deleted/deleted long file name 00.txt"
  fat_deltree "$img" "Old Stuff"
  man_step "mdeltree 'Old Stuff' (its files and the inner folder are deleted with it)"
  local ino sec
  ino=$(fls -d -p "$img" | awk -F'\t' '$2 == "Old Stuff" { print $1 }' | grep -o '[0-9][0-9]*' | head -n 1)
  sec=$(istat "$img" "$ino" | awk '/^Sectors:/ { getline; print $1 }')
  [[ $(dd if="$img" bs=512 skip="$sec" count=1 status=none | head -c 11 | tr -d ' ') == . ]] ||
    die "the cluster of the deleted 'Old Stuff' does not start with ."
  man_comment "check: the first cluster of the deleted 'Old Stuff' (sector $sec) still starts with its . and .. entries"

}
SPLIT_DELETED=()

# new_fat IMG FATBITS KIB SECTORS_PER_CLUSTER SERIAL [HIDDEN_SECTORS [SECTOR_BYTES]]
new_fat() {
  local img=$1 bits=$2 kib=$3 spc=$4 serial=$5 hidden=${6:-0} bps=${7:-512}
  rm -f "$img"
  SOURCE_DATE_EPOCH=$T0 mkfs.fat -C -F "$bits" -S "$bps" -s "$spc" -n FIX -i "$serial" -h "$hidden" "$img" "$kib" >/dev/null
  local t ss
  t=$(fsstat "$img" | awk -F': ' '/^File System Type:/ { print $2 }')
  ss=$(fsstat "$img" | awk '/^Sector Size:/ { print $3 }')
  [[ $t == "FAT$bits" ]] || die "$img is $t, not FAT$bits"
  [[ $ss == "$bps" ]] || die "$img has $ss-byte sectors, not $bps"
  man_tool mkfs.fat mcopy
  man_step "SOURCE_DATE_EPOCH=$T0 mkfs.fat -C -F $bits -S $bps -s $spc -n FIX -i $serial -h $hidden IMG $kib (fsstat: $t, sector size $ss)"
  [[ $bits == 32 ]] && man_step "FAT32: before writes meant to fill freed clusters, the FSInfo next-free hint (sectors 1 and 7, offset 492) is set to FFFFFFFF by dd"
  man_step "files by mcopy -m (time from the host file), folders by mmd with SOURCE_DATE_EPOCH, deletions by mdel/mdeltree"
}

build_fat12() {
  man_begin fat12
  local img="$WORK/fat12.img"
  new_fat "$img" 12 1440 1 12121212
  fat_content "$img" 1
  man_write "$img" "$OUT"
  check_image "$img"
}

# keep_records / restore_records: reuse one image's records for a damaged copy
keep_records() {
  local k=$1
  eval "${k}_HEAD=(\"\${M_HEAD[@]}\") ${k}_P=(\"\${R_PATH[@]}\") ${k}_K=(\"\${R_KIND[@]}\")"
  eval "${k}_S=(\"\${R_SIZE[@]}\") ${k}_H=(\"\${R_SHA[@]}\") ${k}_ST=(\"\${R_STATE[@]}\")"
  eval "${k}_M=(\"\${R_MTIME[@]}\") ${k}_N=(\"\${R_NOTES[@]}\")"
}
restore_records() {
  local k=$1
  eval "M_HEAD+=(\"\${${k}_HEAD[@]:1}\") R_PATH=(\"\${${k}_P[@]}\") R_KIND=(\"\${${k}_K[@]}\")"
  eval "R_SIZE=(\"\${${k}_S[@]}\") R_SHA=(\"\${${k}_H[@]}\") R_STATE=(\"\${${k}_ST[@]}\")"
  eval "R_MTIME=(\"\${${k}_M[@]}\") R_NOTES=(\"\${${k}_N[@]}\")"
}

build_fat16() {
  man_begin fat16
  local img="$WORK/fat16.img"
  new_fat "$img" 16 16384 4 16161616
  fat_content "$img" 0
  man_write "$img" "$OUT"
  check_image "$img"
  cp "$img" "$WORK/fat16.keep"
  keep_records FAT16
}

build_fat16_badfat() {
  [[ -f $WORK/fat16.keep ]] || build_fat16
  man_begin fat16-badfat
  restore_records FAT16
  local img="$WORK/fat16-badfat.img" rsv bps i c
  cp "$WORK/fat16.keep" "$img"
  bps=$(fsstat "$img" | awk '/^Sector Size:/ { print $3 }')
  rsv=$(fsstat "$img" | awk '/^\* Reserved:/ { split($3, a, "-"); print a[2] + 1 }')
  # FAT entries 256..1279 (bytes 512..2559 of the first FAT) get noise
  gen_content rand badfat 2048 | dd of="$img" bs="$bps" seek=$((rsv + 1)) conv=notrunc status=none
  man_step "copy of fat16; dd 2048 pseudo-random bytes over sectors $((rsv + 1))-$((rsv + 4)) (first FAT, bytes 512-2559 = entries 256-1279); the second FAT is intact"
  for ((i = 0; i < ${#R_PATH[@]}; i++)); do
    [[ ${R_STATE[i]} == live && ${R_KIND[i]} == file ]] || continue
    for c in $(fat_clusters "$WORK/fat16.keep" "${R_PATH[i]}"); do
      if ((c >= 256 && c <= 1279)); then rec_note "${R_PATH[i]}" damaged-fat; break; fi
    done
  done
  man_comment "damaged-fat: live files with a cluster in 256-1279 (their chain in the first FAT is noise)"
  man_write "$img" "$OUT"
  check_image "$img"
}

build_fat32() {
  man_begin fat32
  local img="$WORK/fat32.img"
  new_fat "$img" 32 40960 1 32323232
  fat_content "$img" 0
  man_write "$img" "$OUT"
  check_image "$img"
  cp "$img" "$WORK/fat32.keep"
  keep_records FAT32
}

build_fat32_badboot() {
  [[ -f $WORK/fat32.keep ]] || build_fat32
  man_begin fat32-badboot
  restore_records FAT32
  local img="$WORK/fat32-badboot.img"
  cp "$WORK/fat32.keep" "$img"
  cmp -s <(dd if="$img" bs=512 count=1 status=none) <(dd if="$img" bs=512 skip=6 count=1 status=none) ||
    die "fat32: backup boot sector differs from sector 0"
  gen_content rand badboot 512 | dd of="$img" bs=512 seek=0 conv=notrunc status=none
  man_step "copy of fat32; dd 512 pseudo-random bytes over sector 0 (boot sector and its 55 AA gone); backup boot sector 6 and FSInfo are intact"
  man_write "$img" "$OUT"
  check_image "$img"
}

# ============================================================= exFAT ====
new_exfat() { # IMG MIB
  rm -f "$1"
  truncate -s "${2}M" "$1"
  mkfs.exfat -L FIXEXFAT -c 4K "$1" >/dev/null
  man_tool mkfs.exfat mount.exfat-fuse
  man_step "truncate -s ${2}M; mkfs.exfat -L FIXEXFAT -c 4K (serial is random); files through losetup + mount.exfat-fuse"
}

# interleave_files MNT A B KIND SEED SIZE CHUNKS MTIME [CHUNK_BYTES]: grow files A and B (paths
# under MNT) by appends of CHUNK_BYTES (8 KiB) in turn, so each is fragmented; both are
# recorded live and fragmented
interleave_files() {
  local m=$1 fa=$2 fb=$3 kind=$4 seed=$5 size=$6 chunks=$7 mt=$8 bs=${9:-8192} i
  local a="$WORK/a.bin" b="$WORK/b.bin"
  gen_content "$kind" "$seed-a" "$size" >"$a"
  gen_content "$kind" "$seed-b" "$size" >"$b"
  : >"$m/$fa"
  : >"$m/$fb"
  for ((i = 0; i < chunks; i++)); do
    dd if="$a" bs="$bs" skip=$i count=1 status=none >>"$m/$fa"
    sync "$m/$fa"
    dd if="$b" bs="$bs" skip=$i count=1 status=none >>"$m/$fb"
    sync "$m/$fb"
  done
  touch -d "@$mt" "$m/$fa" "$m/$fb"
  cmp -s "$a" "$m/$fa" && cmp -s "$b" "$m/$fb" || die "interleaved content of $fa, $fb"
  rec_add "$fa" file "$size" "$(sha_of "$a")" live "$mt" fragmented
  rec_add "$fb" file "$size" "$(sha_of "$b")" live "$mt" fragmented
}

# exfat_content MNT: the exFAT kinds of content (volume mounted)
exfat_content() {
  local m=$1
  mk_dir "$m" Documents
  mk_dir "$m" "Documents/Projects"
  mk_dir "$m" "Documents/Projects/2024 Plans"
  mk_file "$m" "Documents/readme.txt" text exreadme 600 $((T0 + 30000))
  mk_file "$m" "Documents/Projects/2024 Plans/Ünïcode résumé.txt" text exresume 2500 $((T0 + 30010))
  mk_file "$m" "Documents/Projects/2024 Plans/deleted plan.txt" text exdelplan 7000 $((T0 + 30020))
  mk_file "$m" "Documents/A very long file name that goes on and on to show how exFAT keeps names of up to 255 characters in many entries.txt" text exlong 3300 $((T0 + 30030))
  mk_file "$m" "Documents/deleted with a rather long name as well, spread over several name entries.txt" text exlongdel 4100 $((T0 + 30040))
  mk_file "$m" "Documents/gone.bin" rand exgone 9000 $((T0 + 30050))
  mk_file "$m" "Documents/empty.txt" zero - 0 $((T0 + 30060))
  mk_file "$m" "photo.jpg" jpeg exphoto 160x120 $((T0 + 30070))
  mk_file "$m" "big.txt" text exbig 1200000 $((T0 + 30080))
  mk_file "$m" "big deleted.txt" text exbigdel 1100000 $((T0 + 30090))
  mk_dir "$m" "Old Folder"
  mk_dir "$m" "Old Folder/Inside"
  mk_file "$m" "Old Folder/old one.txt" text exold1 3000 $((T0 + 30100))
  mk_file "$m" "Old Folder/Inside/old two.bin" rand exold2 5000 $((T0 + 30110))
  # fragmentation: 8 KiB appends to two files in turn
  mk_dir "$m" Frag
  interleave_files "$m" "Frag/fragmented deleted.txt" "Frag/fragmented live.txt" text exfrag 81920 10 $((T0 + 30200))
  man_step "Frag: two files grown by 8 KiB appends in turn (10 each)"
}

exfat_deletions() {
  local m=$1
  rm_file "$m" "Documents/Projects/2024 Plans/deleted plan.txt"
  rm_file "$m" "Documents/deleted with a rather long name as well, spread over several name entries.txt"
  rm_file "$m" "Documents/gone.bin"
  rm_file "$m" "Documents/empty.txt"
  rm_file "$m" "big deleted.txt"
  rm_file "$m" "Frag/fragmented deleted.txt"
  rm_tree "$m" "Old Folder" $((T0 + 31100))
}

build_exfat() {
  man_begin exfat
  local img="$WORK/exfat.img" m="$WORK/mnt" f runs
  new_exfat "$img" 12
  exfat_mount "$img" "$m"
  exfat_content "$m"
  fix_dir_times "$m" $((T0 + 31000))
  exfat_umount "$m"
  for f in "Frag/fragmented deleted.txt" "Frag/fragmented live.txt"; do
    runs=$(data_runs "$img" "$(ifind -n "$f" "$img")")
    ((runs > 1)) || die "exfat $f has $runs runs"
    man_comment "check: $f has $runs cluster runs (istat)"
  done
  exfat_mount "$img" "$m"
  man_step "second mount: deletions"
  exfat_deletions "$m"
  fix_dir_times "$m" $((T0 + 31200))
  exfat_umount "$m"
  man_write "$img" "$OUT"
  check_image "$img"
}

# exfat-4k: a volume of 4 KiB logical sectors (bytes-per-sector shift 12), made on a loop
# device that reports 4096-byte sectors
build_exfat_4k() {
  man_begin exfat-4k
  local img="$WORK/exfat-4k.img" m="$WORK/mnt" loop
  rm -f "$img"
  truncate -s 16M "$img"
  loop=$(losetup -f --show -b 4096 "$img")
  LOOPS+=("$loop")
  mkfs.exfat -L K4EXFAT -c 8K "$loop" >/dev/null
  man_tool mkfs.exfat mount.exfat-fuse
  man_step "truncate -s 16M; losetup -b 4096 (4 KiB logical sectors); mkfs.exfat -L K4EXFAT -c 8K on the loop device; files through mount.exfat-fuse"
  mkdir -p "$m"
  mount.exfat-fuse "$loop" "$m"
  MOUNTS+=("$m")
  mk_file "$m" keep.txt text k4keep 30000 $((T0 + 60000))
  mk_file "$m" gone.bin rand k4gone 50000 $((T0 + 60010))
  mk_dir "$m" Dir
  interleave_files "$m" "Dir/frag del.bin" "Dir/frag live.bin" rand k4frag 49152 6 $((T0 + 60100))
  man_step "Dir: two files grown by 8 KiB appends in turn (6 each)"
  fix_dir_times "$m" $((T0 + 60200))
  sync
  umount "$m"
  wait_released "$loop"
  mount.exfat-fuse "$loop" "$m"
  man_step "second mount: deletions"
  rm_file "$m" gone.bin
  rm_file "$m" "Dir/frag del.bin"
  fix_dir_times "$m" $((T0 + 60300))
  sync
  umount "$m"
  wait_released "$loop"
  losetup -d "$loop"
  man_write "$img" "$OUT"
  check_image "$img"
}

# =================================================== more NTFS images ====

# small_ntfs IMG TAG: a few files, one folder, one deleted file and a
# deleted resident file (two mounts)
small_ntfs() {
  local img=$1 tag=$2 m="$WORK/mnt"
  ntfs_mount "$img" "$m"
  mk_dir "$m" Data
  mk_file "$m" "Data/report $tag.txt" text "$tag-report" 6000 $((T0 + 40000))
  mk_file "$m" "Data/picture $tag.jpg" jpeg "$tag-pic" 96x64 $((T0 + 40010))
  mk_file "$m" "deleted $tag.txt" text "$tag-deleted" 9000 $((T0 + 40020))
  mk_file "$m" "deleted small $tag.txt" text "$tag-small" 250 $((T0 + 40030)) resident
  mk_file "$m" "Data/deleted data $tag.bin" rand "$tag-bin" 5000 $((T0 + 40040))
  fix_dir_times "$m" $((T0 + 40100))
  ntfs_umount "$m"
  ntfs_mount "$img" "$m"
  rm_file "$m" "deleted $tag.txt"
  rm_file "$m" "deleted small $tag.txt"
  rm_file "$m" "Data/deleted data $tag.bin"
  fix_dir_times "$m" $((T0 + 40200))
  ntfs_umount "$m"
  man_step "ntfs-3g: create Data/ and four files, remount, delete three"
}

build_ntfs_compressed() {
  man_begin ntfs-compressed
  local img="$WORK/ntfs-compressed.img" m="$WORK/mnt" f flags
  new_ntfs "$img" 16
  ntfs_mount "$img" "$m"
  mk_dir "$m" Compressed
  ntfs_attrib "$m" Compressed 0x00000810
  man_step "setfattr -n system.ntfs_attrib_be -v 0x00000810 Compressed (directory + compressed): files written into it are compressed by ntfs-3g"
  mk_file "$m" "Compressed/repeated lines.txt" text lines 102400 $((T0 + 50000))
  mk_file "$m" "Compressed/mixed text and random.bin" mixed mixed 65536 $((T0 + 50010))
  mk_file "$m" "Compressed/large log.txt" text largelog 1048576 $((T0 + 50020))
  mk_file "$m" "Compressed/deleted lines.txt" text dellines 122880 $((T0 + 50030))
  mk_file "$m" "Compressed/deleted mixed.bin" mixed delmixed 98304 $((T0 + 50040))
  mk_file "$m" "Compressed/deleted large log.txt" text dellarge 524288 $((T0 + 50050))
  mk_file "$m" "Compressed/tiny.txt" text tiny 200 $((T0 + 50060)) resident
  mk_file "$m" "plain copy of lines.txt" text lines 102400 $((T0 + 50070))
  fix_dir_times "$m" $((T0 + 51000))
  for f in "repeated lines.txt" "mixed text and random.bin" "large log.txt" "deleted lines.txt" \
    "deleted mixed.bin" "deleted large log.txt"; do
    flags=$(getfattr --absolute-names -n system.ntfs_attrib_be -e hex --only-values "$m/Compressed/$f" | xxd -p)
    (( (16#$flags & 0x800) )) || die "Compressed/$f is not compressed (0x$flags)"
    rec_note "Compressed/$f" compressed
  done
  man_comment "check: every file noted compressed reads back with attribute 0x800 (getfattr system.ntfs_attrib_be)"
  ntfs_umount "$m"
  check_resident "$img"
  ntfs_mount "$img" "$m"
  rm_file "$m" "Compressed/deleted lines.txt"
  rm_file "$m" "Compressed/deleted mixed.bin"
  rm_file "$m" "Compressed/deleted large log.txt"
  fix_dir_times "$m" $((T0 + 51100))
  ntfs_umount "$m"
  man_step "second mount: three compressed files deleted"
  # 8 KiB clusters: ntfs-3g compresses only with clusters up to 4 KiB
  local img8="$WORK/ntfs8k.img"
  truncate -s 8M "$img8"
  mkntfs -F -q -s 512 -c 8192 -L FIX "$img8" >/dev/null 2>&1
  ntfs_mount "$img8" "$WORK/mnt8"
  local f8=""
  if setfattr -n system.ntfs_attrib_be -v 0x00000810 "$WORK/mnt8" 2>/dev/null; then
    gen_content text eightk 65536 >"$WORK/mnt8/probe.txt" 2>/dev/null || true
    f8=$(getfattr --absolute-names -n system.ntfs_attrib_be -e hex --only-values "$WORK/mnt8/probe.txt" 2>/dev/null | xxd -p)
  fi
  if [[ -n $f8 ]] && (( (16#$f8 & 0x800) )); then
    man_comment "note: on an 8 KiB-cluster volume (mkntfs -c 8192) ntfs-3g also writes compressed files (probe attribute 0x$f8); no image kept"
  else
    man_comment "note: on an 8 KiB-cluster volume (mkntfs -c 8192) ntfs-3g does not write compressed files (probe attribute 0x${f8:-none}); no image kept"
  fi
  ntfs_umount "$WORK/mnt8"
  man_write "$img" "$OUT"
  check_image "$img"
}

build_ntfs_mirror() {
  man_begin ntfs-mirror
  local img="$WORK/ntfs-mirror.img"
  new_ntfs "$img" 8
  small_ntfs "$img" mirror
  local bps spc mft mirr rec off
  bps=$(od -An -tu2 -j11 -N2 "$img" | tr -d ' ')
  spc=$(od -An -tu1 -j13 -N1 "$img" | tr -d ' ')
  mft=$(od -An -tu8 -j48 -N8 "$img" | tr -d ' ')
  mirr=$(od -An -tu8 -j56 -N8 "$img" | tr -d ' ')
  rec=$(od -An -td1 -j64 -N1 "$img" | tr -d ' ')
  ((rec < 0)) && rec=$((1 << -rec)) || rec=$((rec * bps * spc))
  off=$((mft * bps * spc))
  [[ $(dd if="$img" bs=1 skip=$off count=4 status=none) == FILE ]] || die "no FILE record at $off"
  cmp -s <(dd if="$img" bs=1 skip=$off count="$rec" status=none) \
    <(dd if="$img" bs=1 skip=$((mirr * bps * spc)) count="$rec" status=none) || die "MFTMirr differs"
  gen_content rand mirror-damage "$rec" | dd of="$img" bs=1 seek=$off conv=notrunc status=none
  man_step "dd $rec pseudo-random bytes over \$MFT record 0: bytes $off-$((off + rec - 1)) (boot sector: \$MFT at LCN $mft, $((bps * spc))-byte clusters)"
  man_comment "damage: \$MFT record 0 (bytes $off-$((off + rec - 1))) is noise; \$MFTMirr at LCN $mirr (byte $((mirr * bps * spc))) is intact and holds records 0-3"
  man_write "$img" "$OUT"
  check_image "$img"
}

build_ntfs_4k_record() {
  man_begin ntfs-4k-record
  local img="$WORK/ntfs-4k.img"
  rm -f "$img"
  truncate -s 16M "$img"
  mkntfs -F -q -s 4096 -c 4096 -L FIX "$img" >/dev/null 2>&1 || die "mkntfs -s 4096 failed"
  man_tool mkntfs ntfs-3g
  man_step "truncate -s 16M; mkntfs -F -q -s 4096 -c 4096 -L FIX"
  local size
  size=$(fsstat "$img" | awk '/^Size of MFT Entries:/ { print $5 }')
  [[ $size == 4096 ]] || die "MFT record size is $size, not 4096"
  man_comment "check: fsstat says Size of MFT Entries: $size bytes, sector size $(fsstat "$img" | awk '/^Sector Size:/ { print $3 }')"
  small_ntfs "$img" 4k
  man_write "$img" "$OUT"
  check_image "$img"
}

# ====================================== large sectors and large clusters ====
# big_fat IMG TAG: two folders, live files (one fragmented by filling the gap a deleted filler
# left), deleted files of one and of several clusters, a deleted short name in lower case and
# a deleted long name; sizes follow the cluster size
big_fat() {
  local img=$1 tag=$2 csize
  csize=$(fsstat "$img" | awk '/^Cluster Size:/ { print $3 }')
  fat_dir "$img" Files $((T0 + 70000))
  fat_file "$img" "Files/notes $tag.txt" text "$tag-notes" $((csize + 700)) $((T0 + 70010))
  fat_file "$img" "picture $tag.jpg" jpeg "$tag-pic" 96x64 $((T0 + 70020))
  # the fillers sit in their own folder, so that the new name does not take their entries
  fat_dir "$img" Fillers $((T0 + 70025))
  fat_file "$img" "Fillers/filler a.bin" text "$tag-filler-a" "$csize" $((T0 + 70030))
  fat_file "$img" "Fillers/filler b.bin" text "$tag-filler-b" "$csize" $((T0 + 70040))
  fat_del "$img" "Fillers/filler a.bin" overwritten
  fat_hint_reset "$img"
  fat_file "$img" "Files/fragmented live.txt" text "$tag-frag" $((2 * csize + 300)) $((T0 + 70050))
  (($(fat_chain_runs "$img" "Files/fragmented live.txt") > 1)) || die "Files/fragmented live.txt is not fragmented"
  rec_note "Files/fragmented live.txt" fragmented
  man_comment "check: Files/fragmented live.txt chain $(mshowfat -i "$img" "::/Files/fragmented live.txt" | grep -o '<.*>')"
  fat_file "$img" "Files/deleted $tag.txt" text "$tag-deleted" $((2 * csize + 1234)) $((T0 + 70060))
  fat_file "$img" "Files/gone.txt" text "$tag-gone" 3000 $((T0 + 70070))
  fat_file "$img" "a deleted file with a long name $tag.txt" text "$tag-long" $((csize / 2 + 99)) $((T0 + 70080))
  fat_file "$img" "keep.txt" text "$tag-keep" 1500 $((T0 + 70090))
  fat_del "$img" "Files/deleted $tag.txt"
  fat_del "$img" "Files/gone.txt"
  fat_del "$img" "a deleted file with a long name $tag.txt"
  man_step "mdel: Files/deleted $tag.txt, Files/gone.txt (short name only), the long-named file"
}

build_fat32_4k() {
  man_begin fat32-4k
  local img="$WORK/fat32-4k.img"
  # FAT32 needs 65525 clusters: 260 MiB of 4 KiB clusters (sparse, xz keeps it small)
  new_fat "$img" 32 266240 1 32004096 0 4096
  big_fat "$img" f32k
  man_write "$img" "$OUT"
  check_image "$img"
}

build_fat12_4k() {
  man_begin fat12-4k
  local img="$WORK/fat12-4k.img"
  new_fat "$img" 12 16384 128 12004096 0 4096
  [[ $(fsstat "$img" | awk '/^Cluster Size:/ { print $3 }') == 524288 ]] || die "fat12-4k clusters are not 512 KiB"
  big_fat "$img" f12k
  man_write "$img" "$OUT"
  check_image "$img"
}

# big_ntfs IMG TAG CHUNK: a folder, live and deleted files of one and of several clusters, a
# deleted resident file, and two files fragmented by CHUNK-byte appends in turn (one deleted)
big_ntfs() {
  local img=$1 tag=$2 chunk=$3 m="$WORK/mnt" runs f
  ntfs_mount "$img" "$m"
  mk_dir "$m" Data
  mk_file "$m" "Data/report $tag.txt" text "$tag-report" $((chunk + 6000)) $((T0 + 80000))
  mk_file "$m" "Data/picture $tag.jpg" jpeg "$tag-pic" 96x64 $((T0 + 80010))
  mk_file "$m" "deleted $tag.txt" text "$tag-deleted" $((2 * chunk + 9000)) $((T0 + 80020))
  mk_file "$m" "deleted small $tag.txt" text "$tag-small" 250 $((T0 + 80030)) resident
  mk_file "$m" "Data/deleted data $tag.bin" rand "$tag-bin" 5000 $((T0 + 80040))
  mk_dir "$m" Frag
  interleave_files "$m" "Frag/frag deleted.txt" "Frag/frag live.txt" text "$tag-frag" $((3 * chunk)) 3 $((T0 + 80050)) "$chunk"
  man_step "Frag: two files grown by $chunk-byte appends in turn (3 each)"
  fix_dir_times "$m" $((T0 + 80100))
  ntfs_umount "$m"
  # ntfsinfo rather than istat: The Sleuth Kit cannot open volumes of 2 MiB clusters
  for f in "Frag/frag deleted.txt" "Frag/frag live.txt"; do
    runs=$(ntfsinfo -v -F "/$f" "$img" 2>/dev/null | awk '/^Total runs:/ { print $3 }')
    ((${runs:-0} > 1)) || die "$f is not fragmented (${runs:-no} runs)"
    man_comment "check: $f has $runs data runs (ntfsinfo)"
  done
  ntfs_mount "$img" "$m"
  rm_file "$m" "deleted $tag.txt"
  rm_file "$m" "deleted small $tag.txt"
  rm_file "$m" "Data/deleted data $tag.bin"
  rm_file "$m" "Frag/frag deleted.txt"
  fix_dir_times "$m" $((T0 + 80200))
  ntfs_umount "$m"
  man_step "ntfs-3g mount 2: four files deleted"
}

build_ntfs_4k_sector() {
  man_begin ntfs-4k-sector
  local img="$WORK/ntfs-4k-sector.img"
  rm -f "$img"
  truncate -s 24M "$img"
  mkntfs -F -q -s 4096 -c 16384 -L FIX "$img" >/dev/null 2>&1 || die "mkntfs -s 4096 -c 16384 failed"
  man_tool mkntfs ntfs-3g
  man_step "truncate -s 24M; mkntfs -F -q -s 4096 -c 16384 -L FIX"
  man_comment "check: fsstat says sector size $(fsstat "$img" | awk '/^Sector Size:/ { print $3 }'), cluster size $(fsstat "$img" | awk '/^Cluster Size:/ { print $3 }')"
  big_ntfs "$img" 4ks 16384
  man_write "$img" "$OUT"
  check_image "$img"
}

build_ntfs_2m_cluster() {
  man_begin ntfs-2m-cluster
  local img="$WORK/ntfs-2m-cluster.img" field
  rm -f "$img"
  truncate -s 96M "$img"
  mkntfs -F -q -s 512 -c 2097152 -L FIX "$img" >/dev/null 2>&1 || die "mkntfs -c 2097152 failed"
  field=$(od -An -tx1 -j13 -N1 "$img" | tr -d ' ')
  [[ $field == f4 ]] || die "sectors-per-cluster byte is $field, not f4"
  man_tool mkntfs ntfs-3g
  man_step "truncate -s 96M; mkntfs -F -q -s 512 -c 2097152 -L FIX (sectors-per-cluster byte 0xF4: 2^12 sectors)"
  man_comment "check: ntfsinfo says cluster size $(ntfsinfo -m "$img" 2>/dev/null | awk '/Cluster Size:/ { print $3; exit }') (The Sleuth Kit cannot open the volume)"
  big_ntfs "$img" 2m 2097152
  man_write "$img" "$OUT"
  check_image "$img"
}

# ========================================================= partitions ====
# put_part DISK PART START: copy a volume built in its own file into place
put_part() {
  dd if="$2" of="$1" bs=512 seek="$3" conv=notrunc,sparse status=none
  man_step "dd if=PART of=DISK bs=512 seek=$3 conv=notrunc"
}

# small_fat IMG TAG: a folder, two files and one deleted file
small_fat() {
  local img=$1 tag=$2
  fat_dir "$img" Files $((T0 + 60000))
  fat_file "$img" "Files/notes $tag.txt" text "$tag-notes" 2000 $((T0 + 60010))
  fat_file "$img" "picture $tag.jpg" jpeg "$tag-pic" 96x64 $((T0 + 60020))
  fat_file "$img" "Files/deleted $tag.txt" text "$tag-deleted" 3000 $((T0 + 60030))
  fat_del "$img" "Files/deleted $tag.txt"
}

small_exfat() {
  local img=$1 tag=$2 m="$WORK/mnt"
  exfat_mount "$img" "$m"
  mk_dir "$m" Files
  mk_file "$m" "Files/notes $tag.txt" text "$tag-notes" 2000 $((T0 + 60010))
  mk_file "$m" "picture $tag.jpg" jpeg "$tag-pic" 96x64 $((T0 + 60020))
  mk_file "$m" "Files/deleted $tag.txt" text "$tag-deleted" 3000 $((T0 + 60030))
  fix_dir_times "$m" $((T0 + 60100))
  exfat_umount "$m"
  exfat_mount "$img" "$m"
  rm_file "$m" "Files/deleted $tag.txt"
  fix_dir_times "$m" $((T0 + 60200))
  exfat_umount "$m"
}

build_mbr3() {
  man_begin mbr3
  local disk="$WORK/mbr3.img" p="$WORK/part.img"
  rm -f "$disk"
  truncate -s 30M "$disk"
  man_tool sfdisk
  sfdisk -q "$disk" <<'TXT'
label: dos
label-id: 0x48616c79
2048,24576,6
26624,16384,7
43008,16384,7
TXT
  man_step "truncate -s 30M; sfdisk: dos, id 0x48616c79; 2048+24576 type 6, 26624+16384 type 7, 43008+16384 type 7"
  M_PREFIX=p0/
  new_fat "$p" 16 12288 4 16000001 2048
  small_fat "$p" fat16
  put_part "$disk" "$p" 2048
  man_partition "0 2048 24576 FAT16 FIX"
  M_PREFIX=p1/
  new_ntfs "$p" 8 -p 26624 -H 255 -S 63
  small_ntfs "$p" ntfs
  put_part "$disk" "$p" 26624
  man_partition "1 26624 16384 NTFS FIX"
  M_PREFIX=p2/
  new_exfat "$p" 8
  small_exfat "$p" exfat
  put_part "$disk" "$p" 43008
  man_partition "2 43008 16384 exFAT FIXEXFAT"
  M_PREFIX=""
  man_write "$disk" "$OUT"
  check_image "$disk"
}

build_mbr_logical() {
  man_begin mbr-logical
  local disk="$WORK/mbr-logical.img" p="$WORK/part.img" i start
  rm -f "$disk"
  truncate -s 16M "$disk"
  man_tool sfdisk
  sfdisk -q "$disk" <<'TXT'
label: dos
label-id: 0x4c6f6769
2048,4096,1
6144,26624,5
8192,4096,1
14336,4096,1
20480,4096,1
TXT
  man_step "truncate -s 16M; sfdisk: primary 2048+4096 type 1; extended 6144+26624 type 5 with logicals 8192, 14336, 20480 (+4096 each, type 1): an EBR chain of three"
  man_comment "partition index: volumes in table order (the primary, then the logicals along the EBR chain); the extended container itself has no index"
  i=0
  for start in 2048 8192 14336 20480; do
    M_PREFIX="p$i/"
    new_fat "$p" 12 2048 4 "1200000$i" "$start"
    small_fat "$p" "part$i"
    put_part "$disk" "$p" "$start"
    man_partition "$i $start 4096 FAT12 FIX"
    i=$((i + 1))
  done
  M_PREFIX=""
  man_write "$disk" "$OUT"
  check_image "$disk"
}

# mbr-loop: the mbr-logical disk whose last extended boot record links back to the first, so
# that a reader following the chain comes round again
build_mbr_loop() {
  man_begin mbr-loop
  local disk="$WORK/mbr-loop.img" base="$OUT/mbr-logical.img.xz" last
  [ -f "$base" ] || build_mbr_logical
  xz -dc "$base" >"$disk"
  # The third EBR (sector 18432) gets a link entry of type 5 pointing at offset 0 of the
  # extended partition: the first EBR again.
  last=18432
  printf '\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x18\x00\x00' |
    dd of="$disk" bs=1 seek=$((last * 512 + 462)) conv=notrunc status=none
  man_tool sfdisk
  man_step "xz -dc mbr-logical.img.xz; dd: entry 1 of the EBR at sector $last becomes a link (type 5) to relative sector 0, the first EBR: the chain loops"
  man_comment "partition index: as mbr-logical; a reader must stop when the chain comes back"
  local i=0 start
  for start in 2048 8192 14336 20480; do
    man_partition "$i $start 4096 FAT12 FIX"
    i=$((i + 1))
  done
  man_write "$disk" "$OUT"
}

build_gpt() {
  man_begin gpt
  local disk="$WORK/gpt.img" p="$WORK/part.img"
  rm -f "$disk"
  truncate -s 24M "$disk"
  man_tool sgdisk
  # (sgdisk's -q makes it drop the new entries, so its chatter goes to /dev/null)
  sgdisk -o -n 1:2048:+8M -t 1:0700 -c 1:"Basic data" \
    -n 2:0:+4M -t 2:8300 -c 2:"Linux data" \
    -n 3:0:+4M -t 3:48616C79-6172-4421-8000-464958545552 -c 3:"Halyard custom" "$disk" >/dev/null 2>&1
  sgdisk -U 48616C79-6172-4421-8000-000000000001 -u 1:48616C79-6172-4421-8000-000000000011 \
    -u 2:48616C79-6172-4421-8000-000000000012 -u 3:48616C79-6172-4421-8000-000000000013 "$disk" >/dev/null 2>&1
  sgdisk -v "$disk" | grep -q 'No problems found' || die "sgdisk -v complains about $disk"
  man_step "sgdisk -o; 1: 2048 +8M type 0700 'Basic data'; 2: +4M type 8300 'Linux data' (left empty); 3: +4M type GUID 48616C79-6172-4421-8000-464958545552 'Halyard custom'; fixed disk and partition GUIDs"
  local s1 s2 s3 n1 n2 n3
  read -r s1 n1 < <(sgdisk -i 1 "$disk" | awk '/^First sector:/ { f = $3 } /^Partition size:/ { print f, $3 }')
  read -r s2 n2 < <(sgdisk -i 2 "$disk" | awk '/^First sector:/ { f = $3 } /^Partition size:/ { print f, $3 }')
  read -r s3 n3 < <(sgdisk -i 3 "$disk" | awk '/^First sector:/ { f = $3 } /^Partition size:/ { print f, $3 }')
  M_PREFIX=p0/
  new_ntfs "$p" 8 -p "$s1" -H 255 -S 63
  small_ntfs "$p" gpt
  put_part "$disk" "$p" "$s1"
  man_partition "0 $s1 $n1 NTFS FIX"
  man_partition "1 $s2 $n2 UNKNOWN -"
  M_PREFIX=p2/
  new_fat "$p" 12 $((n3 / 2)) 4 12000099 "$s3"
  small_fat "$p" custom
  put_part "$disk" "$p" "$s3"
  man_partition "2 $s3 $n3 FAT12 FIX"
  M_PREFIX=""
  man_write "$disk" "$OUT"
  check_image "$disk"
}

# A camera card after a format: pictures, audio and video copied onto a wiped (zeroed) FAT16
# card, then the card formatted again, so that its files are found by their content only.
build_demo_media() {
  man_begin demo-media
  local img="$WORK/demo-media.img" s="$ROOT/tests/raw/samples"
  rm -f "$img"
  truncate -s 16M "$img"
  SOURCE_DATE_EPOCH=$T0 mkfs.fat -F 16 -s 4 -n CARD -i 0d15c0de "$img" >/dev/null
  man_tool mkfs.fat mcopy
  man_step "truncate -s 16M (a wiped card); SOURCE_DATE_EPOCH=$T0 mkfs.fat -F 16 -s 4 -n CARD -i 0d15c0de IMG"
  man_step "files by mcopy -m from tests/raw/samples (made by tools/make-carving-samples.sh)"
  local d
  for d in DCIM DCIM/100CAMERA Pictures Music Videos; do
    SOURCE_DATE_EPOCH=$T0 mmd -i "$img" "::/$d"
  done
  local i=0 pair rel src mt
  for pair in \
    DCIM/100CAMERA/IMG_0001.JPG:photo-large.jpg DCIM/100CAMERA/IMG_0002.JPG:photo-grey.jpg \
    DCIM/100CAMERA/IMG_0003.JPG:photo-progressive.jpg DCIM/100CAMERA/MOV_0004.MP4:clip.mp4 \
    DCIM/100CAMERA/MOV_0005.MOV:clip.mov Pictures/drawing.png:image-rgb.png \
    Pictures/scan.tif:image-le.tif Pictures/layers.psd:image-rle.psd \
    Pictures/animation.gif:animation.gif Music/tone.mp3:tone.mp3 Music/tone.ogg:tone.ogg \
    Music/tone.wav:tone.wav Music/tone.wma:tone.wma Videos/clip.webm:clip.webm \
    Videos/clip.avi:clip.avi Videos/clip.wmv:clip.wmv Videos/clip.mkv:clip.mkv; do
    rel=${pair%%:*} src=${pair#*:}
    i=$((i + 1)) mt=$((T0 + 86400 * 100 + i * 600))
    cp "$s/$src" "$WORK/content.bin"
    touch -d "@$mt" "$WORK/content.bin"
    SOURCE_DATE_EPOCH=$mt mcopy -m -o -i "$img" "$WORK/content.bin" "::/$rel"
    rec_add "$rel" file "$(stat -c %s "$WORK/content.bin")" "$(sha_of "$WORK/content.bin")" lost "$mt" "sample:$src"
  done
  SOURCE_DATE_EPOCH=$T0 mkfs.fat -F 16 -s 4 -n CARD -i 0d15c0df "$img" >/dev/null
  man_step "SOURCE_DATE_EPOCH=$T0 mkfs.fat -F 16 -s 4 -n CARD -i 0d15c0df IMG: formatted again, every file lost"
  [[ -z $(mdir -i "$img" -b :: 2>/dev/null) ]] || die "the formatted card still lists files"
  man_comment "check: after the second mkfs.fat, mdir lists nothing; the files' bytes remain in the data area"
  man_write "$img" "$DEMO"
}

# lost-mbr: FAT16, FAT32, NTFS and exFAT partitions made through an MBR, whose sector 0 is then
# zeroed: the partitions are found only by their own structures (Partition Recovery)
build_lost_mbr() {
  man_begin lost-mbr
  local disk="$WORK/lost-mbr.img" p="$WORK/part.img"
  rm -f "$disk"
  truncate -s 64M "$disk"
  man_tool sfdisk
  sfdisk -q "$disk" <<'TXT'
label: dos
label-id: 0x48616c7a
2048,24576,6
26624,69632,c
96256,16384,7
112640,16384,7
TXT
  man_step "truncate -s 64M; sfdisk: dos, id 0x48616c7a; 2048+24576 type 6, 26624+69632 type c, 96256+16384 type 7, 112640+16384 type 7"
  M_PREFIX=p0/
  new_fat "$p" 16 12288 4 16000002 2048
  small_fat "$p" lost16
  put_part "$disk" "$p" 2048
  man_partition "0 2048 24576 FAT16 FIX"
  M_PREFIX=p1/
  new_fat "$p" 32 34816 1 32000002 26624
  small_fat "$p" lost32
  put_part "$disk" "$p" 26624
  man_partition "1 26624 69632 FAT32 FIX"
  M_PREFIX=p2/
  new_ntfs "$p" 8 -p 96256 -H 255 -S 63
  small_ntfs "$p" lostntfs
  put_part "$disk" "$p" 96256
  man_partition "2 96256 16384 NTFS FIX"
  M_PREFIX=p3/
  new_exfat "$p" 8
  small_exfat "$p" lostexfat
  put_part "$disk" "$p" 112640
  man_partition "3 112640 16384 exFAT FIXEXFAT"
  M_PREFIX=""
  dd if=/dev/zero of="$disk" bs=512 count=1 conv=notrunc status=none
  man_step "dd if=/dev/zero of=DISK bs=512 count=1 conv=notrunc: the MBR (boot code, table and signature) is gone"
  man_write "$disk" "$OUT"
  check_image "$disk"
}

# gpt-ntfs-noboot: a GPT disk whose NTFS boot sector and its backup were wiped (the $MFT and
# its mirror remain), with a FAT12 partition after it
build_gpt_ntfs_noboot() {
  man_begin gpt-ntfs-noboot
  local disk="$WORK/gpt-ntfs-noboot.img" p="$WORK/part.img"
  rm -f "$disk"
  truncate -s 24M "$disk"
  man_tool sgdisk
  sgdisk -o -n 1:2048:+12M -t 1:0700 -c 1:"Basic data" -n 2:0:+4M -t 2:0700 -c 2:"Basic data" "$disk" >/dev/null 2>&1
  sgdisk -U 48616C79-6172-4421-8000-000000000002 -u 1:48616C79-6172-4421-8000-000000000021 \
    -u 2:48616C79-6172-4421-8000-000000000022 "$disk" >/dev/null 2>&1
  sgdisk -v "$disk" | grep -q 'No problems found' || die "sgdisk -v complains about $disk"
  man_step "sgdisk -o; 1: 2048 +12M type 0700; 2: +4M type 0700; fixed disk and partition GUIDs"
  local s1 s2 n1 n2
  read -r s1 n1 < <(sgdisk -i 1 "$disk" | awk '/^First sector:/ { f = $3 } /^Partition size:/ { print f, $3 }')
  read -r s2 n2 < <(sgdisk -i 2 "$disk" | awk '/^First sector:/ { f = $3 } /^Partition size:/ { print f, $3 }')
  M_PREFIX=p0/
  new_ntfs "$p" 12 -p "$s1" -H 255 -S 63
  small_ntfs "$p" noboot
  put_part "$disk" "$p" "$s1"
  man_partition "0 $s1 $n1 NTFS FIX"
  M_PREFIX=p1/
  new_fat "$p" 12 $((n2 / 2)) 4 12000077 "$s2"
  small_fat "$p" after
  put_part "$disk" "$p" "$s2"
  man_partition "1 $s2 $n2 FAT12 FIX"
  M_PREFIX=""
  dd if=/dev/zero of="$disk" bs=512 seek="$s1" count=1 conv=notrunc status=none
  dd if=/dev/zero of="$disk" bs=512 seek=$((s1 + n1 - 1)) count=1 conv=notrunc status=none
  man_step "dd zeros over the NTFS boot sector (sector $s1) and its backup (sector $((s1 + n1 - 1)))"
  man_write "$disk" "$OUT"
  check_image "$disk"
}

# ======================================================= FAT, scanned ====
# fat32-lost-fats: a FAT32 volume (1 KiB clusters) whose boot sector, FSInfo, backup boot
# sector and both FATs were zeroed: only its folders remain to find it by
build_fat32_lost_fats() {
  man_begin fat32-lost-fats
  local img="$WORK/fat32-lost-fats.img" data
  new_fat "$img" 32 73728 2 32000010
  fat_content "$img" 0
  cp "$img" "$WORK/intact.img"
  data=$(fsstat "$img" | awk '/^\* Data Area:/ { split($4, a, "-"); print a[1] }')
  [[ -n $data ]] || die "no data area start for $img"
  man_comment "check: data area (cluster 2) at sector $data, 2 sectors per cluster (fsstat, before the wipe)"
  dd if=/dev/zero of="$img" bs=512 count="$data" conv=notrunc status=none
  man_step "dd if=/dev/zero bs=512 count=$data: the boot sector, FSInfo, backup boot sector and both FATs (sectors 0-$((data - 1))) are zeroed"
  man_write "$img" "$OUT"
  check_image "$WORK/intact.img"  # The Sleuth Kit reads the volume before the wipe
}

# fat-deleted-folder: a FAT16 folder (512-byte clusters) grown in three pieces with other data
# between them, a subfolder in the second piece, then deleted with everything in it
build_fat_deleted_folder() {
  man_begin fat-deleted-folder
  local img="$WORK/fat-deleted-folder.img" k
  new_fat "$img" 16 16384 1 16000020
  fat_dir "$img" "Grown Folder" $((T0 + 70000))
  # "." and ".." and four names of three entries each fill the first cluster (16 entries)
  for k in 1 2 3 4; do
    fat_file "$img" "Grown Folder/first piece file $k.txt" text "grown-a$k" $((700 + 90 * k)) $((T0 + 70010 + 2 * k))
  done
  fat_file "$img" "between.bin" rand between 5000 $((T0 + 70100))
  fat_dir "$img" "Grown Folder/Inner Folder" $((T0 + 70110))
  fat_file "$img" "Grown Folder/Inner Folder/inner file.txt" text grown-inner 1500 $((T0 + 70120))
  for k in 1 2 3 4; do
    fat_file "$img" "Grown Folder/second piece file $k.txt" text "grown-b$k" $((900 + 70 * k)) $((T0 + 70200 + 2 * k))
  done
  fat_file "$img" "between two.bin" rand between2 3000 $((T0 + 70300))
  for k in 1 2 3; do
    fat_file "$img" "Grown Folder/third piece file $k.txt" text "grown-c$k" $((1100 + 50 * k)) $((T0 + 70400 + 2 * k))
  done
  fat_file "$img" "kept.txt" text kept 800 $((T0 + 70500))
  local chain
  chain=$(mshowfat -i "$img" "::/Grown Folder" | grep -o '<.*>')
  (($(fat_chain_runs "$img" "Grown Folder") >= 3)) || die "Grown Folder is in fewer than 3 pieces: $chain"
  man_comment "check: 'Grown Folder' chain $chain (mshowfat)"
  fat_deltree "$img" "Grown Folder"
  man_step "mdeltree 'Grown Folder' (its chain is freed: only its first cluster is reached from its deleted entry)"
  man_write "$img" "$OUT"
  check_image "$img"
}

# fat32-reformat: a filled FAT32 volume formatted again by mkfs.fat (same layout, new serial and
# label), then a few new files; the old files are recorded deleted with the note "reformatted"
build_fat32_reformat() {
  man_begin fat32-reformat
  local img="$WORK/fat32-reformat.img" k
  new_fat "$img" 32 73728 2 32000030
  fat_dir "$img" "Old Docs" $((T0 + 80000))
  for k in 1 2 3; do
    fat_file "$img" "Old Docs/old document $k.txt" text "old-doc$k" $((2000 + 300 * k)) $((T0 + 80010 + 2 * k))
  done
  fat_file "$img" "old root file.txt" text old-root 2500 $((T0 + 80050))
  fat_dir "$img" "Old Photos" $((T0 + 80100))
  for k in 1 2 3; do
    fat_file "$img" "Old Photos/holiday $k.jpg" jpeg "old-photo$k" 320x240 $((T0 + 80110 + 2 * k))
  done
  fat_file "$img" "Old Photos/notes on photos.txt" text old-notes 1800 $((T0 + 80130))
  fat_dir "$img" "Old Photos/Trip" $((T0 + 80140))
  fat_file "$img" "Old Photos/Trip/map.jpg" jpeg old-map 64x64 $((T0 + 80150))
  SOURCE_DATE_EPOCH=$((T0 + 90000)) mkfs.fat -F 32 -S 512 -s 2 -n NEWVOL -i 32000031 "$img" >/dev/null
  man_step "SOURCE_DATE_EPOCH=$((T0 + 90000)) mkfs.fat -F 32 -S 512 -s 2 -n NEWVOL -i 32000031 IMG (formatted again over the files above)"
  local i
  for ((i = 0; i < ${#R_PATH[@]}; i++)); do R_STATE[i]=deleted; R_NOTES[i]=reformatted; done
  fat_dir "$img" "New" $((T0 + 90010))
  fat_file "$img" "New/new file.txt" text new-file 1200 $((T0 + 90020))
  fat_file "$img" "new photo.jpg" jpeg new-photo 96x64 $((T0 + 90030))
  man_comment "check: the old root (cluster 2) was cleared by mkfs.fat; 'New' took cluster 3, the first cluster of 'Old Docs'"
  man_comment "expect: of the old files, Full Recovery finds the folder 'Old Photos' (as DIRn below the volume root: the old root that named it is gone) with its four files and 'Trip/map.jpg', all whole, and carves the four old JPEGs again in free clusters; 'Old Docs' (its first cluster is now 'New') and 'old root file.txt' (in the cleared root) are not found"
  man_write "$img" "$OUT"
  check_image "$img"
}

# ntfs-under-fat32: an NTFS volume of 640 files in 8 folders (its MFT grows past the first
# 1100 sectors), whose partition table is then replaced by one FAT32 partition at the same
# start, smaller, formatted over it: the NTFS boot sector, the start of its MFT and the files
# whose records lay there are gone; its backup boot sector, $MFTMirr and later records remain
build_ntfs_under_fat32() {
  man_begin ntfs-under-fat32
  local disk="$WORK/ntfs-under-fat32.img" p="$WORK/part.img" m="$WORK/mnt" d i
  rm -f "$disk"
  truncate -s 64M "$disk"
  man_tool sfdisk
  sfdisk -q "$disk" <<'TXT'
label: dos
label-id: 0x48616c7b
2048,98304,7
TXT
  man_step "truncate -s 64M; sfdisk: dos, id 0x48616c7b; 2048+98304 type 7 (the old table)"
  M_PREFIX=old/
  new_ntfs "$p" 48 -p 2048 -H 255 -S 63
  # The 640 texts in one run of the generator (one per file is slow), then copied in.
  local gen="$WORK/gen" f rel mt
  mkdir -p "$gen"
  python3 - "$LIB_DIR" "$gen" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from gen import text_bytes
for d in range(1, 9):
    for i in range(1, 81):
        open(f"{sys.argv[2]}/{d}-{i:02d}", "wb").write(text_bytes(f"old-{d}-{i:02d}", 2000 + 37 * i))
PY
  ntfs_mount "$p" "$m"
  for d in 1 2 3 4 5 6 7 8; do
    mk_dir "$m" "Dir $d"
    for i in $(seq -w 1 80); do
      f="$gen/$d-$i" rel="Dir $d/note $d-$i.txt" mt=$((T0 + 70000 + 100 * d + 10#$i))
      cp "$f" "$m/$rel"
      touch -d "@$mt" "$m/$rel"
      rec_add "$rel" file "$(stat -c %s "$f")" "$(sha_of "$f")" live "$mt" -
    done
  done
  fix_dir_times "$m" $((T0 + 71000))
  ntfs_umount "$m"
  man_step "ntfs-3g: 8 folders Dir N of 80 text files each"
  put_part "$disk" "$p" 2048
  man_comment "overwritten partition: 2048 98304 NTFS FIX (its files under old/)"
  sfdisk -q "$disk" <<'TXT'
label: dos
label-id: 0x48616c7c
2048,69632,c
TXT
  man_step "sfdisk: dos, id 0x48616c7c; 2048+69632 type c (the new table over the old)"
  M_PREFIX=p0/
  new_fat "$p" 32 34816 1 32000003 2048
  small_fat "$p" newfat
  put_part "$disk" "$p" 2048
  man_partition "0 2048 69632 FAT32 FIX"
  M_PREFIX=""
  man_write "$disk" "$OUT"
  check_image "$disk"
}

# ================================================================ main ====
ALL=(ntfs-basic demo-ntfs demo-media fat12 fat16 fat32 exfat mbr3 mbr-logical gpt ntfs-compressed ntfs-mirror fat16-badfat fat32-badboot ntfs-4k-record exfat-4k mbr-loop ntfs-4k-sector ntfs-2m-cluster fat32-4k fat12-4k lost-mbr gpt-ntfs-noboot fat32-lost-fats fat-deleted-folder fat32-reformat ntfs-under-fat32)

main() {
  check_tools
  init_work
  mkdir -p "$OUT" "$DEMO"
  local names=("$@") n
  ((${#names[@]})) || names=("${ALL[@]}")
  for n in "${names[@]}"; do
    declare -F "build_${n//-/_}" >/dev/null || die "no such image: $n (known: ${ALL[*]})"
  done
  local built=()
  for n in "${names[@]}"; do
    "build_${n//-/_}"
    built+=("$n")
  done
  names=("${built[@]}")
  echo
  echo "Images:"
  ls -l "$OUT"/*.img.xz "$DEMO"/*.img.xz 2>/dev/null || true
  echo
  echo "TSK check (fls -r -p + icat against each manifest, NAME.tsk.txt):"
  for n in "${names[@]}"; do
    printf '%s:\n' "$n"; grep -h '^# \(summary\|fls\)' "$OUT/$n.tsk.txt" 2>/dev/null || grep -h '^# \(summary\|fls\)' "$DEMO/$n.tsk.txt" 2>/dev/null || true
  done
}

main "$@"
