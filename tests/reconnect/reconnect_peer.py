#!/usr/bin/env python3
"""The far end of a reconnectable channel and a relay that breaks its links.

Written from the wire tables of the transport:
  packet   = u8 type (0 data, 1 confirmation, 2 stop request, 3 stop
             confirmation), u32 payload size, i64 serial, payload; little-endian
  reattach = after the server's two positive acknowledgements (i32 -1 each):
             server i32 recoverable, i32 forced close; client the same; server
             acknowledgement; client acknowledgement; then, when both go on,
             server i64 last received serial, client i64 last received serial.

  reconnect_peer.py peer PORT MEBIBYTES SEED
      Connects to PORT, sends MEBIBYTES of a seeded stream as data packets of
      varying sizes and receives as much; after the server's stop request and
      its own data it confirms and sends its stop request; ends when the
      server confirms it. Reattaches whenever the link breaks. Prints
      sent_sha, received_sha, reattached, resent, data_packets.
  reconnect_peer.py relay LISTEN_PORT SERVER_PORT CUTS
      Forwards one client connection at a time to SERVER_PORT and cuts the
      link CUTS times, alternately inside a packet header and inside a
      payload, never during the reattach exchange. Prints cuts.
"""
import hashlib
import random
import select
import socket
import struct
import sys
import time

HEADER = struct.Struct("<BIq")
DATA, CONFIRMATION, STOP_REQUEST, STOP_CONFIRMATION = 0, 1, 2, 3


class LinkBroken(Exception):
    pass


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except OSError as e:
            raise LinkBroken(str(e))
        if not chunk:
            raise LinkBroken("closed")
        data += chunk
    return data


def packet(kind, serial, payload=b""):
    return HEADER.pack(kind, len(payload), serial) + payload


class Peer:
    def __init__(self, port, mebibytes, seed):
        self.port = port
        self.total = mebibytes * 1024 * 1024
        self.rng = random.Random(seed)
        self.stream = random.Random(seed * 7 + 1)
        self.sent_sha = hashlib.sha256()
        self.received_sha = hashlib.sha256()
        self.produced = 0
        self.received = 0
        self.next_serial = 1
        self.history = []  # (serial, bytes) not yet confirmed, in sending order
        self.expected = 1
        self.last_received = 0
        self.since_confirmation = 0
        self.server_stop_serial = None
        self.own_stop_serial = None
        self.own_stop_confirmed = False
        self.reattached = 0
        self.resent = 0
        self.data_packets = 0
        self.sock = None
        self.out = b""
        self.inbuf = bytearray()

    def connect(self, reattach):
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port))
                if reattach:
                    acks = struct.unpack("<ii", read_exact(sock, 8))
                    assert acks == (-1, -1), acks
                    recoverable, forced = struct.unpack("<ii", read_exact(sock, 8))
                    sock.sendall(struct.pack("<ii", 1, 0))
                    (ack,) = struct.unpack("<i", read_exact(sock, 4))
                    assert ack == -1, ack
                    sock.sendall(struct.pack("<i", -1))
                    assert recoverable == 1 and forced == 0, (recoverable, forced)
                    (server_last,) = struct.unpack("<q", read_exact(sock, 8))
                    sock.sendall(struct.pack("<q", self.last_received))
                    self.confirm(server_last)
                    self.reattached += 1
                break
            except (LinkBroken, OSError):
                time.sleep(0.01)
        self.sock = sock
        self.inbuf = bytearray()
        # Everything unconfirmed goes again, in order, with its serial.
        self.out = b"".join(p for _, p in self.history)
        self.resent += len(self.history)

    def confirm(self, serial):
        while self.history and self.history[0][0] <= serial:
            self.history.pop(0)

    def produce(self):
        while len(self.out) < 256 * 1024 and self.produced < self.total:
            size = min(self.rng.choice([1, 13, 100, 4096, 4353, 20000, 65536, 300000]), self.total - self.produced)
            payload = self.stream.randbytes(size)
            self.sent_sha.update(payload)
            self.produced += size
            self.send_kept(DATA, payload)
        if (self.produced == self.total and self.server_stop_serial is not None and self.own_stop_serial is None):
            self.own_stop_serial = self.next_serial
            self.send_kept(STOP_REQUEST, b"")

    def send_kept(self, kind, payload):
        p = packet(kind, self.next_serial, payload)
        self.history.append((self.next_serial, p))
        self.next_serial += 1
        self.out += p

    def on_packet(self, kind, serial, payload):
        if kind == CONFIRMATION:
            self.confirm(serial)
        elif kind == STOP_CONFIRMATION:
            assert serial == self.own_stop_serial, (serial, self.own_stop_serial)
            self.own_stop_confirmed = True
        elif kind in (DATA, STOP_REQUEST):
            if serial > self.expected:
                raise SystemExit("out of order: %d while %d expected" % (serial, self.expected))
            if serial == self.expected:
                self.expected += 1
                self.last_received = serial
                if kind == DATA:
                    self.received_sha.update(payload)
                    self.received += len(payload)
                    self.data_packets += 1
                else:
                    self.server_stop_serial = serial
            if kind == STOP_REQUEST:
                self.out += packet(STOP_CONFIRMATION, serial)
            self.since_confirmation += 1
            if self.since_confirmation >= 16:
                self.out += packet(CONFIRMATION, self.last_received)
                self.since_confirmation = 0
        else:
            raise SystemExit("unexpected packet type %d" % kind)

    def parse(self):
        pos = 0
        view = memoryview(self.inbuf)
        while len(self.inbuf) - pos >= HEADER.size:
            kind, size, serial = HEADER.unpack_from(self.inbuf, pos)
            if len(self.inbuf) - pos < HEADER.size + size:
                break
            payload = view[pos + HEADER.size:pos + HEADER.size + size]
            pos += HEADER.size + size
            self.on_packet(kind, serial, payload)
        view.release()
        self.inbuf = self.inbuf[pos:]

    def done(self):
        return self.own_stop_confirmed and self.server_stop_serial is not None and not self.out

    def run(self):
        self.connect(False)
        while not self.done():
            self.produce()
            try:
                readable, writable, _ = select.select([self.sock], [self.sock] if self.out else [], [], 5)
                if readable:
                    chunk = self.sock.recv(1 << 20)
                    if not chunk:
                        raise LinkBroken("closed")
                    self.inbuf += chunk
                    self.parse()
                if writable and self.out:
                    sent = self.sock.send(self.out[:1 << 20])
                    self.out = self.out[sent:]
            except (LinkBroken, OSError):
                self.sock.close()
                self.connect(True)
        self.sock.shutdown(socket.SHUT_WR)
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        print("sent_sha=%s" % self.sent_sha.hexdigest())
        print("received_sha=%s" % self.received_sha.hexdigest())
        print("received=%d" % self.received)
        print("reattached=%d" % self.reattached)
        print("resent=%d" % self.resent)
        print("data_packets=%d" % self.data_packets)


class Framing:
    """Where a direction of the stream stands: skipping the reattach bytes, in a header or in a payload."""

    def __init__(self, skip):
        self.skip = skip
        self.in_header = True
        self.left = HEADER.size
        self.header = b""

    def cut_point(self, chunk, want_header):
        """Offset in chunk at which to cut, or None; a header cut lands 1..12 bytes into a header."""
        pos = 0
        skip = self.skip
        in_header, left, header = self.in_header, self.left, self.header
        while pos < len(chunk):
            if skip:
                step = min(skip, len(chunk) - pos)
                skip -= step
                pos += step
                continue
            if in_header:
                if want_header and left == HEADER.size and pos + 7 <= len(chunk):
                    return pos + 7
                step = min(left, len(chunk) - pos)
                header += chunk[pos:pos + step]
                left -= step
                pos += step
                if left == 0:
                    _, size, _ = HEADER.unpack(header)
                    header = b""
                    in_header, left = (False, size) if size else (True, HEADER.size)
            else:
                if not want_header and left > 2 and pos + 1 < len(chunk):
                    return pos + 1
                step = min(left, len(chunk) - pos)
                left -= step
                pos += step
                if left == 0:
                    in_header, left = True, HEADER.size
        return None

    def advance(self, chunk):
        pos = 0
        while pos < len(chunk):
            if self.skip:
                step = min(self.skip, len(chunk) - pos)
                self.skip -= step
                pos += step
                continue
            step = min(self.left, len(chunk) - pos)
            if self.in_header:
                self.header += chunk[pos:pos + step]
            self.left -= step
            pos += step
            if self.left == 0:
                if self.in_header:
                    _, size, _ = HEADER.unpack(self.header)
                    self.header = b""
                    self.in_header, self.left = (False, size) if size else (True, HEADER.size)
                else:
                    self.in_header, self.left = True, HEADER.size


def relay(listen_port, server_port, cuts):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(4)
    print("ready", flush=True)
    done_cuts = 0
    index = 0
    while True:
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", server_port))
        reattach = index > 0
        index += 1
        framing = {client: Framing(20 if reattach else 0), server: Framing(28 if reattach else 0)}
        other = {client: server, server: client}
        forwarded = 0
        cut = False
        while not cut:
            readable, _, _ = select.select([client, server], [], [], 30)
            if not readable:
                break
            closed = False
            for sock in readable:
                try:
                    chunk = sock.recv(1 << 16)
                except OSError:
                    chunk = b""
                if not chunk:
                    closed = True
                    break
                armed = done_cuts < cuts and forwarded > 2 * 1024 * 1024
                point = framing[sock].cut_point(chunk, done_cuts % 2 == 0) if armed else None
                if point is not None:
                    chunk = chunk[:point]
                    cut = True
                framing[sock].advance(chunk)
                try:
                    other[sock].sendall(chunk)
                except OSError:
                    closed = True
                forwarded += len(chunk)
                if cut:
                    done_cuts += 1
                    break
            if closed:
                break
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        if not cut and done_cuts >= cuts:
            print("cuts=%d" % done_cuts, flush=True)
            return


if __name__ == "__main__":
    if sys.argv[1] == "peer":
        Peer(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])).run()
    else:
        relay(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
