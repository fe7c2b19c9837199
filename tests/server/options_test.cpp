// The server's command line: every option the help lists is one the parser
// knows, taking a value exactly when the help names one, and the settings
// land where they belong.
#include "plinkard-server/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_dir.h"

namespace plk::server {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// The name keeps its leading dashes, so it can go back to Parse as an argument unchanged.
struct Listed {
  std::string name;  // "--listen"
  // Worked out from the help text alone, without asking the parser, so that the two can be held
  // against each other.
  bool takes_value;
};

// The options of the help: lines that begin "  --NAME" and an optional
// value name before the text.
std::vector<Listed> ListedOptions() {
  std::vector<Listed> out;
  std::istringstream help(HelpText());
  for (std::string l; std::getline(help, l);) {
    // Only lines indented by exactly two blanks before the dashes count; an option printed in
    // another layout is passed over without notice.
    if (!l.starts_with("  --")) continue;
    std::istringstream words(l);
    std::string name, next;
    // On a line that holds only the name the second read fails, next stays empty and the option
    // counts as a switch. The help text of a switch has to begin with something other than a
    // capital, or its first word would be taken for a value name.
    words >> name >> next;
    // A value's name is in capitals: "FILE", "N[@M]".
    out.push_back({name, !next.empty() && next[0] >= 'A' && next[0] <= 'Z'});
  }
  return out;
}

ParseResult Parse(std::vector<std::string> args, Config* config, std::string* error) {
  // The program's name goes in before any pointer is taken, because an insertion may move the
  // strings that argv is about to point into.
  args.insert(args.begin(), "plinkard-server");
  std::vector<char*> argv;
  // The loop must run by reference: the pointers lead into the strings of args itself, which live
  // until the parser returns. No null pointer follows the last one, so the count alone marks the
  // end.
  for (auto& a : args) argv.push_back(a.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), config, error);
}

const std::vector<std::string> kRequired = {"--root", "r", "--users", "u"};

TEST(OptionsTest, EveryListedOptionIsParsedAsTheHelpSays) {
  const std::vector<Listed> listed = ListedOptions();
  // Without this bound a change in the help's layout could leave the list empty, and the loop
  // below would pass having checked nothing.
  ASSERT_GT(listed.size(), 20u) << HelpText();
  for (const Listed& o : listed) {
    SCOPED_TRACE(o.name);
    if (o.name == "--help" || o.name == "--version") continue;
    Config config;
    std::string error;
    // An option last on the line with no value: missing for one that takes
    // a value, enough for a switch. Never unknown.
    std::vector<std::string> args = kRequired;
    // For --root and --users the name is then on the line twice, the second time bare, and the
    // missing value must still be what is reported.
    args.push_back(o.name);
    const ParseResult r = Parse(args, &config, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << error;
    if (o.takes_value) {
      EXPECT_EQ(r, ParseResult::kError);
      EXPECT_EQ(error, "bad or missing value for " + o.name);
    } else {
      EXPECT_EQ(r, ParseResult::kRun) << error;
      // Emptied so that the message compared below can only come from the second Parse.
      error.clear();
      // A switch refuses a value even when it reads like "on": --reject-put=1 is an error, not a
      // longer way to set it.
      EXPECT_EQ(Parse({"--root", "r", "--users", "u", o.name + "=1"}, &config, &error),
                ParseResult::kError);
      EXPECT_EQ(error, "bad or missing value for " + o.name);
    }
  }
  Config config;
  std::string error;
  // Help is answered although the line names neither a root nor a users file.
  EXPECT_EQ(Parse({"--help"}, &config, &error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"--bogus", "1"}, &config, &error), ParseResult::kError);
  EXPECT_EQ(error, "unknown option --bogus");
  // The message names the option without its value, so the argument has to be split at the equals
  // sign first.
  EXPECT_EQ(Parse({"--bogus=1"}, &config, &error), ParseResult::kError);
  EXPECT_EQ(error, "unknown option --bogus");
}

// Each value reaches its own setting, in both spellings.
TEST(OptionsTest, ValuesReachTheirSettings) {
  Config config;
  std::string error;
  // Neighbouring options get different numbers, such as 7, 8, 9, 10, 11 and 12, so a value stored
  // in the wrong field shows up below.
  ASSERT_EQ(Parse({"--root=/srv/r",
                   "--users",
                   "/etc/u",
                   "--log",
                   "l",
                   "--listen",
                   "10.1.2.3:99",
                   "--idle-timeout",
                   "7",
                   "--login-timeout=8",
                   "--login-delay",
                   "9",
                   "--login-delay-max",
                   "10",
                   "--max-clients",
                   "11",
                   "--max-per-address",
                   "12",
                   "--queue",
                   "0",
                   "--queue-wait",
                   "14",
                   "--max-upload-size",
                   "3K",
                   "--min-free-space=2M",
                   "--outbox-settle",
                   "0",
                   "--request-grace",
                   "17",
                   "--tls-cert",
                   "c",
                   "--tls-key",
                   "k",
                   "--tls-client-ca",
                   "ca",
                   "--resend-from",
                   "2@5",
                   "--corrupt-every",
                   "3",
                   "--drop-after",
                   "4",
                   "--reject-put",
                   "--no-data"},
                  &config, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(config.root, "/srv/r");
  EXPECT_EQ(config.users_file, "/etc/u");
  EXPECT_EQ(config.log_file, "l");
  EXPECT_EQ(config.address, "10.1.2.3");
  EXPECT_EQ(config.port, 99);
  // The two timeouts and the queue wait are given in seconds and kept in milliseconds, 7 becoming
  // 7000. The login delays and the request grace are milliseconds already and stay as given.
  EXPECT_EQ(config.idle_timeout_ms, 7000);
  EXPECT_EQ(config.login_timeout_ms, 8000);
  EXPECT_EQ(config.login_delay_ms, 9);
  EXPECT_EQ(config.login_delay_max_ms, 10);
  EXPECT_EQ(config.max_clients, 11);
  EXPECT_EQ(config.max_per_address, 12);
  // Zero is a valid queue length, whereas max-clients refuses it in the configuration file cases
  // below.
  EXPECT_EQ(config.max_waiting, 0);
  EXPECT_EQ(config.wait_ms, 14000);
  // The suffixes are powers of 1024: 3K is 3072 bytes and 2M is 2097152.
  EXPECT_EQ(config.max_upload_size, 3u * 1024);
  EXPECT_EQ(config.min_free_space, 2u << 20);
  EXPECT_EQ(config.settle_ms, 0);
  EXPECT_EQ(config.request_grace_ms, 17);
  EXPECT_EQ(config.tls_cert, "c");
  EXPECT_EQ(config.tls_key, "k");
  EXPECT_EQ(config.tls_client_ca, "ca");
  // In 2@5 the block to ask for comes first, then the packet after whose arrival it is asked for.
  EXPECT_EQ(config.faults.resend_from, 2u);
  EXPECT_EQ(config.faults.resend_after, 5u);
  EXPECT_EQ(config.faults.corrupt_every, 3u);
  EXPECT_EQ(config.faults.drop_after, 4u);
  EXPECT_TRUE(config.faults.reject_put);
  EXPECT_TRUE(config.faults.no_data);
}

// --listen: dotted IPv4, [IPv6] and host names; nothing that a resolver
// would read some other way.
TEST(OptionsTest, ListenTakesIPv4IPv6AndHostNames) {
  // Brackets keep an IPv6 address apart from its port and are not stored: "[::1]:6601" gives "::1"
  // and 6601, while a bare "::1:6600" could be read two ways and is refused. Names made only of
  // numbers and dots must be full IPv4 addresses, so 10.1 does not pass as a host name either.
  // Port 0 is accepted, 65536 is one too many.
  const struct {
    const char* listen;
    const char* address;  // nullptr: refused
    int port;
  } cases[] = {
      {"127.0.0.1:6600", "127.0.0.1", 6600},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:6601", "::1", 6601},
      {"[::]:65535", "::", 65535},
      {"[fe80::1:2]:1", "fe80::1:2", 1},
      {"[::ffff:10.0.0.1]:5", "::ffff:10.0.0.1", 5},
      {"localhost:7", "localhost", 7},
      {"edi-test.example.org:8", "edi-test.example.org", 8},
      {"host1:9", "host1", 9},
      {"::1:6600", nullptr, 0},
      {"[::1]6600", nullptr, 0},
      {"[::1:6600", nullptr, 0},
      {"[]:6600", nullptr, 0},
      {"[localhost]:6600", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"1.2.3.256:6600", nullptr, 0},
      {"10.1:6600", nullptr, 0},
      {"1.2.3.4.5:6600", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"-x:6600", nullptr, 0},
      {".x:6600", nullptr, 0},
      {"local_host:6600", nullptr, 0},
      {"a b:6600", nullptr, 0},
      {":6600", nullptr, 0},
      {"localhost", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Config config;
    std::string error;
    const ParseResult r =
        Parse({"--root", "r", "--users", "u", "--listen", c.listen}, &config, &error);
    if (c.address == nullptr) {
      EXPECT_EQ(r, ParseResult::kError);
      EXPECT_EQ(error, "bad or missing value for --listen");
    } else {
      ASSERT_EQ(r, ParseResult::kRun) << error;
      EXPECT_EQ(config.address, c.address);
      EXPECT_EQ(config.port, c.port);
    }
  }
}

class ConfigFileTest : public test::TempDirTest {
 protected:
  // Each call uses the same path, so a test that needs a second file beside this one has to name
  // it itself, as big.conf does below.
  std::string File(const std::string& text) {
    const std::string path = (dir_ / "server.conf").string();
    WriteFileBytes(path, text);
    return path;
  }
};

// The file holds the flags' names; the command line overrides it, before
// or after --config alike.
TEST_F(ConfigFileTest, SetsWhatTheFlagsSetAndTheFlagsOverrideIt) {
  // The text mixes the forms the parser must accept: a comment, an empty line, a carriage return
  // at the end, indentation, an equals sign with and without blanks, a blank inside a value and a
  // switch standing alone.
  const std::string path = File(
      "# the test server\n"
      "\n"
      "root = /srv/plinkard\r\n"
      "  users=/etc/plinkard-server/users\n"
      "listen = 127.0.0.1:7000\n"
      "max-clients = 40\n"
      "log = /var/log/p s.log\n"
      "reject-put\n"
      "min-free-space = 1G\n");
  // The second line puts --config last. A parser that applied the file where it met the flag would
  // pass the first line but end the second with 40 clients and port 7000.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", path, "--max-clients", "3", "--listen=10.0.0.1:1"},
        std::vector<std::string>{"--max-clients=3", "--listen", "10.0.0.1:1",
                                 "--config=" + path}}) {
    Config config;
    std::string error;
    ASSERT_EQ(Parse(args, &config, &error), ParseResult::kRun) << error;
    EXPECT_EQ(config.root, "/srv/plinkard");
    EXPECT_EQ(config.users_file, "/etc/plinkard-server/users");
    EXPECT_EQ(config.log_file, "/var/log/p s.log");
    EXPECT_EQ(config.address, "10.0.0.1");
    EXPECT_EQ(config.port, 1);
    EXPECT_EQ(config.max_clients, 3);
    EXPECT_TRUE(config.faults.reject_put);
    // Set in neither place, so it shows that reading a file leaves other switches off.
    EXPECT_FALSE(config.faults.no_data);
    EXPECT_EQ(config.min_free_space, std::uint64_t{1} << 30);
  }
}

// A fault in the file names the file and line and stops the start.
TEST_F(ConfigFileTest, AFaultInTheFileNamesItsLine) {
  const struct {
    const char* text;
    const char* error;  // after "PATH:"
  } cases[] = {
      {"root = r\nbogus = 1\n", "2: unknown setting bogus"},
      {"root = r\n--users = u\n", "2: unknown setting --users"},
      {"config = other\n", "1: unknown setting config"},
      {"help\n", "1: unknown setting help"},
      {"max-clients = 0\n", "1: bad or missing value for max-clients"},
      {"max-clients\n", "1: bad or missing value for max-clients"},
      {"root =\n", "1: bad or missing value for root"},
      {"# x\nno-data = yes\n", "2: bad or missing value for no-data"},
      {"listen 127.0.0.1:1\n", "1: unknown setting listen 127.0.0.1:1"},
      {"x\x01y = 1\n", "1: unknown setting x\\x01y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = File(c.text);
    Config config;
    std::string error;
    // Root and users come from the flags, so their absence cannot be the error. The row "root ="
    // still fails although --root is given: overriding a setting does not excuse a bad line.
    EXPECT_EQ(Parse({"--config", path, "--root", "r", "--users", "u"}, &config, &error),
              ParseResult::kError);
    EXPECT_EQ(error, path + ":" + c.error);
  }
  Config config;
  std::string error;
  EXPECT_EQ(Parse({"--config", (dir_ / "none").string()}, &config, &error), ParseResult::kError);
  // The ending is the system's own text for a file that does not exist.
  EXPECT_EQ(error, "cannot open configuration file " + (dir_ / "none").string() +
                       ": No such file or directory");
  const std::string path = File("root = r\n");
  // Even the same path twice is refused; the later one does not simply win.
  EXPECT_EQ(Parse({"--config", path, "--config", path}, &config, &error), ParseResult::kError);
  EXPECT_EQ(error, "--config is given more than once");
  EXPECT_EQ(Parse({"--users", "u", "--config"}, &config, &error), ParseResult::kError);
  EXPECT_EQ(error, "bad or missing value for --config");
  // One long comment line, so that only its size can be at fault: 66560 bytes, 1 KiB over the
  // bound of 65536.
  WriteFileBytes(dir_ / "big.conf", std::string(65 * 1024, '#'));
  EXPECT_EQ(Parse({"--config", (dir_ / "big.conf").string()}, &config, &error),
            ParseResult::kError);
  EXPECT_NE(error.find("larger than 64 KiB"), std::string::npos) << error;
}

}  // namespace
}  // namespace plk::server
