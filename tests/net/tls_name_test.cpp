// The name a TLS server's certificate is checked for: an address text that
// the system and the certificate check read alike becomes the address
// connected to, in dotted decimal; one they read apart is refused.
#include "net/tls_name.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sockets.h"

namespace plk::test {
namespace {

std::uint32_t Dotted(const char* text) { return platform::ParseDottedIPv4(text); }

TEST(TlsNameTest, AnAddressIsCheckedAsTheOneBothReadingsGive) {
  struct Row {
    const char* server_name;  // "": none given
    const char* server;
    const char* connected;
    const char* verified;  // nullptr: refused
  };
  const Row rows[] = {
      {"", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"", "127.000.000.001", "127.0.0.1", "127.0.0.1"},
      {"", "edi.example.com", "10.1.2.3", "edi.example.com"},
      {"edi.example.com", "10.1.2.3", "10.1.2.3", "edi.example.com"},
      {"10.1.2.3", "edi.example.com", "10.9.9.9", "10.1.2.3"},
      // Octal to the system, decimal to the check.
      {"", "127.0.0.010", "127.0.0.8", nullptr},
      {"127.0.0.010", "127.0.0.8", "127.0.0.8", nullptr},
      // Hexadecimal, fewer parts, one number: an address to the system, a
      // name to the check.
      {"", "0x7f.0.0.1", "127.0.0.1", nullptr},
      {"", "127.1", "127.0.0.1", nullptr},
      {"", "2130706433", "127.0.0.1", nullptr},
      // The text the connection was made to, not another.
      {"", "127.0.0.2", "127.0.0.3", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.server_name) + " / " + row.server);
    char out[256] = "unchanged";
    const bool ok = NameToVerify(row.server_name, row.server, Dotted(row.connected), out);
    EXPECT_EQ(ok, row.verified != nullptr);
    if (row.verified != nullptr) {
      EXPECT_STREQ(out, row.verified);
    }
  }
}

TEST(TlsNameTest, ALongNameIsCutToItsBuffer) {
  char out[8];
  EXPECT_TRUE(NameToVerify("", "a-long-name.example", Dotted("10.0.0.1"), out));
  EXPECT_STREQ(out, "a-long-");
}

}  // namespace
}  // namespace plk::test
