#!/usr/bin/env python3
"""A soak: many plinkard clients at once, for a while, against plinkard-server
processes that between them use every fault switch of the server: the
switches are read from the server's --help, and a switch that none of the
servers below uses fails the soak before it starts.

  plain    no faults
  resend   --resend-from 2@5 --corrupt-every 4
  harsh    --resend-from 1@1 --corrupt-every 1
  drop     --drop-after 25
  refuse   --reject-put --no-data

Each worker loops until the time is up: it picks a server, an upload or a
download and a size (0 to 2 MiB, with 0, 1009, 1010, 1011 and multiples of
1010 among them), runs the plinkard program and judges the transfer from
both ends (downloads from the servers that damage packets stay below
256 KiB and 100 KiB). Every outcome must be one that the server's faults allow (exact
on the first three; exact below 25 packets and a clean error above on drop;
a refusal or "no data" on refuse). At the end every file in every inbox is
checked against what was uploaded, every file the server moved to sent/
against a download that succeeded, and tmp/ must be empty.

With --hostile N, N more threads beside the workers attack the plain
server from other loopback addresses: wrong passwords in a loop
(127.0.0.2), sockets that trickle a login byte at a time and sockets that
send an upload's start and vanish with a reset (127.0.0.3), garbage in
place of a login (127.0.0.4). The workers' outcomes must stay as they
are; the attacks' own are counted apart.

  soak.py --cli PATH --server PATH [--seconds N] [--workers N] [--seed N]
          [--hostile N]
"""

import argparse
import math
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

DROP_AFTER = 25
SERVERS = {
    "plain": [],
    "resend": ["--resend-from", "2@5", "--corrupt-every", "4"],
    "harsh": ["--resend-from", "1@1", "--corrupt-every", "1"],
    "drop": ["--drop-after", str(DROP_AFTER)],
    "refuse": ["--reject-put", "--no-data"],
}
# Every packet the server damages on purpose costs a round trip; these
# servers' downloads stay small enough for a short run.
CAPPED = {"resend": 256 * 1024, "harsh": 100 * 1024}
CLI_LIMIT_S = 120
NO_DATA_EXIT = 3


def fault_switches(server):
    """The fault switches that the server's --help lists."""
    out = subprocess.run([server, "--help"], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    switches, within = set(), False
    for line in out.splitlines():
        if line.startswith("Faults"):
            within = True
        elif within and not line.strip():
            break
        elif within and line.startswith("  --"):
            switches.add(line.split()[0])
    return switches


def unused_switches(server):
    used = {word for args in SERVERS.values() for word in args if word.startswith("--")}
    return sorted(fault_switches(server) - used)


def pick_size(rng):
    if rng.random() < 0.3:
        k = rng.randint(1, 60)
        return rng.choice([0, 1, 1009, 1010, 1011, 1010 * k, 1010 * k - 1, 1010 * k + 1,
                           1010 * (DROP_AFTER - 1), 1010 * DROP_AFTER - 1, 1010 * DROP_AFTER])
    return int(math.exp(rng.uniform(0, math.log(2 << 20))))


def allowed(server, op, size, status):
    """The outcomes this server's faults allow for such a transfer."""
    packets = size // 1010 + 1
    if server == "drop":
        if packets < DROP_AFTER:
            return {harness.EXACT}
        if packets == DROP_AFTER and op == "download":
            return {harness.EXACT, harness.CLEAN}  # the last packet may get through
        return {harness.CLEAN}
    if server == "refuse":
        return {harness.CLEAN} if op == "upload" or status == NO_DATA_EXIT else set()
    return {harness.EXACT}


class Soak:
    def __init__(self, a):
        self.a = a
        self.lock = threading.Lock()
        self.counts = {}  # (server, op) -> {outcome: n}
        self.unexpected = []
        self.uploaded = {}  # (server, user) -> set of digests sent
        self.delivered = {}  # (server, user) -> names whose download succeeded
        self.transfers = 0

    def record(self, server, op, size, outcome, status, detail):
        with self.lock:
            self.transfers += 1
            c = self.counts.setdefault((server, op), {})
            c[outcome] = c.get(outcome, 0) + 1
            if outcome not in allowed(server, op, size, status):
                self.unexpected.append("%s %s of %d bytes: %s (%s)" % (server, op, size, outcome,
                                                                     detail))

    def worker(self, w, servers, deadline):
        rng = random.Random("%d:%d" % (self.a.seed, w))
        user = "w%03d" % w
        here = os.path.join(self.workdir, user)
        os.makedirs(here, exist_ok=True)
        n = 0
        while time.monotonic() < deadline:
            n += 1
            name = rng.choice(sorted(servers))
            server = servers[name]
            op = rng.choice(["upload", "download"])
            size = pick_size(rng)
            if op == "download" and name in CAPPED:
                size %= CAPPED[name]
            data = rng.randbytes(size)
            at = "127.0.0.1:%d" % server.port
            if op == "upload":
                with open(os.path.join(here, "up.bin"), "wb") as f:
                    f.write(data)
                with self.lock:
                    self.uploaded.setdefault((name, user), set()).add(harness.digest(data))
                inbox = server.area("inbox", user)
                before = set(harness.files_in(inbox))
                status, err, hung = harness.run_cli(self.a.cli, ["send", "up.bin", "--server", at],
                                                    here, user, CLI_LIMIT_S)
                new = sorted(set(harness.files_in(inbox)) - before)
                stored = [harness.read(os.path.join(inbox, f)) for f in new]
                outcome = harness.judge_upload(status, err, hung, True, stored, data)
                detail = "exit %s, stored %s" % (status, [len(s) for s in stored])
            else:
                file_name = "F%06d" % n
                outbox = server.area("outbox", user)
                with open(os.path.join(outbox, "." + file_name), "wb") as f:
                    f.write(data)
                os.rename(os.path.join(outbox, "." + file_name), os.path.join(outbox, file_name))
                out = os.path.join(here, "out.bin")
                if os.path.exists(out):
                    os.remove(out)
                status, err, hung = harness.run_cli(
                    self.a.cli, ["recv", file_name, "out.bin", "--server", at], here, user,
                    CLI_LIMIT_S)
                output = harness.read(out) if os.path.exists(out) else None
                if hung:
                    outcome = harness.HUNG
                elif status >= 128 or any(m in err for m in harness.SANITIZER_MARKS):
                    outcome = harness.CRASHED
                else:
                    outcome = harness.judge_download_bytes(status, output, data)
                if status == 0:
                    with self.lock:
                        self.delivered.setdefault((name, user), set()).add(file_name)
                detail = "exit %s, output %s" % (status, None if output is None else len(output))
            last = err.strip().splitlines()[-1] if err.strip() else ""
            self.record(name, op, size, outcome, status, detail + ("; " + last if last else ""))

    def sweep(self, servers, users):
        """Every stored and every moved file against what the clients did."""
        problems = []
        for name, server in servers.items():
            tmp = os.path.join(server.root, "tmp")
            if harness.files_in(tmp):
                problems.append("%s: tmp/ still holds %s" % (name, harness.files_in(tmp)))
            for user in users:
                sent = self.uploaded.get((name, user), set())
                inbox = server.area("inbox", user)
                for f in harness.files_in(inbox):
                    if harness.digest(harness.read(os.path.join(inbox, f))) not in sent:
                        problems.append("%s: inbox/%s/%s matches no upload" % (name, user, f))
                moved = harness.files_in(server.area("sent", user))
                for f in moved:
                    if f not in self.delivered.get((name, user), set()):
                        problems.append("%s: sent/%s/%s was moved, but its download failed" %
                                        (name, user, f))
        return problems

    def hostile(self, h, server, deadline):
        """One attacker's loop; what it met is counted in self.attacks."""
        rng = random.Random(self.a.seed * 1000 + h)
        kind = ("wrong", "trickle", "vanish", "garbage")[h % 4]
        source = {"wrong": "127.0.0.2", "trickle": "127.0.0.3", "vanish": "127.0.0.3",
                  "garbage": "127.0.0.4"}[kind]
        login = b"\x8a\x8aIDPSWD" + b"w000".ljust(15) + b"wrong".ljust(10)
        while time.monotonic() < deadline:
            try:
                s = socket.socket()
                s.settimeout(10)
                s.bind((source, 0))
                s.connect(("127.0.0.1", server.port))
                if kind == "wrong":
                    s.sendall(login)
                    s.recv(8)
                elif kind == "trickle":
                    for b in login[:12]:
                        if time.monotonic() >= deadline:
                            break
                        s.send(bytes([b]))
                        time.sleep(1)
                elif kind == "vanish":
                    s.sendall(b"\x8a\x8aIDPSWD" + b"w000".ljust(15) + harness.PASSWORD.encode().ljust(10))
                    s.recv(8)
                    s.sendall(b"\x8a\x8aPUTXXX0101000000")
                    s.recv(8)
                    s.sendall(b"\x8a\x8aDATAXX" + struct.pack(">I", 1) + os.urandom(1010) + b"\x8a\x8a")
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    time.sleep(0.02)  # many, not a flood that is all the servers do
                else:
                    s.sendall(os.urandom(rng.randint(1, 64)))
                    s.recv(8)
                outcome = "done"
            except OSError as e:
                outcome = type(e).__name__
            finally:
                s.close()
            with self.lock:
                key = (kind, outcome)
                self.attacks[key] = self.attacks.get(key, 0) + 1

    def run(self):
        a = self.a
        self.attacks = {}
        self.workdir = a.keep or tempfile.mkdtemp(prefix="plinkard-soak-")
        os.makedirs(self.workdir, exist_ok=True)
        users = ["w%03d" % w for w in range(a.workers)]
        servers = {name: harness.Server(a.server, self.workdir, users,
                                        opts + ["--max-clients", str(a.workers + 4),
                                                "--max-per-address", str(a.workers + 4)],
                                        name)
                   for name, opts in SERVERS.items()}
        started = time.monotonic()
        deadline = started + a.seconds
        threads = [threading.Thread(target=self.worker, args=(w, servers, deadline))
                   for w in range(a.workers)]
        threads += [threading.Thread(target=self.hostile, args=(h, servers["plain"], deadline))
                    for h in range(a.hostile)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        stops = {name: s.stop() for name, s in servers.items()}
        problems = self.sweep(servers, users)
        problems += ["%s did not stop cleanly (status %s)" % (n, s) for n, s in stops.items()
                     if s != 0]

        print("soak: seed %d, %d workers, %.0f s, %d transfers (%.1f a second)" % (
            a.seed, a.workers, elapsed, self.transfers, self.transfers / max(elapsed, 1e-9)))
        rows = [("%s %s" % key, self.counts[key], "") for key in sorted(self.counts)]
        print(harness.table(rows, "server, transfer"))
        if self.attacks:
            print("attacks on the plain server beside them: " + ", ".join(
                "%s %s %d" % (k[0], k[1], n) for k, n in sorted(self.attacks.items())))
        unsafe = sum(c.get(o, 0) for c in self.counts.values() for o in harness.UNSAFE)
        print("inbox, sent/ and tmp/ checked: %s" % ("all as sent" if not problems else
                                                     "%d problems" % len(problems)))
        for p in problems:
            print("  " + p)
        if self.unexpected:
            print("%d outcomes the server's faults do not allow:" % len(self.unexpected))
            for u in self.unexpected[:30]:
                print("  " + u)
        if not a.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        failed = unsafe or problems or self.unexpected
        print("SOAK FAILED" if failed else "soak passed")
        return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--workers", type=int, default=12)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", help="keep the servers' folders and logs in this folder")
    ap.add_argument("--hostile", type=int, default=0,
                    help="attacking threads beside the workers (see above)")
    a = ap.parse_args()
    a.cli, a.server = os.path.abspath(a.cli), os.path.abspath(a.server)
    unused = unused_switches(a.server)
    if unused:
        print("fault switches of the server that no soak server uses: %s" % " ".join(unused))
        return 1
    if not fault_switches(a.server):
        print("the server's --help lists no fault switches")
        return 1
    return Soak(a).run()


if __name__ == "__main__":
    sys.exit(main())
