#!/usr/bin/env python3
"""A seeded campaign of transfers through the fault-injecting proxy.

Every transfer is the real plinkard program uploading or downloading one
file of a random size (0 to 4 MiB, with 0, 1009, 1010, 1011 and multiples of
1010 among them) through its own proxy to one plinkard-server, with one
fault: writes cut into pieces, delays, a stall, a close (FIN) or reset at a
byte, or one bit flipped in a token, a marker, a block number, a LASTXX
count that can no longer be valid, or a resend request's number. Each
transfer is judged from both ends (the program's exit status, the file it
wrote or the file the server stored) as exact, a clean error, or wrong data
taken as whole, and the table shows the outcomes per fault.

The run fails when any fault the protocol can see ends with wrong data taken
as whole, a partial file under the final name, a hang or a crash; it then
prints the seed and each failed transfer with the command that replays it.
Flips inside data bytes and inside a LASTXX count that stays valid cannot be
seen by the protocol (it has no checksum): they run only with --blind and
are counted apart, never as a pass.

  campaign.py --cli PATH --server PATH [--seed N] [--count N] [--jobs N]
              [--only I] [--blind] [--keep DIR]
"""

import argparse
import math
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import proxy as px  # noqa: E402

IDLE_S = 3  # the server drops a client silent this long
CLI_LIMIT_S = 90
NAME = "DOCUMENT"

VISIBLE = ["none", "split", "delay", "stall-short", "stall-long", "close", "reset", "flip-token",
           "flip-marker", "flip-block", "flip-count-high", "flip-resend"]
BLIND = ["flip-data", "flip-count-low"]
# How often each kind is drawn, in tenths.
WEIGHT = {"none": 4, "split": 8, "delay": 6, "stall-short": 5, "stall-long": 5, "close": 10,
          "reset": 10, "flip-token": 10, "flip-marker": 10, "flip-block": 12,
          "flip-count-high": 8, "flip-resend": 10, "flip-data": 8, "flip-count-low": 8}


class Plan:
    def __init__(self, index, op, size, kind, fault, what):
        self.index = index
        self.op = op
        self.size = size
        self.kind = kind
        self.fault = fault
        self.what = what  # the fault in words, for a failure report


def pick_size(rng):
    if rng.random() < 0.35:
        k = rng.randint(1, 40)
        return rng.choice([0, 1, 1009, 1010, 1011, 2019, 2020, 2021, 1010 * k, 1010 * k - 1,
                           1010 * k + 1, 1010 * rng.randint(100, 4000)])
    return int(math.exp(rng.uniform(0, math.log(4 << 20))))


def make_plan(seed, index, blind):
    rng = random.Random("%d:%d" % (seed, index))
    kinds = VISIBLE + (BLIND if blind else [])
    kind = rng.choices(kinds, weights=[WEIGHT[k] for k in kinds])[0]
    op = rng.choice(["upload", "download"])
    size = pick_size(rng)
    if kind == "flip-block" and size < 1010:
        size = 1010 * rng.randint(1, 30) + rng.randint(0, 1009)
    count = size % 1010
    if kind == "flip-count-low" and count == 0 and rng.random() < 0.5:
        size += rng.randint(1, 1009)
        count = size % 1010
    n_data = size // 1010
    n_packets = n_data + 1
    data_dir = px.C2S if op == "upload" else px.S2C
    reply_dir = px.S2C if op == "upload" else px.C2S
    head = px.LOGIN_SIZE + px.PUT_SIZE if op == "upload" else 8
    lengths = {data_dir: head + 1024 * n_packets,
               reply_dir: 24 if op == "upload" else px.LOGIN_SIZE + 8 + len(NAME) + 8}
    fseed = rng.getrandbits(32)
    f = px.Fault(kind, seed=fseed)
    what = kind
    if kind in ("close", "reset", "stall-short", "stall-long"):
        f.kind = "stall" if kind.startswith("stall") else kind
        f.direction = data_dir if rng.random() < 0.75 else reply_dir
        if f.direction == data_dir and rng.random() < 0.3:
            f.at_byte = head + 1024 * rng.randrange(n_packets) + rng.choice(
                [0, 1, 7, 8, 11, 12, 1021, 1022, 1023])
        else:
            f.at_byte = rng.randrange(lengths[f.direction])
        f.stall_s = rng.uniform(0.2, 1.0) if kind == "stall-short" else IDLE_S + rng.uniform(
            0.5, 1.5)
        what = "%s %s at byte %d" % (kind, f.direction, f.at_byte)
        if f.kind == "stall":
            what += " for %.2f s" % f.stall_s
    elif kind == "flip-token":
        f.kind = "flip"
        if rng.random() < 0.7:
            f.direction = data_dir
            f.message = rng.randrange(len(px.Framer(data_dir, op, len(NAME)).prefix) + n_packets)
        else:
            f.direction = reply_dir
            f.message = rng.randrange(3)
        f.field = rng.randrange(8)
        f.bit = rng.randrange(8)
        what = "flip %s message %d byte %d bit %d" % (f.direction, f.message, f.field, f.bit)
    elif kind in ("flip-marker", "flip-block", "flip-data"):
        f.kind = "flip"
        f.direction = data_dir
        if kind == "flip-marker":
            f.packet = rng.randrange(n_packets)
            f.field = rng.choice([1022, 1023])
        elif kind == "flip-block":
            # A third aim at the last block before the LASTXX packet.
            f.packet = n_data - 1 if rng.random() < 0.33 else rng.randrange(n_data)
            f.only = "DATAXX"
            block = f.packet + 1
            ones = [b for b in range(32) if block >> b & 1]
            # Half of them clear a bit that is set: a number lower than the
            # block's, which a receiver can take for a harmless repeat.
            b = rng.choice(ones) if rng.random() < 0.5 else rng.randrange(32)
            f.field = 8 + (3 - b // 8)
            f.bit = b % 8
            what = "flip %s packet %d block number %d -> %d" % (f.direction, f.packet, block,
                                                                block ^ (1 << b))
            return Plan(index, op, size, kind, f, what)
        else:
            choices = [p for p in range(n_packets) if p < n_data or count > 0]
            if not choices:
                return make_plan_kind(rng, index, op, size, "flip-count-low", f, data_dir)
            f.packet = rng.choice(choices)
            valid = 1010 if f.packet < n_data else count
            f.field = 12 + rng.randrange(valid)
        f.bit = rng.randrange(8)
        what = "flip %s packet %d byte %d bit %d" % (f.direction, f.packet, f.field, f.bit)
    elif kind in ("flip-count-high", "flip-count-low"):
        return make_plan_kind(rng, index, op, size, kind, f, data_dir)
    elif kind == "flip-resend":
        f.kind = "resend"
        f.direction = reply_dir
        f.packet = rng.randrange(n_packets)
        f.field = rng.randrange(4)
        f.bit = rng.randrange(8)
        what = "break %s packet %d, then flip byte %d bit %d of the resend request's number" % (
            data_dir, f.packet, f.field, f.bit)
    return Plan(index, op, size, kind, f, what)


def make_plan_kind(rng, index, op, size, kind, f, data_dir):
    """A flip in the LASTXX count: high when the count can no longer be a
    count of the data field (above 1010), low when it still can."""
    count = size % 1010
    bits = [b for b in range(32) if ((count ^ (1 << b)) > 1010) == (kind == "flip-count-high")]
    b = rng.choice(bits)
    f.kind = "flip"
    f.direction = data_dir
    f.packet = size // 1010
    f.only = "LASTXX"
    f.field = 8 + (3 - b // 8)
    f.bit = b % 8
    what = "flip %s LASTXX count %d -> %d" % (data_dir, count, count ^ (1 << b))
    return Plan(index, op, size, kind, f, what)


def data_for(plan, seed):
    return random.Random("data:%d:%d" % (seed, plan.index)).randbytes(plan.size)


def user_for(index):
    return "t%05d" % index


def run_one(plan, seed, cli, server, workdir):
    user = user_for(plan.index)
    data = data_for(plan, seed)
    here = os.path.join(workdir, user)
    os.makedirs(here, exist_ok=True)
    get_length = len(NAME)
    if plan.op == "download":
        outbox = server.area("outbox", user)
        tmp = os.path.join(outbox, "." + NAME)
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, os.path.join(outbox, NAME))
    else:
        with open(os.path.join(here, "up.bin"), "wb") as f:
            f.write(data)
    proxy = px.Proxy(("127.0.0.1", server.port), plan.fault, plan.op, get_length,
                     limit_s=CLI_LIMIT_S)
    at = "127.0.0.1:%d" % proxy.port
    args = ["send", "up.bin", "--server", at] if plan.op == "upload" else [
        "recv", NAME, "out.bin", "--server", at]
    started = time.monotonic()
    status, err, hung = harness.run_cli(cli, args, here, user, CLI_LIMIT_S)
    proxy_done = proxy.wait(30)
    server_done = proxy.upstream_port is None or server.log.wait_closed(proxy.upstream_port, 30)
    seconds = time.monotonic() - started
    if plan.op == "upload":
        inbox = server.area("inbox", user)
        stored = [harness.read(os.path.join(inbox, n)) for n in harness.files_in(inbox)]
        outcome = harness.judge_upload(status, err, hung, server_done and proxy_done, stored,
                                       data)
        seen = "server stored %s" % ([len(s) for s in stored] or "nothing")
    else:
        out = os.path.join(here, "out.bin")
        output = harness.read(out) if os.path.exists(out) else None
        if hung or not (server_done and proxy_done):
            outcome = harness.HUNG
        elif status >= 128 or any(m in err for m in harness.SANITIZER_MARKS):
            outcome = harness.CRASHED
        else:
            outcome = harness.judge_download_bytes(status, output, data)
        seen = "output %s" % ("absent" if output is None else "%d bytes" % len(output))
    detail = "exit %s, %s, %.1f s; proxy: %s%s" % (
        status, seen, seconds, "fired" if proxy.fired else "fault not reached",
        "; " + "; ".join(proxy.notes) if proxy.notes else "")
    last_err = err.strip().splitlines()[-1] if err.strip() else ""
    if last_err:
        detail += "; stderr: " + last_err[:200]
    return outcome, proxy.fired, detail


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", required=True, help="the plinkard program")
    ap.add_argument("--server", required=True, help="the plinkard-server program")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--only", type=int, action="append", help="run only transfer I (repeatable)")
    ap.add_argument("--blind", action="store_true",
                    help="also flip bits the protocol cannot see (data, valid LASTXX counts)")
    ap.add_argument("--keep", help="keep the server's folders and logs in this folder")
    ap.add_argument("--verbose", action="store_true", help="one line per transfer")
    a = ap.parse_args()
    a.cli, a.server = os.path.abspath(a.cli), os.path.abspath(a.server)

    indices = a.only if a.only else list(range(a.count))
    plans = [make_plan(a.seed, i, a.blind) for i in indices]
    workdir = a.keep or tempfile.mkdtemp(prefix="plinkard-chaos-")
    os.makedirs(workdir, exist_ok=True)
    users = [user_for(p.index) for p in plans]
    server = harness.Server(a.server, workdir, users,
                            ["--idle-timeout", str(IDLE_S), "--max-clients",
                             str(2 * a.jobs + 8), "--max-per-address", str(2 * a.jobs + 8)])
    results = {}
    lock = threading.Lock()
    started = time.monotonic()

    def one(plan):
        try:
            r = run_one(plan, a.seed, a.cli, server, workdir)
        except Exception as e:  # a fault of the harness, not of the programs
            r = (harness.HUNG, False, "harness failure: %r" % e)
        with lock:
            results[plan.index] = r
            if a.verbose:
                print("#%d %s %s %d bytes, %s: %s (%s)" % (plan.index, plan.op, plan.kind,
                                                           plan.size, plan.what, r[0], r[2]),
                      flush=True)
        return r

    # The longest transfers first, so the run does not end on one straggler.
    order = sorted(plans, key=lambda p: -p.size)
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        list(pool.map(one, order))
    elapsed = time.monotonic() - started
    server_status = server.stop()

    rows_visible, rows_blind = [], []
    failures = []
    for kinds, rows in ((VISIBLE, rows_visible), (BLIND, rows_blind)):
        for kind in kinds:
            for op in ("upload", "download"):
                counts, fired = {}, 0
                for p in plans:
                    if p.kind != kind or p.op != op:
                        continue
                    outcome, did_fire, detail = results[p.index]
                    counts[outcome] = counts.get(outcome, 0) + 1
                    fired += did_fire
                    if kind in VISIBLE and outcome in harness.UNSAFE:
                        failures.append((p, outcome, detail))
                if counts:
                    rows.append(("%s %s" % (kind, op), counts,
                                 "fired %d" % fired if kind != "none" else ""))
    print("chaos campaign: seed %d, %d transfers, %d at once, %.0f s" % (a.seed, len(plans),
                                                                        a.jobs, elapsed))
    print(harness.table(rows_visible, "fault the protocol can see"))
    if rows_blind:
        print()
        print(harness.table(rows_blind, "not visible (no checksum)"))
        print("(flips the protocol cannot see: counted apart, never a pass)")
    if server_status != 0:
        print("the server did not stop cleanly (status %s)" % server_status)
    if failures:
        print()
        print("FAILED: seed %d, %d transfers ended unsafely" % (a.seed, len(failures)))
        for p, outcome, detail in sorted(failures, key=lambda f: f[0].index):
            print("  #%d %s of %d bytes, %s: %s (%s)" % (p.index, p.op, p.size, p.what, outcome,
                                                        detail))
        first = min(failures, key=lambda f: f[0].index)[0]
        print("replay: python3 %s --cli %s --server %s --seed %d --only %d%s" % (
            os.path.abspath(__file__), a.cli, a.server, a.seed, first.index,
            " --blind" if a.blind else ""))
    if not a.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures or server_status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
