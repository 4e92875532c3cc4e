#!/bin/bash
# The proxy program in standard-input mode, driven from a shell: one answer
# line and a ">" line per request line, the end of input ending the program.
# Usage: stdio_mode.sh <KorvoHvWmiProxy>
set -u
program=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export KORVO_HOST_ROOT=$root
mkdir -p "$root/C/Logs"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run <name> <input bytes (printf format)>: sets out, code and log.
run() {
    local path="C:\\Logs\\$1.log"
    out=$(printf "$2" | timeout 60 "$program" --stdiomode --logname x -log "$path")
    code=$?
    log=$(cat "$root/C/Logs/$1.log" 2>/dev/null)
}

alive='cmd:ProxyProcess_IsAlive xml:<InputArguments/>\n'
succeeded='xml:<OutputArguments><Hvi_State value="Succeeded" /></OutputArguments>'

run one "$alive"
[ "$code" = 0 ] || fail "one request: exit code $code"
[ "$out" = "$succeeded"$'\n>' ] || fail "one request: output [$out]"
grep -q 'Process finished normally.' <<<"$log" || fail "one request: no normal end in the log"

run two "$alive"'CMD:ProxyProcess_IsAlive XML:<InputArguments/>\n'
[ "$code" = 0 ] || fail "two requests: exit code $code"
[ "$out" = "$succeeded"$'\n>\n'"$succeeded"$'\n>' ] || fail "two requests: output [$out]"

# Requests of the wrong form are answered with errors and the loop goes on.
run forms 'cmd:X\ncmd:X <InputArguments/>\ncmd:ProxyProcess_IsAlive xml:not xml\n'"$alive"
[ "$code" = 0 ] || fail "forms: exit code $code"
expected="err:Unknown type of request: 'cmd:X'."$'\n>\n'"err:Unknown type of request: 'cmd:X <InputArguments/>'."$'\n>'
[ "${out:0:${#expected}}" = "$expected" ] || fail "forms: output [$out]"
grep -q $'^>\nerr:XML error: \[' <<<"${out:${#expected}}" || grep -qz $'>\nerr:XML error: \[' <<<"${out:${#expected}}" ||
    fail "forms: no parser error [$out]"
[ "${out: -${#succeeded}-2}" = "$succeeded"$'\n>' ] || fail "forms: the last request was not answered [$out]"

# A line that is no UTF-8 ends the redirector; the lines after it are not read.
run bad "$alive"'cmd:ProxyProcess_IsAlive xml:<InputArguments><A value="\xff"/></InputArguments>\n'"$alive"
[ "$code" = 0 ] || fail "bad line: exit code $code"
[ "$out" = "$succeeded"$'\n>' ] || fail "bad line: output [$out]"
grep -q 'Thread finished with errors' <<<"$log" || fail "bad line: no thread failure in the log"
grep -q 'Leaving dispatch loop.' <<<"$log" || fail "bad line: the loop did not end"

# No input at all.
run empty ''
[ "$code" = 0 ] || fail "no input: exit code $code"
[ -z "$out" ] || fail "no input: output [$out]"

if [ "$failures" != 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all passed"
