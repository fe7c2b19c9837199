"""What the campaign and the soak share: a plinkard-server process over a
fresh root with one user per transfer, a reader of its log that tells when
the server is done with a connection, and bounded runs of the plinkard
program with the outcome of each transfer judged from both ends.
"""

import hashlib
import os
import re
import subprocess
import threading
import time

PASSWORD = "pw"

# Outcomes of one transfer, in the order the tables show them.
EXACT = "exact"  # success, and the data arrived byte for byte
CLEAN = "clean error"  # a failure, and nothing claims the data arrived
WHOLE = "error, whole"  # a failure, yet the data arrived whole (a lost last answer)
PARTIAL = "error, partial kept"  # a failure that leaves a wrong file under the final name
WRONG = "wrong as success"  # wrong or missing data that one side took as whole
HUNG = "hung"  # the program or the server outlived its bound
CRASHED = "crashed"  # a signal or a sanitizer report
OUTCOMES = [EXACT, CLEAN, WHOLE, PARTIAL, WRONG, HUNG, CRASHED]
# Outcomes that fail a run for a fault the protocol can see.
UNSAFE = {PARTIAL, WRONG, HUNG, CRASHED}

SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                   "LeakSanitizer")


def digest(data):
    return hashlib.sha256(data).hexdigest()


class ServerLog:
    """Follows the server's log: which connection came from which port, and
    which have ended."""

    FROM = re.compile(rb"\[#(\d+)\] connection from 127\.[0-9.]+:(\d+)")
    CLOSED = re.compile(rb"\[#(\d+)\] connection closed")

    def __init__(self, path):
        self.path = path
        self.by_port = {}
        self.closed = set()
        self.cond = threading.Condition()
        self.stop = False
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _follow(self):
        while not os.path.exists(self.path) and not self.stop:
            time.sleep(0.01)
        with open(self.path, "rb") as f:
            rest = b""
            while not self.stop:
                piece = f.read(1 << 16)
                if not piece:
                    time.sleep(0.01)
                    continue
                rest += piece
                lines = rest.split(b"\n")
                rest = lines.pop()
                with self.cond:
                    for line in lines:
                        m = self.FROM.search(line)
                        if m:
                            self.by_port[int(m.group(2))] = int(m.group(1))
                        m = self.CLOSED.search(line)
                        if m:
                            self.closed.add(int(m.group(1)))
                    self.cond.notify_all()

    def wait_closed(self, port, timeout):
        """True once the server has ended the connection from our local port."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                conn = self.by_port.get(port)
                if conn is not None and conn in self.closed:
                    return True
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))

    def close(self):
        self.stop = True


class Server:
    """plinkard-server on 127.0.0.1, port chosen by the system."""

    def __init__(self, exe, workdir, users, options=(), name="server"):
        self.root = os.path.join(workdir, name + "-root")
        self.log_path = os.path.join(workdir, name + ".log")
        users_file = os.path.join(workdir, name + "-users")
        with open(users_file, "w") as f:
            for u in users:
                f.write("%s:%s\n" % (u, PASSWORD))
        os.chmod(users_file, 0o600)
        self.proc = subprocess.Popen(
            [exe, "--listen", "127.0.0.1:0", "--root", self.root, "--users", users_file, "--log",
             self.log_path] + list(options),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode(errors="replace").strip()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("the server did not start: %r %s" %
                               (line, self.proc.stderr.read().decode(errors="replace")))
        self.port = int(line.rsplit(":", 1)[1])
        self.log = ServerLog(self.log_path)

    def area(self, area, user):
        return os.path.join(self.root, area, user)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Stops it as an operator would; its exit status (None: had to be killed)."""
        self.log.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        err = self.proc.stderr.read().decode(errors="replace")
        if any(mark in err for mark in SANITIZER_MARKS):
            return -1
        return self.proc.returncode


def files_in(path):
    try:
        return sorted(os.listdir(path))
    except FileNotFoundError:
        return []


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run_cli(exe, args, cwd, user, limit_s):
    """Runs plinkard to its end, at most limit_s: (status, stderr text, hung).
    A status of 128 + N means signal N."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PLINKARD_")}
    env["PLINKARD_USER"] = user
    env["PLINKARD_PASSWORD"] = PASSWORD
    p = subprocess.Popen([exe] + args + ["--no-progress", "--quiet"], cwd=cwd, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = p.communicate(timeout=limit_s)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        return None, err.decode(errors="replace"), True
    status = p.returncode if p.returncode >= 0 else 128 - p.returncode
    return status, err.decode(errors="replace"), False


def judge_upload(status, err, hung, server_done, stored, data):
    """stored: the contents of every file the server put in the user's inbox."""
    if hung or not server_done:
        return HUNG
    if status >= 128 or any(mark in err for mark in SANITIZER_MARKS):
        return CRASHED
    right = len(stored) == 1 and stored[0] == data
    if any(s != data for s in stored):
        return WRONG  # the server holds a file it took as whole
    if status == 0:
        return EXACT if right else WRONG
    return WHOLE if right else CLEAN


def judge_download_bytes(status, output, data):
    if status == 0:
        return EXACT if output == data else WRONG
    if output is None:
        return CLEAN
    return WHOLE if output == data else PARTIAL


def table(rows, title):
    """rows: (label, {outcome: count}, extra text). Plain text, one line each."""
    cols = ["runs"] + OUTCOMES
    width = max([len(title)] + [len(r[0]) for r in rows]) + 2
    out = [title.ljust(width) + "".join(c.rjust(max(len(c), 5) + 2) for c in cols)]
    for label, counts, extra in rows:
        runs = sum(counts.values())
        cells = [runs] + [counts.get(o, 0) for o in OUTCOMES]
        line = label.ljust(width) + "".join(
            str(v).rjust(max(len(c), 5) + 2) for c, v in zip(cols, cells))
        if extra:
            line += "  " + extra
        out.append(line)
    return "\n".join(out)
