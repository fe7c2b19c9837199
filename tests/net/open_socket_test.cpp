// fnOpenSocket: finding plinkard.ini, the key of each selector, and the
// results passed through from the login. Servers listen on 127.0.0.N:6600,
// N of each test its own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "plinkard.h"
#include "support/net_test.h"
#include "support/test_dir.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

// Where the program was started, before any test changed the directory: a
// relative argv[0] is relative to it.
const fs::path kStartDir = fs::current_path();

FakeServer::Options At(const char* address) {
  FakeServer::Options o;
  o.address = address;
  o.port = 6600;
  return o;
}

std::string Ini(const std::string& body) { return "[main]\n" + body; }

class OpenSocketTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UseTestTimeouts();
  }
};

TEST_F(OpenSocketTest, EachSelectorReadsItsKey) {
  const char* addresses[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  std::vector<std::unique_ptr<FakeServer>> servers;
  for (const char* a : addresses) {
    servers.push_back(std::make_unique<FakeServer>(Login(), At(a)));
    ASSERT_TRUE(servers.back()->Listening());
  }
  WriteFileBytes("plinkard.ini", Ini("PIA=127.0.0.11\nPLA=127.0.0.12\nTIA=127.0.0.13\n"
                                     "TLA=127.0.0.14\n"));
  for (int selector = 1; selector <= 4; ++selector) {
    SCOPED_TRACE(selector);
    const std::string address = addresses[selector - 1];
    EXPECT_EQ(fnOpenSocket("user", "secret", selector), 0);
    EXPECT_STREQ(g_state.ErrorText, ("connect to " + address + " success\n").c_str());
    EXPECT_EQ(fnCloseSocket(), 0);
  }
  for (auto& s : servers) {
    SCOPED_TRACE(s->Address());
    EXPECT_EQ(s->Accepted(), 1u);
    EXPECT_EQ(s->Connection(0).received, LoginRequestBytes("user", "secret"));
  }
}

TEST_F(OpenSocketTest, ASelectorOutsideOneToFourReadsAndSendsNothing) {
  FakeServer server(Login(), At("127.0.0.15"));
  WriteFileBytes("plinkard.ini", Ini("PIA=127.0.0.15\nPLA=127.0.0.15\nTIA=127.0.0.15\n"
                                     "TLA=127.0.0.15\n"));
  for (int selector : {0, 5, -1, 1000}) {
    SCOPED_TRACE(selector);
    MarkErrorText();
    EXPECT_EQ(fnOpenSocket("user", "secret", selector), -11);
    EXPECT_EQ(g_state.ErrorCode, 0);
    EXPECT_STREQ(g_state.ErrorText, kPreviousText);
  }
  EXPECT_FALSE(g_state.Connection.Open);
  EXPECT_EQ(server.Accepted(), 0u);
}

TEST_F(OpenSocketTest, AMissingOrEmptyKeyGivesMinusEleven) {
  const char* files[] = {
      "[main]\nPLA=127.0.0.21\n",   // no PIA
      "[main]\nPIA=\n",             // empty
      "[main]\nPIA =   \n",         // blanks only
      "[other]\nPIA=127.0.0.21\n",  // another section
      "PIA=127.0.0.21\n[main]\n",   // before any section
      "",                           // empty file
  };
  for (const char* f : files) {
    SCOPED_TRACE(f);
    WriteFileBytes("plinkard.ini", f);
    MarkErrorText();
    EXPECT_EQ(fnOpenSocket("user", "secret", 1), -11);
    EXPECT_EQ(g_state.ErrorCode, 0);
    EXPECT_STREQ(g_state.ErrorText, kPreviousText);
  }
}

TEST_F(OpenSocketTest, TheAddressIsReadIntoFiftyBytes) {
  // Names with a leading dot fail to resolve without a query, and the
  // message shows how much of the value was taken.
  const std::string exact = "." + std::string(48, 'a');   // 49 characters: all of it
  const std::string longer = "." + std::string(60, 'b');  // only the first 49
  struct Case {
    std::string value;
    std::string used;
  };
  for (const Case& c : {Case{exact, exact}, Case{longer, longer.substr(0, 49)}}) {
    WriteFileBytes("plinkard.ini", Ini("PIA=" + c.value + "\n"));
    EXPECT_EQ(fnOpenSocket("user", "secret", 1), -1);
    EXPECT_EQ(g_state.ErrorCode, 11001);
    EXPECT_EQ(std::string(g_state.ErrorText),
              "[S0004]:this host name not found : " + c.used + "\n");
  }
}

TEST_F(OpenSocketTest, LoginResultsPassThrough) {
  FakeServer rejecting(Login("garbage!"), At("127.0.0.41"));
  WriteFileBytes("plinkard.ini", Ini("PIA=127.0.0.41\nPLA=127.0.0.42\n"));
  EXPECT_EQ(fnOpenSocket("user", "secret", 1), -9);
  EXPECT_EQ(g_state.ErrorCode, 1);
  EXPECT_STREQ(g_state.ErrorText, "[S0011]:UserId/Password Error \n");
  // Nothing listens on 127.0.0.42.
  EXPECT_EQ(fnOpenSocket("user", "secret", 2), -1);
  EXPECT_EQ(g_state.ErrorCode, 10061);
  EXPECT_STREQ(g_state.ErrorText,
               "[S0006]:connect to 127.0.0.42 server error : [C10061]:Connection refused.\n");
}

TEST_F(OpenSocketTest, NullTextsFail) {
  WriteFileBytes("plinkard.ini", Ini("PIA=.unused\n"));
  EXPECT_EQ(fnOpenSocket(nullptr, "secret", 1), -1);
  EXPECT_EQ(fnOpenSocket("user", nullptr, 1), -1);
}

// The search as a whole, in one test: it is the only one that writes beside
// the test program, and its -10 cases need nothing to be there.
TEST_F(OpenSocketTest, TheIniFileIsLookedForHereThenBesideTheProgram) {
  const fs::path program_dir =
      (kStartDir / fs::path(testing::internal::GetArgvs().at(0))).parent_path();
  const fs::path beside = program_dir / "plinkard.ini";
  ASSERT_FALSE(fs::exists(beside)) << "left over: " << beside;
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_beside{beside};

  MarkErrorText();
  EXPECT_EQ(fnOpenSocket("user", "secret", 1), -10);
  EXPECT_EQ(g_state.ErrorCode, 0);
  EXPECT_STREQ(g_state.ErrorText, kPreviousText);

  // A directory of that name is no ini file.
  fs::create_directory(dir_ / "plinkard.ini");
  EXPECT_EQ(fnOpenSocket("user", "secret", 1), -10);
  fs::remove(dir_ / "plinkard.ini");

  FakeServer beside_server(Login(), At("127.0.0.31"));
  FakeServer here_server(Login(), At("127.0.0.32"));
  WriteFileBytes(beside, Ini("PIA=127.0.0.31\n"));
  EXPECT_EQ(fnOpenSocket("user", "secret", 1), 0);
  EXPECT_STREQ(g_state.ErrorText, "connect to 127.0.0.31 success\n");

  // One in the current directory wins over the one beside the program.
  WriteFileBytes(dir_ / "plinkard.ini", Ini("PIA=127.0.0.32\n"));
  EXPECT_EQ(fnOpenSocket("user", "secret", 1), 0);
  EXPECT_STREQ(g_state.ErrorText, "connect to 127.0.0.32 success\n");
  EXPECT_EQ(beside_server.Accepted(), 1u);
  EXPECT_EQ(here_server.Accepted(), 1u);
}

// The reader itself: natively our own, under wine the system's, from the same
// table, so the two behave alike.
TEST_F(OpenSocketTest, IniReaderFindsKeysAsTheSystemReaderDoes) {
  struct Case {
    const char* file;
    const char* value;
  };
  const Case cases[] = {
      {"[main]\nPIA=1.2.3.4\n", "1.2.3.4"},
      {"[MAIN]\r\npia = 1.2.3.4 \r\n", "1.2.3.4"},
      {"  [main]\n\t PIA\t=\t host name \t\n", "host name"},
      {"; note\n[main]\n;PIA=commented\nPIA=used\n", "used"},
      {"[other]\nPIA=no\n[main]\nPIA=yes\n", "yes"},
      {"[main]\nPIA=first\nPIA=second\n", "first"},
      {"[main]\nPIA=a=b ; not a comment\n", "a=b ; not a comment"},
      {"[main]\nPIA=last line", "last line"},
      {"[main]\nPIA=\"1.2.3.4\"\n", "1.2.3.4"},
      {"[main]\nPLA=other\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFileBytes("plinkard.ini", c.file);
    char path[256];
    ASSERT_TRUE(platform::PathInCurrentDirectory(path, "plinkard.ini"));
    char value[50];
    EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), std::strlen(c.value));
    EXPECT_STREQ(value, c.value);
  }
  // Cut to the buffer.
  WriteFileBytes("plinkard.ini", Ini("PIA=" + std::string(80, 'x') + "\n"));
  char path[256];
  ASSERT_TRUE(platform::PathInCurrentDirectory(path, "plinkard.ini"));
  char value[50];
  EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), 49u);
  EXPECT_EQ(std::string(value), std::string(49, 'x'));
}

// Several keys from one read of the file: while a snapshot lives, a change
// to the file is not seen, and every key comes from the version it read;
// after it, the file is read again. Only one holds at a time, and a file
// past the bound is read for each key as without one.
TEST_F(OpenSocketTest, ASnapshotAnswersEveryKeyFromOneReadOfTheFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "the system's profile reader reads the file for each key";
#else
  char path[256];
  ASSERT_TRUE(platform::PathInCurrentDirectory(path, "plinkard.ini"));
  char value[50];
  WriteFileBytes("plinkard.ini", Ini("PIA=old\n[tls:old]\nTLS=yes\n"));
  {
    const platform::IniSnapshot ini(path);
    WriteFileBytes("plinkard.ini", Ini("PIA=new\n"));
    EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), 3u);
    EXPECT_STREQ(value, "old");
    EXPECT_EQ(platform::ReadIniString(path, "tls:old", "TLS", value), 3u);
    EXPECT_STREQ(value, "yes");
    {
      const platform::IniSnapshot second(path);
      WriteFileBytes("plinkard.ini", Ini("PIA=newer\n"));
      EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), 3u);
      EXPECT_STREQ(value, "old");
    }
    EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), 3u);
  }
  EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), 5u);
  EXPECT_STREQ(value, "newer");

  const std::string big =
      Ini("PIA=big\n") + "; " + std::string(platform::kIniSnapshotMax, 'x') + "\n";
  WriteFileBytes("plinkard.ini", big);
  const platform::IniSnapshot ini(path);
  WriteFileBytes("plinkard.ini", Ini("PIA=small\n"));
  EXPECT_EQ(platform::ReadIniString(path, "main", "PIA", value), 5u);
  EXPECT_STREQ(value, "small");
#endif
}

TEST(CommandLine, TheProgramDirectoryIsCutFromTheProgramsPath) {
  struct Case {
    const char* command_line;
    const char* dir;  // nullptr: does not fit the rules
  };
  const std::string long_args = "\"C:\\h\\a.exe\" " + std::string(1000, 'x');
  const Case cases[] = {
      {"\"C:\\host\\app.exe\" -x", "C:\\host"},
      {"\"C:\\host\\app.exe\"", "C:\\host"},
      {"\"\\\\server\\share\\app.exe\"", "\\\\server\\share"},
      // A quoted path holds its blanks.
      {"\"C:\\Program Files\\app\\app.exe\" -x", "C:\\Program Files\\app"},
      // An unquoted one ends at the first blank.
      {"C:\\host\\app.exe -x", "C:\\host"},
      {"C:\\host\\app.exe", "C:\\host"},
      // Only the directory has to fit, not the arguments.
      {long_args.c_str(), "C:\\h"},
      {"\"app.exe\" C:\\dir\\x", nullptr},  // no backslash before the first blank
      {"\"", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line ? c.command_line : "(null)");
    char dir[256];
    EXPECT_EQ(platform::CutProgramDirectory(c.command_line, dir), c.dir != nullptr);
    EXPECT_STREQ(dir, c.dir ? c.dir : "");
  }
  // A directory that does not fit its buffer with the terminator.
  char small[7];
  EXPECT_FALSE(platform::CutProgramDirectory("\"C:\\host\\app.exe\"", small));
  char exact[8];
  EXPECT_TRUE(platform::CutProgramDirectory("\"C:\\host\\app.exe\"", exact));
  EXPECT_STREQ(exact, "C:\\host");
}

TEST(CommandLine, JoinedNamesMustFit) {
  char path[16];
  EXPECT_TRUE(platform::JoinPath(path, "C:\\dir", '\\', "a.ini"));
  EXPECT_STREQ(path, "C:\\dir\\a.ini");
  EXPECT_TRUE(platform::JoinPath(path, "C:\\dir", '\\', "abcdefgh"));  // 15 + terminator
  EXPECT_FALSE(platform::JoinPath(path, "C:\\dir", '\\', "abcdefghi"));
  EXPECT_STREQ(path, "");
}

}  // namespace
}  // namespace plk::test
