#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when missing.
# Runs apt-get as root, or through sudo for another user.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config xz-utils
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost-regex-dev libcli11-dev libjpeg-dev libsqlite3-dev nlohmann-json3-dev zlib1g-dev libssl-dev
    sleuthkit ntfs-3g xxd shared-mime-info fdisk mtools dosfstools python3 gdisk fuse3 libfuse3-dev
    libewf-dev libvhdi-dev libvmdk-dev libqcow-dev libxml2-utils ewf-tools qemu-utils
    qt6-base-dev qt6-image-formats-plugins fonts-liberation2 xvfb xauth
    fonts-wqy-microhei qt6-translations-l10n
    desktop-file-utils appstream man-db dpkg-dev lintian
)
# --bench: what the bench/ scripts need (their images' files, the reference carver and imager,
# python3).
if [ "${1:-}" = "--bench" ]; then
    packages+=(testdisk imagemagick ffmpeg p7zip-full openssl time python3 gddrescue)
fi
# --samples: what tools/make-document-samples.sh needs (the office formats, PDF, RTF and HTML
# from LibreOffice headless; the archives from zip, p7zip and gcab).
if [ "${1:-}" = "--samples" ]; then
    packages+=(libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
               zip p7zip-full gcab)
fi

# --list: the packages above, one a line (the test-tools check reads them).
if [ "${1:-}" = "--list" ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    run=()
elif command -v sudo >/dev/null 2>&1; then
    run=(sudo)
else
    echo "error: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq || true
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
