"""A client of the command server's authentication exchange, written from
its byte tables, for the session factory's tests.

    qcp_auth_peer.py PORT cert FINGERPRINT CERT KEY
    qcp_auth_peer.py PORT jwt TOKEN
    qcp_auth_peer.py PORT tokn
    qcp_auth_peer.py PORT ntlm DOMAIN USER PASSWORD
    qcp_auth_peer.py PORT ntlm-as NAME PASSWORD FORM   (NAME as the client writes it: "user", "\\user",
                                                        ".\\user", "DOMAIN\\user"; FORM: spnego or bare, the
                                                        NTLM messages without SPNEGO around them)
    qcp_auth_peer.py PORT tag TEXT
    qcp_auth_peer.py PORT announce BYTES
    qcp_auth_peer.py PORT inflate BYTES  (zlib of BYTES zeros that says it decodes to 100)
    qcp_auth_peer.py PORT stall STEP      (before-tag, before-fingerprint, in-handshake)

An argument "hex:HH..." stands for the UTF-8 text of those bytes (line breaks
and other control characters included).

After an authentication the peer sends "Handshake", one "DoRpc" of the echo
procedure and "FinishSession". It prints one line per step:
    ack N / result N TEXT / server-fp FP / fingerprint FP / closed
"""
import hashlib
import socket
import ssl
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

NTLM_OID = "1.3.6.1.4.1.311.2.2.10"
SPNEGO_OID = "1.3.6.1.5.5.2"


def say(*words):
    print(*words, flush=True)


class Plain:
    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        self.sock.sendall(data)

    def part(self, n):
        return self.sock.recv(n)

    def recv(self, n):
        out = b""
        while len(out) < n:
            part = self.part(n - len(out))
            if not part:
                raise EOFError
            out += part
        return out


class Tls(Plain):
    def part(self, n):
        return self.sock.read(n)


class Negotiated:
    """Data frames of the negotiate stream: a 4-byte little-endian length, then a wrapped message."""

    def __init__(self, plain, ctx):
        self.plain, self.ctx, self.buffer = plain, ctx, b""

    def send(self, data):
        for at in range(0, len(data), 0x8000):
            wrapped = self.ctx.wrap(data[at:at + 0x8000], True).message
            self.plain.send(struct.pack("<I", len(wrapped)) + wrapped)

    def recv(self, n):
        while len(self.buffer) < n:
            (length,) = struct.unpack("<I", self.plain.recv(4))
            self.buffer += self.ctx.unwrap(self.plain.recv(length)).message
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out


def i32(chan):
    return struct.unpack("<i", chan.recv(4))[0]


def text(chan):
    (n,) = struct.unpack("<I", chan.recv(4))
    return chan.recv(n).decode("utf-8", "replace")


def compressed(payload, pack):
    """Header (bit 31: zlib; bits 0-30: decoded size), stored count, stored bytes."""
    if pack:
        stored = zlib.compress(payload)
        return struct.pack("<II", 0x80000000 | len(payload), len(stored)) + stored
    return struct.pack("<II", len(payload), len(payload)) + payload


def compressed_text(value, pack=False):
    return compressed(value.encode("utf-16-le"), pack)


# ---- command frames ----

SHARED = {"~": "~~", '"': "~=", "'": "~-", "\r": "~r", "\n": "~n"}
DECODE = {v[1]: k for k, v in SHARED.items()}


def encode(value):
    return "".join(SHARED.get(c, c) for c in value)


def decode(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "~":
            out.append(DECODE[value[i + 1]])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def frame(chan, data):
    chan.send(struct.pack("<I", len(data)) + data)


def read_frame(chan):
    (n,) = struct.unpack("<I", chan.recv(4))
    return chan.recv(n)


def command(chan, cls, method, items):
    doc = ET.Element("QCPCommand", {"class": cls, "method": method})
    args = ET.Element("QCPCommandArgs")
    for key, kind, value in items:
        ET.SubElement(args, "Item", {"key": key, "type": kind, "value": encode(value)})
    frame(chan, ET.tostring(doc))
    frame(chan, ET.tostring(args))
    result = ET.fromstring(read_frame(chan))
    if result.get("result") != "true":
        return None, result.get("exception")
    answer = {i.get("key"): decode(i.get("value")) for i in ET.fromstring(read_frame(chan))}
    return answer, None


def session(chan):
    answer, error = command(chan, "!", "Handshake",
                            [("SupportedFeatures", "EStringArray", encode("Serialization.Escape95U3A") + "\n")])
    say("handshake", "ok" if answer is not None else error)
    answer, error = command(chan, "Transport", "DoRpc",
                            [("rpcMethod", "EString", "Echo"), ("rpcArgs", "EString", "<InputArguments/>")])
    if answer is None:
        say("rpc-error", error)
    else:
        out = ET.fromstring(answer["rpcResult"])
        for e in out.iter("ConnectedClientFingerprint"):
            say("fingerprint", "[" + (e.get("value") or "") + "]")
    command(chan, "!", "FinishSession", [])


def tls(sock, cert=None, key=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if cert:
        context.load_cert_chain(cert, key)
    wrapped = context.wrap_socket(sock)
    say("server-fp", hashlib.sha1(wrapped.getpeercert(binary_form=True)).hexdigest().upper())
    return Tls(wrapped)


def closed(chan):
    try:
        while chan.recv(1):
            pass
    except (EOFError, OSError, ssl.SSLError):
        pass
    say("closed")


def ntlm(plain, domain, user, password):
    return ntlm_as(plain, domain + "\\" + user, password, "spnego")


def ntlm_as(plain, written, password, form):
    import gssapi
    import gssapi.raw

    name = gssapi.Name(written, gssapi.NameType.user)
    ntlm_mech = gssapi.OID.from_int_seq(NTLM_OID)
    if form == "bare":
        # A client of the NTLM package: its messages as they are.
        mech = ntlm_mech
        creds = gssapi.raw.acquire_cred_with_password(name, password.encode(), usage="initiate", mechs=[mech]).creds
    else:
        # SPNEGO offering the NTLM mechanism alone, as a client of the "Negotiate" package does.
        mech = gssapi.OID.from_int_seq(SPNEGO_OID)
        creds = gssapi.raw.acquire_cred_with_password(name, password.encode(), usage="initiate", mechs=[mech]).creds
        gssapi.raw.set_neg_mechs(creds, [ntlm_mech])
    target = gssapi.Name("host@localhost", gssapi.NameType.hostbased_service)
    flags = gssapi.RequirementFlag
    ctx = gssapi.SecurityContext(name=target, creds=creds, mech=mech, usage="initiate",
                                 flags=[flags.integrity, flags.confidentiality, flags.replay_detection,
                                        flags.out_of_sequence_detection])
    incoming, server_done = None, False
    while True:
        token = ctx.step(incoming)
        if token:
            plain.send(bytes([0x16, 1, 0]) + struct.pack(">H", len(token)) + token)
        if ctx.complete and server_done:
            break
        head = plain.recv(5)
        (size,) = struct.unpack(">H", head[3:5])
        incoming = plain.recv(size)
        if head[0] == 0x15:
            say("error-frame")
            return None
        if head[0] == 0x14:
            server_done = True
            if ctx.complete or not incoming:
                break
    return Negotiated(plain, ctx)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    args = [bytes.fromhex(a[4:]).decode("utf-8") if a.startswith("hex:") else a for a in sys.argv[3:]]
    sock = socket.create_connection(("127.0.0.1", port))
    plain = Plain(sock)
    if mode == "stall":
        # Goes silent at the step and waits for the server to give up.
        if args[0] != "before-tag":
            plain.send(b"CERT")
            say("ack", i32(plain))
        if args[0] == "in-handshake":
            plain.send(compressed_text("0011"))
            plain.send(bytes([0x16, 3, 1, 0, 200]) + b"\1")
        closed(plain)
        return
    tag = {"cert": b"CERT", "jwt": b"JWT ", "tokn": b"TOKN", "ntlm": b"NTLM", "ntlm-as": b"NTLM", "announce": b"CERT",
           "inflate": b"CERT"}.get(mode)
    plain.send(tag if tag else args[0].encode("latin-1"))
    try:
        say("ack", i32(plain))
        if mode == "cert":
            plain.send(compressed_text(args[0], pack=True))
            chan = tls(sock, args[1], args[2])
            session(chan)
        elif mode == "jwt":
            chan = tls(sock)
            chan.send(compressed(args[0].encode(), pack=False))
            result = i32(chan)
            say("result", result, text(chan) if result == -2 else "")
            if result == -1:
                session(chan)
            else:
                closed(chan)
        elif mode == "tokn":
            plain.send(compressed_text("0011AABB"))
            chan = tls(sock)
            chan.send(compressed_text("a token"))
            result = i32(chan)
            say("result", result, text(chan))
            closed(chan)
        elif mode in ("ntlm", "ntlm-as"):
            chan = ntlm(plain, *args) if mode == "ntlm" else ntlm_as(plain, *args)
            if chan:
                session(chan)
            else:
                closed(plain)
        elif mode == "announce":
            plain.send(struct.pack("<II", int(args[0]), int(args[0])) + b"\0" * 1024)
            closed(plain)
        elif mode == "inflate":
            stored = zlib.compress(bytes(int(args[0])), 9)
            plain.send(struct.pack("<II", 0x80000000 | 100, len(stored)) + stored)
            closed(plain)
        else:
            closed(plain)
    except (EOFError, ConnectionError, ssl.SSLError) as e:
        say("closed", type(e).__name__)


if __name__ == "__main__":
    main()
