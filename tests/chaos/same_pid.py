#!/usr/bin/env python3
"""Hosts whose thread ids are equal, in one folder, against plinkard-server.

Each host is the plinkard program started as PID 1 of a PID namespace of
its own (unshare -p -f, as root), so every host's thread id is 1 and every
host wants the same temporary names (QJa00001, ZPa00001, UZa00001 ...), as
containers on a shared volume do.

shared: --hosts hosts at once, each with a user of its own, run both
  compressed jobs (send-all --sftp, recv-sftp) --rounds times in one folder,
  each round with new files of its own. Every upload is unpacked from the
  server's inbox and every download's files are compared with what was put
  in the host's outbox: a host that sends or unpacks another host's file, or
  a job that fails, is a fault.

kill: one such host, --kills times: a job (each in turn) killed with
  SIGKILL at a random moment, then run again to its end. Every rerun must
  work; a package the server counts as delivered must be unpacked by the
  rerun or kept whole under a QJ name that the rerun's log names; nothing
  else may be lost.

  same_pid.py --cli PATH --server PATH [--part shared|kill|both] [--hosts N]
              [--rounds N] [--kills N] [--cpus N] [--seed N] [--keep DIR]

--cpus N runs every host on the same N CPUs: on a machine with cores to
spare the old claim's windows (microseconds between a look-up and a create)
are seldom hit; with 12 hosts on 2 CPUs they are, every few hundred jobs.

Exit status 0 when no fault was seen; the figures are printed either way.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

JOB_LIMIT_S = 60
EXIT_NO_DATA = 3  # the program's exit status for "the server had no data"


def pad(text, width):
    return text[:width].ljust(width)


def header(name, key):
    return (pad("SENDER", 39) + pad("RECEIVER", 39) + pad(key, 14) + pad("F4", 4) +
            pad("F5", 6) + pad(name, 20) + pad("CC0000", 6))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_files(folder, tag, rng, count=6):
    """count files whose every byte says whose they are; returns {entry name: bytes} and the
    InfoFile's path."""
    files = {}
    info = b""
    for k in range(count):
        name = "E%s%d" % (tag[-6:], k)
        line = ("%s file %d " % (tag, k)).encode()
        size = rng.randrange(1000, 120000)
        data = (line * (size // len(line) + 1))[:size]
        # Some bytes gzip cannot shrink, so that each run takes a while.
        data += bytes(rng.getrandbits(8) for _ in range(rng.randrange(200, 4000)))
        path = os.path.join(folder, name + ".src")
        write(path, data)
        files[name] = data
        info += (header(name, "KEY%011d" % k) + path + "\r\n*\r\n").encode()
    info_path = os.path.join(folder, tag + ".info")
    write(info_path, info)
    return files, info_path


# Set from --cpus: the CPUs the hosts share, so that they are preempted in
# the middle of their steps as on a loaded machine.
PINNED = []


def host_command(cli, args):
    pin = ["taskset", "-c", ",".join(str(c) for c in PINNED)] if PINNED else []
    return pin + ["unshare", "-p", "-f", cli] + args


def run(cli, args, cwd, user, limit_s=JOB_LIMIT_S, same_pid=True):
    argv = host_command(cli, args) if same_pid else [cli] + args
    env = {k: v for k, v in os.environ.items() if not k.startswith("PLINKARD_")}
    env["PLINKARD_USER"] = user
    env["PLINKARD_PASSWORD"] = harness.PASSWORD
    quiet = ["--no-progress", "--quiet"] if same_pid else []
    p = subprocess.run(argv + quiet, cwd=cwd, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=limit_s)
    return p.returncode, p.stderr.decode(errors="replace").strip()


def unpacked(cli, package, folder, user):
    """The entries of a compressed package as {name: bytes}, unpacked apart."""
    os.makedirs(folder, exist_ok=True)
    status, err = run(cli, ["unpack", "--gzip", package, os.path.join(folder, "listing"),
                            "--dir", folder], folder, user, same_pid=False)
    if status != 0:
        return None, err
    return {n: harness.read(os.path.join(folder, n)) for n in os.listdir(folder)
            if n != "listing"}, ""


def first_line(text):
    """What a failure's stderr says: the library's status text where it gives one."""
    lines = text.splitlines()
    for line in lines:
        if "last status text:" in line:
            return line.split("last status text:", 1)[1].strip()
    return lines[0] if lines else ""


class Shared:
    def __init__(self, a, work, server):
        self.a = a
        self.work = work
        self.server = server
        self.folder = os.path.join(work, "shared")
        os.makedirs(self.folder)
        self.lock = threading.Lock()
        self.jobs = 0
        self.failures = []  # (host, job, text)
        self.wrong = []

    def note(self, kind, host, job, text):
        with self.lock:
            (self.failures if kind == "failed" else self.wrong).append((host, job, text))

    def host(self, i):
        a = self.a
        user = "h%d" % i
        rng = random.Random(a.seed * 1000 + i)
        private = os.path.join(self.work, user)
        os.makedirs(private)
        srv = ["--server", "127.0.0.1:%d" % self.server.port]
        log = ["--log", os.path.join(private, "activity.log")]
        for r in range(a.rounds):
            # Upload.
            tag = "%s-up%03d" % (user, r)
            files, info = make_files(private, tag, rng)
            inbox = self.server.area("inbox", user)
            before = set(harness.files_in(inbox))
            status, err = run(a.cli, ["send-all", "--sftp", info] + srv + log, self.folder, user)
            with self.lock:
                self.jobs += 1
            if status != 0:
                self.note("failed", user, "send-all", first_line(err))
            else:
                new = sorted(set(harness.files_in(inbox)) - before)
                if len(new) != 1:
                    self.note("wrong", user, "send-all", "inbox got %d files" % len(new))
                else:
                    got, why = unpacked(a.cli, os.path.join(inbox, new[0]),
                                        os.path.join(private, "check-" + tag), user)
                    if got != files:
                        self.note("wrong", user, "send-all",
                                  why or "the stored package holds other data than sent")
            # Download.
            tag = "%s-dn%03d" % (user, r)
            files, info = make_files(private, tag, rng)
            package = os.path.join(private, tag + ".pkg")
            status, err = run(a.cli, ["pack", "--gzip", info, package], private, user,
                              same_pid=False)
            if status != 0:
                raise RuntimeError("packing for the outbox failed: " + err)
            outbox = self.server.area("outbox", user)
            os.makedirs(outbox, exist_ok=True)
            shutil.copy(package, os.path.join(outbox, "." + tag))
            os.rename(os.path.join(outbox, "." + tag), os.path.join(outbox, tag))
            target = os.path.join(private, "out-" + tag)
            os.makedirs(target)
            status, err = run(a.cli, ["recv-sftp", tag, os.path.join(private, tag + ".listing"),
                                      "--dir", target] + srv + log, self.folder, user)
            with self.lock:
                self.jobs += 1
            if status != 0:
                self.note("failed", user, "recv-sftp", first_line(err))
            else:
                got = {n: harness.read(os.path.join(target, n)) for n in os.listdir(target)}
                if got != files:
                    self.note("wrong", user, "recv-sftp", "unpacked other data than delivered")

    def run(self):
        threads = [threading.Thread(target=self.host, args=(i,)) for i in range(self.a.hosts)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        left = sorted(n for n in os.listdir(self.folder)
                      if n[:2] in ("QJ", "ZP", "UZ") or n.endswith(".part"))
        print("shared folder: %d hosts x %d rounds, %d jobs: %d failed, %d wrong data; "
              "temporary files left: %s" % (self.a.hosts, self.a.rounds, self.jobs,
                                            len(self.failures), len(self.wrong),
                                            " ".join(left) or "none"))
        texts = {}
        for _, job, text in self.failures + self.wrong:
            key = "%s: %s" % (job, text[:110])
            texts[key] = texts.get(key, 0) + 1
        for key, n in sorted(texts.items(), key=lambda kv: -kv[1]):
            print("  %4d  %s" % (n, key))
        return not self.failures and not self.wrong and not left


class Kill:
    def __init__(self, a, work, server):
        self.a = a
        self.work = work
        self.server = server
        self.folder = os.path.join(work, "killed")
        self.private = os.path.join(work, "k")
        os.makedirs(self.folder)
        os.makedirs(self.private)
        self.user = "k"
        self.reruns_failed = []
        self.lost = []
        self.unnamed = []
        self.kept = 0

    def start(self, args, log):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PLINKARD_")}
        env["PLINKARD_USER"] = self.user
        env["PLINKARD_PASSWORD"] = harness.PASSWORD
        return subprocess.Popen(host_command(self.a.cli, args + ["--log", log, "--no-progress",
                                                                 "--quiet"]),
                                cwd=self.folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill_after(self, p, delay_s):
        try:
            p.wait(delay_s)
            return
        except subprocess.TimeoutExpired:
            pass
        # unshare waits for its PID 1: the host is its only child.
        children = subprocess.run(["pgrep", "-P", str(p.pid)], stdout=subprocess.PIPE,
                                  text=True).stdout.split()
        for c in children:
            try:
                os.kill(int(c), 9)
            except ProcessLookupError:
                pass
        p.wait()

    def run(self):
        a = self.a
        rng = random.Random(a.seed)
        srv = ["--server", "127.0.0.1:%d" % self.server.port]
        for k in range(a.kills):
            log = os.path.join(self.private, "log%04d" % k)
            tag = "k%04d" % k
            if k % 2 == 0:
                files, info = make_files(self.private, tag, rng)
                p = self.start(["send-all", "--sftp", info] + srv, log)
                self.kill_after(p, rng.uniform(0.0, 0.25))
                status, err = run(a.cli, ["send-all", "--sftp", info] + srv + ["--log", log],
                                  self.folder, self.user)
                if status != 0:
                    self.reruns_failed.append(("send-all", first_line(err)))
                continue
            files, info = make_files(self.private, tag, rng)
            package = os.path.join(self.private, tag + ".pkg")
            status, err = run(a.cli, ["pack", "--gzip", info, package], self.private,
                              self.user, same_pid=False)
            if status != 0:
                raise RuntimeError("packing for the outbox failed: " + err)
            outbox = self.server.area("outbox", self.user)
            os.makedirs(outbox, exist_ok=True)
            shutil.copy(package, os.path.join(outbox, "." + tag))
            os.rename(os.path.join(outbox, "." + tag), os.path.join(outbox, tag))
            target = os.path.join(self.private, "out-" + tag)
            os.makedirs(target)
            listing = os.path.join(self.private, tag + ".listing")
            p = self.start(["recv-sftp", tag, listing, "--dir", target] + srv, log)
            if k % 4 == 1:
                self.kill_after(p, rng.uniform(0.0, 0.4))
            else:
                # Right after the server counts the package as delivered,
                # while it is unpacked: the kill that leaves the only copy.
                sent = self.server.area("sent", self.user)
                deadline = time.monotonic() + 10
                while (p.poll() is None and tag not in harness.files_in(sent) and
                       time.monotonic() < deadline):
                    time.sleep(0.001)
                self.kill_after(p, rng.uniform(0.0, 0.03))
            rerun_log = log + ".rerun"
            # The server may not have seen the killed connection end yet, and
            # answers "no data" while it still serves it: polled again, as a
            # host's next poll would.
            for _ in range(20):
                status, err = run(a.cli, ["recv-sftp", tag, listing, "--dir", target] + srv +
                                  ["--log", rerun_log], self.folder, self.user)
                if status != EXIT_NO_DATA or tag not in harness.files_in(outbox):
                    break
                time.sleep(0.25)
            # The server moves a package to sent/ once it has the client's
            # confirmation, which may be after the client has ended.
            sent = self.server.area("sent", self.user)
            deadline = time.monotonic() + (5 if status == 0 else 0.5)
            while tag not in harness.files_in(sent) and time.monotonic() < deadline:
                time.sleep(0.02)
            delivered = tag in harness.files_in(sent)
            got = {n: harness.read(os.path.join(target, n)) for n in os.listdir(target)}
            if status not in (0, EXIT_NO_DATA):
                self.reruns_failed.append(("recv-sftp", first_line(err)))
            if not delivered:
                self.lost.append("%s: never delivered (rerun exit %s: %s)" % (
                    tag, status, first_line(err)))
                continue
            if status in (0, EXIT_NO_DATA) and all(got.get(n) == d for n, d in files.items()):
                continue
            # Delivered to the killed run: it must be kept whole under a QJ
            # name that the rerun's log names.
            data = harness.read(package)
            keepers = [n for n in os.listdir(self.folder)
                       if n.startswith("QJ") and len(n) == 8 and
                       harness.read(os.path.join(self.folder, n)) == data]
            if not keepers:
                self.lost.append("%s: delivered, and no QJ file holds it" % tag)
                continue
            self.kept += 1
            text = harness.read(rerun_log).decode(errors="replace") \
                if os.path.exists(rerun_log) else ""
            if not any(n in text for n in keepers):
                self.unnamed.append("%s: kept as %s, not named in the log" % (tag, keepers[0]))
        left = sorted(n for n in os.listdir(self.folder)
                      if n[:2] in ("ZP", "UZ") or n.endswith(".part"))
        print("same-PID host killed %d times: %d reruns failed, %d packages lost, %d kept "
              "under QJ names (%d not named in the log); copies left: %d" % (
                  a.kills, len(self.reruns_failed), len(self.lost), self.kept,
                  len(self.unnamed), len(left)))
        texts = {}
        for job, text in self.reruns_failed:
            key = "%s: %s" % (job, text[:110])
            texts[key] = texts.get(key, 0) + 1
        for key, n in sorted(texts.items(), key=lambda kv: -kv[1]):
            print("  %4d  %s" % (n, key))
        for line in (self.lost + self.unnamed)[:10]:
            print("  " + line)
        return not self.reruns_failed and not self.lost and not self.unnamed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--part", choices=("shared", "kill", "both"), default="both")
    ap.add_argument("--hosts", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--cpus", type=int, default=0)
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    ap.add_argument("--keep")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("same_pid.py: needs root for its PID namespaces; skipped")
        return 77
    a.cli = os.path.abspath(a.cli)
    if a.cpus > 0:
        PINNED.extend(sorted(os.sched_getaffinity(0))[:a.cpus])
    work = a.keep or tempfile.mkdtemp(prefix="same-pid-")
    os.makedirs(work, exist_ok=True)
    print("seed %d, folder %s" % (a.seed, work))
    users = ["h%d" % i for i in range(a.hosts)] + ["k"]
    server = harness.Server(os.path.abspath(a.server), work, users)
    ok = True
    try:
        if a.part in ("shared", "both"):
            ok = Shared(a, work, server).run() and ok
        if a.part in ("kill", "both"):
            ok = Kill(a, work, server).run() and ok
    finally:
        if server.stop() not in (0, -15, None):
            print("the server did not end cleanly")
            ok = False
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
