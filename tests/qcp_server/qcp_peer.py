"""A client of the whole command server over TCP: the connection preamble,
written from its byte table, then the authentication exchange and the
commands of the session factory's test client (qcp_auth_peer.py, found
through QCP_AUTH_PEER_DIR).

    qcp_peer.py PORT cert FINGERPRINT CERT KEY
    qcp_peer.py PORT jwt TOKEN
    qcp_peer.py PORT tokn
    qcp_peer.py PORT ntlm DOMAIN USER PASSWORD
    qcp_peer.py PORT tag TEXT
    qcp_peer.py PORT announce BYTES
    qcp_peer.py PORT silent | preamble            held before or after the preamble
    qcp_peer.py PORT tls-wait FINGERPRINT         held before the TLS handshake
    qcp_peer.py PORT idle FINGERPRINT CERT KEY    held in an authenticated session
    qcp_peer.py PORT idle-ntlm DOMAIN USER PASSWORD   likewise, authenticated by NTLM
    qcp_peer.py PORT resume FINGERPRINT CERT KEY  a session, then (once FILE of --go exists)
                                                  a second one offering the first one's TLS session
    qcp_peer.py PORT flood N --sources A,B,... --stop FILE   N silent connections from each source
                                                      address, each reopened when the server closes
                                                      it, until FILE exists
    qcp_peer.py PORT bad-args FINGERPRINT CERT KEY    a call whose "rpcArgs" holds a byte that is
                                                      no UTF-8, then the session's echo
    qcp_peer.py PORT half-call FINGERPRINT CERT KEY   held in an authenticated session, half of a
                                                      "DoRpc" request sent
    qcp_peer.py PORT idle-many N FINGERPRINT CERT KEY N authenticated sessions held at once (with
                                                      --stop FILE: until FILE exists, then closed)
    qcp_peer.py PORT burst N FINGERPRINT CERT KEY    N sessions opened at once, each authenticating
                                                      and calling the echo; prints how many did
    qcp_peer.py PORT ntlm-many N DOMAIN USER PASSWORD  N NTLM logins one after the other, each
                                                      calling the echo once admitted; prints
                                                      "admitted A refused R"

Options (after the arguments): --ready FILE (made once the peer holds its
state), --source ADDRESS (the local address to connect from), --method NAME
(the procedure of "DoRpc" instead of the session's echo), --args XML (its
"rpcArgs" instead of an empty "InputArguments"; with --ready the file is made
once the call is sent), --args-file FILE (the "rpcArgs" read from a file, as
UTF-8 text), --tls 1.2 or 1.3
(the only protocol version offered), --go FILE (what "resume" waits for, at
most a minute). A held peer waits until the server closes the connection,
then prints "closed".
"""
import io
import os
import select
import socket
import ssl
import struct
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.environ["QCP_AUTH_PEER_DIR"])
import qcp_auth_peer as auth  # noqa: E402

say = auth.say

# {319E5E73-0933-41A4-AB94-524B848DD986} in the layout of a Windows GUID.
QCP_SESSION = bytes.fromhex("735e9e313309a441ab94524b848dd986")
RECONNECT_OPTIONS = 0x6F636572  # "reco"


def ack(chan):
    code = auth.i32(chan)
    return "%d %s" % (code, auth.text(chan)) if code == -2 else str(code)


def preamble(plain):
    # Session type, a connection identifier, no reattach; no shared memory; no reconnect.
    plain.send(QCP_SESSION + os.urandom(16) + struct.pack("<i", 0))
    say("reattach", ack(plain))
    plain.send(struct.pack("<i", 0))
    say("shared-memory", auth.i32(plain))
    plain.send(struct.pack("<II", RECONNECT_OPTIONS, 0))
    say("options", ack(plain))


def ntlm_many(port, count, domain, user, password):
    admitted = refused = 0
    shown = sys.stdout
    for _ in range(count):
        sys.stdout = io.StringIO()
        sock = socket.create_connection(("127.0.0.1", port))
        try:
            plain = auth.Plain(sock)
            preamble(plain)
            plain.send(b"NTLM")
            auth.i32(plain)
            chan = auth.ntlm(plain, domain, user, password)
            if chan:
                auth.session(chan)
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            sock.close()
            said, sys.stdout = sys.stdout.getvalue(), shown
        if "handshake ok" in said:
            admitted += 1
        else:
            refused += 1
    # One write, so that the lines of peers running at once do not mix.
    os.write(1, ("admitted %d refused %d\n" % (admitted, refused)).encode())


def hold(chan, ready):
    if ready:
        open(ready, "w").close()
    auth.closed(chan)


def idle(chan, ready):
    auth.command(chan, "!", "Handshake", [("SupportedFeatures", "EStringArray",
                                           auth.encode("Serialization.Escape95U3A") + "\n")])
    hold(chan, ready)


def call(chan, method, args="<InputArguments/>", ready=None):
    items = [("rpcMethod", "EString", method), ("rpcArgs", "EString", args)]
    if ready:
        doc = ET.tostring(ET.Element("QCPCommand", {"class": "Transport", "method": "DoRpc"}))
        element = ET.Element("QCPCommandArgs")
        for key, kind, value in items:
            ET.SubElement(element, "Item", {"key": key, "type": kind, "value": auth.encode(value)})
        auth.frame(chan, doc)
        auth.frame(chan, ET.tostring(element))
        open(ready, "w").close()
        result = ET.fromstring(auth.read_frame(chan))
        if result.get("result") != "true":
            say("rpc", "error " + result.get("exception"))
        else:
            answer = {i.get("key"): auth.decode(i.get("value")) for i in ET.fromstring(auth.read_frame(chan))}
            say("rpc", answer["rpcResult"])
        return
    answer, error = auth.command(chan, "Transport", "DoRpc", items)
    say("rpc", answer["rpcResult"] if answer is not None else "error " + error)
    auth.command(chan, "!", "FinishSession", [])


def half_call(chan, ready):
    """A "DoRpc" whose arguments' frame stops half way."""
    auth.command(chan, "!", "Handshake", [("SupportedFeatures", "EStringArray",
                                           auth.encode("Serialization.Escape95U3A") + "\n")])
    auth.frame(chan, ET.tostring(ET.Element("QCPCommand", {"class": "Transport", "method": "DoRpc"})))
    args = b'<QCPCommandArgs><Item key="rpcMethod" type="EString" value="Echo"/></QCPCommandArgs>'
    chan.send(struct.pack("<I", len(args)) + args[:len(args) // 2])
    hold(chan, ready)


def burst(port, count, fingerprint, cert, key):
    """N sessions at once, each on a thread of its own, all connected before any speaks."""
    import threading
    barrier = threading.Barrier(count)
    done, lock = [], threading.Lock()

    def one():
        try:
            sock = socket.create_connection(("127.0.0.1", port))
        except OSError:
            barrier.abort()
            return
        try:
            barrier.wait(60)
            sock.settimeout(120)
            plain = auth.Plain(sock)
            plain.send(QCP_SESSION + os.urandom(16) + struct.pack("<i", 0))
            ack(plain)
            plain.send(struct.pack("<i", 0))
            auth.i32(plain)
            plain.send(struct.pack("<II", RECONNECT_OPTIONS, 0))
            ack(plain)
            plain.send(b"CERT")
            auth.i32(plain)
            plain.send(auth.compressed_text(fingerprint, pack=True))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.load_cert_chain(cert, key)
            chan = auth.Tls(context.wrap_socket(sock))
            answer, _ = auth.command(chan, "!", "Handshake", [("SupportedFeatures", "EStringArray",
                                                                auth.encode("Serialization.Escape95U3A") + "\n")])
            answer, _ = auth.command(chan, "Transport", "DoRpc", [("rpcMethod", "EString", "Echo"),
                                                                  ("rpcArgs", "EString", "<InputArguments/>")])
            if answer is not None:
                with lock:
                    done.append(1)
        except (EOFError, ConnectionError, OSError, ssl.SSLError, threading.BrokenBarrierError):
            pass
        finally:
            sock.close()

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    say("authenticated", len(done), "of", count)


def idle_many(port, count, fingerprint, cert, key, ready, stop=None):
    chans = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        plain = auth.Plain(sock)
        preamble(plain)
        plain.send(b"CERT")
        auth.i32(plain)
        plain.send(auth.compressed_text(fingerprint, pack=True))
        chan = auth.tls(sock, cert, key)
        auth.command(chan, "!", "Handshake", [("SupportedFeatures", "EStringArray",
                                               auth.encode("Serialization.Escape95U3A") + "\n")])
        chans.append(chan)
    say("sessions", len(chans))
    if ready:
        open(ready, "w").close()
    if stop:
        # The client ends its sessions itself once FILE exists.
        while not os.path.exists(stop):
            time.sleep(0.02)
        for chan in chans:
            chan.sock.close()
        say("ended", len(chans))
        return
    ended = 0
    for chan in chans:
        try:
            while chan.part(1):
                pass
        except (EOFError, ConnectionError, OSError, ssl.SSLError):
            pass
        ended += 1
    say("closed", ended)


def certificate_context(cert, key, version):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if version:
        context.minimum_version = context.maximum_version = {"1.2": ssl.TLSVersion.TLSv1_2,
                                                             "1.3": ssl.TLSVersion.TLSv1_3}[version]
    context.load_cert_chain(cert, key)
    return context


def resume(port, fingerprint, context, options):
    """Two "CERT" connections of one client context, the second offering the first's session."""
    session = None
    for attempt in (1, 2):
        if attempt == 2:
            if "ready" in options:
                open(options["ready"], "w").close()
            deadline = time.monotonic() + 60
            while "go" in options and not os.path.exists(options["go"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        sock = socket.create_connection(("127.0.0.1", port))
        plain = auth.Plain(sock)
        try:
            preamble(plain)
            plain.send(b"CERT")
            say("ack", auth.i32(plain))
            plain.send(auth.compressed_text(fingerprint, pack=True))
            say("offered", "yes" if session is not None else "no")
            wrapped = context.wrap_socket(sock, session=session)
            say("reused", wrapped.session_reused)
            auth.session(auth.Tls(wrapped))
            # In TLS 1.3 the session arrives after the handshake, with the first answers.
            session = wrapped.session
            wrapped.close()
        except (EOFError, ConnectionError, OSError) as e:
            say("closed", type(e).__name__)


def bad_args(chan):
    auth.command(chan, "!", "Handshake", [("SupportedFeatures", "EStringArray",
                                           auth.encode("Serialization.Escape95U3A") + "\n")])
    args = ET.Element("QCPCommandArgs")
    ET.SubElement(args, "Item", {"key": "rpcMethod", "type": "EString", "value": "Echo"})
    ET.SubElement(args, "Item", {"key": "rpcArgs", "type": "EString",
                                 "value": auth.encode('<InputArguments><a value="@"/></InputArguments>')})
    auth.frame(chan, ET.tostring(ET.Element("QCPCommand", {"class": "Transport", "method": "DoRpc"})))
    auth.frame(chan, ET.tostring(args).replace(b"@", b"\xff"))
    result = ET.fromstring(auth.read_frame(chan))
    say("bad-args", result.get("result"), result.get("exception").replace("\n", " | "))
    if result.get("result") == "true":
        auth.read_frame(chan)
    call(chan, "Echo")


def flood(port, count, sources, ready, stop):
    def open_from(source):
        sock = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        sock.setblocking(False)
        return sock

    held = {open_from(source): source for source in sources for _ in range(count)}
    if ready:
        open(ready, "w").close()
    closed = 0
    while not os.path.exists(stop):
        readable, _, _ = select.select(list(held), [], [], 0.02)
        for sock in readable:
            try:
                data = sock.recv(1)
            except OSError:
                data = b""
            if data:
                continue
            closed += 1
            source = held.pop(sock)
            sock.close()
            held[open_from(source)] = source
    for sock in held:
        sock.close()
    say("flood", "closed" if closed else "none")


def main():
    args, options = [], {}
    argv = sys.argv[1:]
    while argv:
        item = argv.pop(0)
        if item.startswith("--"):
            options[item[2:]] = argv.pop(0)
        else:
            args.append(item)
    port, mode, args = int(args[0]), args[1], args[2:]
    ready = options.get("ready")
    if mode == "resume":
        resume(port, args[0], certificate_context(args[1], args[2], options.get("tls")), options)
        return
    if mode == "burst":
        burst(port, int(args[0]), args[1], args[2], args[3])
        return
    if mode == "ntlm-many":
        ntlm_many(port, int(args[0]), args[1], args[2], args[3])
        return
    if mode == "idle-many":
        try:
            idle_many(port, int(args[0]), args[1], args[2], args[3], ready, options.get("stop"))
        except (EOFError, ConnectionError, OSError) as e:
            say("closed", type(e).__name__)
        return
    if mode == "flood":
        flood(port, int(args[0]), options["sources"].split(","), ready, options["stop"])
        return
    source = (options["source"], 0) if "source" in options else None
    sock = socket.create_connection(("127.0.0.1", port), source_address=source)
    plain = auth.Plain(sock)
    try:
        if mode == "silent":
            hold(plain, ready)
            return
        preamble(plain)
        if mode == "preamble":
            hold(plain, ready)
            return
        tag = {"cert": b"CERT", "idle": b"CERT", "tls-wait": b"CERT", "jwt": b"JWT ", "tokn": b"TOKN",
               "ntlm": b"NTLM", "idle-ntlm": b"NTLM", "announce": b"CERT", "bad-args": b"CERT",
               "half-call": b"CERT"}.get(mode)
        plain.send(tag if tag else args[0].encode("latin-1"))
        say("ack", auth.i32(plain))
        if mode in ("cert", "idle", "tls-wait", "bad-args", "half-call"):
            plain.send(auth.compressed_text(args[0], pack=True))
            if mode == "tls-wait":
                hold(plain, ready)
                return
            chan = auth.tls(sock, args[1], args[2])
            if mode == "idle":
                idle(chan, ready)
            elif mode == "bad-args":
                bad_args(chan)
            elif mode == "half-call":
                half_call(chan, ready)
            elif "method" in options:
                rpc_args = options.get("args", "<InputArguments/>")
                if "args-file" in options:
                    with open(options["args-file"], encoding="utf-8") as f:
                        rpc_args = f.read()
                call(chan, options["method"], rpc_args, ready)
            else:
                auth.session(chan)
        elif mode == "jwt":
            chan = auth.tls(sock)
            chan.send(auth.compressed(args[0].encode(), pack=False))
            result = auth.i32(chan)
            say("result", result, auth.text(chan) if result == -2 else "")
            if result == -1:
                auth.session(chan)
            else:
                auth.closed(chan)
        elif mode == "tokn":
            plain.send(auth.compressed_text("0011AABB"))
            chan = auth.tls(sock)
            chan.send(auth.compressed_text("a token"))
            result = auth.i32(chan)
            say("result", result, auth.text(chan))
            auth.closed(chan)
        elif mode in ("ntlm", "idle-ntlm"):
            chan = auth.ntlm(plain, *args)
            if not chan:
                auth.closed(plain)
            elif mode == "idle-ntlm":
                idle(chan, ready)
            else:
                auth.session(chan)
        elif mode == "announce":
            plain.send(struct.pack("<II", int(args[0]), int(args[0])) + b"\0" * 1024)
            auth.closed(plain)
        else:
            auth.closed(plain)
    except (EOFError, ConnectionError, OSError) as e:
        say("closed", type(e).__name__)


main()
