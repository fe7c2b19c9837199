// Where plinkard takes a password from besides a file and the environment:
// a prompt without echo on a terminal, standard input for "-"; and the
// password files it refuses because others may read them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>

#include "platform/files.h"
#include "tools/tools_test.h"

namespace plk::test {
namespace {

// Each test starts the real command-line program with a chosen standard input and judges it by its
// exit status and error text, and where a server runs also by what the server received. Terminal
// stands in for a keyboard and screen, WithInput for a shell pipe. The terminal tests keep one
// order: start the program on the slave side, see the prompt, type, wait for the exit, then read
// the echo. Exit 6 goes with a password the server turned down, exit 2 with a run that ended
// before any login.
class CliPasswordsTest : public ToolsTest {};

// A pseudo-terminal for a program's standard input: the test types on the
// master side and reads there what the terminal echoes.
class Terminal {
 public:
  // A step that fails leaves slave_ at -1, which Ready() reports, so a test must assert Ready()
  // before using the terminal. O_NOCTTY keeps the test process from taking the pseudo-terminal as
  // its controlling terminal.
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // The slave stays open here until the end of the test, so Shown() and Echoes() still work after
  // the program has exited. Without it, on Linux, reading the master would fail once the program
  // had closed its side.
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool Ready() const { return slave_ >= 0; }
  int Slave() const { return slave_; }
  // ASSERT_EQ returns only from this method, so after a short write the calling test goes on with
  // the failure recorded.
  void Type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything the terminal showed so far (its echo).
  std::string Shown() const {
    // Reading takes the text out of the terminal, so a second call returns only what came since.
    // The loop ends once nothing arrives for 50 ms, because a read on a quiet master would block.
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) break;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The settings belong to the terminal, not to the program, so this sees what the program left
  // behind. A failed tcgetattr counts as no echo.
  bool Echoes() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(CliPasswordsTest, OnATerminalThePasswordIsAskedForWithoutEcho) {
  StartServer();
  WriteFileBytes("f", "payload");
  // The last case ends in a carriage return and a newline and must still log in, so the carriage
  // return may not become part of the password.
  struct Case {
    const char* typed;
    int status;
  } const cases[] = {{"secret\n", 0}, {"wrong\n", 6}, {"secret\r\n", 0}};
  for (const Case& c : cases) {
    // A new terminal for each case, so that echo or settings left by one run cannot show up in the
    // next.
    Terminal tty;
    ASSERT_TRUE(tty.Ready());
    // Only the user is in the environment; with PLINKARD_PASSWORD set there would be no reason to
    // ask.
    Program p({PLINKARD_CLI_EXE, "send", "f", "--server", server_->Address()},
              {"PLINKARD_USER=alice"}, false, tty.Slave());
    // Typing waits for the prompt: text that arrives while the echo is still on would be shown and
    // fail the checks below.
    ASSERT_TRUE(p.ErrSays("Password for alice: ")) << p.Err();
    tty.Type(c.typed);
    EXPECT_EQ(p.Wait(), c.status) << c.typed << p.Err();
    const std::string shown = tty.Shown();
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("wrong"), std::string::npos) << shown;
    EXPECT_TRUE(tty.Echoes()) << "the echo stays off after the run";
  }
  // Three runs, one with the wrong password, leave two files.
  EXPECT_EQ(Names(server_->Area("inbox")).size(), 2u);
}

// "-" with a terminal on standard input: what is typed is not shown
// either, the dial-up password's too.
TEST_F(CliPasswordsTest, DashOnATerminalReadsWithoutEcho) {
  StartServer();
  WriteFileBytes("f", "payload");
  Terminal tty;
  ASSERT_TRUE(tty.Ready());
  // The environment holds a wrong password, so exit 0 proves that the typed one was used. This
  // prompt names no user, unlike the one that appears when no password is given.
  Program p({PLINKARD_CLI_EXE, "send", "f", "--server", server_->Address(), "--password-file", "-"},
            Env("wrong"), false, tty.Slave());
  ASSERT_TRUE(p.ErrSays("Password: ")) << p.Err();
  tty.Type("secret\n");
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(tty.Shown().find("secret"), std::string::npos);
  EXPECT_TRUE(tty.Echoes());

  Terminal dial_tty;
  ASSERT_TRUE(dial_tty.Ready());
  // LD_LIBRARY_PATH makes the loader look in the test's folder first. No server or user is needed,
  // as dial fails before it could use either.
  Program dial({PLINKARD_CLI_EXE, "dial", "Office", "--dial-password-file", "-"},
               {"LD_LIBRARY_PATH=" + dir_.string()}, false, dial_tty.Slave());
  ASSERT_TRUE(dial.ErrSays("Dial-up password: ")) << dial.Err();
  dial_tty.Type("line-secret\n");
  // No remote-access library here: the dial fails, after the password.
  EXPECT_EQ(dial.Wait(), 1) << dial.Err();
  EXPECT_EQ(dial_tty.Shown().find("line-secret"), std::string::npos);
}

TEST_F(CliPasswordsTest, ThePromptEndsWithoutALoginWhenNothingIsTypedOrCtrlCComes) {
  StartServer();
  WriteFileBytes("f", "payload");
  {
    Terminal tty;
    ASSERT_TRUE(tty.Ready());
    Program p({PLINKARD_CLI_EXE, "send", "f", "--server", server_->Address()},
              {"PLINKARD_USER=alice"}, false, tty.Slave());
    ASSERT_TRUE(p.ErrSays("Password for alice: ")) << p.Err();
    tty.Type("\x04");  // Ctrl-D: the end of the input
    // Exit 2, not 6: an ended input is not sent to the server as an empty password.
    EXPECT_EQ(p.Wait(), 2) << p.Err();
    EXPECT_NE(p.Err().find("plinkard: no password typed\n"), std::string::npos) << p.Err();
    EXPECT_TRUE(tty.Echoes());
  }
  {
    Terminal tty;
    ASSERT_TRUE(tty.Ready());
    Program p({PLINKARD_CLI_EXE, "send", "f", "--server", server_->Address()},
              {"PLINKARD_USER=alice"}, false, tty.Slave());
    ASSERT_TRUE(p.ErrSays("Password for alice: ")) << p.Err();
    // The signal goes straight to the process, so the test does not depend on the pseudo-terminal
    // being its controlling terminal, as a typed Ctrl-C would.
    p.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. The echo must be back on this
    // way out too.
    EXPECT_EQ(p.Wait(), 130) << p.Err();
    EXPECT_NE(p.Err().find("plinkard: send: interrupted\n"), std::string::npos) << p.Err();
    EXPECT_TRUE(tty.Echoes());
  }
  // Neither run may have got as far as the server: no file arrived and its log never names the
  // user.
  EXPECT_TRUE(Names(server_->Area("inbox")).empty());
  EXPECT_EQ(server_->Log().find("alice"), std::string::npos) << server_->Log();
}

// Off a terminal nothing is asked: a script without a password fails at
// once instead of waiting for input.
TEST_F(CliPasswordsTest, OffATerminalNothingIsAsked) {
  // The write end stays open until the program has ended. A program that read its input would
  // therefore block until the time limit instead of seeing the end of the input.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // Neither a server nor the file f exists here; the missing password has to be noticed first.
  Program p({PLINKARD_CLI_EXE, "send", "f", "--server", "127.0.0.1:1"}, {"PLINKARD_USER=alice"},
            false, in[0]);
  ::close(in[0]);
  EXPECT_EQ(p.Wait(kWaitMs), 2) << p.Err();
  ::close(in[1]);
  EXPECT_EQ(p.Err().find("Password for"), std::string::npos) << p.Err();
  EXPECT_NE(p.Err().find("no password"), std::string::npos) << p.Err();
}

// Runs plinkard with text on its standard input (through a pipe).
Ran WithInput(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {-1, "", ""};
  std::vector<std::string> all{PLINKARD_CLI_EXE};
  all.insert(all.end(), args.begin(), args.end());
  Program p(all, env, false, in[0]);
  ::close(in[0]);
  // The program may exit without reading (a refused command line): on a
  // slow machine the write comes after that, and EPIPE then means "not
  // read", where SIGPIPE would have ended the whole test binary.
  const std::int64_t n = platform::WritePipe(in[1], input.data(), input.size());
  if (n != static_cast<std::int64_t>(input.size()) && !(n < 0 && errno == EPIPE)) {
    ::close(in[1]);
    return {-1, "", ""};
  }
  ::close(in[1]);
  const int status = p.Wait();
  return {status, p.Out(), p.Err()};
}

TEST_F(CliPasswordsTest, DashReadsThePasswordFromStandardInput) {
  StartServer();
  WriteFileBytes("f", "payload");
  const std::vector<std::string> send{
      "send", "f", "--server", server_->Address(), "--password-file", "-"};
  // Only the first line counts, without its line ending: "secret\r\nmore\n" gives "secret". Empty
  // input is an empty password, which the server refuses with 6, while Ctrl-D at the prompt gives
  // 2.
  struct Case {
    const char* input;
    int status;
  } const cases[] = {
      {"secret\n", 0}, {"secret\r\nmore\n", 0}, {"secret", 0}, {"wrong\n", 6}, {"", 6}};
  for (const Case& c : cases) {
    // The environment's password loses to the one given.
    const Ran r = WithInput(send, Env("wrong"), c.input);
    EXPECT_EQ(r.status, c.status) << c.input << Said(r);
  }
  // One input cannot serve two passwords, so the pair is refused even though two lines are
  // supplied.
  const Ran both = WithInput({"send", "f", "--server", server_->Address(), "--password-file", "-",
                              "--dial", "Office", "--dial-password-file", "-"},
                             Env(), "secret\nline\n");
  EXPECT_EQ(both.status, 2) << Said(both);
  EXPECT_NE(both.err.find("cannot both read standard input"), std::string::npos) << both.err;
}

TEST_F(CliPasswordsTest, APasswordFileOthersMayReadIsRefused) {
  StartServer();
  WriteFileBytes("f", "payload");
  WriteFileBytes("pw", "secret\n");
  // One permission bit for group or others is enough for a refusal, write alone included: 0402 is
  // refused although nobody else can read the file.
  struct Case {
    fs::perms perms;
    const char* mode;  // as the refusal shows it; nullptr: accepted
  } const cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, nullptr},
      {fs::perms::owner_read, nullptr},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::others_read,
       "0644"},
      {fs::perms::owner_read | fs::perms::group_read, "0440"},
      {fs::perms::owner_read | fs::perms::others_write, "0402"},
  };
  for (const Case& c : cases) {
    fs::permissions("pw", c.perms);
    // No password in the environment, so exit 0 means the file was read.
    const Ran r = Cli({"send", "f", "--server", server_->Address(), "--password-file", "pw"},
                      {"PLINKARD_USER=alice"});
    if (c.mode == nullptr) {
      EXPECT_EQ(r.status, 0) << Said(r);
    } else {
      EXPECT_EQ(r.status, 2) << c.mode << Said(r);
      // The whole error output is compared, so a refused run may print nothing besides this line.
      EXPECT_EQ(r.err, std::string("plinkard: refusing password file pw: others may read or "
                                   "write it (mode ") +
                           c.mode + "); chmod 600 pw\n")
          << r.err;
    }
  }
  // The two accepted modes, 0600 and 0400, account for both files.
  EXPECT_EQ(Names(server_->Area("inbox")).size(), 2u) << "refused files cost no login";

  // The dial-up password's file likewise, before anything is dialled.
  WriteFileBytes("dialpw", "line-secret\n");
  fs::permissions("dialpw", fs::perms::owner_read | fs::perms::group_read);
  const Ran dial = Cli({"dial", "Office", "--dial-password-file", "dialpw"}, {});
  EXPECT_EQ(dial.status, 2) << Said(dial);
  EXPECT_NE(dial.err.find("refusing dial-up password file dialpw: others may read or write it "
                          "(mode 0440)"),
            std::string::npos)
      << dial.err;
}

}  // namespace
}  // namespace plk::test
