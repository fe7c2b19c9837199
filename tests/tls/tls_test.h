// Fixture for the TLS tests. The TLS servers are native plinkard-server
// processes that tests/tls/servers.sh starts before the tests and stops
// after them (a CTest fixture); PLINKARD_TLS_FIXTURE names their folder,
// seen from the test program (a Z:\ path under wine). Tests that need them
// skip, saying why, when the variable is not set. The in-process fake
// server stands in for peers that speak no TLS or misbehave.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "net/connection.h"
#include "net/tls_settings.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "support/net_test.h"
#include "support/test_dir.h"
#include "support/transfer_support.h"
#include "support/wait.h"

namespace plk::test {

namespace fs = std::filesystem;

// The servers of tests/tls/servers.sh, all on port 6600.
struct Role {
  const char* name;
  const char* address;
};
inline constexpr Role kGood{"good", "127.0.16.1"};
inline constexpr Role kExpired{"expired", "127.0.16.2"};
inline constexpr Role kWrongName{"wrongname", "127.0.16.3"};
inline constexpr Role kUntrusted{"untrusted", "127.0.16.4"};
inline constexpr Role kClientCa{"clientca", "127.0.16.5"};
inline constexpr Role kResend{"resend", "127.0.16.6"};
inline constexpr Role kCorrupt{"corrupt", "127.0.16.7"};
inline constexpr Role kNoData{"nodata", "127.0.16.8"};
// 127.0.0.1:6616: the address the certificates name.
inline constexpr Role kLocal{"local", "127.0.0.1"};
inline constexpr std::uint16_t kLocalPort = 6616;
// 127.0.16.9, with a certificate for 127.0.16.11 alone: what 127.0.16.011
// is in decimal, while the system reads that text (octal) as 127.0.16.9.
inline constexpr Role kOctal{"octal", "127.0.16.9"};
// What the certificates of every other role are checked against.
inline constexpr char kCertName[] = "localhost";
inline constexpr char kServerPassword[] = "tlspw";

inline const char* FixtureDir() {
  const char* dir = std::getenv("PLINKARD_TLS_FIXTURE");
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

#define PLK_NEED_TLS_SERVERS()                                                          \
  do {                                                                                  \
    if (::plk::test::FixtureDir() == nullptr)                                           \
      GTEST_SKIP() << "no TLS servers: PLINKARD_TLS_FIXTURE is not set (CTest sets it " \
                      "and starts them with tests/tls/servers.sh)";                     \
  } while (0)

inline fs::path Fixture() { return fs::path(FixtureDir()); }
inline std::string CertFile(const char* name) { return (Fixture() / "certs" / name).string(); }
inline fs::path RoleRoot(const Role& r) { return Fixture() / r.name / "root"; }
inline fs::path Inbox(const Role& r, const char* user) { return RoleRoot(r) / "inbox" / user; }
inline fs::path Outbox(const Role& r, const char* user) { return RoleRoot(r) / "outbox" / user; }
inline fs::path ServerLog(const Role& r) { return Fixture() / r.name / "server.log"; }

// Settings as a command-line host or an ini section gives them.
inline TlsSettings Settings(const std::string& ca_file, const std::string& server_name = kCertName,
                            const std::string& cert = "", const std::string& key = "",
                            const std::string& password_file = "") {
  TlsSettings s{};
  s.enabled = true;
  CopyText(s.ca_file, ca_file.c_str());
  CopyText(s.server_name, server_name.c_str());
  CopyText(s.client_cert, cert.c_str());
  CopyText(s.client_key, key.c_str());
  CopyText(s.key_password_file, password_file.c_str());
  return s;
}

class TlsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UseTestTimeouts();
  }

  // Logs in to a role's server with the settings: ConnectAndLogin's result.
  static int LogInTo(const Role& r, const char* user, const TlsSettings& tls) {
    const std::uint16_t port = r.name == kLocal.name ? kLocalPort : kIniServerPort;
    return ConnectAndLoginWith(user, kServerPassword, r.address, port, &tls);
  }

  // The one file the user's inbox holds once an upload is stored, or "".
  static std::string Uploaded(const Role& r, const char* user) {
    std::string bytes;
    WaitFor([&] {
      const auto names = Names(Inbox(r, user));
      if (names.size() != 1) return false;
      bytes = ReadFileBytes(Inbox(r, user) / names[0]);
      return true;
    });
    return bytes;
  }

  static void ClearInbox(const Role& r, const char* user) {
    std::error_code ec;
    for (const auto& name : Names(Inbox(r, user))) fs::remove(Inbox(r, user) / name, ec);
  }

  // The server's log line that ends the connection on which user logged
  // in last, waited for; "" when none came.
  static std::string EndOfSession(const Role& r, const char* user) {
    std::string end;
    WaitFor([&] {
      const std::string log = ReadFileBytes(ServerLog(r));
      const std::string login = std::string("] user ") + user + " logged in\n";
      const std::size_t at = log.rfind(login);
      if (at == std::string::npos) return false;
      const std::size_t open = log.rfind("[#", at);
      const std::string id = log.substr(open, at + 1 - open);
      const std::string mark = id + " connection ends: ";
      const std::size_t ends = log.find(mark, at);
      if (ends == std::string::npos) return false;
      const std::size_t from = ends + mark.size();
      end = log.substr(from, log.find('\n', from) - from);
      return true;
    });
    return end;
  }
};

}  // namespace plk::test
