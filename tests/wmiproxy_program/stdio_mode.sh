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

# Requests of the wrong form are answered with errors and the loop goes on; each answer is one line, its
# trace entries escaped ("\n--tr:" written as a backslash, "n" and "--tr:").
run forms 'cmd:X\ncmd:X <InputArguments/>\ncmd:ProxyProcess_IsAlive xml:not xml\n'"$alive"
[ "$code" = 0 ] || fail "forms: exit code $code"
mapfile -t lines <<<"$out"
[ "${#lines[@]}" = 8 ] || fail "forms: ${#lines[@]} lines, not two per request [$out]"
[ "${lines[0]}" = "err:Unknown type of request: 'cmd:X'." ] || fail "forms: first answer [${lines[0]}]"
[ "${lines[2]}" = "err:Unknown type of request: 'cmd:X <InputArguments/>'." ] || fail "forms: second answer [${lines[2]}]"
case "${lines[4]}" in
    'err:XML error: ['*'\n--tr:Failed to parse XML content. Source content: [not xml].'*) ;;
    *) fail "forms: no parser error with its trace on one line [${lines[4]}]" ;;
esac
[ "${lines[6]}" = "$succeeded" ] || fail "forms: the last request was not answered [$out]"
for i in 1 3 5 7; do [ "${lines[$i]}" = '>' ] || fail "forms: line $i is no '>' [$out]"; done

# A backslash of an error is doubled, so that the escaped line breaks stay apart from it.
run slash 'cmd:C:\\n\n'
[ "$out" = "err:Unknown type of request: 'cmd:C:\\\\n'."$'\n>' ] || fail "backslash: output [$out]"

# A line that is no UTF-8 is answered with an error on one line, and the lines after it are served.
run bad "$alive"'cmd:ProxyProcess_IsAlive xml:<InputArguments><A value="\xff"/></InputArguments>\n'"$alive"
[ "$code" = 0 ] || fail "bad line: exit code $code"
mapfile -t lines <<<"$out"
[ "${#lines[@]}" = 6 ] || fail "bad line: ${#lines[@]} lines, not two per request [$out]"
[ "${lines[0]}" = "$succeeded" ] || fail "bad line: first answer [$out]"
case "${lines[2]}" in
    'err:'*'Source string: [the standard input line].\n--tr:'*) ;;
    *) fail "bad line: no conversion error on one line [${lines[2]}]" ;;
esac
[ "${lines[4]}" = "$succeeded" ] || fail "bad line: the next request was not answered [$out]"
grep -q 'Thread finished with errors' <<<"$log" && fail "bad line: the redirector failed"
grep -q 'Process finished normally.' <<<"$log" || fail "bad line: no normal end in the log"

# A document nested deeper than the parser's stack holds, in names that start with 0x7F, is refused with the
# bound's text on one line, and the lines after it are served.
deep=$(printf '<\x7f>%.0s' $(seq 100000))
run deep 'cmd:ProxyProcess_IsAlive xml:<InputArguments>'"$deep"'\n'"$alive"
[ "$code" = 0 ] || fail "deep document: exit code $code"
mapfile -t lines <<<"$out"
[ "${#lines[@]}" = 4 ] || fail "deep document: ${#lines[@]} lines, not two per request"
case "${lines[0]}" in
    'err:XML error: [Error elements nested deeper than 128 levels.]'*) ;;
    *) fail "deep document: no refusal of the depth [${lines[0]:0:200}]" ;;
esac
[ "${lines[2]:-}" = "$succeeded" ] || fail "deep document: the next request was not answered"

# No input at all.
run empty ''
[ "$code" = 0 ] || fail "no input: exit code $code"
[ -z "$out" ] || fail "no input: output [$out]"

if [ "$failures" != 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all passed"
