// The Java host of the language tests: the JNA interface of docs/api.md as
// printed (extracted into Plinkard.java beside this file), one day's calls.
// Prints each call's result and, after each failure, what fnGetErrorText
// reads; run_language_host.py checks the lines and every byte. It runs
// under LANG=C, where only the interface's own encoding gets the last
// call's names right.
public final class Host {
    private static void show(String name, int result) {
        System.out.println(name + " " + result);
    }

    private static void showError() {
        int[] code = new int[1];
        String text = Plinkard.errorText(code);
        System.out.println("error " + code[0] + " " + text.replace("\n", "\\n"));
    }

    public static void main(String[] args) {
        Plinkard p = Plinkard.LIB;
        String user = args[0], password = args[1];
        show("fnLogFileDesc", p.fnLogFileDesc("host.log"));
        show("fnPackFile", p.fnPackFile("info.txt", "out.pkg"));
        show("fnOpenSocket", p.fnOpenSocket(user, "wrong", 1));
        showError();
        show("fnSendFile", p.fnSendFile("upload.bin"));
        showError();
        show("fnOpenSocket", p.fnOpenSocket(user, password, 1));
        show("fnSendFile", p.fnSendFile("upload.bin"));
        show("fnSendFile", p.fnSendFile("out.pkg"));
        show("fnRecvFile", p.fnRecvFile("DOC", "doc.bin"));
        show("fnRecvFile", p.fnRecvFile("DOC", "again.bin"));
        show("fnSendFile", p.fnSendFile("missing.bin"));
        showError();
        show("fnCloseSocket", p.fnCloseSocket());
        show("fnRecvUnPackFile",
                p.fnRecvUnPackFile(user, password, 1, "PKG", "pkg.lst", "nowhere", null, null));
        showError();
        show("fnRecvUnPackFile",
                p.fnRecvUnPackFile(user, password, 1, "PKG", "pkg.lst", "in", "", ""));
        // Names beyond ASCII, packed from an InfoFile of such a name.
        show("fnPackFile", p.fnPackFile("größe αβγ.txt", "größe αβγ.pkg"));
    }
}
