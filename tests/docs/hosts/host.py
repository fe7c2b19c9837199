"""The Python host of the language tests: the module of docs/api.md as
printed (extracted into plinkard.py beside this file), one day's calls.
Prints each call's result and, after each failure, what fnGetErrorText
reads; run_language_host.py checks the lines and every byte."""
import sys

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
