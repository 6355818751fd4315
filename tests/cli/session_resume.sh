#!/usr/bin/env bash
# halyard-cli scan --resume: a carving-only whole-device scan killed (SIGKILL) at random points
# while it keeps checkpoints, or stopped by Ctrl-C, and taken up with --resume, lists exactly
# what a scan never stopped lists (the same --json bytes and listing), and leaves the finished
# scan in its file. A finished session given to --resume is opened; a checkpoint is refused
# with other options, another source or another session option, and scans with file-system
# searches are refused with the reason.
set -u
cli=$1 src=$2 tmp=$3
rm -rf "$tmp" && mkdir -p "$tmp"
source "$(dirname "${BASH_SOURCE[0]}")/../testkit/cli_checks.sh"

xz -dc "$src/tests/fixtures/images/lost-mbr.img.xz" >"$tmp/lost.img"
# A carving image: the media fixture's files six times over, 32 blocks of the scan.
xz -dc "$src/demo/demo-media.img.xz" >"$tmp/media1.img"
for _ in 1 2 3 4 5 6; do cat "$tmp/media1.img"; done >"$tmp/carve.img"
rm -f "$tmp/media1.img"

# A checkpoint after every block: the small images get many.
export HALYARD_CHECKPOINT_SECONDS=0

# name image options...: a scan killed at random points, each time taken up again, until it
# ends; then its listing and --json against a scan never stopped.
killed_and_resumed() {
    local name=$1 img=$2
    shift 2
    "$cli" scan "$tmp/$img" "$@" --json "$tmp/$name.ref.json" >"$tmp/$name.ref.txt" 2>"$tmp/$name.ref.err" \
        || fail "$name: the reference scan exited $?: $(head -3 "$tmp/$name.ref.err")"
    [ -s "$tmp/$name.ref.json" ] || fail "$name: the reference scan listed nothing"
    local session=$tmp/$name.hys kills=0 round
    rm -f "$session"
    # The first run keeps its checkpoints with --save-session, the later ones take it up.
    local -a keep=(--save-session "$session")
    for round in 1 2 3 4; do
        "$cli" scan "$tmp/$img" "$@" "${keep[@]}" --json "$tmp/$name.part.json" >/dev/null 2>&1 &
        local pid=$!
        # Killed at a random point once a checkpoint (or the finished scan) is in the file.
        local waited=0
        while [ ! -e "$session" ] && kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 3000 ]; do
            sleep 0.01
            waited=$((waited + 1))
        done
        sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
        if kill -KILL "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
        wait "$pid" 2>/dev/null
        [ -e "$session" ] || { fail "$name: round $round: killed before any checkpoint was kept"; return; }
        keep=(--resume "$session")
    done
    "$cli" scan "$tmp/$img" "$@" --resume "$session" --json "$tmp/$name.resumed.json" \
        >"$tmp/$name.resumed.txt" 2>"$tmp/$name.resumed.err" \
        || fail "$name: the resumed scan exited $?: $(head -3 "$tmp/$name.resumed.err")"
    [ "$kills" -ge 1 ] || echo "note: $name: every run ended before its kill"
    cmp -s "$tmp/$name.ref.json" "$tmp/$name.resumed.json" || fail "$name: --json differs after $kills kills"
    cmp -s "$tmp/$name.ref.txt" "$tmp/$name.resumed.txt" || fail "$name: the listing differs after $kills kills"
    # The file now holds the finished scan: reopened, and given to --resume, it lists the same.
    "$cli" scan "$tmp/$img" --open-session "$session" --json "$tmp/$name.open.json" >/dev/null 2>&1 \
        || fail "$name: the finished session does not reopen"
    cmp -s "$tmp/$name.ref.json" "$tmp/$name.open.json" || fail "$name: the finished session lists otherwise"
    expect 0 "holds a finished scan" -- "$cli" scan "$tmp/$img" "$@" --resume "$session"
}
killed_and_resumed lost-full lost.img --mode full --raw-only
killed_and_resumed lost-media lost.img --mode media --raw-only
killed_and_resumed carve-full carve.img --mode full --raw-only --workers 3
killed_and_resumed carve-media-types carve.img --mode media --raw-only --types jpg,png,mp3

# Ctrl-C keeps the checkpoint (not the partial listing) and says how to go on.
rm -f "$tmp/int.hys"
"$cli" scan "$tmp/carve.img" --mode full --raw-only --save-session "$tmp/int.hys" >/dev/null 2>"$tmp/int.err" &
pid=$!
while [ ! -e "$tmp/int.hys" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
kill -INT "$pid" 2>/dev/null
wait "$pid"
rc=$?
if grep -q "take it up with" "$tmp/int.err"; then
    [ "$rc" -eq 1 ] || fail "a scan stopped by Ctrl-C exited $rc"
    expect 2 "other --types" -- "$cli" scan "$tmp/carve.img" --mode full --raw-only --types jpg --resume "$tmp/int.hys"
    expect 2 "not --mode media" -- "$cli" scan "$tmp/carve.img" --mode media --raw-only --resume "$tmp/int.hys"
    expect 2 "can be taken up again" -- "$cli" scan "$tmp/carve.img" --mode full --resume "$tmp/int.hys"
    expect 2 "did not finish; take it up with --resume" -- "$cli" scan "$tmp/carve.img" --open-session "$tmp/int.hys"
    "$cli" scan "$tmp/carve.img" --mode full --raw-only --resume "$tmp/int.hys" --json "$tmp/int.json" >/dev/null 2>&1 \
        || fail "resuming after Ctrl-C exited $?"
    cmp -s "$tmp/carve-full.ref.json" "$tmp/int.json" || fail "--json differs after Ctrl-C and --resume"
else
    echo "note: the Ctrl-C scan ended before it was stopped"
fi

# Refusals: another source, another session option, a file that is not a session, a scan with
# file-system searches.
cp "$tmp/lost-full.hys" "$tmp/kept.hys"
expect 2 "made of another source" -- "$cli" scan "$tmp/carve.img" --mode full --raw-only --resume "$tmp/kept.hys"
expect 2 "--save-session does not apply" -- \
    "$cli" scan "$tmp/lost.img" --mode full --raw-only --resume "$tmp/kept.hys" --save-session "$tmp/other.hys"
expect 2 "--open-session does not apply" -- \
    "$cli" scan "$tmp/lost.img" --mode full --raw-only --resume "$tmp/kept.hys" --open-session "$tmp/kept.hys"
echo "not a session" >"$tmp/text.hys"
expect 2 "not a Halyard session file" -- "$cli" scan "$tmp/lost.img" --mode full --raw-only --resume "$tmp/text.hys"
expect 1 "cannot open" -- "$cli" scan "$tmp/lost.img" --mode full --raw-only --resume "$tmp/missing.hys"
# A scan with the file-system searches keeps no checkpoint: its session is written at the end.
rm -f "$tmp/full.hys"
"$cli" scan "$tmp/lost.img" --mode full --save-session "$tmp/full.hys" --json "$tmp/full.json" >/dev/null 2>&1 \
    || fail "the full scan exited $?"
expect 0 "holds a finished scan" -- "$cli" scan "$tmp/lost.img" --mode full --resume "$tmp/full.hys"

rm -rf "$tmp"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all resume checks passed"
