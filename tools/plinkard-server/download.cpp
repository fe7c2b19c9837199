// Serving a download: the request names one file of the user's outbox;
// its packets go out, and the client's resend requests are honoured until
// it confirms the file.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/tokens.h"
#include "plinkard-server/conversation.h"
#include "plinkard-server/mailbox.h"
#include "transfer/packet.h"

namespace plk::server {
namespace {

// A download request has no length field and no terminator, and the client
// says nothing more until it is answered: it ends where the client pauses.
constexpr int kRequestPauseMs = 100;
// The client's resend request during a download is 12 bytes, its
// out-of-order notice 8; both come in one piece, so the four bytes of a
// field are at hand at once or not at all.
constexpr int kFieldGraceMs = 250;

// The client's field tells E only up to the first zero byte of E, so
// several blocks can share one field (1 and 288, 256 and every multiple of
// 256). The damaged block is the one the client misses; otherwise the
// earliest block that fits is the safe choice: the client drops repeats.
std::uint32_t ResolveField(const unsigned char* field, std::uint32_t damaged,
                           std::uint32_t highest) {
  unsigned char want[kResendRequestSize];
  auto fits = [&](std::uint32_t block) {
    BuildResendRequest(want, block);
    return std::memcmp(want + kTokenSize, field, 4) == 0;
  };
  if (damaged != 0 && fits(damaged)) return damaged;
  for (std::uint32_t block = 1; block <= highest; ++block) {
    if (fits(block)) return block;
  }
  return 1;
}

// Packets go out back to back. A packet sent damaged on purpose is followed
// by nothing until the client has asked for it again: a LASTXX packet
// behind it would end the client's file without the damaged block.
Next Stream(Conversation& c, Download& file, const std::string& what) {
  const std::uint64_t size = file.Size();
  const std::uint64_t blocks = size / kBlockSize;
  if (blocks + 1 > kMaxBlock) {
    c.Say("%s is too large to number its blocks: not sent", Printable(what).c_str());
    return Next::kEnd;
  }
  const auto total = static_cast<std::uint32_t>(blocks + 1);  // the LASTXX packet is the last
  const std::uint32_t corrupt_every = c.context.config->faults.corrupt_every;
  std::uint32_t next = 1, highest = 0, fresh = 0, damaged = 0;
  std::uint64_t requests = 0, unexpected = 0;
  const std::uint64_t max_requests = 4ull * total + 64;
  unsigned char packet[kPacketSizeBytes];
  for (;;) {
    const bool can_send = damaged == 0 && next <= total;
    Io r = can_send ? c.conn.Poll() : c.conn.Need(kTokenSize);
    if (r != Io::kOk) {
      c.Say("download of %s ended after block %u: %s", Printable(what).c_str(), highest, IoName(r));
      return Next::kEnd;
    }
    while (c.conn.Buffered() >= kTokenSize) {
      const unsigned char* p = c.conn.Data();
      if (IsToken(p, Token::kComplete) && highest == total) {
        c.conn.Consume(kTokenSize);
        if (unexpected > 0) {
          c.Say("the client dropped %llu packets it did not expect",
                static_cast<unsigned long long>(unexpected));
        }
        return Next::kGoOn;
      }
      if (!IsToken(p, Token::kError)) {
        c.Say("download of %s ended: unexpected message \"%s\"", Printable(what).c_str(),
              Printable(TokenText(p)).c_str());
        return Next::kEnd;
      }
      if (++requests > max_requests) {
        c.Say("download of %s ended: too many resend requests", Printable(what).c_str());
        return Next::kEnd;
      }
      if (c.conn.Buffered() < kResendRequestSize) {
        r = c.conn.NeedWithin(kResendRequestSize, kFieldGraceMs);
        if (r != Io::kOk && r != Io::kTimedOut) return Next::kEnd;
      }
      p = c.conn.Data();
      if (c.conn.Buffered() >= kResendRequestSize && p[kTokenSize] != kTokenLead) {
        next = ResolveField(p + kTokenSize, damaged, highest);
        damaged = 0;
        c.conn.Consume(kResendRequestSize);
        c.Say("client asks again for block %u%s", next,
              next == total ? " (the LASTXX packet)" : "");
      } else {
        // A packet whose number the client did not expect. This server
        // never skips a block, so it was a repeat of one the client holds
        // (after a request whose field could mean several blocks, the
        // earliest was sent again); the client's block comes in turn.
        ++unexpected;
        c.conn.Consume(kTokenSize);
      }
    }
    if (damaged != 0 || next > total) continue;
    std::memset(packet, 0, sizeof packet);
    const std::uint64_t offset = std::uint64_t{next - 1} * kBlockSize;
    const std::size_t n = next < total ? kBlockSize : static_cast<std::size_t>(size - offset);
    if (file.Read(offset, packet + kDataOffset, n) != static_cast<long>(n)) {
      c.Say("download of %s ended: the file shrank or cannot be read", Printable(what).c_str());
      return Next::kEnd;
    }
    FinishPacket(packet, next, n);
    if (next > highest) {
      highest = next;
      if (corrupt_every != 0 && ++fresh % corrupt_every == 0) {
        packet[kMarkerOffset] = 0;
        packet[kMarkerOffset + 1] = 0;
        damaged = next;
        c.Say("sending block %u with a broken marker (--corrupt-every)", next);
      }
    }
    if (c.conn.Send(packet, sizeof packet) != Io::kOk) {
      c.Say("download of %s ended: cannot send block %u", Printable(what).c_str(), next);
      return Next::kEnd;
    }
    if (c.DropNow()) return Next::kEnd;
    ++next;
  }
}

}  // namespace

Next ServeDownload(Conversation& c) {
  c.conn.Consume(kTokenSize);
  constexpr std::size_t kMaxText = kMaxGetRequestSize - kTokenSize;
  for (;;) {
    const std::size_t have = c.conn.Buffered();
    if (have > kMaxText) break;
    const Io r = c.conn.NeedWithin(have + 1, kRequestPauseMs);
    if (r == Io::kTimedOut) break;
    if (r != Io::kOk) {
      c.Say("download request cut short: %s", IoName(r));
      return Next::kEnd;
    }
  }
  const std::string text(reinterpret_cast<const char*>(c.conn.Data()), c.conn.Buffered());
  c.conn.Consume(text.size());
  if (text.size() > kMaxText) {
    c.Say("download request longer than %zu bytes: refused", kMaxText);
    c.SendToken(Token::kError);
    return Next::kEnd;
  }
  const std::size_t semicolon = text.find(';');
  const std::string name = text.substr(0, semicolon);
  const std::string qualifier = semicolon == std::string::npos ? "" : text.substr(semicolon + 1);
  const std::string what = qualifier.empty() ? name : qualifier + "/" + name;
  if (!IsPlainName(name) || (semicolon != std::string::npos && !IsPlainName(qualifier))) {
    c.Say("download of \"%s\" refused: a name and a qualifier are each one plain name",
          Printable(text).c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (c.context.config->faults.no_data) {
    c.Say("download of %s answered NODATA (--no-data)", Printable(what).c_str());
    return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
  }
  Download file;
  switch (file.Open(*c.context.mailbox, c.user, qualifier, name)) {
    case Download::Found::kNo:
      c.Say("nothing to send for %s: NODATA", Printable(what).c_str());
      return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
    case Download::Found::kFailed: {
      const int e = errno;
      c.Say("cannot open outbox/%s/%s: %s", c.user.c_str(), Printable(what).c_str(),
            std::strerror(e));
      return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
    }
    case Download::Found::kYes:
      break;
  }
  c.Say("sending outbox/%s/%s (%llu bytes)", c.user.c_str(), Printable(what).c_str(),
        static_cast<unsigned long long>(file.Size()));
  if (Stream(c, file, what) == Next::kEnd) return Next::kEnd;
  std::string where, error;
  if (file.MarkSent(&where, &error)) {
    c.Say("%s delivered, moved to %s", Printable(what).c_str(), Printable(where).c_str());
  } else {
    c.Say("%s delivered; %s", Printable(what).c_str(), error.c_str());
  }
  return Next::kGoOn;
}

}  // namespace plk::server
