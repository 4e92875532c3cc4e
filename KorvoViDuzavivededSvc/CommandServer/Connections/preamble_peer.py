#!/usr/bin/env python3
"""Client side of the connection preamble, written from the wire table.

usage: preamble_peer.py PORT SCENARIO [SOURCE_ADDRESS]

Connects to 127.0.0.1:PORT and plays one scenario; prints what it read as
"key=value" lines. Everything is little-endian: int32 values, texts as a
uint32 byte count and the bytes, acknowledgements as int32 -1, or -2 and a
text. Session types travel in the layout of a Windows GUID (first group as a
32-bit value, the next two as 16-bit values, the last eight bytes in order).
"""
import os
import socket
import struct
import sys
import uuid


def guid(text):
    return uuid.UUID(text).bytes_le


FORWARD = guid("1EB701B6-4A55-4535-961C-65FECCFA3584")
TRANSPORT = guid("74E2FCD7-7AC0-4BF5-A9C7-BD93E1AA4E71")
RAW = guid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9")  # the test factory's session type
UNKNOWN = guid("DEADBEEF-0000-4000-8000-000000000001")
CONNECTION_ID = bytes(range(0x20, 0x30))
TARGET_ID = bytes(range(0x40, 0x50))
MAGIC = 0x6F636572  # "reco"


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def i32(sock):
    return struct.unpack("<i", read_exact(sock, 4))[0]


def ack_from(read):
    code = struct.unpack("<i", read(4))[0]
    if code != -2:
        return str(code)
    (length,) = struct.unpack("<I", read(4))
    return "-2 " + read(length).decode()


def ack(sock):
    return ack_from(lambda n: read_exact(sock, n))


def reader_of(data):
    rest = [data]

    def read(n):
        chunk, rest[0] = rest[0][:n], rest[0][n:]
        return chunk

    return read


def packet_payload(sock):
    """The payload of the next data packet of a reconnectable channel (13-byte header: type, size, serial)."""
    while True:
        kind, size, _serial = struct.unpack("<BIq", read_exact(sock, 13))
        payload = read_exact(sock, size)
        if kind == 0:
            return payload


def closed(sock, limit=10.0):
    """Reads until the server closes the connection; the bytes that came first."""
    sock.settimeout(limit)
    extra = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return "closed extra=%d" % len(extra)
            extra += chunk
    except socket.timeout:
        return "open"
    except ConnectionResetError:
        return "reset extra=%d" % len(extra)


def quiet(sock, limit=0.3):
    sock.settimeout(limit)
    try:
        data = sock.recv(1)
        return "closed" if not data else "more"
    except socket.timeout:
        return "none"


def connect(port, source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def options(enabled, interval=100, timeout=200):
    if not enabled:
        return struct.pack("<II", MAGIC, 0)
    return struct.pack("<IIqq", MAGIC, 1, interval, timeout)


def transport_start(sock, connection_id=CONNECTION_ID):
    sock.sendall(TRANSPORT + connection_id + struct.pack("<i", 0))
    print("reattach_ack=" + ack(sock))
    sock.sendall(struct.pack("<i", 0))
    print("pool_ack=" + ack(sock))


def channel_with_options(sock, session_type, connection_id):
    """A preamble up to a reconnectable channel: no reattach, (pool,) no shared memory, options on."""
    sock.sendall(session_type + connection_id + struct.pack("<i", 0))
    print("reattach_ack=" + ack(sock))
    if session_type == TRANSPORT:
        sock.sendall(struct.pack("<i", 0))
        print("pool_ack=" + ack(sock))
    sock.sendall(struct.pack("<i", 0))
    print("shared_memory=%d" % i32(sock))
    sock.sendall(options(True))
    print("options_ack=" + ack(sock))
    print("attacher_ack=" + ack(sock))


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    source = sys.argv[3] if len(sys.argv) > 3 else None
    sock = connect(port)

    if scenario == "forward":
        sock.sendall(FORWARD + TARGET_ID)
        print("ack=" + ack(sock))
        print("after=" + closed(sock))
    elif scenario == "pool1":
        sock.sendall(TRANSPORT + CONNECTION_ID + struct.pack("<i", 0))
        print("reattach_ack=" + ack(sock))
        sock.sendall(struct.pack("<i", 1))
        print("pool_ack=" + ack(sock))
        print("after=" + closed(sock))
    elif scenario == "shared_memory":
        transport_start(sock)
        sock.sendall(struct.pack("<i", 1))
        granted = i32(sock)
        print("shared_memory=%d" % granted)
        if granted == 1:
            # The server's process id, ours, its acknowledgement, the rings' name and capacity, our acknowledgement.
            i32(sock)
            sock.sendall(struct.pack("<I", os.getpid()))
            print("rings_ack=" + ack(sock))
            (length,) = struct.unpack("<I", read_exact(sock, 4))
            name = read_exact(sock, length).decode()
            (capacity,) = struct.unpack("<Q", read_exact(sock, 8))
            print("name=" + ("SharedMemDev_{" if name.startswith("SharedMemDev_{") else name))
            print("capacity=%d" % capacity)
            sock.sendall(struct.pack("<i", -1))
        else:
            sock.sendall(options(False))
            print("options_ack=" + ack(sock))
            print("final_ack=" + ack(sock))
    elif scenario in ("options_off", "options_on", "options_short", "options_negative"):
        # (interval, time-out) of each: none, ordinary, no pause between attempts, a negative time-out.
        durations = {"options_on": (5000, 60000), "options_short": (0, 1), "options_negative": (5000, -1)}
        transport_start(sock)
        sock.sendall(struct.pack("<i", 0))
        print("shared_memory=%d" % i32(sock))
        sock.sendall(options(scenario != "options_off", *durations.get(scenario, (0, 0))))
        print("options_ack=" + ack(sock))
        if scenario == "options_negative":
            print("after=" + closed(sock))
        elif scenario != "options_off":
            print("attacher_ack=" + ack(sock))
            payload = packet_payload(sock)  # the final device is the channel: its first data packet
            print("final_ack=" + ack_from(reader_of(payload)))
        else:
            print("final_ack=" + ack(sock))
            print("more=" + quiet(sock))
    elif scenario == "duplicate":
        channel_with_options(sock, TRANSPORT, CONNECTION_ID)
        second = connect(port)
        second.sendall(TRANSPORT + CONNECTION_ID + struct.pack("<iii", 0, 0, 0))
        print("second_reattach_ack=" + ack(second))
        print("second_pool_ack=" + ack(second))
        print("second_shared_memory=%d" % i32(second))
        second.sendall(options(True))
        print("second_options_ack=" + ack(second))
        print("second_attacher_ack=" + ack(second))
        print("second_after=" + closed(second))
    elif scenario == "reattach_unknown":
        sock.sendall(TRANSPORT + CONNECTION_ID + struct.pack("<i", 1))
        print("reattach_ack=" + ack(sock))
        print("after=" + closed(sock))
    elif scenario == "reattach_session":
        # A session's channel, then a new connection that asks to resume it.
        channel_with_options(sock, RAW, CONNECTION_ID)
        print("factory=" + packet_payload(sock).decode())
        second = connect(port, source)
        second.sendall(RAW + CONNECTION_ID + struct.pack("<i", 1))
        print("reattach_ack=" + ack(second))
        second.close()
    elif scenario == "unknown":
        sock.sendall(UNKNOWN)
        print("after=" + closed(sock))
    elif scenario == "close":
        sock.close()
        print("closed_by=peer")
    elif scenario == "silent":
        print("after=" + closed(sock))
    elif scenario == "silent_after_id":
        sock.sendall(TRANSPORT + CONNECTION_ID)
        print("after=" + closed(sock))
    elif scenario == "raw":
        sock.sendall(RAW + CONNECTION_ID + struct.pack("<ii", 0, 0))
        print("reattach_ack=" + ack(sock))
        print("shared_memory=%d" % i32(sock))
        sock.sendall(options(False))
        print("options_ack=" + ack(sock))
        sock.sendall(b"PING")
        print("echo=" + read_exact(sock, 4).decode())
    else:
        raise SystemExit("unknown scenario " + scenario)


if __name__ == "__main__":
    main()
