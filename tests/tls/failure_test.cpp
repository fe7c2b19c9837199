// Every way a TLS connection fails, each with its result, ErrorCode and
// text: certificates the native servers present, and peers (the in-process
// fake server) that speak no TLS, refuse the handshake, close or fall
// silent. Nothing of the login may reach a server before it is verified.
#include <chrono>
#include <string>

#include "support/fake_server.h"
#include "tls/tls_test.h"

namespace plk::test {
namespace {

// Logs in to servers that are mostly expected to fail the client at the TLS step, and compares the
// result with the code and text the library leaves in g_state. The native servers are reached by
// role or address and present real certificates; a FakeServer plays a scripted conversation byte
// by byte for peers that misbehave. Every login writes to the same g_state, so a row reads its
// outcome before it closes the connection and the next row starts. Logins to the native servers
// use a separate user per test, u20 to u25, so a search of a server's log finds the traces of one
// test only.
class TlsFailureTest : public TlsTest {
 protected:
  static std::string Text() { return g_state.ErrorText; }
  static bool StartsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix is no error here: compare takes what there is and reports a
    // difference, so "[S00" does not start with "[S0023]" and an empty text starts with no prefix
    // but the empty one.
    return text.compare(0, prefix.size(), prefix) == 0;
  }
  // Logs in to the fake server with the settings.
  static int LogInToFake(const FakeServer& server, const TlsSettings& tls) {
    // The settings go in by pointer and must outlive the call; the address is fixed, so the texts
    // expected from a fake server name 127.0.0.1.
    return ConnectAndLoginWith("user", "secret", "127.0.0.1", server.Port(), &tls);
  }
};

TEST_F(TlsFailureTest, CertificatesThatFailVerificationEachHaveTheirText) {
  PLK_NEED_TLS_SERVERS();
  const std::string ca = CertFile("ca.pem");
  // Takes the settings by value, so the row gets a changed copy and the settings passed in stay as
  // they were.
  const auto with_crl = [](TlsSettings s, const std::string& crl_file) {
    CopyText(s.crl_file, crl_file.c_str());
    return s;
  };
  struct Row {
    const char* what;
    Role role;
    TlsSettings tls;
    std::string prefix;
  };
  const Row rows[] = {
      {"the test CA is not in the system's store", kGood, Settings(""),
       "[S0023]:TLS to 127.0.16.1 server error : the server's certificate is not trusted : "},
      {"a chain to a CA nobody named", kUntrusted, Settings(ca),
       "[S0023]:TLS to 127.0.16.4 server error : the server's certificate is not trusted : "},
      {"expired", kExpired, Settings(ca),
       "[S0024]:TLS to 127.0.16.2 server error : the server's certificate is expired or not yet "
       "valid : "},
      {"another name", kWrongName, Settings(ca),
       "[S0025]:TLS to 127.0.16.3 server error : the server's certificate is not for localhost : "},
      {"the address itself is checked when no name is given", kGood, Settings(ca, ""),
       "[S0025]:TLS to 127.0.16.1 server error : the server's certificate is not for 127.0.16.1 "
       ": "},
      {"no current CRL of the chain's CA", kGood,
       with_crl(Settings(ca), CertFile("crl-other-ca.pem")),
       "[S0033]:TLS to 127.0.16.1 server error : the server's certificate is revoked or its "
       "revocation is not known : a certificate of the chain has no current CRL of its issuer "
       "in the CRL file"},
      {"a CRL file that holds no CRL", kGood, with_crl(Settings(ca), ca),
       "[S0032]:TLS to 127.0.16.1 server error : the CRL file " + ca + " cannot be used : "},
      {"a client certificate is required and none is given", kClientCa, Settings(ca),
       "[S0026]:TLS to 127.0.16.5 server error : the server refused or wanted a client "
       "certificate : "},
      {"a client certificate of a CA the server does not know", kClientCa,
       Settings(ca, kCertName, CertFile("stranger.pem"), CertFile("stranger.key")),
       "[S0026]:TLS to 127.0.16.5 server error : the server refused or wanted a client "
       "certificate : "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(LogInTo(row.role, "u20", row.tls), -1);
    EXPECT_EQ(g_state.ErrorCode, 10053);
    EXPECT_TRUE(StartsWith(Text(), row.prefix)) << Text();
    // The prefix check does not reach the end of the text, so the closing line feed is checked by
    // itself.
    EXPECT_EQ(Text().back(), '\n');
    CloseConnectionIfOpen();
  }
  // No login request was ever read by those servers.
  for (const Role& r : {kGood, kUntrusted, kExpired, kWrongName}) {
    // The failed login has to leave no trace at the server either: a client that sent the login
    // first and checked the certificate afterwards would pass the checks above but show up here.
    EXPECT_EQ(ReadFileBytes(ServerLog(r)).find("user u20 logged in"), std::string::npos);
  }
}

TEST_F(TlsFailureTest, TheCertificateIsCheckedForTheAddressConnectedTo) {
  PLK_NEED_TLS_SERVERS();
  // The octal server is at 127.0.16.9 with a certificate for 127.0.16.11.
  const std::string ca = CertFile("ca.pem");
  // Ends with the line feed, so the rows built with it spell out the whole text and not just its
  // start.
  const std::string two_ways = " can be read two ways : write it as four decimal numbers\n";
  struct Row {
    const char* what;
    const char* address;
    std::uint16_t port;
    TlsSettings tls;
    int result;
    std::string text;
  };
  // The socket reads a part with a leading zero as octal: 011 is 9, while a decimal reader sees
  // 11. In 127.0.4105 the last part fills two bytes, and 4105 = 16 * 256 + 9 gives 127.0.16.9.
  // Such an address could be connected to as one host and verified as another, so it is refused.
  // In the last row 01 is 1 either way, and the login goes through.
  const Row rows[] = {
      {"an octal part: 127.0.16.9 to the socket, 127.0.16.11 in decimal", "127.0.16.011",
       kIniServerPort, Settings(ca, ""), -1,
       "[S0029]:TLS to 127.0.16.011 server error : the address 127.0.16.011" + two_ways},
      {"three parts: 127.0.16.9 to the socket, a name to the check", "127.0.4105", kIniServerPort,
       Settings(ca, ""), -1,
       "[S0029]:TLS to 127.0.4105 server error : the address 127.0.4105" + two_ways},
      {"a ServerName that reads two ways", kOctal.address, kIniServerPort,
       Settings(ca, "127.0.16.011"), -1,
       "[S0029]:TLS to 127.0.16.9 server error : the address 127.0.16.011" + two_ways},
      {"the address connected, which the certificate does not name", kOctal.address, kIniServerPort,
       Settings(ca, ""), -1,
       "[S0025]:TLS to 127.0.16.9 server error : the server's certificate is not for 127.0.16.9 "
       ": "},
      {"a leading zero both readings agree on", "127.0.0.01", kLocalPort, Settings(ca, ""), 0,
       "connect to 127.0.0.01 success\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ConnectAndLoginWith("u23", kServerPassword, row.address, row.port, &row.tls),
              row.result);
    // The row that succeeds has no error code to compare.
    if (row.result != 0) {
      EXPECT_EQ(g_state.ErrorCode, 10053);
    }
    EXPECT_TRUE(StartsWith(Text(), row.text)) << Text();
    CloseConnectionIfOpen();
  }
  EXPECT_EQ(ReadFileBytes(ServerLog(kOctal)).find("user u23 logged in"), std::string::npos);
}

TEST_F(TlsFailureTest, APlainClientReachingATlsServerIsToldTheServerExpectsTls) {
  PLK_NEED_TLS_SERVERS();
  // Default settings ask for no TLS, which is why the text below begins with "connect to" and not
  // "TLS to".
  const TlsSettings plain{};
  EXPECT_EQ(LogInTo(kGood, "u21", plain), -1);
  EXPECT_EQ(g_state.ErrorCode, 10053);
  EXPECT_EQ(Text(), "[S0027]:connect to 127.0.16.1 server error : the server expects TLS\n");
}

// The alert's length of 7 is given because the bytes contain a zero, at which a plain C string
// would end.
TEST_F(TlsFailureTest, ALoginAnswerThatIsATlsAlertSaysTheServerExpectsTls) {
  // A TLS terminator's alert, as any TLS server sends it to a plain hello.
  FakeServer server(
      Conversation{Expect(33), Reply(Bytes("\x15\x03\x03\x00\x02\x02\x46", 7)), CloseConnection()});
  EXPECT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), -1);
  EXPECT_EQ(g_state.ErrorCode, 10053);
  EXPECT_EQ(Text(), "[S0027]:connect to 127.0.0.1 server error : the server expects TLS\n");
}

// The three times only work in this order: the client must be back within 10 s, the server holds
// the connection for 15 s and the connect time-out is 20 s. A client that waited for the close or
// for the time-out would take at least 15 s and fail the limit.
TEST_F(TlsFailureTest, APlainServerAnsweringTheHelloIsToldFromItsFirstByte) {
  // The plain server answers the hello as a bad login and then waits: the
  // client must not wait with it.
  SetTimeoutForTest(Timeout::kConnect, 20000);
  FakeServer server(Conversation{Expect(33), ReplyToken("ERRPKT"), Hold(15000)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInToFake(server, Settings("")), -1);
  EXPECT_LT(ElapsedMs(start), 10000);
  EXPECT_EQ(g_state.ErrorCode, 10053);
  EXPECT_TRUE(StartsWith(
      Text(), "[S0020]:TLS to 127.0.0.1 server error : the server does not speak TLS : "))
      << Text();
}

TEST_F(TlsFailureTest, AServerThatRefusesTheHandshakeSaysHandshakeFailed) {
  // A fatal handshake_failure alert in answer to the whole hello record
  // (read whole: a close with the client's bytes unread is a reset, which
  // may overtake the alert), and the close once the client has closed.
  const Step read_hello = [](Session& s) {
    // A TLS record starts with five bytes, the last two of them the length of what follows, high
    // byte first: 0x02 0x00 is 2 * 256 + 0 = 512 bytes. The casts matter where char is signed, as
    // a byte from 0x80 up would otherwise count as negative.
    Bytes header;
    if (!s.Read(5, &header)) return false;
    const std::size_t length =
        static_cast<unsigned char>(header[3]) * 256u + static_cast<unsigned char>(header[4]);
    return s.Read(length);
  };
  FakeServer server(Conversation{read_hello, Reply(Bytes("\x15\x03\x03\x00\x02\x02\x28", 7)),
                                 Hold(5000), CloseConnection()});
  EXPECT_EQ(LogInToFake(server, Settings("")), -1);
  EXPECT_EQ(g_state.ErrorCode, 10053);
  EXPECT_TRUE(StartsWith(Text(), "[S0022]:TLS to 127.0.0.1 server error : handshake failed : "))
      << Text();
}

// The close has a code of its own, 10054, where a refused handshake gives 10053. Only five bytes
// of the hello are read, so the client may see a reset in place of an orderly close; the text has
// to be the same.
TEST_F(TlsFailureTest, AServerThatClosesInTheHandshakeIsToldApart) {
  FakeServer server(Conversation{Expect(5), CloseConnection()});
  EXPECT_EQ(LogInToFake(server, Settings("")), -1);
  EXPECT_EQ(g_state.ErrorCode, 10054);
  EXPECT_EQ(Text(),
            "[S0021]:TLS to 127.0.0.1 server error : the server closed the connection in the "
            "handshake\n");
}

TEST_F(TlsFailureTest, TheConnectTimeOutBoundsASilentHandshake) {
  // Shortened so the test need not sit out the normal time-out; the server's 10 s of silence must
  // stay well above it, or the close would end the wait first.
  SetTimeoutForTest(Timeout::kConnect, kShortWaitMs);
  FakeServer server(Conversation{Hold(10000)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInToFake(server, Settings("")), -1);
  const long long elapsed = ElapsedMs(start);
  // Both sides are bounded: giving up early is as wrong as hanging on. The 50 ms below allow for
  // timer rounding, the 3 s above for a loaded machine.
  EXPECT_GE(elapsed, kShortWaitMs - 50);
  EXPECT_LT(elapsed, kShortWaitMs + 3000);
  EXPECT_EQ(g_state.ErrorCode, 10060);
  EXPECT_EQ(Text(),
            "[S0019]:TLS to 127.0.0.1 server error : no TLS handshake within the connect "
            "time-out\n");
  // The hello went out; no login request followed it.
  server.Stop();
  const Bytes got = server.Connection(0).received;
  // An assertion that ends the test, since the next check looks at the first byte.
  ASSERT_FALSE(got.empty());
  // 0x16 marks a TLS handshake record, so what went out first was the hello and nothing in the
  // clear.
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x16);
  EXPECT_EQ(got.find("IDPSWD"), std::string::npos);
}

TEST_F(TlsFailureTest, CredentialsThatCannotBeUsedAreNamedBeforeAnyHello) {
  const std::string missing = (dir_ / "missing.pem").string();
  // The relative name lands in dir_, the test's working directory, so the full path built below
  // names the same file.
  WriteFileBytes("junk.pem", "not a certificate\n");
  const std::string junk = (dir_ / "junk.pem").string();
  struct Row {
    const char* what;
    TlsSettings tls;
    std::string prefix;
  };
  // The last row has two faults, a junk certificate and a missing password file. The password file
  // is the one named, so it has to be read before the certificate is judged.
  const Row rows[] = {
      {"no CA file", Settings(missing),
       "[S0015]:TLS to 127.0.0.1 server error : the CA file " + missing + " cannot be used : "},
      {"a CA file without a certificate", Settings(junk),
       "[S0015]:TLS to 127.0.0.1 server error : the CA file " + junk + " cannot be used : "},
      {"no client certificate file", Settings("", kCertName, missing),
       "[S0016]:TLS to 127.0.0.1 server error : the client certificate " + missing +
           " cannot be used : "},
      {"a client certificate that is none", Settings("", kCertName, junk),
       "[S0016]:TLS to 127.0.0.1 server error : the client certificate " + junk +
           " cannot be used : "},
      {"no key password file", Settings("", kCertName, junk, "", missing),
       "[S0017]:TLS to 127.0.0.1 server error : the key password file " + missing +
           " cannot be read\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new server for each row, so that Connection(0) is that row's own connection and holds no
    // bytes of an earlier one.
    FakeServer server(Conversation{Hold(3000)});
    EXPECT_EQ(LogInToFake(server, row.tls), -1);
    EXPECT_TRUE(StartsWith(Text(), row.prefix)) << Text();
    CloseConnectionIfOpen();
    server.Stop();
    EXPECT_TRUE(server.Connection(0).received.empty());
  }
}

TEST_F(TlsFailureTest, AWrongKeyPasswordIsAKeyThatCannotBeUsed) {
  PLK_NEED_TLS_SERVERS();
  WriteFileBytes("wrong.pass", "not-the-password\n");
  // The .p12 file is given as the certificate and the key file is left empty, so the text names
  // the certificate even though it is the password that is wrong.
  const TlsSettings tls = Settings(CertFile("ca.pem"), kCertName, CertFile("client.p12"), "",
                                   (dir_ / "wrong.pass").string());
  EXPECT_EQ(LogInTo(kClientCa, "u22", tls), -1);
  EXPECT_TRUE(StartsWith(Text(),
                         "[S0016]:TLS to 127.0.16.5 server error : the client "
                         "certificate " +
                             CertFile("client.p12") + " cannot be used : "))
      << Text();
  // The password is in no text.
  EXPECT_EQ(Text().find("not-the-password"), std::string::npos);
}

TEST_F(TlsFailureTest, AClientKeyThatCannotBeUsedIsNamedWithItsReason) {
  PLK_NEED_TLS_SERVERS();
  WriteFileBytes("wrong.pass", "not-the-password\n");
  const std::string ca = CertFile("ca.pem");
  const std::string cert = CertFile("client.pem");
  const std::string missing = (dir_ / "missing.key").string();
  const std::string key_prefix = "[S0016]:TLS to 127.0.16.5 server error : the client key ";
  const std::string cert_prefix =
      "[S0016]:TLS to 127.0.16.5 server error : the client certificate ";
  struct Row {
    const char* what;
    TlsSettings tls;
    std::string prefix;
  };
  // The file blamed depends on where the key is looked for: with a key file given, the text names
  // the key, whatever is wrong with it; without one, the key is expected in the certificate file,
  // and that is named.
  const Row rows[] = {
      {"the key of another certificate", Settings(ca, kCertName, cert, CertFile("stranger.key")),
       key_prefix + CertFile("stranger.key") + " cannot be used : "},
      {"no key file", Settings(ca, kCertName, cert, missing),
       key_prefix + missing + " cannot be used : "},
      {"a wrong password for the key file",
       Settings(ca, kCertName, cert, CertFile("client-key.pem"), (dir_ / "wrong.pass").string()),
       key_prefix + CertFile("client-key.pem") + " cannot be used : "},
      {"a certificate file without the key it needs", Settings(ca, kCertName, cert),
       cert_prefix + cert + " cannot be used : "},
#ifdef _WIN32
      // SChannel is given RSA keys only.
      {"an EC key", Settings(ca, kCertName, CertFile("client-ec.pem"), CertFile("client-ec.key")),
       key_prefix + CertFile("client-ec.key") + " cannot be used : "},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(LogInTo(kClientCa, "u24", row.tls), -1);
    EXPECT_EQ(g_state.ErrorCode, 10053);
    // The prefix already ends in " : ", so a text with no reason would be longer by just its line
    // feed. The size check after this one therefore asks for more than one character beyond the
    // prefix.
    EXPECT_TRUE(StartsWith(Text(), row.prefix)) << Text();
    // The reason follows the colon.
    EXPECT_GT(Text().size(), row.prefix.size() + 1) << Text();
    CloseConnectionIfOpen();
  }
  EXPECT_EQ(ReadFileBytes(ServerLog(kClientCa)).find("user u24 logged in"), std::string::npos);
}

#ifndef _WIN32
// The same certificate and key are refused on Windows, in a row of the test above. The success
// also shows that this server does accept a client certificate of the right CA, so the refusals
// elsewhere come from their own faults.
TEST_F(TlsFailureTest, AnEcClientKeyIsAccepted) {
  PLK_NEED_TLS_SERVERS();
  const TlsSettings tls =
      Settings(CertFile("ca.pem"), kCertName, CertFile("client-ec.pem"), CertFile("client-ec.key"));
  EXPECT_EQ(LogInTo(kClientCa, "u25", tls), 0) << Text();
}
#endif

TEST_F(TlsFailureTest, AServerOfTls11AtMostIsToldByItsProtocolVersion) {
  // A well-formed TLS 1.1 ServerHello (TLS_RSA_WITH_AES_128_CBC_SHA, no
  // extensions), as a server that knows nothing newer answers the hello.
  Bytes hello("\x16\x03\x02\x00\x2A\x02\x00\x00\x26\x03\x02", 11);
  // The lengths in the first piece have to fit what is appended. The record announces 0x2A = 42
  // bytes: 4 of handshake header and 0x26 = 38 of body, made of 2 for the version, these 32 and
  // the 4 that follow. With the 5-byte record header that is 11 + 32 + 4 = 47 bytes in all.
  hello += Bytes(32, '\x5A');
  hello += Bytes("\x00\x00\x2F\x00", 4);
  FakeServer server(Conversation{Expect(5), Reply(hello), Hold(3000)});
  EXPECT_EQ(LogInToFake(server, Settings("")), -1);
  EXPECT_EQ(g_state.ErrorCode, 10053);
  EXPECT_TRUE(StartsWith(Text(), "[S0022]:TLS to 127.0.0.1 server error : handshake failed : "))
      << Text();
  // The code S0022 is shared with a handshake refused by an alert, so only the reason tells the
  // two apart: it must speak of the protocol and not fall back on a general internal error.
  EXPECT_NE(Text().find("protocol"), std::string::npos) << Text();
  EXPECT_EQ(Text().find("SEC_E_INTERNAL_ERROR"), std::string::npos) << Text();
}

}  // namespace
}  // namespace plk::test
