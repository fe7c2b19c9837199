// The [tls:NAME] sections of plinkard.ini: what turns TLS on, what leaves a
// connection exactly as plain as it always was, and values refused before
// any byte goes out. Fake servers listen on 127.0.17.N:6600.
#include <string>

#include "support/fake_server.h"
#include "tls/tls_test.h"

namespace plk::test {
namespace {

// Each test writes settings to a file, runs the code that reads them, and checks the outcome,
// mostly by what a fake server received. This helper places that server on a chosen loopback
// address at port 6600, because fnOpenSocket takes only a selector and the ini gives only an
// address. The ini must be written before the connection is opened, and the server finished or
// stopped before its record is read.
FakeServer::Options At(const char* address) {
  FakeServer::Options o;
  o.address = address;
  o.port = 6600;
  return o;
}

class TlsSettingsTest : public TlsTest {};

TEST_F(TlsSettingsTest, WithoutTlsOnTheLoginBytesAreThePlainOnes) {
  const char* inis[] = {
      "[main]\nPIA=127.0.17.1\n",
      "[main]\nPIA=127.0.17.1\n[tls:PIA]\nTLS=no\nCAFile=ca.pem\n",
      "[main]\nPIA=127.0.17.1\n[tls:PIA]\nTLS = Off\n",
      "[main]\nPIA=127.0.17.1\n[tls:PIA]\nCAFile=ca.pem\n",  // no TLS key
      "[main]\nPIA=127.0.17.1\n[tls:PLA]\nTLS=yes\n",        // another selector's
  };
  for (const char* ini : inis) {
    SCOPED_TRACE(ini);
    // The file is replaced and a new server started on every pass, so Connection(0) belongs to the
    // current ini.
    WriteFileBytes("plinkard.ini", ini);
    FakeServer server(Login(), At("127.0.17.1"));
    EXPECT_EQ(fnOpenSocket("user", "secret", 1), 0) << g_state.ErrorText;
    EXPECT_EQ(g_state.Connection.Tls, nullptr);
    fnCloseSocket();
    server.WaitDone(kTestWaitMs);
    // Compares the whole request, so even one extra byte ahead of the login would fail.
    EXPECT_EQ(server.Connection(0).received, LoginRequestBytes("user", "secret"));
  }
}

TEST_F(TlsSettingsTest, TlsYesSendsAHelloInsteadOfTheLogin) {
  for (const char* value : {"yes", "YES", "on", "true", "1"}) {
    SCOPED_TRACE(value);
    // The section is written [TLS:pia] while the key is PIA, so these passes also show that case
    // does not matter in section names.
    WriteFileBytes("plinkard.ini",
                   std::string("[main]\nPIA=127.0.17.2\n[TLS:pia]\nTLS=") + value + "\n");
    // The server holds without answering, so the handshake can end only by this time limit, which
    // gives 10060.
    SetTimeoutForTest(Timeout::kConnect, kShortWaitMs);
    FakeServer server(Conversation{Hold(2000)}, At("127.0.17.2"));
    EXPECT_EQ(fnOpenSocket("user", "secret", 1), -1);
    EXPECT_EQ(g_state.ErrorCode, 10060);
    server.Stop();
    const Bytes got = server.Connection(0).received;
    // Stops the test here if nothing came, since got[0] below needs at least one byte.
    ASSERT_FALSE(got.empty());
    // 0x16 is the TLS record type for handshake messages, so the first thing sent is the hello.
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x16);
    EXPECT_EQ(got.find("secret"), std::string::npos);
    CloseConnectionIfOpen();
  }
}

TEST_F(TlsSettingsTest, UnusableValuesFailBeforeAnyConnection) {
  // One character over the limit, which must be refused; longest_path sits exactly on the limit
  // and is accepted further down.
  const std::string long_path(platform::kMaxPathLength + 1, 'a');
  const std::string longest_path(platform::kMaxPathLength, 'a');
  struct Row {
    std::string section;
    const char* text;
  };
  const Row rows[] = {
      {"TLS=maybe\n",
       "[S0013]:TLS settings of [tls:PIA] error : the value of TLS cannot be used\n"},
      {"TLS=yes\nCAFile=" + long_path + "\n",
       "[S0013]:TLS settings of [tls:PIA] error : the value of CAFile cannot be used\n"},
      {"TLS=yes\nClientKey=" + long_path + "\n",
       "[S0013]:TLS settings of [tls:PIA] error : the value of ClientKey cannot be used\n"},
      {"TLS=yes\nServerName=" + std::string(kTlsNameSize, 'n') + "\n",
       "[S0013]:TLS settings of [tls:PIA] error : the value of ServerName cannot be used\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    WriteFileBytes("plinkard.ini", "[main]\nPIA=127.0.17.3\n[tls:PIA]\n" + row.section);
    // A listener is really there, so an attempt to connect would succeed and be recorded.
    FakeServer server(Login(), At("127.0.17.3"));
    EXPECT_EQ(fnOpenSocket("user", "secret", 1), -1);
    // No socket call failed, so the code stays 0 and only the text names the bad key.
    EXPECT_EQ(g_state.ErrorCode, 0);
    EXPECT_STREQ(g_state.ErrorText, row.text);
    EXPECT_FALSE(g_state.Connection.Open);
    server.Stop();
    EXPECT_EQ(server.Connection(0).failure, "no connection came");
  }
  // The longest path that fits is taken whole: the CA file it names is
  // what fails, not the setting.
  TlsSettings tls{};
  const char* bad_key = "";
  WriteFileBytes("plinkard.ini",
                 "[tls:PIA]\nTLS=yes\nCAFile=" + longest_path + "\nCrlFile=" + longest_path + "\n");
  // A whole path: the Windows reader looks for a bare name elsewhere.
  ASSERT_TRUE(ReadTlsSettings((dir_ / "plinkard.ini").string().c_str(), "PIA", &tls, &bad_key));
  EXPECT_TRUE(tls.enabled);
  // Equality shows the path was not cut by even one character.
  EXPECT_EQ(std::string(tls.ca_file), longest_path);
  EXPECT_EQ(std::string(tls.crl_file), longest_path);
}

TEST_F(TlsSettingsTest, ADirectAddressWithAnUnusableSectionFailsWithoutConnecting) {
  // The section is found by the address alone; the port, chosen by the server, is no part of its
  // name.
  WriteFileBytes("plinkard.ini", "[tls:127.0.0.1]\nTLS=perhaps\n");
  FakeServer server(Login());
  EXPECT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), -1);
  EXPECT_STREQ(g_state.ErrorText,
               "[S0013]:TLS settings of [tls:127.0.0.1] error : the value of TLS cannot be "
               "used\n");
  server.Stop();
  EXPECT_EQ(server.Connection(0).failure, "no connection came");
}

TEST_F(TlsSettingsTest, TheKeyPasswordIsTheFirstLineOfItsFile) {
  struct Row {
    const char* content;
    bool ok;
    const char* password;
  };
  // Fills the buffer exactly and leaves no room for the terminating null, so it is refused rather
  // than shortened.
  const std::string too_long(kTlsPasswordSize, 'p');
  const Row rows[] = {
      {"pass\r\nrest\n", true, "pass"}, {"pass", true, "pass"},        {"", true, ""},
      {"pass\n", true, "pass"},         {too_long.c_str(), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    WriteFileBytes("key.pass", row.content);
    // Left unset on purpose of the check below: ReadKeyPassword has to leave a terminated string
    // even when it returns false.
    char password[kTlsPasswordSize];
    EXPECT_EQ(ReadKeyPassword("key.pass", password, sizeof password), row.ok);
    EXPECT_STREQ(password, row.password);
  }
  char password[kTlsPasswordSize];
  // A file that is not there fails, while the empty file above counts as an empty password.
  EXPECT_FALSE(ReadKeyPassword("no-such.pass", password, sizeof password));
}

}  // namespace
}  // namespace plk::test
