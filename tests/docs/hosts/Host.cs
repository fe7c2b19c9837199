// The C# host of the language tests: the declarations of docs/api.md as
// printed (extracted into Plinkard.cs beside this file), one day's calls.
// Prints each call's result and, after each failure, what fnGetErrorText
// reads; run_language_host.py checks the lines and every byte.
using System;
using System.Threading;

public static class Host
{
    static void Show(string name, int result)
    {
        Console.WriteLine(name + " " + result);
    }

    static void ShowError()
    {
        int code;
        string text = Plinkard.ErrorText(out code);
        Console.WriteLine("error " + code + " " + text.Replace("\n", "\\n"));
    }

    public static int Main(string[] args)
    {
        if (args.Length == 0)
        {
            // Only whether the library is found: no connection to close.
            Show("fnCloseSocket", Plinkard.fnCloseSocket());
            return 0;
        }
        string user = args[0], password = args[1];
        Show("fnLogFileDesc", Plinkard.fnLogFileDesc("host.log"));
        Show("fnPackFile", Plinkard.fnPackFile("info.txt", "out.pkg"));
        Show("fnOpenSocket", Plinkard.fnOpenSocket(user, "wrong", 1));
        ShowError();
        Show("fnSendFile", Plinkard.fnSendFile("upload.bin"));
        ShowError();
        Show("fnOpenSocket", Plinkard.fnOpenSocket(user, password, 1));
        Show("fnSendFile", Plinkard.fnSendFile("upload.bin"));
        Show("fnSendFile", Plinkard.fnSendFile("out.pkg"));
        Show("fnRecvFile", Plinkard.fnRecvFile("DOC", "doc.bin"));
        Show("fnRecvFile", Plinkard.fnRecvFile("DOC", "again.bin"));
        Show("fnSendFile", Plinkard.fnSendFile("missing.bin"));
        ShowError();
        Show("fnCloseSocket", Plinkard.fnCloseSocket());
        Show("fnRecvUnPackFile",
             Plinkard.fnRecvUnPackFile(user, password, 1, "PKG", "pkg.lst", "nowhere", null, null));
        ShowError();
        Show("fnRecvUnPackFile",
             Plinkard.fnRecvUnPackFile(user, password, 1, "PKG", "pkg.lst", "in", "", ""));
        ProgressAndCancel(user, password);
        return 0;
    }

    // Kept in fields while registered: the library holds only the pointer.
    static Plinkard.ProgressFunction stopper, recorder, uploader;

    // A download stopped by the progress function, the same download whole
    // with its figures, an upload stopped from a second thread.
    static void ProgressAndCancel(string user, string password)
    {
        stopper = (direction, done, total, resends) => done >= 300000 ? 1 : 0;
        Plinkard.fnSetProgress(stopper);
        Show("fnOpenSocket", Plinkard.fnOpenSocket(user, password, 1));
        Show("progress", Plinkard.fnRecvFile("BIG", "big.bin"));
        ShowError();
        Show("fnOpenSocket", Plinkard.fnOpenSocket(user, password, 1));
        double lastDone = -1, lastTotal = 0;
        bool fell = false;
        recorder = (direction, done, total, resends) =>
        {
            if (done < lastDone) fell = true;
            lastDone = done;
            lastTotal = total;
            return 0;
        };
        Plinkard.fnSetProgress(recorder);
        int result = Plinkard.fnRecvFile("BIG", "big.bin");
        Console.WriteLine("progress " + result + " " + (long)lastDone + " " + (long)lastTotal + " " +
                          (fell ? 1 : 0));

        // The function waits for the second thread only because that one
        // makes no call that waits.
        var asked = new ManualResetEvent(false);
        var stopped = new ManualResetEvent(false);
        int reached = -1;
        var canceller = new Thread(() =>
        {
            asked.WaitOne(60000);
            reached = Plinkard.fnCancel();
            stopped.Set();
        });
        bool first = true;
        uploader = (direction, done, total, resends) =>
        {
            if (direction == 0 && first)
            {
                first = false;
                asked.Set();
                stopped.WaitOne(60000);
            }
            return 0;
        };
        Plinkard.fnSetProgress(uploader);
        canceller.Start();
        result = Plinkard.fnSendFile("bigup.bin");
        canceller.Join(60000);
        Console.WriteLine("cancel " + result + " " + reached);
        ShowError();
        Show("fnSetProgress", Plinkard.fnSetProgress(null));
        Plinkard.fnCloseSocket();
    }
}
