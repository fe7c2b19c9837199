"""A fault-injecting TCP proxy for one plinkard connection on loopback.

The proxy sits between the plinkard program and plinkard-server and follows
the conversation in both directions well enough to know where every message
and every field of a packet lies: the login, the upload or download request,
the packets (token, number, data, marker at offsets 1022/1023) and the short
messages (resend requests, confirmations). A Fault says what to do to the
stream: cut writes into random pieces, delay them, stall one direction,
close (FIN) or reset both sides at a byte, or flip one bit aimed at a field.

The framing is read from the bytes as their sender wrote them, before any
change, so a flip never confuses the proxy's own view of the stream.

Only loopback addresses are accepted.
"""

import random
import socket
import struct
import threading
import time

LEAD = b"\x8a\x8a"
TOKEN_SIZE = 8
PACKET_SIZE = 1024
BLOCK_SIZE = 1010
LOGIN_SIZE = 33
PUT_SIZE = 18


def token(letters):
    return LEAD + letters.encode("ascii")


DATA = token("DATAXX")
LAST = token("LASTXX")
ERRPKT = token("ERRPKT")

C2S = "c2s"  # client to server
S2C = "s2c"


def is_loopback(host):
    return host.startswith("127.")


class Message:
    """One message of a direction's stream, as its sender framed it."""

    __slots__ = ("index", "kind", "start", "length", "packet_index")

    def __init__(self, index, kind, start, length, packet_index=-1):
        self.index = index
        self.kind = kind  # "login", "put", "get", "DATAXX", "LASTXX", "ERRPKT12", "short", ...
        self.start = start
        self.length = length
        self.packet_index = packet_index


class Framer:
    """Follows one direction of the conversation.

    feed() takes the next bytes of the stream and returns what became known
    in them: ("begin", index, start) when a message's first byte is due (the
    one before it has ended), and ("kind", message) once its token tells
    what it is. An ERRPKT from a downloading client is 12 bytes or 8, which
    its ninth byte tells. Both events come before any byte they point at has
    been passed on.
    """

    def __init__(self, direction, op, get_length):
        self.direction = direction
        self.op = op  # "upload" or "download"
        self.offset = 0  # stream bytes seen
        self.count = 0  # messages begun
        self.packets = 0
        self.head = bytearray()  # the current message's first bytes while its kind is open
        self.start = 0
        self.length = None  # None: the current message's length is not known yet
        self.begun = False  # the current message's begin event went out
        if direction == C2S:
            self.prefix = [("login", LOGIN_SIZE),
                           ("put", PUT_SIZE) if op == "upload" else ("get", get_length)]
        else:
            self.prefix = [("answer", TOKEN_SIZE)] + ([("ready", TOKEN_SIZE)] if op == "upload" else [])
        self.data_direction = (direction == C2S) == (op == "upload")

    def _classify(self):
        head = self.head
        if len(head) < TOKEN_SIZE:
            return None
        t = bytes(head[:TOKEN_SIZE])
        if self.data_direction and t in (DATA, LAST):
            return (t[2:].decode(), PACKET_SIZE)
        if t == ERRPKT:
            if self.direction == S2C and self.op == "upload":
                return ("ERRPKT12", 12)
            if self.direction == C2S and self.op == "download":
                if len(head) < TOKEN_SIZE + 1:
                    return None
                return ("ERRPKT12", 12) if head[TOKEN_SIZE] != 0x8A else ("ERRPKT8", TOKEN_SIZE)
        return ("short", TOKEN_SIZE)

    def _known(self, kind, length, events):
        packet_index = -1
        if kind in ("DATAXX", "LASTXX"):
            packet_index = self.packets
            self.packets += 1
        self.length = length
        events.append(("kind", Message(self.count - 1, kind, self.start, length, packet_index)))

    def feed(self, chunk):
        events = []
        i, n = 0, len(chunk)
        while i < n:
            if not self.begun:
                self.begun = True
                self.start = self.offset
                self.count += 1
                events.append(("begin", self.count - 1, self.start))
                if self.count <= len(self.prefix):
                    kind, length = self.prefix[self.count - 1]
                    self._known(kind, length, events)
            if self.length is None:
                # One byte at a time until the kind is known: a head never
                # reaches into the next message.
                self.head.append(chunk[i])
                i += 1
                self.offset += 1
                got = self._classify()
                if got is not None:
                    kind, length = got
                    if len(self.head) > length:  # the ninth byte was the next message's
                        i -= 1
                        self.offset -= 1
                    self._known(kind, length, events)
            else:
                take = min(n - i, self.start + self.length - self.offset)
                i += take
                self.offset += take
            if self.length is not None and self.offset >= self.start + self.length:
                self.length = None
                self.head = bytearray()
                self.begun = False
        return events


class Fault:
    """What to do to one connection. kind is one of:

    none, split, delay, stall, close, reset: stream faults (direction,
        at_byte, stall_s);
    flip: one bit at (direction, message selector, field offset, bit);
    resend: breaks packet `packet` in the data direction, then flips bit
        `bit` of the field of the first resend request that answers it.
    """

    def __init__(self, kind="none", direction=C2S, at_byte=0, stall_s=0.0, message=None,
                 packet=None, only=None, field=0, bit=0, seed=0):
        self.kind = kind
        self.direction = direction
        self.at_byte = at_byte
        self.stall_s = stall_s
        self.message = message  # index among all messages of the direction
        self.packet = packet  # index among the packets of the direction
        self.only = only  # with packet: "DATAXX" or "LASTXX" only
        self.field = field  # byte offset within the message
        self.bit = bit
        self.seed = seed


class Proxy:
    """Accepts one client on a loopback port and relays it to upstream."""

    def __init__(self, upstream, fault, op, get_length=0, limit_s=60.0):
        host, port = upstream
        if not is_loopback(host):
            raise ValueError("the proxy only relays to loopback")
        self.upstream = upstream
        self.fault = fault
        self.op = op
        self.get_length = get_length
        self.limit_s = limit_s
        self.rng = random.Random(fault.seed)
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.upstream_port = None  # our local port towards the server
        self.fired = False  # the fault was applied
        self.notes = []
        self.done = threading.Event()
        self.ended = False  # a close or reset of ours ended the connection
        self.flips = {C2S: {}, S2C: {}}  # absolute offset -> xor mask
        self.resend_armed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def note(self, text):
        with self.lock:
            self.notes.append(text)

    def _run(self):
        try:
            self.listener.settimeout(self.limit_s)
            try:
                client, _ = self.listener.accept()
            except OSError:
                self.note("no client came")
                return
            finally:
                self.listener.close()
            server = socket.create_connection(self.upstream, timeout=10)
            self.upstream_port = server.getsockname()[1]
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                # Short waits, so that a pump sees the other end a close of
                # ours at once: a socket another thread still waits on would
                # only be released (and its reset sent) when that wait ends.
                s.settimeout(0.1)
            self.sockets = {C2S: (client, server), S2C: (server, client)}
            self.framers = {d: Framer(d, self.op, self.get_length) for d in (C2S, S2C)}
            pumps = [threading.Thread(target=self._pump, args=(d,), daemon=True) for d in (C2S, S2C)]
            for p in pumps:
                p.start()
            deadline = time.monotonic() + self.limit_s
            for p in pumps:
                p.join(max(0.0, deadline - time.monotonic()))
            if any(p.is_alive() for p in pumps):
                self.note("the connection outlived the proxy's limit")
                self._reset_both()
                for p in pumps:
                    p.join(5)
            client.close()
            server.close()
        except OSError as e:
            self.note("proxy failure: %s" % e)
        finally:
            self.done.set()

    # The fault's effects -------------------------------------------------

    def _aim(self, direction, events):
        """Registers the flips aimed at messages that just began or showed their kind."""
        f = self.fault
        data_direction = C2S if self.op == "upload" else S2C
        for event in events:
            if event[0] == "begin":
                _, index, start = event
                if f.kind == "flip" and direction == f.direction and f.message == index:
                    self.flips[direction][start + f.field] = 1 << f.bit
                continue
            m = event[1]
            if f.kind == "flip" and direction == f.direction and f.packet is not None:
                if m.packet_index == f.packet and (f.only is None or m.kind == f.only):
                    self.flips[direction][m.start + f.field] = 1 << f.bit
            elif f.kind == "resend":
                if direction == data_direction and m.packet_index == f.packet:
                    # A broken marker: the receiver asks for this block again.
                    self.flips[direction][m.start + 1022] = 0x01
                    self.resend_armed = True
                elif direction != data_direction and m.kind == "ERRPKT12" and self.resend_armed:
                    self.resend_armed = False
                    self.flips[direction][m.start + 8 + f.field] = 1 << f.bit

    def _apply_flips(self, direction, start, buf):
        table = self.flips[direction]
        if not table:
            return
        end = start + len(buf)
        for at in [a for a in table if start <= a < end]:
            buf[at - start] ^= table.pop(at)
            self.fired = True

    def _reset_both(self):
        for s in self.sockets[C2S]:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass

    def _finish_both(self):
        for s in self.sockets[C2S]:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _pump(self, direction):
        src, dst = self.sockets[direction]
        framer = self.framers[direction]
        f = self.fault
        mine = f.direction == direction
        stalled = False
        offset = 0
        try:
            while True:
                if self.ended:
                    self._drain(src)
                    return
                try:
                    chunk = src.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    self._reset_other(dst)
                    return
                except OSError:
                    return
                if not chunk:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                buf = bytearray(chunk)
                self._aim(direction, framer.feed(buf))
                self._apply_flips(direction, offset, buf)
                end = offset + len(buf)
                if mine and f.kind in ("close", "reset") and offset <= f.at_byte < end:
                    cut = f.at_byte - offset
                    if cut:
                        self._send(dst, bytes(buf[:cut]))
                    self.fired = True
                    self.ended = True
                    self.note("%s at %s byte %d" % (f.kind, direction, f.at_byte))
                    if f.kind == "reset":
                        self._reset_both()
                    else:
                        self._finish_both()
                        self._drain(src)
                    return
                if mine and f.kind == "stall" and not stalled and offset <= f.at_byte < end:
                    cut = f.at_byte - offset
                    if cut:
                        self._send(dst, bytes(buf[:cut]))
                    stalled = True
                    self.fired = True
                    time.sleep(f.stall_s)
                    buf = buf[cut:]
                if f.kind == "split":
                    self._send_split(dst, buf)
                    self.fired = True
                elif f.kind == "delay":
                    if self.rng.random() < 0.3:
                        time.sleep(self.rng.uniform(0.001, 0.03))
                        self.fired = True
                    self._send(dst, bytes(buf))
                else:
                    self._send(dst, bytes(buf))
                offset = end
        except OSError:
            if not self.ended:
                self._reset_other(dst)

    def _send(self, dst, data):
        """sendall over a socket with short waits."""
        view = memoryview(data)
        end = time.monotonic() + self.limit_s
        while view:
            try:
                n = dst.send(view)
                view = view[n:]
            except socket.timeout:
                if self.ended or time.monotonic() > end:
                    raise OSError("the peer took nothing")

    def _send_split(self, dst, buf):
        i = 0
        while i < len(buf):
            piece = self.rng.choice((1, 1, 2, 3, 7, 8, 9, 12, 100, 1000, 1023, 1025, 3000))
            self._send(dst, bytes(buf[i:i + piece]))
            i += piece
            if self.rng.random() < 0.02:
                time.sleep(0.002)

    def _reset_other(self, dst):
        try:
            dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            dst.close()
        except OSError:
            pass

    def _drain(self, src):
        """After our FIN: read what the peer still sends until it closes."""
        end = time.monotonic() + self.limit_s
        while time.monotonic() < end:
            try:
                if not src.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def wait(self, timeout):
        return self.done.wait(timeout)
