# shellcheck shell=bash
# Shared helpers for tools/make-fixtures.sh: temp space and cleanup, FUSE
# mounts, deterministic file content, and the manifest records.
#
# A manifest is kept in memory while an image is built: comment lines
# (tools, steps, partitions) and one record per file or folder ever created.
# Records are addressed by their path inside the volume; M_PREFIX ("p1/")
# is put in front for partitioned disks.

LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
GEN="$LIB_DIR/gen.py"
TSKCHECK="$LIB_DIR/tskcheck.py"

export MTOOLS_SKIP_CHECK=1
export TZ=UTC
export LC_ALL=C.UTF-8

die() { echo "make-fixtures: $*" >&2; exit 1; }
log() { echo "== $*" >&2; }

# ---------------------------------------------------------------- tools ----
# tool:debian-package
TOOL_PACKAGES=(
  mkntfs:ntfs-3g ntfs-3g:ntfs-3g ntfsinfo:ntfs-3g ntfscluster:ntfs-3g
  mkfs.fat:dosfstools fsck.fat:dosfstools
  mcopy:mtools mmd:mtools mdel:mtools mdeltree:mtools mattrib:mtools mdir:mtools mrd:mtools
  mkfs.exfat:exfatprogs mount.exfat-fuse:exfat-fuse
  sfdisk:fdisk sgdisk:gdisk losetup:mount
  setfattr:attr getfattr:attr xz:xz-utils
  fls:sleuthkit icat:sleuthkit istat:sleuthkit mmls:sleuthkit fsstat:sleuthkit ifind:sleuthkit
  python3:python3 fuser:psmisc sha256sum:coreutils xxd:xxd
)

check_tools() {
  local missing=() entry tool pkg
  for entry in "${TOOL_PACKAGES[@]}"; do
    tool=${entry%%:*}; pkg=${entry#*:}
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool (Debian package: $pkg)")
  done
  if ((${#missing[@]})); then
    printf 'make-fixtures: missing tool: %s\n' "${missing[@]}" >&2
    exit 1
  fi
  [[ $(id -u) == 0 ]] || die "must run as root (loop devices and FUSE mounts)"
}

# Version of the Debian package that ships TOOL, without epoch and revision.
tool_version() {
  local tool=$1 entry pkg=""
  for entry in "${TOOL_PACKAGES[@]}"; do
    [[ ${entry%%:*} == "$tool" ]] && pkg=${entry#*:}
  done
  local v
  v=$(dpkg-query -W -f '${Version}' "$pkg" 2>/dev/null || echo unknown)
  v=${v#*:}
  v=${v%%-*}
  v=${v%%+*}
  echo "$tool $v"
}

# ------------------------------------------------------- temp & cleanup ----
WORK=""
MOUNTS=()
LOOPS=()

cleanup() {
  local m l
  for m in "${MOUNTS[@]}"; do
    mountpoint -q "$m" 2>/dev/null && umount "$m" 2>/dev/null || true
  done
  for l in "${LOOPS[@]}"; do
    losetup "$l" >/dev/null 2>&1 && losetup -d "$l" 2>/dev/null || true
  done
  [[ -n $WORK && -d $WORK ]] && rm -rf "$WORK"
}

init_work() {
  WORK=$(mktemp -d /tmp/halyard-fixtures.XXXXXX)
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Wait until no process holds FILE open (a FUSE daemon still flushing).
wait_released() {
  local i
  for ((i = 0; i < 100; i++)); do
    fuser -s "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  die "$1 still in use"
}

# ntfs_mount IMG MNT [extra -o options]
ntfs_mount() {
  mkdir -p "$2"
  ntfs-3g -o "streams_interface=xattr${3:+,$3}" "$1" "$2"
  MOUNTS+=("$2")
  NTFS_IMG=$1
}
ntfs_umount() {
  sync
  umount "$1"
  wait_released "$NTFS_IMG"
}

# exfat_mount IMG MNT: through a loop device (exfat-fuse wants a block device)
exfat_mount() {
  mkdir -p "$2"
  EXFAT_LOOP=$(losetup -f --show "$1")
  LOOPS+=("$EXFAT_LOOP")
  mount.exfat-fuse "$EXFAT_LOOP" "$2"
  MOUNTS+=("$2")
}
exfat_umount() {
  sync
  umount "$1"
  wait_released "$EXFAT_LOOP"
  losetup -d "$EXFAT_LOOP"
}

# -------------------------------------------------------------- content ----
# gen_content KIND SEED SIZE: rand|text|mixed|zero, or jpeg with SIZE "WxH"
gen_content() {
  case $1 in
    zero) head -c "$3" /dev/zero ;;
    jpeg) python3 "$GEN" jpeg "$2" "${3%x*}" "${3#*x}" ;;
    *) python3 "$GEN" "$1" "$2" "$3" ;;
  esac
}
sha_of() { sha256sum "$1" | cut -d' ' -f1; }

# ------------------------------------------------------------- manifest ----
M_NAME=""
M_PREFIX=""
M_HEAD=()
R_PATH=() R_KIND=() R_SIZE=() R_SHA=() R_STATE=() R_MTIME=() R_NOTES=()

man_begin() {
  M_NAME=$1
  M_PREFIX=""
  M_HEAD=("# Halyard fixture image: $1")
  R_PATH=() R_KIND=() R_SIZE=() R_SHA=() R_STATE=() R_MTIME=() R_NOTES=()
  log "building $1"
}
man_comment() { M_HEAD+=("# $*"); }
man_tool() { local t; for t in "$@"; do M_HEAD+=("# tool: $(tool_version "$t")"); done; }
man_step() { M_HEAD+=("# step: $*"); }
man_partition() { M_HEAD+=("# partition: $*"); }

rec_add() { # path kind size sha state mtime notes
  R_PATH+=("$M_PREFIX$1") R_KIND+=("$2") R_SIZE+=("$3") R_SHA+=("$4")
  R_STATE+=("$5") R_MTIME+=("$6") R_NOTES+=("${7:--}")
}
# index of the newest record with PATH (inside the current prefix)
rec_idx() {
  local p="$M_PREFIX$1" i
  for ((i = ${#R_PATH[@]} - 1; i >= 0; i--)); do
    [[ ${R_PATH[i]} == "$p" ]] && { echo "$i"; return 0; }
  done
  die "no manifest record for $p"
}
rec_note() { # path note...
  local i n
  i=$(rec_idx "$1"); shift
  for n in "$@"; do
    if [[ ${R_NOTES[i]} == - ]]; then R_NOTES[i]=$n
    elif [[ ,${R_NOTES[i]}, != *",$n,"* ]]; then R_NOTES[i]+=",$n"; fi
  done
}
rec_deleted() { # path [note...]
  local i
  i=$(rec_idx "$1")
  [[ ${R_STATE[i]} == live ]] || die "$1 is already deleted"
  R_STATE[i]=deleted
  (($# > 1)) && rec_note "$@"
  return 0
}
rec_mtime() { local i; i=$(rec_idx "$1"); R_MTIME[i]=$2; }
rec_get() { # path field-array-name
  local i; i=$(rec_idx "$1"); local -n arr=$2; echo "${arr[i]}"
}
# live records under a folder (relative paths, deepest first)
rec_live_under() {
  local dir="$M_PREFIX$1/" i
  for ((i = ${#R_PATH[@]} - 1; i >= 0; i--)); do
    [[ ${R_STATE[i]} == live && ${R_PATH[i]} == "$dir"* ]] && echo "${R_PATH[i]#"$M_PREFIX"}"
  done | awk -F/ '{ print NF "\t" $0 }' | sort -t$'\t' -k1,1nr -s | cut -f2-
}
rec_live_dirs() {
  local i
  for ((i = 0; i < ${#R_PATH[@]}; i++)); do
    [[ ${R_STATE[i]} == live && ${R_KIND[i]} == dir && ${R_PATH[i]} == "$M_PREFIX"* ]] &&
      echo "${R_PATH[i]#"$M_PREFIX"}"
  done
  return 0
}

# man_write IMG DESTDIR: xz the image and write the manifest beside it
man_write() {
  local img=$1 dest=$2 i
  local out="$dest/$M_NAME.manifest"
  {
    printf '%s\n' "${M_HEAD[0]}"
    printf '# image-bytes: %s\n' "$(stat -c %s "$img")"
    printf '%s\n' "${M_HEAD[@]:1}"
    printf '# columns: path\tkind\tsize\tsha256\tstate\tmtime\tnotes\n'
    for ((i = 0; i < ${#R_PATH[@]}; i++)); do
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${R_PATH[i]}" "${R_KIND[i]}" "${R_SIZE[i]}" \
        "${R_SHA[i]}" "${R_STATE[i]}" "${R_MTIME[i]}" "${R_NOTES[i]}"
    done
  } >"$out.tmp"
  mv "$out.tmp" "$out"
  xz -9e -T1 -c "$img" >"$dest/$M_NAME.img.xz.tmp"
  mv "$dest/$M_NAME.img.xz.tmp" "$dest/$M_NAME.img.xz"
  log "wrote $dest/$M_NAME.img.xz ($(stat -c %s "$dest/$M_NAME.img.xz") bytes) and $M_NAME.manifest"
}

# ------------------------------------------- files on a mounted volume ----
# (NTFS through ntfs-3g, exFAT through exfat-fuse)

# mk_file MNT REL KIND SEED SIZE MTIME [NOTES]
mk_file() {
  local mnt=$1 rel=$2 kind=$3 seed=$4 size=$5 mt=$6 notes=${7:--}
  local tmp="$WORK/content.bin"
  gen_content "$kind" "$seed" "$size" >"$tmp"
  cat "$tmp" >"$mnt/$rel"
  touch -d "@$mt" "$mnt/$rel"
  cmp -s "$tmp" "$mnt/$rel" || die "read-back differs: $rel"
  rec_add "$rel" file "$(stat -c %s "$tmp")" "$(sha_of "$tmp")" live "$mt" "$notes"
}
# mk_text MNT REL MTIME [NOTES] <text
mk_text() {
  local mnt=$1 rel=$2 mt=$3 notes=${4:--}
  local tmp="$WORK/content.txt"
  cat >"$tmp"
  cat "$tmp" >"$mnt/$rel"
  touch -d "@$mt" "$mnt/$rel"
  rec_add "$rel" file "$(stat -c %s "$tmp")" "$(sha_of "$tmp")" live "$mt" "$notes"
}
# mk_dir MNT REL [NOTES]: mtime is fixed later by fix_dir_times
mk_dir() {
  mkdir "$1/$2"
  rec_add "$2" dir 0 - live - "${3:--}"
}
# rm_file MNT REL [NOTES]
rm_file() {
  rm "$1/$2"
  rec_deleted "$2" "${@:3}"
}
# rm_tree MNT REL MTIME: delete a folder and all in it, files first
rm_tree() {
  local mnt=$1 rel=$2 mt=$3 p
  while IFS= read -r p; do
    if [[ -d "$mnt/$p" ]]; then
      touch -d "@$mt" "$mnt/$p"; rec_mtime "$p" "$mt"; rmdir "$mnt/$p"
    else
      rm "$mnt/$p"
    fi
    rec_deleted "$p" in-deleted-dir
  done < <(rec_live_under "$rel")
  touch -d "@$mt" "$mnt/$rel"; rec_mtime "$rel" "$mt"
  rmdir "$mnt/$rel"
  rec_deleted "$rel"
}
# fix_dir_times MNT MTIME: give every live folder a fixed mtime (before unmount)
fix_dir_times() {
  local d
  while IFS= read -r d; do
    touch -d "@$2" "$1/$d"
    rec_mtime "$d" "$2"
  done < <(rec_live_dirs)
}

# ---------------------------------------------------- FAT through mtools ----
# mtools takes the time of new folders from SOURCE_DATE_EPOCH and, with -m,
# a copied file's time from the host file.

# fat_file IMG REL KIND SEED SIZE MTIME [NOTES]
fat_file() {
  local img=$1 rel=$2 kind=$3 seed=$4 size=$5 mt=$6 notes=${7:--}
  local tmp="$WORK/content.bin"
  gen_content "$kind" "$seed" "$size" >"$tmp"
  touch -d "@$mt" "$tmp"
  SOURCE_DATE_EPOCH=$mt mcopy -m -o -i "$img" "$tmp" "::/$rel"
  rec_add "$rel" file "$(stat -c %s "$tmp")" "$(sha_of "$tmp")" live "$mt" "$notes"
}
# fat_text IMG REL MTIME [NOTES] <text
fat_text() {
  local img=$1 rel=$2 mt=$3 notes=${4:--}
  local tmp="$WORK/content.txt"
  cat >"$tmp"
  touch -d "@$mt" "$tmp"
  SOURCE_DATE_EPOCH=$mt mcopy -m -o -i "$img" "$tmp" "::/$rel"
  rec_add "$rel" file "$(stat -c %s "$tmp")" "$(sha_of "$tmp")" live "$mt" "$notes"
}
# fat_dir IMG REL MTIME
fat_dir() {
  SOURCE_DATE_EPOCH=$3 mmd -i "$1" "::/$2"
  rec_add "$2" dir 0 - live "$3" "${4:--}"
}
# fat_del IMG REL [NOTES]
fat_del() {
  SOURCE_DATE_EPOCH=$FAT_DEL_TIME mdel -i "$1" "::/$2"
  rec_deleted "$2" "${@:3}"
}
# fat_deltree IMG REL: the folder and everything in it
fat_deltree() {
  local p
  SOURCE_DATE_EPOCH=$FAT_DEL_TIME mdeltree -i "$1" "::/$2"
  while IFS= read -r p; do rec_deleted "$p" in-deleted-dir; done < <(rec_live_under "$2")
  rec_deleted "$2"
}
# fat_attr IMG REL FLAGS... (e.g. +h +s +r), and the matching notes
fat_attr() {
  local img=$1 rel=$2 f; shift 2
  mattrib -i "$img" "$@" "::/$rel"
  for f in "$@"; do
    case $f in
      +h) rec_note "$rel" hidden ;;
      +s) rec_note "$rel" system ;;
      +r) rec_note "$rel" readonly ;;
    esac
  done
}
FAT_DEL_TIME=1717243200
