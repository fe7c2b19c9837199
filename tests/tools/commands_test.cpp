// plinkard's own behaviour through its command line: the package commands,
// the read-only listing, failure reports and exit statuses, where passwords
// come from, the help texts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tools_test.h"

namespace plk::test {
namespace {

using CliCommandsTest = ToolsTest;

// A port on 127.0.0.1 that nothing listens on: bound, then let go.
int ClosedPort() {
  // Port 0 in a bind asks the kernel for any free port, and getsockname then tells which one it
  // chose. With the socket closed, a connect to that port is refused at once, so the cases that
  // need a dead server don't have to sit out a timeout.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the room in the buffer and writes back the length it used, so it has
  // to hold the full size beforehand.
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  // The kernel fills in the port in network byte order; callers paste the number into an address
  // as decimal text, so it is turned to host order here.
  return ntohs(a.sin_port);
}

// Builds the block that list prints for one entry. Entries count from 1, the offset is where the
// entry's header starts in the package, and data is the payload size without header and trailer.
// An entry that gets a further note line does not match this text in full.
std::string EntryText(int number, std::size_t offset, const HeaderFields& f, std::size_t data) {
  return "entry " + std::to_string(number) + " at offset " + std::to_string(offset) +
         "\n"
         "  Field1      " +
         f.field1 + "\n  Field2      " + f.field2 + "\n  PackageKey  " + f.key +
         "\n  Field4      " + f.field4 + "\n  Field5      " + f.field5 + "\n  EntryName   " +
         f.name + "\n  Field7      " + f.field7 + "\n  data        " + std::to_string(data) +
         " bytes\n";
}

TEST_F(CliCommandsTest, PackListAndUnpackAgreeWithTheFormat) {
  // The second file is long enough that its trailer straddles the listing's
  // first read, and it holds near-trailers.
  const std::string a = "UNA:+.? 'UNB+UNOC:3+SENDER+RECEIVER'";
  // Random bytes could contain a real trailer start by chance, so each "'KVT:" has its colon
  // turned into a semicolon. The search may resume at the same place, since the changed bytes no
  // longer match. The replace at 1000 swaps five bytes for five, which guarantees one near-trailer
  // and keeps the size at 200000.
  std::string b = SeededBytes(200000, 7);
  for (std::size_t at = 0; (at = b.find("'KVT:", at)) != std::string::npos;) b[at + 4] = ';';
  b.replace(1000, 5, "'KVT;");
  WriteFileBytes("a.edi", a);
  WriteFileBytes("b.edi", b);
  HeaderFields fa = Named("ORDERS", "KEYA0000000001");
  HeaderFields fb = Named("INVOIC", "KEYB0000000002");
  fb.field1 = "ACME GmbH";
  WriteFileBytes("info.txt", InfoEntry(fa, "a.edi") + InfoEntry(fb, "b.edi") + "<<EOF>>\r\n");

  const Ran pack = Cli({"pack", "info.txt", "out.pkg"});
  ASSERT_EQ(pack.status, 0) << Said(pack);
  EXPECT_EQ(pack.out, "packed the files of info.txt into out.pkg (200356 bytes)\n");
  // Compared byte for byte, and with ASSERT, because the list and unpack steps below both work on
  // this package.
  ASSERT_EQ(ReadFileBytes("out.pkg"), PackageEntry(fa, a) + PackageEntry(fb, b));

  // The folder's names are taken before and after the listing, so a file that list created or
  // removed would show up as a difference.
  const auto before = Names(".");
  const Ran list = Cli({"list", "out.pkg"});
  ASSERT_EQ(list.status, 0) << Said(list);
  // An entry costs 160 bytes besides its data. The first holds 36 data bytes, so the second starts
  // at 36 + 160 = 196; the second takes 200000 + 160, which brings the package to 200356.
  EXPECT_EQ(list.out, EntryText(1, 0, fa, a.size()) + EntryText(2, 196, fb, b.size()) +
                          "2 entries, 200036 data bytes, 200356 bytes in all\n");
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(Names("."), before) << "list wrote something";

  // With in/ORDERS already there, unpacking must leave that name alone and write ORDERS.001
  // instead, while INVOIC keeps its plain name. The listing has to give the names really used, not
  // those in the headers.
  fs::create_directories("in");
  WriteFileBytes("in/ORDERS", "taken");
  const Ran unpack = Cli({"unpack", "out.pkg", "listing.txt", "--dir", "in", "--log", "a.log"});
  ASSERT_EQ(unpack.status, 0) << Said(unpack);
  EXPECT_EQ(unpack.out, "unpacked out.pkg into in: 2 files, listed in listing.txt\n");
  EXPECT_EQ(ReadFileBytes("in/ORDERS.001"), a);
  EXPECT_EQ(ReadFileBytes("in/INVOIC"), b);
  EXPECT_EQ(ReadFileBytes("listing.txt"),
            ListingLine(fa, "in/ORDERS.001") + ListingLine(fb, "in/INVOIC"));
  EXPECT_NE(ReadFileBytes("a.log").find("receive in/INVOIC file : file size = 200000 bytes"),
            std::string::npos);
}

TEST_F(CliCommandsTest, ListStopsAtTheFirstFaultWithExitStatusFour) {
  // 140 bytes of header, 4 of data and 20 of trailer. In each case below the bad entry follows
  // this good one, hence "entry 2 at offset 164" in every expected message.
  const std::string good = PackageEntry(Named("GOOD"), "data");  // 164 bytes
  // Keeps the key that Named gives it, so the trailer written with OTHERKEY000000 below
  // contradicts the header.
  HeaderFields other_key = Named("X");
  struct Case {
    std::string package;
    std::string fault;
  } cases[] = {
      {good + std::string(50, 'x'), "the package ends inside a header"},
      {good + std::string(140, 'x'), "these 140 bytes are not a package header"},
      {good + PackageHeader(other_key) + "abc" + Trailer("OTHERKEY000000"),
       "its trailer does not carry its PackageKey"},
      {good + PackageHeader(other_key) + "abc'KVT:KEY0", "the package ends inside its data"},
      {good + PackageEntry(Named(".."), "x"), "unpacking refuses its EntryName as a file name"},
  };
  // The 50 and 140 byte cases sit on either side of the header's length: 50 bytes are too few to
  // be a header, 140 are enough to be judged and rejected as one. The last case is well formed,
  // and its EntryName alone gets it refused.
  for (const Case& c : cases) {
    WriteFileBytes("bad.pkg", c.package);
    const Ran r = Cli({"list", "bad.pkg"});
    EXPECT_EQ(r.status, 4) << c.fault << "\n" << Said(r);
    EXPECT_EQ(r.err, "plinkard: list: bad.pkg: entry 2 at offset 164: " + c.fault + "\n");
    // The sound entry is still printed ahead of the fault. A prefix is compared because more may
    // follow it, such as the second entry itself when just its name is refused.
    EXPECT_TRUE(r.out.starts_with(EntryText(1, 0, Named("GOOD"), 4))) << r.out;
  }
  // A package that cannot be opened gives 1, which keeps it apart from 4 for one that was read and
  // found faulty. For unpack a missing package does give 4, as the failure table further down
  // expects.
  const Ran missing = Cli({"list", "missing.pkg"});
  EXPECT_EQ(missing.status, 1) << Said(missing);
  EXPECT_NE(missing.err.find("cannot open missing.pkg"), std::string::npos);
}

TEST_F(CliCommandsTest, ListWritesControlCharactersAsEscapes) {
  // ESC [2J clears the screen on common terminals, and the line feed in Field1 would break the
  // listing's one line per field. Both must come out as a backslash, an x and two upper-case hex
  // digits.
  HeaderFields f = Named("A\x1b[2J");
  f.field1 = "line\nbreak";
  WriteFileBytes("p.pkg", PackageEntry(f, "x"));
  const Ran r = Cli({"list", "p.pkg"});
  // Shown, then refused as unpacking refuses a name with a control character.
  EXPECT_EQ(r.status, 4) << Said(r);
  EXPECT_EQ(r.err,
            "plinkard: list: p.pkg: entry 1 at offset 0: unpacking refuses its EntryName as a "
            "file name\n");
  EXPECT_NE(r.out.find("  EntryName   A\\x1B[2J\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Field1      line\\x0Abreak\n"), std::string::npos) << r.out;
}

// Field7's count reads as packing reads it, a plus sign included.
TEST_F(CliCommandsTest, ListNotesTheExtraRecordsThatField7Counts) {
  // The count is the four characters after the two-letter prefix. Zero padding, a plus sign and
  // leading blanks must all give 2, and the extra records are noted without making the listing
  // fail.
  for (const char* count : {"0002", "+002", "  +2"}) {
    HeaderFields f = Named("A");
    f.field7 = std::string("CC") + count;
    WriteFileBytes("p.pkg", PackageEntry(f, "x"));
    const Ran r = Cli({"list", "p.pkg"});
    ASSERT_EQ(r.status, 0) << Said(r);
    EXPECT_NE(r.out.find("  note        Field7 counts 2 extra records"), std::string::npos)
        << count << "\n"
        << r.out;
  }
}

TEST_F(CliCommandsTest, MergeJoinsTheListedFiles) {
  WriteFileBytes("one", "first ");
  WriteFileBytes("two", "second");
  // A "*" line follows each name, and CR LF and bare LF endings are mixed on purpose. Neither the
  // stars nor the line ends may reach the output: the blank in "first second" comes from the first
  // file.
  WriteFileBytes("list.txt", "one\r\n*\r\ntwo\n*\n");
  const Ran r = Cli({"merge", "list.txt", "joined"});
  ASSERT_EQ(r.status, 0) << Said(r);
  EXPECT_EQ(ReadFileBytes("joined"), "first second");
}

TEST_F(CliCommandsTest, AFailurePrintsTheResultAndTheStatusTextWithItsExitStatus) {
  // This ini has an address under PIA but none under TLA, so "--selector TLA" fails on the key
  // (result -11) and not on a missing file (result -10, tried at the end). Both share exit status
  // 7.
  WriteFileBytes("plinkard.ini", "[main]\nPIA=127.0.0.1\n");
  // The folder gets its own copy of the file to send, so that once the test moves there the
  // missing ini is the one thing left to fail.
  fs::create_directories("noini");
  WriteFileBytes("file", "payload");
  WriteFileBytes("noini/file", "payload");
  fs::create_directories("folder");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  // Sends of unusable local files are pointed at this dead port too. If the program connected
  // before looking at the file, they would end with 8 instead of the expected 1.
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
    std::string status_text;  // "" for none
  } cases[] = {
      {{"pack", "missing.txt", "p.pkg"},
       5,
       "pack: packing failed, result -5 (exit 5: packing, compressing or merging failed)",
       "[S4001]:open InfoFile missing.txt error : No such file or directory"},
      {{"unpack", "missing.pkg", "l.txt"},
       4,
       "unpack: unpacking failed, result 2 (exit 4: unpacking failed; for list: not a package "
       "that unpacking accepts)",
       "[S3001]:open missing.pkg file error:No such file or directory"},
      {{"merge", "missing.txt", "out"},
       5,
       "merge: merging failed, result -5 (exit 5: packing, compressing or merging failed)",
       "[S4001]:open InfoFile missing.txt error : No such file or directory"},
      {{"send", "file", "--selector", "TLA"},
       7,
       "send: connect failed, result -11 (exit 7: no readable plinkard.ini, or no address under "
       "the key)",
       ""},
      // A local file that cannot be read is found before anything else.
      {{"send", "missing.bin", "--server", closed},
       1,
       "send: cannot read missing.bin: " + std::string(std::strerror(ENOENT)),
       ""},
      {{"send", "folder", "--server", closed},
       1,
       "send: cannot read folder: " + std::string(std::strerror(EISDIR)),
       ""},
      // Neither waits: a FIFO's open for a writer, nor the upload of a
      // device for an end that never comes.
      {{"send", "fifo", "--server", closed}, 1, "send: refused: fifo is not a regular file", ""},
      {{"send", "/dev/zero", "--server", closed},
       1,
       "send: refused: /dev/zero is not a regular file",
       ""},
      {{"send", "file", "--server", closed},
       8,
       "send: connect failed, result -1 (exit 8: could not connect)",
       "[S0006]:connect to 127.0.0.1 server error : [C10061]:Connection refused."},
      {{"recv-edi", "NAME", "out", "--server", closed},
       8,
       "recv-edi: the job failed, result -20 (exit 8: could not connect)",
       "[S0006]:connect to 127.0.0.1 server error : [C10061]:Connection refused."},
  };
  // Standard error is compared whole, so a status line where status_text is empty, or any other
  // extra output, fails the case. Nothing may go to standard output on failure.
  for (const Case& c : cases) {
    const Ran r = Cli(c.args);
    EXPECT_EQ(r.status, c.status) << Said(r);
    std::string expected = "plinkard: " + c.first_line + "\n";
    if (!c.status_text.empty()) expected += "plinkard: last status text: " + c.status_text + "\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
  }
  // No plinkard.ini in the current directory, none beside the program.
  fs::current_path("noini");
  const Ran r = Cli({"send", "file"});
  EXPECT_EQ(r.status, 7) << Said(r);
  EXPECT_NE(r.err.find("result -10"), std::string::npos) << r.err;
}

TEST_F(CliCommandsTest, PasswordsComeFromAFileOrTheEnvironmentNeverFromTheCommandLine) {
  // Covers the separate and the joined form of the option. The refusal has to come while the
  // arguments are read: status 2, where a failed connect would give 8.
  for (const char* option : {"--password", "--password=secret", "--dial-password"}) {
    const Ran r = Cli({"send", "f", "--server", "127.0.0.1:1", option, "secret"});
    EXPECT_EQ(r.status, 2) << Said(r);
    EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
  }
  // The environment given here has a user but no password, and the message must name the variable
  // that is absent. The reverse, a password without a user, is refused with the same status.
  const Ran none = Cli({"send", "f", "--server", "127.0.0.1:1"}, {"PLINKARD_USER=alice"});
  EXPECT_EQ(none.status, 2) << Said(none);
  EXPECT_NE(none.err.find("PLINKARD_PASSWORD"), std::string::npos) << none.err;
  const Ran no_user = Cli({"send", "f", "--server", "127.0.0.1:1"}, {"PLINKARD_PASSWORD=x"});
  EXPECT_EQ(no_user.status, 2) << Said(no_user);
  const Ran unreadable =
      Cli({"send", "f", "--server", "127.0.0.1:1", "--password-file", "missing"});
  // An unreadable password file counts as a usage error, 2, unlike an unreadable file to send,
  // which gives 1.
  EXPECT_EQ(unreadable.status, 2) << Said(unreadable);

  // The file's first line, its CR LF cut off, wins over the environment.
  StartServer();
  WriteFileBytes("f", "payload");
  WriteFileBytes("pw", "secret\r\nsecond line\n");
  fs::permissions("pw", fs::perms::owner_read | fs::perms::owner_write);
  // The environment holds a wrong password, so this login can succeed only if the file's password
  // is used, and used without its CR. The run after it drops the option and must fail with 6,
  // which proves that the environment's password really was wrong.
  const Ran from_file =
      Cli({"send", "f", "--password-file", "pw", "--server", server_->Address()}, Env("wrong"));
  EXPECT_EQ(from_file.status, 0) << Said(from_file);
  const Ran from_env = Cli({"send", "f", "--server", server_->Address()}, Env("wrong"));
  EXPECT_EQ(from_env.status, 6) << Said(from_env);
  EXPECT_NE(from_env.err.find("[S0011]:UserId/Password Error"), std::string::npos);
}

TEST_F(CliCommandsTest, EveryCommandHasItsHelp) {
  const char* const kCommands[] = {"pack",      "unpack",    "merge",       "list",     "send",
                                   "recv",      "pack-send", "recv-unpack", "send-all", "recv-edi",
                                   "recv-sftp", "dial",      "hangup"};
  const Ran main_help = Cli({"--help"});
  ASSERT_EQ(main_help.status, 0);
  for (const char* name : kCommands) {
    // The blank after the name matters: without it "send" would be satisfied by the line for
    // "send-all", and "pack" by "pack-send". The usage check below relies on the same blank.
    EXPECT_NE(main_help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    const Ran r = Cli({name, "--help"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_TRUE(r.out.starts_with(std::string("usage: plinkard ") + name + " ")) << r.out;
    // The two prefixes take in send-all, recv-unpack, recv-edi and recv-sftp as well. pack-send
    // logs in too but starts with "pack", so it is named separately.
    const bool logs_in = std::string(name).starts_with("send") ||
                         std::string(name).starts_with("recv") || std::string(name) == "pack-send";
    if (logs_in) {
      EXPECT_NE(r.out.find("never taken from the command line"), std::string::npos) << name;
      EXPECT_NE(r.out.find("PLINKARD_PASSWORD"), std::string::npos) << name;
    }
  }
  EXPECT_NE(main_help.out.find("PLINKARD_PASSWORD"), std::string::npos);
  // The exit table's texts all start in one column, 130's too.
  EXPECT_NE(main_help.out.find("\n   11  the server side stopped the upload"), std::string::npos)
      << main_help.out;
  // Exit numbers are right-aligned to five columns and followed by two blanks: four blanks before
  // 0, three before 11, two before 130.
  EXPECT_NE(main_help.out.find("\n    0  "), std::string::npos) << main_help.out;
  EXPECT_NE(main_help.out.find("\n  130  "), std::string::npos) << main_help.out;
  EXPECT_EQ(Cli({"help", "send"}).out, Cli({"send", "--help"}).out);

  const Ran unknown = Cli({"fetch"});
  EXPECT_EQ(unknown.status, 2);
  // --server is a real option of other commands, so this checks that options are held against the
  // command given and not against one common list.
  const Ran wrong_option = Cli({"pack", "--server", "x", "a", "b"});
  EXPECT_EQ(wrong_option.status, 2);
  EXPECT_NE(wrong_option.err.find("pack takes no --server"), std::string::npos);
  const Ran arguments = Cli({"pack", "a"});
  EXPECT_EQ(arguments.status, 2);
}

TEST_F(CliCommandsTest, DialBringsTheLineUpAndDialWrapsATransferInDialAndHangUp) {
  const std::string fake = "LD_LIBRARY_PATH=" + std::string(PLINKARD_RAS_VARIANTS) + "/full";
  // Takes the environment by value, so the caller's list is left without the extra entry.
  auto with_fake = [&](std::vector<std::string> env) {
    env.push_back(fake);
    return env;
  };
  StartServer();
  WriteFileBytes("f", "payload");
  WriteFileBytes("dialpw", "line-secret\n");
  fs::permissions("dialpw", fs::perms::owner_read | fs::perms::owner_write);
  const Ran wrapped = Cli({"send", "f", "--server", server_->Address(), "--dial", "Office",
                           "--dial-user", "edi", "--dial-password-file", "dialpw"},
                          with_fake(Env()));
  ASSERT_EQ(wrapped.status, 0) << Said(wrapped);
  const std::string journal = ReadFileBytes("rasfake.log");
  EXPECT_NE(journal.find("entry=[Office]"), std::string::npos) << journal;
  EXPECT_NE(journal.find("user=[edi] password=[line-secret]"), std::string::npos) << journal;
  EXPECT_NE(journal.find("RasHangUpA"), std::string::npos) << journal;
  // The order is what counts: dial first, hang up after. If RasDialA were absent, find would
  // return npos, the largest value, and the comparison would fail as well.
  EXPECT_LT(journal.find("RasDialA"), journal.find("RasHangUpA"));

  // dial on its own leaves the line up; a later --dial finds it up and,
  // having dialled nothing, hangs nothing up.
  fs::remove("rasfake.log");
  // Run without user or password for the server, since dialling alone logs in nowhere.
  const Ran up = Cli({"dial", "Office"}, with_fake({}));
  ASSERT_EQ(up.status, 0) << Said(up);
  EXPECT_EQ(up.out, "Office is connected\n");
  // Drops the record of the dial just made, so that the checks below see the calls of the next
  // command and no earlier ones.
  fs::remove("rasfake.log");
  const Ran again =
      Cli({"send", "f", "--server", server_->Address(), "--dial", "Office"}, with_fake(Env()));
  ASSERT_EQ(again.status, 0) << Said(again);
  EXPECT_EQ(ReadFileBytes("rasfake.log").find("RasDialA"), std::string::npos);
  EXPECT_EQ(ReadFileBytes("rasfake.log").find("RasHangUpA"), std::string::npos);

  // The line is still up from the dial above. Unless that state is cleared, the next --dial would
  // find it connected and dial nothing, and the failure set up in rasfake.ctl would not come into
  // play.
  fs::remove("rasfake.conns");
  WriteFileBytes("rasfake.ctl", "dial_result=678\nerror_text=There was no answer.\n");
  const Ran refused =
      Cli({"send", "f", "--server", server_->Address(), "--dial", "Office"}, with_fake(Env()));
  EXPECT_EQ(refused.status, 1) << Said(refused);
  EXPECT_TRUE(refused.err.starts_with("plinkard: send: dial-up failed, result -1")) << refused.err;
  // The library's own error text has to reach the user, not just the result number.
  EXPECT_NE(refused.err.find("There was no answer."), std::string::npos) << refused.err;

  // Without the remote-access library there is nothing to dial with.
  const Ran missing = Cli({"dial", "Office"}, {"LD_LIBRARY_PATH=" + dir_.string()});
  EXPECT_EQ(missing.status, 1) << Said(missing);
  EXPECT_NE(missing.err.find("[S5111]"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace plk::test
