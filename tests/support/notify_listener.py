"""The receiving end of a service manager's notification socket.

Binds a datagram socket at the path given, then writes every datagram it gets
to the output file as one line: its assignments, each checked to be KEY=VALUE
with an upper-case key, joined by tabs. A line that is no assignment is
written as "!BAD=" and its text. "<output>.ready" appears once the socket
is bound.
"""
import re
import socket
import sys

ASSIGNMENT = re.compile(r"^[A-Z_][A-Z0-9_]*=")


def main():
    path, output = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    with open(output, "a", encoding="utf-8"):
        pass
    with open(output + ".ready", "w", encoding="utf-8"):
        pass
    while True:
        data = sock.recv(65536)
        text = data.decode("utf-8", errors="replace")
        fields = []
        for line in text.split("\n"):
            if not line:
                continue
            fields.append(line if ASSIGNMENT.match(line) else "!BAD=" + line)
        with open(output, "a", encoding="utf-8") as out:
            out.write("\t".join(fields) + "\n")


if __name__ == "__main__":
    main()
