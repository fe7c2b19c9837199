// The Java host of the language tests: the JNA interface of docs/api.md as
// printed (extracted into Plinkard.java beside this file), one day's calls.
// Prints each call's result and, after each failure, what fnGetErrorText
// reads; run_language_host.py checks the lines and every byte. It runs
// under LANG=C, where only the interface's own encoding gets the last
// call's names right.
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

public final class Host {
    private static void show(String name, int result) {
        System.out.println(name + " " + result);
    }

    private static void showError() {
        int[] code = new int[1];
        String text = Plinkard.errorText(code);
        System.out.println("error " + code[0] + " " + text.replace("\n", "\\n"));
    }

    // Kept in fields while registered: the library holds only the pointer.
    private static Plinkard.Progress stopper, recorder, uploader;
    private static double lastDone = -1, lastTotal;
    private static boolean fell;

    // The 32-bit DLL calls a StdCallCallback; elsewhere the plain Callback.
    private static Plinkard.Progress wrap(Plinkard.Progress f) {
        if (!com.sun.jna.Platform.isWindows() || com.sun.jna.Platform.is64Bit()) return f;
        return (Plinkard.Progress32) f::invoke;
    }

    private static void await(CountDownLatch latch) {
        try {
            latch.await(60, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    // A download stopped by the progress function, the same download whole
    // with its figures, an upload stopped from a second thread.
    private static void progressAndCancel(Plinkard p, String user, String password) {
        stopper = wrap((direction, done, total, resends) -> done >= 300000 ? 1 : 0);
        p.fnSetProgress(stopper);
        show("fnOpenSocket", p.fnOpenSocket(user, password, 1));
        show("progress", p.fnRecvFile("BIG", "big.bin"));
        showError();
        show("fnOpenSocket", p.fnOpenSocket(user, password, 1));
        recorder = wrap((direction, done, total, resends) -> {
            if (done < lastDone) fell = true;
            lastDone = done;
            lastTotal = total;
            return 0;
        });
        p.fnSetProgress(recorder);
        int result = p.fnRecvFile("BIG", "big.bin");
        System.out.println("progress " + result + " " + (long) lastDone + " " + (long) lastTotal
                + " " + (fell ? 1 : 0));

        // The function waits for the second thread only because that one
        // makes no call that waits.
        CountDownLatch asked = new CountDownLatch(1), stopped = new CountDownLatch(1);
        int[] reached = {-1};
        Thread canceller = new Thread(() -> {
            await(asked);
            reached[0] = p.fnCancel();
            stopped.countDown();
        });
        uploader = wrap((direction, done, total, resends) -> {
            if (direction == 0 && asked.getCount() == 1) {
                asked.countDown();
                await(stopped);
            }
            return 0;
        });
        p.fnSetProgress(uploader);
        canceller.start();
        result = p.fnSendFile("bigup.bin");
        try {
            canceller.join(60000);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        System.out.println("cancel " + result + " " + reached[0]);
        showError();
        show("fnSetProgress", p.fnSetProgress(null));
        p.fnCloseSocket();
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
        progressAndCancel(p, user, password);
        // Names beyond ASCII, packed from an InfoFile of such a name.
        show("fnPackFile", p.fnPackFile("größe αβγ.txt", "größe αβγ.pkg"));
    }
}
