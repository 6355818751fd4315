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
data_runs() { # IMG INODE: count contiguous cluster runs in istat's list
  istat "$1" "$2" | awk '
    /^Type: \$DATA/ { inside = 1; next }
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
    python3 "$TSKCHECK" "$img" "$dest/$M_NAME.manifest"
  } >"$dest/$M_NAME.tsk.txt"
  tail -n 1 "$dest/$M_NAME.tsk.txt" >&2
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

# ================================================================ main ====
ALL=(ntfs-basic)

main() {
  check_tools
  init_work
  mkdir -p "$OUT" "$DEMO"
  local names=("$@") n
  ((${#names[@]})) || names=("${ALL[@]}")
  for n in "${names[@]}"; do
    declare -F "build_${n//-/_}" >/dev/null || die "no such image: $n"
  done
  for n in "${names[@]}"; do
    "build_${n//-/_}"
  done
  echo
  echo "Images:"
  ls -l "$OUT"/*.img.xz "$DEMO"/*.img.xz 2>/dev/null || true
  echo
  echo "TSK check (fls -r -p + icat against each manifest, NAME.tsk.txt):"
  for n in "${names[@]}"; do
    printf '%s: ' "$n"; tail -n 1 "$OUT/$n.tsk.txt" 2>/dev/null || tail -n 1 "$DEMO/$n.tsk.txt"
  done
}

main "$@"
