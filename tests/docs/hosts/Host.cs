// The C# host of the language tests: the declarations of docs/api.md as
// printed (extracted into Plinkard.cs beside this file), one day's calls.
// Prints each call's result and, after each failure, what fnGetErrorText
// reads; run_language_host.py checks the lines and every byte.
using System;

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
        return 0;
    }
}
