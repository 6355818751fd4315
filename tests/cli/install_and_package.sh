#!/usr/bin/env bash
# `make install` and `make package`, without root: the build installed into a scratch root
# (DESTDIR) holds the two programs and their desktop files, each of which passes its
# validator; the Debian package unpacked into another scratch root holds the same under /usr,
# declares its shared-library dependencies, and its halyard-cli runs from there.
# Sanitized builds are not installed or packaged (their programs need the sanitizer's runtime).
set -u
cli=$1 src=$(realpath "$2") tmp=$3
build=$(realpath "$(dirname "$cli")")
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
if grep -q '^HALYARD_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "note: install and package checks skipped (sanitized build)"
    rm -rf "$tmp"
    exit 0
fi
app_built=0
[ -x "$build/app/halyard" ] && app_built=1

# What both the installed tree and the package hold, under PREFIX of ROOT.
check_tree() {  # check_tree ROOT PREFIX WHAT
    local root=$1 prefix=$2 what=$3 share=$1$2/share
    local files=(
        "bin/halyard-cli"
        "share/applications/halyard.desktop"
        "share/icons/hicolor/scalable/apps/halyard.svg"
        "share/metainfo/org.orrery.halyard.metainfo.xml"
        "share/polkit-1/actions/org.orrery.halyard.policy"
        "share/man/man1/halyard-cli.1.gz"
        "share/man/man1/halyard.1.gz"
        "share/bash-completion/completions/halyard-cli"
    )
    [ "$app_built" = 1 ] && files+=("bin/halyard")
    for size in 16 32 48 64 128 256; do files+=("share/icons/hicolor/${size}x${size}/apps/halyard.png"); done
    for f in "${files[@]}"; do
        [ -s "$root$prefix/$f" ] || fail "$what: $prefix/$f missing"
    done
    out=$(desktop-file-validate "$share/applications/halyard.desktop" 2>&1 | grep -v 'hint:') &&
        [ -n "$out" ] && fail "$what: desktop-file-validate: $out"
    grep -qx 'Categories=System;Utility;' "$share/applications/halyard.desktop" ||
        fail "$what: the desktop entry's categories"
    grep -qx "Exec=pkexec $prefix/bin/halyard" "$share/applications/halyard.desktop" ||
        fail "$what: the desktop entry's administrator action does not run $prefix/bin/halyard"
    out=$(appstreamcli validate --no-net "$share/metainfo/org.orrery.halyard.metainfo.xml" 2>&1) ||
        fail "$what: appstreamcli validate: $out"
    grep -q ">$prefix/bin/halyard</annotate>" "$share/polkit-1/actions/org.orrery.halyard.policy" ||
        fail "$what: the polkit action does not name $prefix/bin/halyard"
    grep -q 'policykit.exec.allow_gui">true<' "$share/polkit-1/actions/org.orrery.halyard.policy" ||
        fail "$what: the polkit action does not keep the display"
    python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
        "$share/polkit-1/actions/org.orrery.halyard.policy" 2>/dev/null ||
        fail "$what: the polkit action is not well-formed XML"
    for page in halyard-cli halyard; do
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$share/man/man1/$page.1.gz" 2>&1 >/dev/null)
        [ -n "$out" ] && fail "$what: man --warnings $page.1: $out"
    done
    # Every command halyard-cli has is in its man page and its completion.
    local commands
    commands=$("$root$prefix/bin/halyard-cli" --help | awk '/^Subcommands:/ { on = 1; next } on && !NF { exit } on { print $1 }')
    [ -n "$commands" ] || fail "$what: halyard-cli --help lists no commands"
    local man_text
    man_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$share/man/man1/halyard-cli.1.gz" 2>/dev/null)
    for c in $commands; do
        grep -qE "^ +$c( |$)" <<<"$man_text" || fail "$what: the man page does not describe '$c'"
        grep -qw "$c" "$share/bash-completion/completions/halyard-cli" ||
            fail "$what: the completion does not offer '$c'"
    done
    # The completion completes a command and a mode.
    out=$(bash -c 'source "$1"; COMP_WORDS=(halyard-cli sc); COMP_CWORD=1; _halyard_cli; echo "${COMPREPLY[*]}";
                   COMP_WORDS=(halyard-cli scan x.img --mode p); COMP_CWORD=4; _halyard_cli; echo "${COMPREPLY[*]}"' \
              _ "$share/bash-completion/completions/halyard-cli" 2>&1)
    [ "$out" = $'scan\npartition' ] || fail "$what: completion gave '$out'"
}

# make install DESTDIR=...: the default prefix.
root="$tmp/installed"
if out=$(DESTDIR="$root" cmake --install "$build" --prefix /usr/local 2>&1); then
    check_tree "$root" /usr/local "make install"
    version=$("$root/usr/local/bin/halyard-cli" --version 2>&1) || fail "installed halyard-cli --version: $version"
else
    fail "cmake --install: $out"
fi

# make package: a Debian package, unpacked without root.
if out=$(cpack --config "$build/CPackConfig.cmake" -B "$tmp/package" 2>&1); then
    deb=$(ls "$tmp"/package/halyard_*.deb 2>/dev/null | head -1)
    if [ -z "$deb" ]; then
        fail "cpack made no .deb: $out"
    else
        fields=$(dpkg-deb --field "$deb")
        grep -q '^Package: halyard$' <<<"$fields" || fail "package name: $fields"
        grep -qE '^Depends: .*libc6' <<<"$fields" || fail "no shared-library dependencies: $fields"
        if [ "$app_built" = 1 ]; then
            grep -qE '^Depends: .*libqt6widgets6' <<<"$fields" || fail "no Qt dependency: $fields"
        fi
        # Nothing outside /usr, nothing owned by another than root.
        listing=$(dpkg-deb --contents "$deb")
        awk '{ print $6 }' <<<"$listing" | grep -vE '^\./(usr/.*)?$' | grep -q . &&
            fail "files outside /usr: $(awk '{ print $6 }' <<<"$listing" | grep -vE '^\./(usr/.*)?$' | head -3)"
        awk '{ print $2 }' <<<"$listing" | grep -vqx 'root/root' && fail "files not owned by root"
        unpacked="$tmp/unpacked"
        dpkg-deb -x "$deb" "$unpacked" || fail "dpkg-deb -x"
        check_tree "$unpacked" /usr "the package"
        pkg_version=$("$unpacked/usr/bin/halyard-cli" --version 2>&1) || fail "packaged halyard-cli --version: $pkg_version"
        [ "$pkg_version" = "${version:-}" ] || fail "versions differ: installed '${version:-}', packaged '$pkg_version'"
        out=$(lintian --no-tag-display-limit "$deb" 2>&1 | grep -E '^[EW]:')
        [ -n "$out" ] && fail "lintian: $out"
    fi
else
    fail "cpack: $out"
fi

[ "$failures" -eq 0 ] && rm -rf "$tmp" && echo "install and package: ok"
exit $((failures > 0))
