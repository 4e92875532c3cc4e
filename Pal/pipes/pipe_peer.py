#!/usr/bin/env python3
"""The other end of one pipe connection, written from the frame table.

usage: pipe_peer.py SOCKET_NAME SCENARIO

Connects to the abstract Unix socket SOCKET_NAME and speaks the frames of a
pipe connection: a 1-byte type, a u32 little-endian payload length, then the
payload. Message (1, u32 length of the message), Data (2, its bytes), Ack (3,
u32 units taken: 16 per message plus one per byte), Abort (4, the message
being sent ends unfinished), Disconnect (5), FlushRequest (6) and AbortDone
(7: the receiver's oldest unanswered Abort was carried out). Prints one line
for each thing it saw, then "eof" when the other end closes.

Scenarios:
  cancelled-write  the other end writes a message and gives it up: read what
                   comes until its Abort, acknowledge the units dropped, read
                   the next message, and only then answer the Abort.
  silent-after-abort  the other end writes a message and gives it up: read what
                   comes until its Abort and never answer it, reading on until
                   the other end closes.
  abort-unread     send a part of a message and give it up before the other
                   end read any of it; wait for the answer, then send "next".
  abort-after-part send a part of a message, wait until the other end says
                   "took" (it read a piece), give the message up, wait for the
                   answer, then send "next".
"""
import socket
import struct
import sys
import time

MESSAGE, DATA, ACK, ABORT, DISCONNECT, FLUSH_REQUEST, ABORT_DONE = range(1, 8)
MESSAGE_UNITS = 16
ANSWER_WAIT_S = 20  # generous: the answer comes at once from a live end


def frame(kind, payload=b""):
    return struct.pack("<BI", kind, len(payload)) + payload


def message_frames(data):
    out = frame(MESSAGE, struct.pack("<I", len(data)))
    if data:
        out += frame(DATA, data)
    return out


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


class Peer:
    def __init__(self, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect("\0" + name)
        self.pending = b""
        self.answers = 0  # AbortDone frames received

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n, deadline=None):
        while len(self.pending) < n:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError
                self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError
            finally:
                self.sock.settimeout(None)
            if not chunk:
                raise EOFError
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def frame(self, deadline=None):
        kind, length = struct.unpack("<BI", self.read_exact(5, deadline))
        payload = self.read_exact(length, deadline)
        if kind == ABORT_DONE:
            if length != 0:
                raise ValueError("abort done with payload")
            self.answers += 1
        return kind, payload

    def message(self):
        """The next whole message; acknowledgements and answers between its frames are noted."""
        while True:
            kind, payload = self.frame()
            if kind == MESSAGE:
                break
        (length,) = struct.unpack("<I", payload)
        data = b""
        while len(data) < length:
            kind, payload = self.frame()
            if kind == DATA:
                data += payload
            elif kind == ABORT:
                raise ValueError("message given up")
        self.send(frame(ACK, struct.pack("<I", MESSAGE_UNITS + length)))
        return data

    def await_answer(self):
        deadline = time.monotonic() + ANSWER_WAIT_S
        try:
            while self.answers == 0:
                self.frame(deadline)
            self.answers -= 1
            print("answered")
        except TimeoutError:
            print("unanswered")

    def until_eof(self):
        try:
            while True:
                kind, _ = self.frame()
                if kind not in (ACK, ABORT_DONE):
                    print("unexpected frame %d" % kind)
        except EOFError:
            print("eof")


def cancelled_write(peer):
    kind, payload = peer.frame()
    while kind != MESSAGE:
        kind, payload = peer.frame()
    (length,) = struct.unpack("<I", payload)
    received = 0
    while True:
        kind, payload = peer.frame()
        if kind == DATA:
            received += len(payload)
        elif kind == ABORT:
            break
    print("message of %d given up after %s" % (length, "a part" if 0 < received < length else "%d bytes" % received))
    # Dropped: acknowledged as taken, so that the writer's window opens again.
    peer.send(frame(ACK, struct.pack("<I", MESSAGE_UNITS + received)))
    print("then %s" % peer.message().decode())
    peer.send(frame(ABORT_DONE))
    peer.until_eof()


def silent_after_abort(peer):
    kind, payload = peer.frame()
    while kind != MESSAGE:
        kind, payload = peer.frame()
    while kind != ABORT:
        kind, payload = peer.frame()
    print("given up")
    peer.until_eof()


def abort_unread(peer):
    peer.send(frame(MESSAGE, struct.pack("<I", 3000)) + frame(DATA, pattern(2000)) + frame(ABORT))
    peer.await_answer()
    peer.send(message_frames(b"next"))
    peer.until_eof()


def abort_after_part(peer):
    peer.send(frame(MESSAGE, struct.pack("<I", 3000)) + frame(DATA, pattern(2000)))
    print("then %s" % peer.message().decode())
    peer.send(frame(ABORT))
    peer.await_answer()
    peer.send(message_frames(b"next"))
    peer.until_eof()


def main():
    name, scenario = sys.argv[1:3]
    peer = Peer(name)
    {"cancelled-write": cancelled_write, "silent-after-abort": silent_after_abort, "abort-unread": abort_unread,
     "abort-after-part": abort_after_part}[scenario](peer)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
