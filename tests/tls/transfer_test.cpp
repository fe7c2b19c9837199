// Transfers over TLS against the native server: byte-exact both ways at the
// sizes around the block, with the server's resends and damaged packets,
// through the ini file's sections, a command-line host's settings and the
// direct-address lookup; close_notify at fnCloseSocket.
#include <cstdint>
#include <string>

#include "platform/sockets.h"
#include "support/fake_server.h"
#include "tls/tls_test.h"

namespace plk::test {
namespace {

class TlsTransferTest : public TlsTest {};

// Sizes around the 1010-byte block, 64 packets, the 1024-packet batch of an
// upload, the 1 MiB write of a download and more.
constexpr std::size_t kSizes[] = {0,
                                  1,
                                  1009,
                                  1010,
                                  1011,
                                  2020,
                                  64 * 1010,
                                  64 * 1010 + 1,
                                  300 * 1024 + 7,
                                  1024 * 1010,
                                  1024 * 1010 + 1,
                                  1100 * 1010 + 3};

TEST_F(TlsTransferTest, UploadsAndDownloadsAreByteExactAtEverySize) {
  PLK_NEED_TLS_SERVERS();
  const TlsSettings tls = Settings(CertFile("ca.pem"));
  unsigned seed = 1;
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Bytes data = Pattern(size, seed++);
    WriteFileBytes("up.bin", data);
    ClearInbox(kGood, "u1");
    ASSERT_EQ(LogInTo(kGood, "u1", tls), 0) << g_state.ErrorText;
    EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
    EXPECT_EQ(fnCloseSocket(), 0);
    EXPECT_EQ(Uploaded(kGood, "u1"), data);

    WriteFileBytes(Outbox(kGood, "u1") / "fetch", data);
    ASSERT_EQ(LogInTo(kGood, "u1", tls), 0) << g_state.ErrorText;
    EXPECT_EQ(fnRecvFile("fetch", "down.bin"), 0) << g_state.ErrorText;
    EXPECT_EQ(fnCloseSocket(), 0);
    EXPECT_EQ(ReadFileBytes("down.bin"), data);
  }
}

TEST_F(TlsTransferTest, TheServersResendRequestIsServedOverTls) {
  PLK_NEED_TLS_SERVERS();
  // The server asks for block 3 again once block 6 is in.
  const Bytes data = Pattern(20 * 1010 + 5, 7);
  WriteFileBytes("up.bin", data);
  ClearInbox(kResend, "u2");
  ASSERT_EQ(LogInTo(kResend, "u2", Settings(CertFile("ca.pem"))), 0) << g_state.ErrorText;
  EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(Uploaded(kResend, "u2"), data);
  EXPECT_NE(ReadFileBytes(ServerLog(kResend)).find("u2"), std::string::npos);
}

TEST_F(TlsTransferTest, DamagedPacketsAreAskedForAgainOverTls) {
  PLK_NEED_TLS_SERVERS();
  // Every third new packet comes with a broken marker.
  const Bytes data = Pattern(30 * 1010 + 1, 8);
  WriteFileBytes(Outbox(kCorrupt, "u3") / "fetch", data);
  ASSERT_EQ(LogInTo(kCorrupt, "u3", Settings(CertFile("ca.pem"))), 0) << g_state.ErrorText;
  EXPECT_EQ(fnRecvFile("fetch", "down.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(ReadFileBytes("down.bin"), data);
}

TEST_F(TlsTransferTest, CloseSocketEndsTheSessionWithCloseNotify) {
  PLK_NEED_TLS_SERVERS();
  ASSERT_EQ(LogInTo(kGood, "u4", Settings(CertFile("ca.pem"))), 0) << g_state.ErrorText;
  EXPECT_EQ(fnCloseSocket(), 0);
  EXPECT_EQ(g_state.Connection.Tls, nullptr);
  EXPECT_EQ(EndOfSession(kGood, "u4"), "client closed the TLS session (close_notify)");
}

TEST_F(TlsTransferTest, AConnectionDroppedWithoutCloseSocketSendsNoCloseNotify) {
  PLK_NEED_TLS_SERVERS();
  // The server tells the two ends apart: what the test above sees is the
  // close_notify, not just the connection's end.
  ASSERT_EQ(LogInTo(kGood, "u5", Settings(CertFile("ca.pem"))), 0) << g_state.ErrorText;
  CloseConnectionIfOpen();
  EXPECT_EQ(EndOfSession(kGood, "u5"), "client closed the connection without close_notify");
}

TEST_F(TlsTransferTest, TheIniSectionOfTheSelectorTurnsTlsOn) {
  PLK_NEED_TLS_SERVERS();
  WriteFileBytes("plinkard.ini", "[main]\r\nPLA=" + std::string(kGood.address) +
                                     "\r\n[tls:PLA]\r\nTLS = yes\r\nCAFile = " +
                                     CertFile("ca.pem") + "\r\nServerName = localhost\r\n");
  const Bytes data = Pattern(5000, 3);
  WriteFileBytes("up.bin", data);
  ClearInbox(kGood, "u6");
  ASSERT_EQ(fnOpenSocket("u6", kServerPassword, 2), 0) << g_state.ErrorText;
  EXPECT_NE(g_state.Connection.Tls, nullptr);
  EXPECT_EQ(fnSendFile("up.bin"), 0) << g_state.ErrorText;
  fnCloseSocket();
  EXPECT_EQ(Uploaded(kGood, "u6"), data);
}

TEST_F(TlsTransferTest, ADirectAddressFindsItsSectionByTheAddress) {
  PLK_NEED_TLS_SERVERS();
  WriteFileBytes("plinkard.ini", "[tls:" + std::string(kGood.address) + "]\nTLS=on\nCAFile=" +
                                     CertFile("ca.pem") + "\nServerName=localhost\n");
  ASSERT_EQ(ConnectAndLogin("u7", kServerPassword, kGood.address, kIniServerPort), 0)
      << g_state.ErrorText;
  EXPECT_NE(g_state.Connection.Tls, nullptr);
  fnCloseSocket();
}

// The certificate names localhost and 127.0.0.1: as a dotted address and
// as a DNS name each passes on its own.
TEST_F(TlsTransferTest, WithoutANameTheAddressItselfIsVerified) {
  PLK_NEED_TLS_SERVERS();
  const TlsSettings tls = Settings(CertFile("ca.pem"), "");
  EXPECT_EQ(ConnectAndLoginWith("u8", kServerPassword, "127.0.0.1", kLocalPort, &tls), 0)
      << g_state.ErrorText;
  fnCloseSocket();
}

TEST_F(TlsTransferTest, WithoutANameTheHostNameItselfIsVerified) {
  PLK_NEED_TLS_SERVERS();
  // A bare root or container may have no /etc/hosts, and then no name
  // leads to loopback; the dotted form above still runs there.
  StartSocketsForTests();
  std::uint32_t address = 0;
  if (platform::LookupIPv4("localhost", &address) != 0 ||
      address != platform::ParseDottedIPv4("127.0.0.1")) {
    GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 on this machine";
  }
  const TlsSettings tls = Settings(CertFile("ca.pem"), "");
  EXPECT_EQ(ConnectAndLoginWith("u8", kServerPassword, "localhost", kLocalPort, &tls), 0)
      << g_state.ErrorText;
  fnCloseSocket();
}

TEST_F(TlsTransferTest, ACommandLineHostsSettingsStandForEveryConnection) {
  PLK_NEED_TLS_SERVERS();
  // No ini file at all: the settings alone make the connection TLS.
  const TlsSettings tls = Settings(CertFile("ca.pem"));
  SetTlsForAllConnections(&tls);
  ASSERT_EQ(ConnectAndLogin("u9", kServerPassword, kGood.address, kIniServerPort), 0)
      << g_state.ErrorText;
  EXPECT_NE(g_state.Connection.Tls, nullptr);
  fnCloseSocket();
}

TEST_F(TlsTransferTest, ClientCertificatesTheServerTrustsAreAccepted) {
  PLK_NEED_TLS_SERVERS();
  struct Row {
    const char* what;
    TlsSettings tls;
  };
  const std::string ca = CertFile("ca.pem");
  const Row rows[] = {
      {"PEM and its own key file",
       Settings(ca, kCertName, CertFile("client.pem"), CertFile("client.key"))},
      {"PEM with an encrypted key", Settings(ca, kCertName, CertFile("client.pem"),
                                             CertFile("client-key.pem"), CertFile("client.pass"))},
      {"PKCS#12", Settings(ca, kCertName, CertFile("client.p12"), "", CertFile("client.pass"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(LogInTo(kClientCa, "u10", row.tls), 0) << g_state.ErrorText;
    fnCloseSocket();
  }
}

}  // namespace
}  // namespace plk::test
