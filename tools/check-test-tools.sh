#!/usr/bin/env bash
# Fails when a test script (or the demo) runs a program whose Debian package
# tools/install-deps.sh does not install and that not every Debian has (Essential or
# "required" priority): such a test passes where earlier work installed more, and fails for
# a new user on a fresh machine.
#
# The programs are the words in command position of each script (the start of a line, after
# | || && ; ( $( ! and the keywords that start a command), minus shell keywords, builtins,
# the scripts' own functions and assignments; here-documents are skipped (their lines are
# another program's input). Each program is looked up in /usr/bin, /bin, /usr/sbin and /sbin
# and its package asked of dpkg.
#
# usage: tools/check-test-tools.sh [SOURCE_DIR]
set -uo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}

scripts=("$src"/tests/cli/*.sh "$src"/tests/testkit/*.sh "$src"/tools/check-layers.sh "$src"/tools/check-test-tools.sh)

# The packages the project installs, and the ones every Debian has.
mapfile -t installed < <(bash "$src/tools/install-deps.sh" --list)
declare -A allowed=()
for p in "${installed[@]}"; do allowed[$p]=1; done
while read -r name essential priority; do
    if [ "$essential" = "yes" ] || [ "$priority" = "required" ]; then allowed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' 2>/dev/null)
# What an installed package depends on comes with it (python3 brings python3-minimal).
while read -r dep; do allowed[$dep]=1; done < <(
    dpkg-query -W -f='${Depends},${Pre-Depends}\n' "${installed[@]}" 2>/dev/null |
        tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:any//; s/^[[:space:]]+//; s/[[:space:]]+$//' | grep -v '^$')

# Words in command position, here-documents and comments left out.
commands_of() {
    awk '
    function emit(word) {
        gsub(/^[({!]+/, "", word)
        if (word ~ /^[A-Za-z][A-Za-z0-9._+-]*$/) print word
    }
    # Quoted text (which may run over lines) is data, not commands: it is left out.
    function unquote(text,    out, i, c) {
        out = ""
        for (i = 1; i <= length(text); i++) {
            c = substr(text, i, 1)
            if (quote != "") {
                if (c == "\\" && quote == "\"") { i++; continue }
                if (c == quote) { quote = ""; out = out "0" }
                continue
            }
            if (c == "\\") { out = out substr(text, i, 2); i++; continue }
            if (c == "\047" || c == "\"") { quote = c; continue }
            if (c == "#" && (i == 1 || substr(text, i - 1, 1) ~ /[ \t;]/)) break
            out = out c
        }
        return out
    }
    BEGIN { heredoc = ""; quote = "" }
    {
        line = $0
        if (heredoc != "") {
            t = line; sub(/^[ \t]+/, "", t)
            if (t == heredoc) heredoc = ""
            next
        }
        if (quote == "" && match(line, /<<-?[ \t]*["\047]?[A-Za-z_]+["\047]?/)) {
            tag = substr(line, RSTART, RLENGTH)
            sub(/^<<-?[ \t]*/, "", tag); gsub(/["\047]/, "", tag)
            heredoc = tag
        }
        line = unquote(line)
        gsub(/\$\(\([^)]*\)\)/, "0", line)  # arithmetic
        gsub(/=\(/, "=0 ", line)             # an array assignment
        gsub(/\$\(/, " ; ", line)
        gsub(/\|\||&&|[|;`(]/, " ; ", line)
        n = split(line, w, /[ \t]+/)
        start = 1
        for (i = 1; i <= n; i++) {
            if (w[i] == "") continue
            if (w[i] == ";") { start = 1; continue }
            if (start) {
                if (w[i] ~ /^(if|then|else|elif|do|while|until|!|time|exec|command|xargs|sudo|env|nice)$/) continue
                if (w[i] == "timeout") { i++; while (i <= n && w[i] ~ /^-/) i++; continue }
                if (w[i] ~ /^[A-Za-z_][A-Za-z0-9_]*=/) continue
                emit(w[i])
                start = 0
            }
        }
    }' "$1"
}

# Functions the scripts define (theirs and the test kit's).
declare -A functions=()
while read -r f; do functions[$f]=1; done < <(
    grep -hoE '^[[:space:]]*(function[[:space:]]+)?[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(\)' "${scripts[@]}" |
        sed -E 's/^[[:space:]]*(function[[:space:]]+)?//; s/[[:space:]]*\(\)$//')

declare -A shell=()
while read -r w; do shell[$w]=1; done < <(compgen -k; compgen -b)

owner_of() {
    dpkg -S "$1" 2>/dev/null | grep -v '^diversion by' | head -1 | cut -d: -f1
}

package_of() {
    local dir owner
    for dir in /usr/bin /bin /usr/sbin /sbin; do
        [ -e "$dir/$1" ] || continue
        owner=$(owner_of "$dir/$1")
        # An alternative (awk) belongs to the package of the program it points to.
        [ -z "$owner" ] && owner=$(owner_of "$(readlink -f "$dir/$1")")
        [ -n "$owner" ] && { echo "$owner"; return 0; }
    done
    return 1
}

failures=0
declare -A seen=()
for script in "${scripts[@]}"; do
    [ -f "$script" ] || continue
    while read -r word; do
        [ -n "${shell[$word]:-}" ] && continue
        [ -n "${functions[$word]:-}" ] && continue
        key="$word"
        [ -n "${seen[$key]:-}" ] && continue
        seen[$key]=1
        if ! pkg=$(package_of "$word"); then
            echo "check-test-tools: ${script#$src/} runs '$word', which no installed Debian package provides;" \
                 "add its package to tools/install-deps.sh" >&2
            failures=$((failures + 1))
            continue
        fi
        # A package may own the file under a name with an architecture ("libc-bin:amd64").
        pkg=${pkg%%:*}
        pkg=${pkg%%,*}
        if [ -z "${allowed[$pkg]:-}" ]; then
            echo "check-test-tools: ${script#$src/} runs '$word' from package $pkg, which tools/install-deps.sh" \
                 "does not install" >&2
            failures=$((failures + 1))
        fi
    done < <(commands_of "$script")
done
if [ "$failures" -ne 0 ]; then
    echo "check-test-tools: $failures programs come from packages a fresh machine lacks" >&2
    exit 1
fi
echo "check-test-tools: every program the test scripts run comes from an installed package"
