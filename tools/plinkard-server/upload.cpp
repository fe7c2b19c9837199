// Taking an upload in: every packet checked, the first block missing or
// damaged asked for again, the file stored whole or not at all.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/tokens.h"
#include "plinkard-server/conversation.h"
#include "plinkard-server/mailbox.h"
#include "transfer/packet.h"

namespace plk::server {
namespace {

// An upload gives up when its client keeps failing to send the block it was
// asked for.
constexpr int kMaxAsksWithoutProgress = 8;

bool AllDigits(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// The upload's resend request: from block n on, big-endian.
bool AskFrom(Conversation& c, std::uint32_t n) {
  unsigned char b[kResendRequestSize];
  PutToken(b, Token::kError);
  PutBigEndian32(b + kTokenSize, n);
  return c.conn.Send(b, sizeof b) == Io::kOk;
}

}  // namespace

Next ServeUpload(Conversation& c) {
  Io r = c.conn.Need(kPutRequestSize);
  if (r != Io::kOk) {
    c.Say("upload request cut short: %s", IoName(r));
    return Next::kEnd;
  }
  const unsigned char* digits = c.conn.Data() + kTokenSize;
  const std::string stamp(reinterpret_cast<const char*>(digits), kPutRequestSize - kTokenSize);
  const bool stamp_ok = AllDigits(digits, stamp.size());
  c.conn.Consume(kPutRequestSize);
  if (!stamp_ok) {
    c.Say("upload request with a stamp that is not ten digits (\"%s\"): refused",
          Printable(stamp).c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (c.context.config->faults.reject_put) {
    c.Say("upload %s refused (--reject-put)", stamp.c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  Upload file;
  std::string error;
  if (!file.Begin(*c.context.mailbox, c.user, &error)) {
    c.Say("upload %s refused: %s", stamp.c_str(), error.c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (!c.SendToken(Token::kServerReady)) return Next::kEnd;
  c.Say("upload %s started", stamp.c_str());

  const Faults& f = c.context.config->faults;
  std::uint32_t expected = 1;  // the next block that belongs in the file
  // After a resend request, packets are dropped until the client starts
  // again at the block asked for. Whether that block exists decides what a
  // LASTXX packet then means: when it does, the LASTXX is an old one still
  // on its way from before the restart and must not end the file.
  bool awaiting = false;
  bool block_exists = false;
  bool fault_done = f.resend_from == 0;
  int asks = 0;
  auto ask = [&](std::uint32_t block) {
    awaiting = true;
    if (++asks > kMaxAsksWithoutProgress) {
      c.Say("upload %s discarded: block %u asked for %d times in vain", stamp.c_str(), block,
            kMaxAsksWithoutProgress);
      return false;
    }
    return AskFrom(c, block);
  };
  unsigned char packet[kPacketSizeBytes];
  for (;;) {
    r = c.conn.Need(kPacketSizeBytes);
    if (r != Io::kOk) {
      c.Say("upload %s discarded, nothing stored: %s", stamp.c_str(), IoName(r));
      return Next::kEnd;
    }
    std::memcpy(packet, c.conn.Data(), sizeof packet);
    c.conn.Consume(sizeof packet);
    if (c.DropNow()) {
      c.Say("upload %s discarded, nothing stored", stamp.c_str());
      return Next::kEnd;
    }
    const bool is_data = IsToken(packet, Token::kData);
    const bool is_last = IsToken(packet, Token::kLast);
    if (!is_data && !is_last) {
      c.Say("upload %s discarded: expected a packet, got \"%s\"", stamp.c_str(),
            Printable(TokenText(packet)).c_str());
      return Next::kEnd;
    }
    const std::uint32_t number = GetBigEndian32(packet + kNumberOffset);
    if (!HasMarker(packet) || (is_last && number >= kBlockSize)) {
      if (!awaiting) block_exists = is_data;
      c.Say("%s packet damaged where block %u was due: asking again from block %u",
            is_data ? "DATAXX" : "LASTXX", expected, expected);
      if (!ask(expected)) return Next::kEnd;
      continue;
    }
    if (is_data) {
      if (number != expected) {
        if (number > expected) block_exists = true;
        if (awaiting || number < expected) continue;  // in flight, or a repeat
        c.Say("block %u missing (block %u came): asking again from block %u", expected, number,
              expected);
        if (!ask(expected)) return Next::kEnd;
        continue;
      }
      awaiting = false;
      asks = 0;
      if (expected == kMaxBlock) {
        c.Say("upload %s discarded: more blocks than a resend request can name", stamp.c_str());
        return Next::kEnd;
      }
      if (!file.Write(std::uint64_t{expected - 1} * kBlockSize, packet + kDataOffset, kBlockSize)) {
        c.Say("upload %s discarded: cannot write the temporary file", stamp.c_str());
        return Next::kEnd;
      }
      if (!fault_done && expected == f.resend_after) {
        fault_done = true;
        c.Say("asking for block %u again after packet %u (--resend-from)", f.resend_from,
              f.resend_after);
        expected = f.resend_from;
        block_exists = true;
        if (!ask(expected)) return Next::kEnd;
        continue;
      }
      ++expected;
      continue;
    }
    if (awaiting && block_exists) continue;  // sent before the client started again
    if (!fault_done && expected == f.resend_after) {
      fault_done = true;
      c.Say("asking for block %u again after packet %u, the last (--resend-from)", f.resend_from,
            f.resend_after);
      block_exists = f.resend_from < expected;
      expected = f.resend_from;
      if (!ask(expected)) return Next::kEnd;
      continue;
    }
    const std::uint64_t offset = std::uint64_t{expected - 1} * kBlockSize;
    std::string stored;
    if (!file.Write(offset, packet + kDataOffset, number) ||
        !file.Commit(offset + number, stamp, &stored, &error)) {
      c.Say("upload %s not stored: %s", stamp.c_str(),
            error.empty() ? "write failed" : error.c_str());
      return Next::kEnd;
    }
    c.Say("upload %s stored whole as inbox/%s/%s (%llu bytes)", stamp.c_str(), c.user.c_str(),
          stored.c_str(), static_cast<unsigned long long>(offset + number));
    return c.SendToken(Token::kComplete) ? Next::kGoOn : Next::kEnd;
  }
}

}  // namespace plk::server
