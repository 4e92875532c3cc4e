#!/usr/bin/env python3
"""Reads a log file written by several threads at once and checks it line by line.

Every line must have the log's layout: "[dd.mm.yyyy hh:mm:ss.mmm] ", "<" and the
thread identifier right-aligned in at least six places, "> ", the prefix of
eleven bytes ending in "| ", for a warning "WARN|" on its first line and ">>  |"
on the next, the text, and CR LF. The writers' texts are "w<writer> n<number>",
a warning's two lines "... a" and "... b". Each writer's numbers must come in
order from 0, each from one thread, and the time stamps may never go back.

Usage: log_file_lines.py <file> <writers> <entries per writer>
"""
import re
import sys

LINE = re.compile(
    rb"\[(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3})\] "
    rb"< *(\d+)> "
    rb"(.{9})\| "
    rb"(WARN\||>>  \|)?"
    rb"w(\d+) n(\d+)( a| b)?\r\n"
)


def fail(message):
    print(message)
    sys.exit(1)


def main():
    path, writers, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = open(path, "rb").read()
    if data and not data.endswith(b"\r\n"):
        fail("the file ends inside a line")
    lines = data.split(b"\r\n")[:-1]
    following = {}
    threads = {}
    last_stamp = None
    open_warning = None
    for index, raw in enumerate(lines):
        m = LINE.fullmatch(raw + b"\r\n")
        if not m:
            fail("line %d has not the layout: %r" % (index + 1, raw))
        day, month, year, hour, minute, second, milli = (int(x) for x in m.group(1, 2, 3, 4, 5, 6, 7))
        stamp = (year, month, day, hour, minute, second, milli)
        if last_stamp is not None and stamp < last_stamp:
            fail("line %d goes back in time: %r" % (index + 1, raw))
        last_stamp = stamp
        marker, part = m.group(10), m.group(13)
        writer, number = int(m.group(11)), int(m.group(12))
        thread = int(m.group(8))
        if open_warning is not None:
            if marker != b">>  |" or part != b" b" or (writer, number) != open_warning:
                fail("line %d does not continue the warning before it: %r" % (index + 1, raw))
            open_warning = None
            continue
        if marker == b">>  |" or part == b" b":
            fail("line %d continues no warning: %r" % (index + 1, raw))
        if (marker == b"WARN|") != (part == b" a"):
            fail("line %d mixes a warning's marker and text: %r" % (index + 1, raw))
        if marker == b"WARN|":
            open_warning = (writer, number)
        if threads.setdefault(writer, thread) != thread:
            fail("writer %d wrote from two threads" % writer)
        expected = following.get(writer, 0)
        if number != expected:
            fail("writer %d: entry %d where %d was due" % (writer, number, expected))
        following[writer] = expected + 1
    if open_warning is not None:
        fail("the last warning has no second line")
    if sorted(following) != list(range(writers)) or any(n != entries for n in following.values()):
        fail("entries per writer: %r" % dict(sorted(following.items())))
    print("ok: %d lines" % len(lines))


main()
