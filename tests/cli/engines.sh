#!/usr/bin/env bash
# Deleted Recovery on every fixture image, through halyard-cli: each deleted file of the
# manifest whose data was not reused is saved byte-identical in its folder (orphans in the
# lost-files folder). Deleted FAT files
# whose short name alone survives lose their first letter (the file system erased it), and a
# deleted fragmented FAT file is saved as the contiguous guess: both are counted, not failed.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

# check IMAGE [--partition N PREFIX]
check() {
    local name=$1 partition=${2:-} prefix=${3:-}
    local img=$tmp/$name.img out=$tmp/out-$name${partition:+-p$partition}
    [ -f "$img" ] || xz -dc "$src/tests/fixtures/images/$name.img.xz" >"$img"
    mkdir -p "$out"
    local args=(recover "$img" --mode deleted --out "$out")
    [ -n "$partition" ] && args+=(--partition "$partition")
    if ! "$cli" "${args[@]}" >"$out.log" 2>&1; then
        fail "$name${partition:+ partition $partition}: recover exited non-zero"; sed 's/^/    /' "$out.log" | head -5
        return
    fi
    local volume
    volume=$(find "$out" -mindepth 1 -maxdepth 1 -type d | head -1)
    local saved=0 expected=0 renamed=0 guessed=0
    while IFS=$'\t' read -r path kind size sha state mtime notes; do
        case "$path" in '#'*|'') continue ;; esac
        [ "$kind" = file ] && [ "$state" = deleted ] || continue
        if [ -n "$prefix" ]; then
            case "$path" in "$prefix"*) path=${path#"$prefix"} ;; *) continue ;; esac
        fi
        case ",$notes," in *,overwritten,*|*,damaged-fat,*) continue ;; esac
        expected=$((expected + 1))
        local f=$volume/$path
        # A file whose folder's record was reused lands in a group of the lost-files folder.
        case ",$notes," in *,orphan,*) f=$(find "$volume/LostFiles" -type f -name "$(basename "$path")" 2>/dev/null | head -1) ;; esac
        if [ ! -f "$f" ]; then
            local dir base
            dir=$(dirname "$path") base=$(basename "$path")
            # A bare short name keeps all but its first letter.
            if [ "$base" = "$(printf '%s' "$base" | tr a-z A-Z)" ] || [ ${#base} -le 12 ]; then
                local rest=${base:1}
                if ls "$volume/$dir" 2>/dev/null | grep -qix -- ".${rest//./\\.}"; then
                    renamed=$((renamed + 1)); continue
                fi
            fi
            fail "$name: not saved: $path"; continue
        fi
        if [ "$(sha256sum "$f" | cut -d' ' -f1)" != "$sha" ]; then
            case ",$notes," in *,fragmented,*) guessed=$((guessed + 1)); continue ;; esac
            fail "$name: content differs: $path ($notes)"; continue
        fi
        saved=$((saved + 1))
    done <"$src/tests/fixtures/images/$name.manifest"
    echo "$name${partition:+ p$partition}: $saved of $expected deleted files byte-identical ($renamed under their erased short name, $guessed fragmented files guessed contiguous)"
}

check ntfs-basic
check ntfs-compressed
check ntfs-mirror
check fat12
check fat16
check fat32
check fat32-badboot
check exfat
check exfat-4k
check ntfs-4k-record
check ntfs-4k-sector
check ntfs-2m-cluster
check fat32-4k
check fat12-4k
check mbr3 0 p0/
check mbr3 1 p1/
check mbr3 2 p2/
check gpt 0 p0/

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all engine checks passed"
