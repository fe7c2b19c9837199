// Where the command-line host finds plinkard.ini (--ini, the current
// folder, the user's configuration folder, beside the program, in that
// order) and the summary --json prints for scripts.
#include "plinkard/summary.h"
#include "tools/tools_test.h"

namespace plk::test {
namespace {

class CliConfigTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    WriteFileBytes("f", "payload");
    fs::create_directories("home/.config/plinkard");
    fs::create_directories("xdg/plinkard");
    fs::create_directories("work");
  }
  // An ini whose PIA is address: the server's when it is 127.0.0.97.
  static std::string Ini(const std::string& address) { return "[main]\r\nPIA=" + address + "\r\n"; }
  std::vector<std::string> WithHome(bool xdg) const {
    std::vector<std::string> env = Env();
    env.push_back("HOME=" + (dir_ / "home").string());
    if (xdg) env.push_back("XDG_CONFIG_HOME=" + (dir_ / "xdg").string());
    return env;
  }
  // send f from work/ (where plinkard.ini may or may not be).
  Ran Send(const std::vector<std::string>& extra, const std::vector<std::string>& env) const {
    std::vector<std::string> args{"send", "../f"};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::current_path(dir_ / "work");
    const Ran r = Cli(args, env);
    fs::current_path(dir_);
    return r;
  }
};

TEST_F(CliConfigTest, TheIniFileIsFoundInItsOrder) {
  // The ini reaches servers on port 6600 only, so this test has an address
  // of its own.
  StartServer({}, "127.0.0.97:6600");
  const std::string good = Ini("127.0.0.97");
  const std::string wrong = Ini("127.0.0.98");  // nothing listens there
  struct Case {
    const char* what;
    const char* here;  // work/plinkard.ini, or none
    const char* xdg;   // xdg/plinkard/plinkard.ini
    const char* home;  // home/.config/plinkard/plinkard.ini
    bool use_xdg;      // XDG_CONFIG_HOME set
    bool named;        // --ini ../named.ini (good)
    int status;
  } const cases[] = {
      {"the XDG folder's", nullptr, "good", "wrong", true, false, 0},
      {"~/.config without XDG_CONFIG_HOME", nullptr, "wrong", "good", false, false, 0},
      {"the current folder's before the user's", "good", "wrong", "wrong", true, false, 0},
      {"--ini before all", "wrong", "wrong", "wrong", true, true, 0},
      {"the user's file is not read when XDG_CONFIG_HOME is set", nullptr, nullptr, "good", true,
       false, 7},
  };
  WriteFileBytes("named.ini", good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto put = [&](const fs::path& path, const char* which) {
      fs::remove(path);
      if (which != nullptr) WriteFileBytes(path, std::string(which) == "good" ? good : wrong);
    };
    put(dir_ / "work" / "plinkard.ini", c.here);
    put(dir_ / "xdg" / "plinkard" / "plinkard.ini", c.xdg);
    put(dir_ / "home" / ".config" / "plinkard" / "plinkard.ini", c.home);
    const Ran r = Send(
        c.named ? std::vector<std::string>{"--ini", "../named.ini"} : std::vector<std::string>{},
        WithHome(c.use_xdg));
    EXPECT_EQ(r.status, c.status) << Said(r);
  }
  // A named file that cannot be read ends the command before anything.
  const Ran missing = Send({"--ini", "../none.ini"}, WithHome(true));
  EXPECT_EQ(missing.status, 2) << Said(missing);
  EXPECT_NE(missing.err.find("cannot read --ini ../none.ini"), std::string::npos) << missing.err;
  EXPECT_EQ(Names(server_->Area("inbox")).size(), 4u);
}

TEST_F(CliConfigTest, JsonSummarisesEachCommandOnOneLine) {
  StartServer();
  const Ran sent = Cli({"send", "f", "--json", "--server", server_->Address()});
  ASSERT_EQ(sent.status, 0) << Said(sent);
  EXPECT_TRUE(sent.out.starts_with(
      "{\"command\":\"send\",\"exit\":0,\"result\":0,\"status\":\"\",\"files\":[\"f\"],"
      "\"bytes\":7,\"seconds\":"))
      << sent.out;
  EXPECT_TRUE(sent.out.ends_with("}\n")) << sent.out;
  EXPECT_EQ(std::count(sent.out.begin(), sent.out.end(), '\n'), 1);

  const Ran none = Cli({"recv", "NOTHING", "out", "--json", "--server", server_->Address()});
  EXPECT_EQ(none.status, 3) << Said(none);
  EXPECT_TRUE(none.out.starts_with("{\"command\":\"recv\",\"exit\":3,\"result\":2,")) << none.out;

  const Ran refused = Cli({"send", "f", "--json", "--server", server_->Address()}, Env("wrong"));
  EXPECT_EQ(refused.status, 6) << Said(refused);
  EXPECT_TRUE(refused.out.starts_with("{\"command\":\"send\",\"exit\":6,\"result\":-9,"))
      << refused.out;
  EXPECT_NE(refused.out.find("\"status\":\"[S0011]:UserId/Password Error"), std::string::npos)
      << refused.out;
}

// Whatever a name or a status text holds, the line is JSON.
TEST(JsonStringTest, EscapesWhatJsonCannotHoldAsItIs) {
  struct Case {
    std::string text;
    const char* json;
  } const cases[] = {
      {"plain.edi", "\"plain.edi\""},
      {"a \"quoted\" \\ name", "\"a \\\"quoted\\\" \\\\ name\""},
      {"line\r\nend\ttab", "\"line\\r\\nend\\ttab\""},
      {std::string("nul\0bel\x07", 8), "\"nul\\u0000bel\\u0007\""},
      {"gr\xC3\xB6\xC3\x9F"
       "e \xCE\xB1",
       "\"gr\xC3\xB6\xC3\x9F"
       "e \xCE\xB1\""},
      {"latin1 \xE9t\xE9", "\"latin1 \\u00e9t\\u00e9\""},
      {"cut \xC3", "\"cut \\u00c3\""},
      {"overlong \xC0\xAF", "\"overlong \\u00c0\\u00af\""},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::JsonString(c.text), c.json) << c.text;
}

}  // namespace
}  // namespace plk::test
