"""The Python host of the language tests: the module of docs/api.md as
printed (extracted into plinkard.py beside this file), one day's calls.
Prints each call's result and, after each failure, what fnGetErrorText
reads; run_language_host.py checks the lines and every byte."""
import sys
import threading

import plinkard


def show(name, result):
    print(name, result)


def show_error():
    code, text = plinkard.error_text()
    print("error", code, text.replace("\n", "\\n"))


def main():
    user, password = sys.argv[1], sys.argv[2]
    show("fnLogFileDesc", plinkard.fnLogFileDesc("host.log"))
    show("fnPackFile", plinkard.fnPackFile("info.txt", "out.pkg"))
    show("fnOpenSocket", plinkard.fnOpenSocket(user, "wrong", 1))
    show_error()
    show("fnSendFile", plinkard.fnSendFile("upload.bin"))
    show_error()
    show("fnOpenSocket", plinkard.fnOpenSocket(user, password, 1))
    show("fnSendFile", plinkard.fnSendFile("upload.bin"))
    show("fnSendFile", plinkard.fnSendFile(b"out.pkg"))
    show("fnRecvFile", plinkard.fnRecvFile("DOC", "doc.bin"))
    show("fnRecvFile", plinkard.fnRecvFile("DOC", "again.bin"))
    show("fnSendFile", plinkard.fnSendFile("missing.bin"))
    show_error()
    show("fnCloseSocket", plinkard.fnCloseSocket())
    show("fnRecvUnPackFile",
         plinkard.fnRecvUnPackFile(user, password, 1, "PKG", "pkg.lst", "nowhere", None, None))
    show_error()
    show("fnRecvUnPackFile",
         plinkard.fnRecvUnPackFile(user, password, 1, "PKG", "pkg.lst", "in", "", ""))
    progress_and_cancel(user, password)
    return 0


def progress_and_cancel(user, password):
    """A download stopped by the progress function, the same download
    whole with its figures, an upload stopped from a second thread."""
    seen = []

    def record(direction, done, total, resends):
        seen.append((direction, done, total))
        return 1 if stop_download and done >= 300000 else 0

    stop_download = True
    function = plinkard.PROGRESS(record)  # kept referenced while registered
    plinkard.fnSetProgress(function)
    show("fnOpenSocket", plinkard.fnOpenSocket(user, password, 1))
    show("progress", plinkard.fnRecvFile("BIG", "big.bin"))
    show_error()
    show("fnOpenSocket", plinkard.fnOpenSocket(user, password, 1))
    stop_download = False
    del seen[:]
    result = plinkard.fnRecvFile("BIG", "big.bin")
    fell = any(b[1] < a[1] for a, b in zip(seen, seen[1:]))
    print("progress", result, int(seen[-1][1]), int(seen[-1][2]), int(fell))

    # The second thread stops the upload as it starts; the function waits
    # for it only because that thread makes no call that waits.
    asked, stopped = threading.Event(), threading.Event()
    reached = []

    def canceller():
        asked.wait(60)
        reached.append(plinkard.fnCancel())
        stopped.set()

    def on_upload(direction, done, total, resends):
        if direction == 0 and not asked.is_set():
            asked.set()
            stopped.wait(60)
        return 0

    upload_function = plinkard.PROGRESS(on_upload)
    plinkard.fnSetProgress(upload_function)
    thread = threading.Thread(target=canceller)
    thread.start()
    result = plinkard.fnSendFile("bigup.bin")
    thread.join(60)
    print("cancel", result, reached[0] if reached else "none")
    show_error()
    show("fnSetProgress", plinkard.fnSetProgress(plinkard.PROGRESS()))
    plinkard.fnCloseSocket()


if __name__ == "__main__":
    sys.exit(main())
