"""plinkard-server for the documentation's hosts: one user, an outbox with
the given files, on ADDRESS:6600, started and waited for, and stopped."""
import os
import subprocess
import sys
import time


def start_server(server, address, work, user, password, outbox_files):
    """Starts the server over WORK/root and returns its process once it
    listens; ends the test with the server's output when it does not."""
    with open(os.path.join(work, "users"), "w") as f:
        f.write("%s:%s\n" % (user, password))
    os.chmod(os.path.join(work, "users"), 0o600)
    outbox = os.path.join(work, "root", "outbox", user)
    os.makedirs(outbox)
    for name, data in outbox_files.items():
        with open(os.path.join(outbox, name), "wb") as f:
            f.write(data)
    out = open(os.path.join(work, "server.out"), "w")
    proc = subprocess.Popen([server, "--listen", address + ":6600", "--root",
                             os.path.join(work, "root"), "--users", os.path.join(work, "users"),
                             "--log", os.path.join(work, "server.log"), "--idle-timeout", "20"],
                            stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(os.path.join(work, "server.out")) as f:
            if f.readline().startswith("listening on "):
                return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    with open(os.path.join(work, "server.out")) as f:
        sys.exit("the server did not start: " + f.read())


def stop_server(proc):
    """Stops the server start_server started, bounded."""
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
