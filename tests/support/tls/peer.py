#!/usr/bin/env python3
"""A native TLS peer on loopback for the TLS session tests.

  peer.py start DIR   makes fresh certificates in DIR/certs (make_certs.sh,
                      and client-short.p12: a client certificate whose key's
                      private exponent is shorter than its modulus),
                      starts the peer in the background and waits until it
                      listens; DIR/ports then holds one "MODE PORT" line per
                      listener
  peer.py stop DIR    stops the peer that start left running
  peer.py serve DIR   the peer itself, in the foreground

Every listener is on 127.0.0.1 with a port of the system's choice. What
happened on each connection is appended to DIR/events as
"MODE CLIENT_PORT EVENT" lines (the client's port is the test socket's own
local port), so a test can tell a close_notify from a plain close; the
handshake event ends in " resumed" for a session the client resumed.

Modes (TLS 1.2 or later, the server certificate from DIR/certs):
  echo        echoes every byte
  closer      sends "bye", then close_notify, and keeps the connection open
  drop        sends "bye", then closes the connection without close_notify
  garbage     sends a record that does not decrypt
  expired     echo with the expired certificate
  wrongname   echo with the certificate for other names
  untrusted   echo with the certificate of a CA nobody trusts
  clientauth  echo for a client whose certificate client-ca signed; wants one
  certwant-untrusted, certwant-wrongname
              echo with the certificate of a CA nobody trusts, or for other
              names, asking for a client certificate (of client-ca) without
              requiring one; the handshake event ends in " client-cert"
              when the client sent one
  eku, anyeku, p224, rsa1024, wildcards, revoked
              echo with the certificate (and intermediate) of that name
              (make_certs.sh)
  renegotiate TLS 1.2 (openssl s_server): once the client's first line has
              arrived, asks for a renegotiation
  earlyccs    passes the connection on to certwant-untrusted, with the
              server's handshake one message a record and a
              ChangeCipherSpec record right after its ServerHello
  plain       no TLS: answers the first bytes with a line of text
  hangup      no TLS: reads the first bytes and closes
  silent      no TLS: reads and never answers
The peer ends itself after an hour in case nobody stops it.
"""
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

LIFETIME_S = 3600
IO_TIMEOUT_S = 30

TLS_MODES = {
    "echo": "server", "closer": "server", "drop": "server", "garbage": "server",
    "expired": "expired", "wrongname": "wrongname", "untrusted": "untrusted",
    "clientauth": "server", "certwant-untrusted": "untrusted", "certwant-wrongname": "wrongname",
    "eku": "eku", "anyeku": "anyeku", "p224": "p224", "rsa1024": "rsa1024",
    "wildcards": "wildcards", "revoked": "revoked",
}
PLAIN_MODES = ("plain", "hangup", "silent", "earlyccs")

events_lock = threading.Lock()


def log_event(d, mode, port, event):
    with events_lock:
        with open(os.path.join(d, "events"), "a") as f:
            f.write("%s %d %s\n" % (mode, port, event))


def context(certs, mode):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    # Some builds (Debian's python3 among them) read a close without
    # close_notify as a clean end; the tests must tell the two apart.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    name = TLS_MODES[mode]
    if mode == "rsa1024":
        # A key this small is below the default security level.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    if mode == "clientauth":
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(certs, "client-ca.pem"))
    if mode.startswith("certwant"):
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(os.path.join(certs, "client-ca.pem"))
    return ctx


def serve_plain(d, mode, raw, port):
    try:
        raw.recv(4096)
        if mode == "plain":
            raw.sendall(b"not a TLS server\r\n")
        if mode != "hangup":
            # Held until the client goes away.
            while raw.recv(4096):
                pass
        log_event(d, mode, port, "closed")
    except OSError as e:
        log_event(d, mode, port, "error %s" % e.__class__.__name__)
    finally:
        raw.close()


def drain(sock, quiet_s=0.5, limit_s=5):
    """Reads and drops what the client still sends, from the socket itself
    below any TLS, until it closes, is quiet for quiet_s, or limit_s passed.
    A close with the client's records unread is a reset on Linux, and a
    reset may discard the alert sent before it (Windows and wine 10 give the
    reset first). The client's flight is on its way when this starts, so a
    short quiet is enough; a client that waits for our close gets it soon."""
    fd = sock.fileno()
    deadline = time.monotonic() + limit_s
    try:
        while True:
            left = min(quiet_s, deadline - time.monotonic())
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return
            if not os.read(fd, 65536):
                return
    except OSError:
        pass


def serve_tls(d, mode, ctx, raw, port):
    conn = ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False,
                           do_handshake_on_connect=False)
    try:
        conn.do_handshake()
    except (ssl.SSLError, OSError) as e:
        log_event(d, mode, port, "handshake-error %s" % getattr(e, "reason", e.__class__.__name__))
        # The refusal's alert is sent; the rest of the client's flight (its
        # certificate's proof, its Finished) must not turn the close into a
        # reset that overtakes it.
        drain(conn)
        conn.close()
        return
    sent_cert = mode.startswith("certwant") and conn.getpeercert(binary_form=True)
    log_event(d, mode, port,
              "handshake " + (conn.version() or "?") + (" client-cert" if sent_cert else "") +
              (" resumed" if conn.session_reused else ""))
    try:
        if mode in ("closer", "drop"):
            conn.sendall(b"bye")
            if mode == "closer":
                conn.unwrap()
            log_event(d, mode, port, "closed")
            return
        if mode == "garbage":
            os.write(conn.fileno(), b"\x17\x03\x03\x00\x20" + os.urandom(32))
        while True:
            data = conn.recv(65536)
            if not data:
                log_event(d, mode, port, "close_notify")
                try:
                    conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass
                return
            conn.sendall(data)
    except ssl.SSLEOFError:
        log_event(d, mode, port, "eof")
    except (ssl.SSLError, OSError) as e:
        reason = getattr(e, "reason", None)
        if reason == "UNEXPECTED_EOF_WHILE_READING":
            log_event(d, mode, port, "eof")
        else:
            log_event(d, mode, port, "error %s" % (reason or e.__class__.__name__))
    finally:
        conn.close()


def serve_earlyccs(d, raw, port, upstream):
    up = socket.create_connection(("127.0.0.1", upstream), timeout=IO_TIMEOUT_S)

    def pump():
        try:
            while True:
                data = raw.recv(65536)
                if not data:
                    break
                up.sendall(data)
        except OSError:
            pass

    threading.Thread(target=pump, daemon=True).start()
    buf, injected = b"", False
    try:
        while True:
            data = up.recv(65536)
            if not data:
                break
            buf += data
            out = b""
            while not injected and len(buf) >= 5 and len(buf) >= 5 + int.from_bytes(buf[3:5], "big"):
                n = 5 + int.from_bytes(buf[3:5], "big")
                rec, buf = buf[:n], buf[n:]
                if rec[0] == 0x16 and rec[5] == 2:
                    hello = 4 + int.from_bytes(rec[6:9], "big")
                    body, rest = rec[5:5 + hello], rec[5 + hello:]
                    out += rec[:3] + len(body).to_bytes(2, "big") + body + b"\x14\x03\x03\x00\x01\x01"
                    if rest:
                        out += rec[:3] + len(rest).to_bytes(2, "big") + rest
                    injected = True
                else:
                    out += rec
            if injected:
                out, buf = out + buf, b""
            raw.sendall(out)
    except OSError:
        pass
    finally:
        raw.close()
        up.close()
        log_event(d, "earlyccs", port, "closed")


def accept_loop(d, mode, listener, ctx, ports):
    while True:
        raw, addr = listener.accept()
        raw.settimeout(IO_TIMEOUT_S)
        if mode == "earlyccs":
            target, args = serve_earlyccs, (d, raw, addr[1], ports["certwant-untrusted"])
        elif ctx is None:
            target, args = serve_plain, (d, mode, raw, addr[1])
        else:
            target, args = serve_tls, (d, mode, ctx, raw, addr[1])
        threading.Thread(target=target, args=args, daemon=True).start()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


children = []
listening = threading.Event()


def quit_peer(*_):
    for p in children:
        p.kill()
    os._exit(0)


def renegotiate_loop(d, certs, port):
    # Python's ssl module cannot start a renegotiation; openssl's test server
    # can, from its input: one connection per server started.
    while True:
        p = subprocess.Popen(
            ["openssl", "s_server", "-tls1_2", "-naccept", "1", "-accept", "127.0.0.1:%d" % port,
             "-cert", os.path.join(certs, "server.pem"), "-key", os.path.join(certs, "server.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        children[:] = [p]
        for line in p.stdout:
            if line.startswith(b"ACCEPT"):
                listening.set()
            if line.strip() == b"renegotiate, please":
                p.stdin.write(b"R\n")
                p.stdin.flush()
                log_event(d, "renegotiate", 0, "asked")
        p.wait()


def serve(d):
    signal.signal(signal.SIGTERM, quit_peer)
    certs = os.path.join(d, "certs")
    lines = []
    port = free_port()
    threading.Thread(target=renegotiate_loop, args=(d, certs, port), daemon=True).start()
    lines.append("renegotiate %d\n" % port)
    listening.wait(30)
    ports = {}
    for mode in list(TLS_MODES) + list(PLAIN_MODES):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        ctx = context(certs, mode) if mode in TLS_MODES else None
        ports[mode] = listener.getsockname()[1]
        threading.Thread(target=accept_loop, args=(d, mode, listener, ctx, ports),
                         daemon=True).start()
        lines.append("%s %d\n" % (mode, ports[mode]))
    with open(os.path.join(d, "peer.pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    tmp = os.path.join(d, "ports.tmp")
    with open(tmp, "w") as f:
        f.writelines(lines)
    os.replace(tmp, os.path.join(d, "ports"))
    time.sleep(LIFETIME_S)
    quit_peer()


def stop(d):
    try:
        with open(os.path.join(d, "peer.pid")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    os.remove(os.path.join(d, "peer.pid"))
    return 0


def short_exponent_client(certs):
    # A client key whose private exponent is a byte shorter than its
    # modulus (one key in twenty or so), as PKCS#12: what a careless import
    # spoils.
    key = os.path.join(certs, "client-short.key")
    for _ in range(400):
        subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True)
        text = subprocess.run(["openssl", "rsa", "-in", key, "-text", "-noout"], check=True,
                              capture_output=True, text=True).stdout
        d = text.split("privateExponent:")[1].split("prime1:")[0]
        if len("".join(d.split()).replace(":", "")) // 2 < 256:
            break
    else:
        raise RuntimeError("no key with a short private exponent")
    ext = os.path.join(certs, "client-short.cnf")
    with open(ext, "w") as f:
        f.write("basicConstraints = critical, CA:false\n"
                "keyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = clientAuth\n")
    pem = os.path.join(certs, "client-short.pem")
    subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", "/CN=plinkard short client",
                    "-out", pem + ".csr"], check=True)
    subprocess.run(["openssl", "x509", "-req", "-in", pem + ".csr", "-CA",
                    os.path.join(certs, "client-ca.pem"), "-CAkey",
                    os.path.join(certs, "client-ca.key"), "-set_serial", "77", "-days", "30",
                    "-extfile", ext, "-out", pem], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-in", pem, "-inkey", key, "-passout",
                    "file:" + os.path.join(certs, "client.pass"), "-out",
                    os.path.join(certs, "client-short.p12")], check=True)
    for name in (pem + ".csr", ext):
        os.remove(name)


def start(d):
    stop(d)
    os.makedirs(d, exist_ok=True)
    for name in ("ports", "events", "peer.log"):
        try:
            os.remove(os.path.join(d, name))
        except FileNotFoundError:
            pass
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["bash", os.path.join(here, "make_certs.sh"), os.path.join(d, "certs")],
                   check=True)
    short_exponent_client(os.path.join(d, "certs"))
    # Its own session and no inherited output, so CTest does not wait for it.
    with open(os.path.join(d, "peer.log"), "w") as log:
        subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", d],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         start_new_session=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(d, "ports")):
        if time.monotonic() > deadline:
            print("the TLS peer did not start; see", os.path.join(d, "peer.log"))
            return 1
        time.sleep(0.05)
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "serve"):
        print(__doc__)
        return 2
    d = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "serve":
        serve(d)
        return 0
    return start(d) if sys.argv[1] == "start" else stop(d)


if __name__ == "__main__":
    sys.exit(main())
