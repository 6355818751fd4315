#!/usr/bin/env bash
# Files found by content carry the names their metadata holds: in --json as "content_name", and
# as the saved name with `recover --name-from-content` (numbered when two are alike); a name
# that tries to climb out of the destination lands inside it as a plain name.
set -u
cli=$(realpath "$1") src=$(realpath "$2") tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp" && tmp=$(realpath "$tmp")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Two copies of the ID3v2.4 sample (artist "halyard", title "carving"), one of the ID3v2.3
# sample (title "carving"), and a copy of the latter whose title reads "../../x".
python3 - "$src/tests/raw/samples" "$tmp/songs.img" <<'PY'
import random, sys
samples, image = sys.argv[1:]
v24 = open(f"{samples}/tone-id3v24.mp3", "rb").read()
v23 = open(f"{samples}/tone.mp3", "rb").read()
at = v23.find(b"TIT2")
size = int.from_bytes(v23[at + 4:at + 8], "big")
title = b"../../x".ljust(size - 1, b"\0")[:size - 1]
hostile = v23[:at + 11] + title + v23[at + 10 + size:]
noise = random.Random(5)
with open(image, "wb") as out:
    for song in (v24, v23, v24, hostile):
        out.write(noise.randbytes(64 * 512))
        out.write(song)
        out.write(b"\0" * (-len(song) % 512))
    out.write(noise.randbytes(64 * 512))
PY

"$cli" scan "$tmp/songs.img" --mode media --json "$tmp/songs.json" >/dev/null 2>&1
names=$(grep -o '"content_name":"[^"]*"' "$tmp/songs.json" | sort | tr '\n' ' ')
[ "$names" = '"content_name":"carving" "content_name":"halyard - carving" "content_name":"halyard - carving" "content_name":"x" ' ] ||
    fail "--json content names: $names"

mkdir -p "$tmp/out" "$tmp/plain"
"$cli" recover "$tmp/songs.img" --mode media --out "$tmp/out" --name-from-content >/dev/null 2>&1 ||
    fail "recover --name-from-content failed"
saved=$(cd "$tmp/out" && find . -type f | sort | tr '\n' ' ')
case "$saved" in
*"/carving.MP3 "*) ;;
*) fail "no carving.MP3 among: $saved" ;;
esac
[ "$(cd "$tmp/out" && find . -type f -name 'halyard - carving*.MP3' | wc -l)" = 2 ] ||
    fail "the two songs of one name are not both saved: $saved"
[ "$(cd "$tmp/out" && find . -type f -name 'x.MP3' | wc -l)" = 1 ] || fail "the hostile name is not saved inside: $saved"
[ ! -e "$tmp/x.MP3" ] || fail "a name climbed out of the destination"
# The bytes are the songs' own.
sum() { sha256sum "$1" | cut -d' ' -f1; }
[ "$(sum "$(find "$tmp/out" -name 'carving.MP3')")" = "$(sum "$src/tests/raw/samples/tone.mp3")" ] ||
    fail "carving.MP3 is not the planted song"

# Without the option the usual numbered names stay.
"$cli" recover "$tmp/songs.img" --mode media --out "$tmp/plain" >/dev/null 2>&1
[ "$(cd "$tmp/plain" && find . -type f -name 'FILE00*.MP3' | wc -l)" = 4 ] || fail "default names changed"

[ "$failures" -eq 0 ] && echo "content names: all passed"
exit "$failures"
