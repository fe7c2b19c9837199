// The plinkard-server program itself: its command line, the line that says
// where it listens, its log, a clean end on SIGTERM and SIGINT, and SIGHUP
// reopening the log.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/server_test.h"
#include "support/program.h"

namespace plk::test {
namespace {

class ProcessTest : public ServerTest {
 protected:
  // plinkard-server started with args.
  static Program Server(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), PLINKARD_SERVER_EXE);
    return Program(args, env);
  }

  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"--listen", "127.0.0.1:0",
                               "--root",   (dir_ / "root").string(),
                               "--users",  (dir_ / "users").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

TEST_F(ProcessTest, HelpDescribesTheProgram) {
  Program p = Server({"--help"});
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Out();
  for (const char* part : {"usage: plinkard-server",
                           "--listen",
                           "--idle-timeout",
                           "--login-timeout",
                           "--login-delay",
                           "--login-delay-max",
                           "--max-upload-size",
                           "--min-free-space",
                           "--max-clients",
                           "--max-per-address",
                           "--queue",
                           "--queue-wait",
                           "--outbox-settle",
                           "--request-grace",
                           "--resend-from",
                           "--corrupt-every",
                           "--drop-after",
                           "--reject-put",
                           "--no-data",
                           "NAME;QUAL",
                           "sent/USER",
                           "chmod 600"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
}

// A bad command line says why on stderr and exits 2; a start that fails
// exits 1.
TEST_F(ProcessTest, ABadCommandLineOrUsersFileExitsTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      Args({"--listen", "local_host:6600"}),
      Args({"--listen", "::1:6600"}),
      Args({"--listen", "127.0.0.1:65536"}),
      Args({"--resend-from", "5@2"}),
      Args({"--resend-from", "0"}),
      Args({"--corrupt-every", "0"}),
      Args({"--idle-timeout", "x"}),
      Args({"--queue", "1001"}),
      Args({"--max-per-address", "0"}),
      Args({"--request-grace", "0"}),
      Args({"--request-grace", "60001"}),
      Args({"--queue-wait", "0"}),
      Args({"--outbox-settle", "x"}),
      Args({"--login-timeout", "0"}),
      Args({"--login-delay", "x"}),
      Args({"--max-upload-size", "2T"}),
      Args({"--min-free-space", "-1"}),
      Args({"--reject-put=yes"}),
      {"--root", (dir_ / "root").string()},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 6 ? " " + args[6] : ""));
    Program p = Server(args);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Err().find("plinkard-server: "), std::string::npos);
  }
  Program missing_users = Server(Args({"--users", "/nonexistent/users"}));
  // No restart cures it: a service manager must not retry.
  EXPECT_EQ(missing_users.Wait(), 2);
  EXPECT_NE(missing_users.Err().find("cannot open users file"), std::string::npos);
}

// The program prints where it listens, serves the library, writes stamped
// lines to its log and ends with 0 on SIGTERM and on SIGINT.
TEST_F(ProcessTest, ServesUntilASignalStopsIt) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(dir_ / "server.log");
    // A zone two hours east of UTC, spelt the POSIX way (no zone files
    // needed): the lines say its offset.
    Program p = Server(Args({"--log", (dir_ / "server.log").string(), "--idle-timeout", "60"}),
                       {"TZ=XYZ-2"});
    const std::string line = p.FirstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
        << line;
    const int port = std::stoi(m[1].str());
    WriteFileBytes(dir_ / "up.bin", Pattern(5000, 1));
    ASSERT_EQ(ConnectAndLogin("alice", "secret", "127.0.0.1", static_cast<std::uint16_t>(port)), 0)
        << g_state.ErrorText;
    EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    fnCloseSocket();
    const std::string log = ReadFileBytes(dir_ / "server.log");
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\+0200 info \\[#1\\] user "
                   "alice logged in$",
                   std::regex::multiline)))
        << log;
    const std::string said = std::string("[server] received ") +
                             (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ": stopping\n";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_LT(log.find(said), log.find("[server] stopping: waiting for"));
    EXPECT_NE(log.find("[server] stopped"), std::string::npos);
  }
  EXPECT_EQ(Names(Area("inbox")).size(), 2u);
}

// Log rotation: the file is moved away, SIGHUP makes the server write a new
// one at the same path, and it goes on serving.
TEST_F(ProcessTest, HangUpReopensTheLogFile) {
  const std::filesystem::path log = dir_ / "server.log";
  const std::filesystem::path rotated = dir_ / "server.log.1";
  Program p = Server(Args({"--log", log.string(), "--idle-timeout", "60"}));
  const std::string line = p.FirstLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  std::filesystem::rename(log, rotated);
  p.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(log).find("reopened\n") != std::string::npos; }))
      << ReadFileBytes(rotated);
  // The first line of the new file, whole.
  EXPECT_TRUE(
      std::regex_match(ReadFileBytes(log).substr(0, ReadFileBytes(log).find('\n') + 1),
                       std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4} "
                                  "info \\[server\\] log file [^\\n]* reopened\\n")))
      << ReadFileBytes(log);
  EXPECT_TRUE(
      ReadFileBytes(rotated).ends_with("[server] received SIGHUP: reopening the log file\n"))
      << ReadFileBytes(rotated);

  WriteFileBytes(dir_ / "up.bin", Pattern(3000, 2));
  ASSERT_EQ(ConnectAndLogin("alice", "secret", "127.0.0.1", port), 0) << g_state.ErrorText;
  EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFileBytes(log).find("user alice logged in") != std::string::npos; }));
  EXPECT_EQ(ReadFileBytes(rotated).find("alice"), std::string::npos);

  // A path that cannot be opened any more: the log stays in the file it
  // was, and says so there.
  std::filesystem::rename(log, rotated);
  std::filesystem::create_directory(log);
  p.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFileBytes(rotated).find("[server] cannot reopen log file " + log.string() +
                                       ": Is a directory; the log stays where it was\n") !=
           std::string::npos;
  })) << ReadFileBytes(rotated);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(ReadFileBytes(rotated).find("[server] received SIGTERM: stopping\n"),
            std::string::npos);
  EXPECT_TRUE(ReadFileBytes(rotated).ends_with("[server] stopped\n")) << ReadFileBytes(rotated);
  EXPECT_EQ(Names(Area("inbox")).size(), 1u);
}

// SIGHUP rereads the users file: a user added logs in, one removed no
// longer does, and a file that cannot be read or has a bad line leaves the
// users as they were.
TEST_F(ProcessTest, HangUpRereadsTheUsersFileAndKeepsItWhenBad) {
  const std::filesystem::path log = dir_ / "server.log";
  WriteUsers("alice:secret\n");
  Program p = Server(Args({"--log", log.string(), "--idle-timeout", "60"}));
  std::smatch m;
  const std::string line = p.FirstLine();
  ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  auto login = [&](const char* user, const char* password) {
    const int r = ConnectAndLogin(user, password, "127.0.0.1", port);
    fnCloseSocket();
    return r;
  };
  // Sent again until the server has said the line, a bounded number of
  // times (a sanitizer's runtime now and then drops a signal).
  auto hang_up_until = [&](const std::string& said) {
    for (int i = 0; i < 20; ++i) {
      p.Signal(SIGHUP);
      if (WaitFor([&] { return ReadFileBytes(log).find(said) != std::string::npos; }, 500)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_NE(login("carol", "pw"), 0);

  WriteUsers("carol:pw\n# alice has gone\n");
  ASSERT_TRUE(hang_up_until("[server] users file " + (dir_ / "users").string() +
                            " reread: 1 users (1 before)\n"))
      << ReadFileBytes(log);
  EXPECT_EQ(login("carol", "pw"), 0) << g_state.ErrorText;
  EXPECT_NE(login("alice", "secret"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(Area("inbox", "carol")));
  EXPECT_TRUE(std::filesystem::is_directory(Area("outbox", "carol")));

  const struct {
    std::string text;
    mode_t mode;
    std::string said;
  } bad[] = {
      {"carol:pw\nalice\n", 0600, "line 2: expected user:password"},
      {"carol:pw\ncarol:pw\n", 0600, "user carol is listed twice"},
      {"alice:secret\n", 0644, "others may read or write it (chmod 600)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.said);
    WriteUsers(b.text);
    std::filesystem::permissions(dir_ / "users", static_cast<std::filesystem::perms>(b.mode));
    ASSERT_TRUE(hang_up_until(b.said + "; the 1 users stay as they were\n")) << ReadFileBytes(log);
    EXPECT_EQ(login("carol", "pw"), 0) << g_state.ErrorText;
    EXPECT_NE(login("alice", "secret"), 0);
  }
  std::filesystem::remove(dir_ / "users");
  ASSERT_TRUE(hang_up_until("cannot open users file")) << ReadFileBytes(log);
  EXPECT_EQ(login("carol", "pw"), 0) << g_state.ErrorText;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Under systemd stderr is the journal's stream: each line begins with its
// priority and has no time (the journal stamps it). A stderr that is not
// the stream JOURNAL_STREAM names gets the plain lines. --log-level leaves
// out the lines below it.
TEST_F(ProcessTest, LogsToTheJournalWithPrioritiesAndDropsLinesBelowItsLevel) {
  const struct {
    bool same_stream;
    const char* level;
    bool info_shown;
  } cases[] = {{true, "info", true}, {true, "warning", false}, {false, "info", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.same_stream) + c.level);
    const std::filesystem::path err = dir_ / "stderr", other = dir_ / "other";
    WriteFileBytes(err, "");
    WriteFileBytes(other, "");
    WriteUsers("alice:secret\n");
    // The stream's device and inode, as systemd sets them.
    std::vector<std::string> args = {
        "/bin/sh",
        "-c",
        "JOURNAL_STREAM=$(stat -c %d:%i \"$1\") && export JOURNAL_STREAM && shift && "
        "exec \"$@\" 2>>\"$0\"",
        err.string(),
        (c.same_stream ? err : other).string(),
        PLINKARD_SERVER_EXE};
    for (const std::string& a : Args({"--log-level", c.level})) args.push_back(a);
    Program p(args);
    ASSERT_TRUE(p.FirstLine().starts_with("listening on ")) << ReadFileBytes(err);
    WriteUsers("alice\n");
    std::filesystem::permissions(
        dir_ / "users", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (int i = 0; i < 20 && ReadFileBytes(err).find("cannot reread") == std::string::npos; ++i) {
      p.Signal(SIGHUP);
      WaitFor([&] { return ReadFileBytes(err).find("cannot reread") != std::string::npos; }, 500);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // A line feed before the first line, so that each line is found after one.
    const std::string log = "\n" + ReadFileBytes(err);
    const std::string warning = "[server] cannot reread the users file: ";
    const std::string info = "[server] received SIGTERM: stopping\n";
    if (c.same_stream) {
      EXPECT_NE(log.find("\n<4>" + warning), std::string::npos) << log;
      EXPECT_EQ(log.find("\n<6>" + info) != std::string::npos, c.info_shown) << log;
      // Every line has its priority.
      std::istringstream lines(log.substr(1));
      for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(std::regex_search(l, std::regex("^<[3467]>\\["))) << l;
      }
    } else {
      EXPECT_TRUE(std::regex_search(
          log,
          std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4} warning " +
                         std::regex_replace(warning, std::regex("[\\[\\]]"), "\\$&"),
                     std::regex::multiline)))
          << log;
      EXPECT_NE(log.find(" info " + info), std::string::npos) << log;
      EXPECT_EQ(log.find("<6>"), std::string::npos) << log;
    }
  }
}

// IPv6 and host names: the line on stdout and the log say the address that
// was bound, and a client reaches it and gets the login's answer.
TEST_F(ProcessTest, ListensOnIPv6AndOnAHostName) {
  const struct {
    const char* listen;
    int family;        // the client's
    const char* said;  // the start of the address on stdout
  } cases[] = {
      {"[::1]:0", AF_INET6, "[::1]:"},
      {"[::]:0", AF_INET6, "[::]:"},
      // An IPv4 client of the IPv6 socket is named as IPv4.
      {"[::]:0", AF_INET, "[::]:"},
      // A host name binds the first address the system gives for it:
      // 127.0.0.1 or ::1, as the hosts file (or its absence) has it.
      {"localhost:0", AF_UNSPEC, nullptr},
      {"127.0.0.1:0", AF_INET, "127.0.0.1:"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.listen);
    const std::filesystem::path log = dir_ / "server.log";
    std::filesystem::remove(log);
    Program p = Server({"--listen", c.listen, "--root", (dir_ / "root").string(), "--users",
                        (dir_ / "users").string(), "--log", log.string()});
    const std::string line = p.FirstLine();
    if (c.family == AF_UNSPEC) {
      const bool v6 = line.starts_with("listening on [::1]:");
      c.family = v6 ? AF_INET6 : AF_INET;
      c.said = v6 ? "[::1]:" : "127.0.0.1:";
    }
    ASSERT_TRUE(line.starts_with(std::string("listening on ") + c.said)) << line << p.Err();
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    ASSERT_GT(port, 0);
    EXPECT_NE(ReadFileBytes(log).find(std::string("[server] listening on ") + c.said +
                                      std::to_string(port)),
              std::string::npos)
        << ReadFileBytes(log);
    // A raw client of that family: a wrong login is answered, and the log
    // names the client as the family writes it.
    const platform::FileDescriptor sock(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock.Valid());
    sockaddr_storage to{};
    socklen_t size = 0;
    if (c.family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      v6.sin6_addr = in6addr_loopback;
      size = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(to);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof v4;
    }
    ASSERT_EQ(::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&to), size), 0)
        << std::strerror(errno);
    const std::string peer = c.family == AF_INET6 ? "[::1]:" : "127.0.0.1:";
    EXPECT_TRUE(WaitFor([&] {
      return ReadFileBytes(log).find("connection from " + peer) != std::string::npos;
    })) << ReadFileBytes(log);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

// Under Type=notify: READY=1 once the port is bound, STOPPING=1 at the
// end, to a socket path or an abstract name; none from a start whose bind
// failed, which exits 1.
TEST_F(ProcessTest, TellsTheServiceManagerWhenItIsReadyAndStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract);
    const std::string path = (dir_ / (abstract ? "abstract" : "notify")).string();
    const platform::FileDescriptor sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock.Valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size() + 1, sizeof address.sun_path);
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
    auto next = [&]() -> std::string {
      pollfd p{sock.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return "(nothing)";
      char buffer[256];
      const ssize_t n = ::recv(sock.Get(), buffer, sizeof buffer, 0);
      return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
    };
    const std::string env = "NOTIFY_SOCKET=" + (abstract ? "@" + path : path);
    Program bad({PLINKARD_SERVER_EXE, "--users", (dir_ / "users").string()}, {env});
    EXPECT_EQ(bad.Wait(), 2);  // no --root: never ready
    Program server({PLINKARD_SERVER_EXE, "--listen", "127.0.0.1:0", "--root",
                    (dir_ / "root").string(), "--users", (dir_ / "users").string()},
                   {env});
    const std::string line = server.FirstLine();
    EXPECT_EQ(next(), "READY=1");
    const std::string port = line.substr(line.rfind(':') + 1);
    Program taken({PLINKARD_SERVER_EXE, "--listen", "127.0.0.1:" + port, "--root",
                   (dir_ / "root").string(), "--users", (dir_ / "users").string()},
                  {env});
    EXPECT_EQ(taken.Wait(), 1) << taken.Err();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(next(), "STOPPING=1");
    pollfd none{sock.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&none, 1, 0), 0) << "a datagram from a start that failed";
  }
}

// Without a log file the lines go to stderr; SIGHUP has nothing to reopen
// and the server goes on.
TEST_F(ProcessTest, HangUpWithTheLogOnStderrOnlySaysSo) {
  Program p = Server(Args());
  ASSERT_TRUE(p.FirstLine().starts_with("listening on "));
  // Each signal is sent again until the server has acted on it, a bounded
  // number of times: under ThreadSanitizer the runtime, which catches
  // signals on the program's behalf, now and then drops one on a loaded
  // machine, though the server's own path from handler to loop is sound
  // (the plain build never misses one).
  auto signal_until = [&](int sig, const std::function<bool()>& acted) {
    for (int i = 0; i < 20 && !acted(); ++i) {
      p.Signal(sig);
      WaitFor(acted, 500);
    }
    return acted();
  };
  EXPECT_TRUE(signal_until(SIGHUP, [&] { return p.ErrSays("no log file to reopen", 0); }));
  int status = -1;
  EXPECT_TRUE(signal_until(SIGTERM, [&] {
    if (status < 0) status = p.Wait(0);
    return status >= 0;
  }));
  EXPECT_EQ(status, 0);
  const std::string err = p.Err();
  EXPECT_NE(err.find("[server] received SIGHUP: reopening the log file\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[server] no log file to reopen: the log goes to stderr\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[server] received SIGTERM: stopping\n"), std::string::npos) << err;
}

// The systemd unit's own lines: its ExecStartPre copies the users file
// where the server reads it, its ExecStart, with the folders systemd would
// make, starts the server logging to stderr (the journal); its ExecReload
// copies the file again and makes the server reread it; the SIGTERM that systemd stops
// it with ends it cleanly.
TEST_F(ProcessTest, TheSystemdUnitStartsReloadsAndStopsTheServer) {
  const std::string unit = ReadFileBytes(PLINKARD_SERVER_UNIT);
  auto values = [&](const std::string& key) {
    std::vector<std::string> out;
    const std::regex line("^" + key + "=(.*)$", std::regex::multiline);
    for (auto it = std::sregex_iterator(unit.begin(), unit.end(), line);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  auto value = [&](const std::string& key) {
    const std::vector<std::string> all = values(key);
    return all.empty() ? std::string() : all.front();
  };
  const std::filesystem::path state = dir_ / "state", runtime = dir_ / "runtime",
                              etc = dir_ / "etc";
  for (const auto& d : {state, runtime, etc}) std::filesystem::create_directory(d);
  // A command as systemd runs it: "+" (as root) dropped, which the copy
  // does not need for a file of the test's own user; "$$" and "%%" are
  // systemd's escapes of "$" and "%".
  auto run = [&](std::string command) {
    if (command.starts_with("+")) command.erase(0, 1);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"$$", "$"},
                                   {"%%", "%"},
                                   {"/etc/plinkard-server/users", (etc / "users").string()}}) {
      for (std::size_t at = 0; (at = command.find(from, at)) != std::string::npos;
           at += to.size()) {
        command.replace(at, from.size(), to);
      }
    }
    return std::system(("RUNTIME_DIRECTORY='" + runtime.string() + "' " + command).c_str());
  };
  EXPECT_EQ(value("StateDirectory"), "plinkard-server");
  EXPECT_EQ(value("LogsDirectory"), "plinkard-server");
  EXPECT_EQ(value("RuntimeDirectory"), "plinkard-server");
  EXPECT_EQ(value("LoadCredential"), "");
  const std::vector<std::string> reload = values("ExecReload");
  ASSERT_EQ(reload.size(), 2u) << unit;
  EXPECT_EQ(reload[0], value("ExecStartPre"));
  EXPECT_EQ(reload[1], "kill -HUP $MAINPID");

  WriteUsersFile(etc / "users", "alice:secret\n");
  ASSERT_EQ(run(value("ExecStartPre")), 0) << value("ExecStartPre");
  EXPECT_EQ(ReadFileBytes(runtime / "users"), "alice:secret\n");
  EXPECT_EQ(std::filesystem::status(runtime / "users").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::istringstream exec(value("ExecStart"));
  std::vector<std::string> words;
  for (std::string w; exec >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 2u) << unit;
  EXPECT_EQ(words[0], "plinkard-server");
  std::vector<std::string> args;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string w = words[i];
    for (const auto& [name, path] :
         {std::pair{"${STATE_DIRECTORY}", state}, std::pair{"${RUNTIME_DIRECTORY}", runtime}}) {
      if (const std::size_t at = w.find(name); at != std::string::npos) {
        w.replace(at, std::strlen(name), path.string());
      }
    }
    // Another port than the unit's, so that no other test's server is met.
    if (w == "127.0.0.1:6600") w = "127.0.0.1:0";
    args.push_back(w);
  }
  // The log goes to stderr, the journal's stream under systemd.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--log"), args.end()) << unit;
  Program p = Server(args);
  ASSERT_TRUE(p.FirstLine().starts_with("listening on 127.0.0.1:")) << p.Err();
  EXPECT_TRUE(p.ErrSays(" [server] listening on ", kWaitMs)) << p.Err();
  // An operator's edit of the users file reaches the server on reload.
  WriteUsersFile(etc / "users", "alice:secret\nbob:pw\n");
  for (std::string command : reload) {
    if (const std::size_t at = command.find("$MAINPID"); at != std::string::npos) {
      command.replace(at, 8, std::to_string(p.Pid()));
    }
    ASSERT_EQ(run(command), 0) << command;
  }
  EXPECT_TRUE(p.ErrSays("reread: 2 users", kWaitMs)) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Err().find("[server] received SIGTERM: stopping\n"), std::string::npos) << p.Err();
  EXPECT_TRUE(std::filesystem::is_directory(state / "inbox" / "alice"));
  EXPECT_TRUE(std::filesystem::is_directory(state / "inbox" / "bob"));
}

}  // namespace
}  // namespace plk::test
