// What the login, the uploads and the downloads of one connection share:
// the connection, the server's settings and folders, the user logged in,
// the log, and the count of packets for --drop-after.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/tokens.h"
#include "plinkard-server/log.h"
#include "plinkard-server/net.h"
#include "plinkard-server/session.h"

namespace plk::server {

// The highest block number a resend request can name: one with its top bit
// set is ignored by the client.
inline constexpr std::uint32_t kMaxBlock = 0x7FFFFFFF;

inline std::string_view TokenText(const unsigned char* p) {
  return {reinterpret_cast<const char*>(p), kTokenSize};
}

struct Conversation {
  Conversation(const SessionContext& c, int fd, unsigned connection_id)
      : context(c), conn(fd, c.stop_fd, c.config->idle_timeout_ms), id(connection_id) {}

  bool SendToken(Token t) {
    unsigned char b[kTokenSize];
    PutToken(b, t);
    return conn.Send(b, sizeof b) == Io::kOk;
  }
  // Counts a packet either way; true when --drop-after says to close now.
  bool DropNow() {
    const std::uint32_t k = context.config->faults.drop_after;
    if (k == 0 || ++packets < k) return false;
    Say("closing the connection after %u packets (--drop-after)", k);
    return true;
  }
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    context.log->LineV(id, format, args);
    va_end(args);
  }

  const SessionContext& context;
  Connection conn;
  unsigned id;
  std::string user;  // once logged in
  std::uint32_t packets = 0;
};

enum class Next { kGoOn, kEnd };

// Each starts with its request's token at the head of the input.
Next ServeUpload(Conversation& c);
Next ServeDownload(Conversation& c);

}  // namespace plk::server
