# Shared by the whole-command tests in tests/cli/: a failure counter and the exit-code check.
# shellcheck shell=bash
failures=0

# fail TEXT...: counts a failure and says what it was.
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect CODE PATTERN -- command...: the exit code, and a pattern the output must contain.
expect() {
    local code=$1 pattern=$2
    shift 3
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    if [ "$rc" -ne "$code" ] || ! grep -q -- "$pattern" <<<"$out"; then
        fail "$* -> exit $rc (want $code, '$pattern'), output:"
        echo "$out" | head -8
    fi
}
