#!/usr/bin/env bash
# halyard-cli info: sources it opens and the bad inputs it refuses, with their exit codes.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"


xz -dc "$src/tests/fixtures/images/ntfs-basic.img.xz" >"$tmp/ntfs.img"
bytes=$(stat -c %s "$tmp/ntfs.img")

expect 0 "Sectors: $((bytes / 512))" -- "$cli" info "$tmp/ntfs.img"
expect 0 "image file" -- "$cli" info "$tmp/ntfs.img"
expect 0 "File system at sector 0: NTFS, label \"FIX\", $((bytes / 512 - 1)) sectors declared" -- "$cli" info "$tmp/ntfs.img"
expect 0 "Exit codes" -- "$cli" --help
expect 0 "halyard-cli " -- "$cli" --version
expect 2 "" -- "$cli"
expect 2 "" -- "$cli" info
expect 2 "" -- "$cli" frobnicate
expect 0 "(All Files): \*" -- "$cli" types
expect 0 "JPG    Graphics" -- "$cli" types
expect 1 "No such file or directory" -- "$cli" info "$tmp/missing.img"
expect 1 "is a directory" -- "$cli" info "$tmp"
head -c 100 /dev/zero >"$tmp/short.img"
expect 1 "smaller than one sector" -- "$cli" info "$tmp/short.img"
: >"$tmp/empty.img"
expect 1 "smaller than one sector" -- "$cli" info "$tmp/empty.img"

# A file the user may not read: run as an unprivileged user when we are root.
chmod 600 "$tmp/ntfs.img"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    chmod 755 "$tmp"
    expect 1 "Permission denied" -- setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" info "$tmp/ntfs.img"
elif [ "$(id -u)" -ne 0 ]; then
    chmod 000 "$tmp/ntfs.img"
    expect 1 "Permission denied" -- "$cli" info "$tmp/ntfs.img"
    chmod 600 "$tmp/ntfs.img"
fi

# A loop device over the image is a whole disk.
if [ "$(id -u)" -eq 0 ] && loop=$(losetup -f --show -r "$tmp/ntfs.img" 2>/dev/null); then
    expect 0 "Kind:    disk" -- "$cli" info "$loop"
    expect 0 "Sectors: $((bytes / 512))" -- "$cli" info "$loop"
    losetup -d "$loop"
else
    echo "note: loop device check skipped (needs root and a free loop device)"
fi

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all info checks passed"
