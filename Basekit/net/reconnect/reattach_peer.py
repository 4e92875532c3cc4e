#!/usr/bin/env python3
"""Client side of the reattach handshake, written from the wire table.

usage: reattach_peer.py PORT RECOVERABLE FORCED ACK LAST_SERIAL

Connects to 127.0.0.1:PORT, reads the server's recoverable and forced-close
int32 values, sends its own, reads the server's acknowledgement and sends its
own (ACK "pos" for -1, anything else for -2 with that text). When both sides
can go on, it reads the server's int64 last received serial and sends
LAST_SERIAL. Prints what it read as "key=value" lines.
"""
import socket
import struct
import sys


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def main():
    port, recoverable, forced, ack, last = sys.argv[1:6]
    sock = socket.create_connection(("127.0.0.1", int(port)))
    server_recoverable, server_forced = struct.unpack("<ii", read_exact(sock, 8))
    print("server_recoverable=%d" % server_recoverable)
    print("server_forced=%d" % server_forced)
    sock.sendall(struct.pack("<ii", int(recoverable), int(forced)))
    (server_ack,) = struct.unpack("<i", read_exact(sock, 4))
    print("server_ack=%d" % server_ack)
    if ack == "pos":
        sock.sendall(struct.pack("<i", -1))
    else:
        text = ack.encode()
        sock.sendall(struct.pack("<iI", -2, len(text)) + text)
    goes_on = (server_recoverable and not server_forced and int(recoverable) and not int(forced)
               and ack == "pos")
    if goes_on:
        (server_serial,) = struct.unpack("<q", read_exact(sock, 8))
        print("server_serial=%d" % server_serial)
        sock.sendall(struct.pack("<q", int(last)))
    sock.close()


if __name__ == "__main__":
    main()
