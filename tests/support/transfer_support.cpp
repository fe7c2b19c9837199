/*
 * Plays the server's half of a transfer over a Session. File bytes are cut into 1024-byte packets,
 * and the step makers return closures that send or take them. An upload runs request, ready
 * answer, then a loop that rebuilds the file in the shared log until the hook returns false. A
 * download sends its opening packets, then answers the client's messages out of a buffer of
 * read-ahead bytes. The logs are held by shared_ptr, so a test can still read them after the step
 * has ended.
 */
#include "support/transfer_support.h"

#include <algorithm>

namespace plk::test {

Bytes BigEndian(std::uint32_t v) {
  Bytes b(4, '\0');
  b[0] = static_cast<char>(v >> 24);
  b[1] = static_cast<char>(v >> 16);
  b[2] = static_cast<char>(v >> 8);
  b[3] = static_cast<char>(v);
  return b;
}

static std::uint32_t ReadBigEndian(const Bytes& b, std::size_t at) {
  auto u = [&](std::size_t i) {
    // A plain char may be signed: 0x90 would widen to 0xFFFFFF90 and spoil the higher bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
  };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

Bytes DataPacket(std::uint32_t block, const Bytes& data) {
  Bytes p = TokenBytes("DATAXX") + BigEndian(block) + data;
  // 8 token bytes, 4 of number and 1010 of data make 1022, so a full block needs no padding here.
  p.resize(1022, '\0');
  p += "\x8F\x8F";
  return p;
}

Bytes LastPacket(const Bytes& data, std::int64_t count) {
  const auto n =
      count >= 0 ? static_cast<std::uint32_t>(count) : static_cast<std::uint32_t>(data.size());
  Bytes p = TokenBytes("LASTXX") + BigEndian(n) + data;
  p.resize(1022, '\x8D');
  p += "\x8F\x8F";
  return p;
}

Bytes ServerResend(std::uint32_t n) { return TokenBytes("ERRPKT") + BigEndian(n); }

std::vector<Bytes> PacketsOf(const Bytes& file) {
  std::vector<Bytes> out;
  std::size_t off = 0;
  std::uint32_t block = 1;
  // A file of 2020 bytes gives two DATAXX packets and a LASTXX with count 0; 2021 bytes give the
  // same two and count 1.
  for (; off + kBlock <= file.size(); off += kBlock)
    out.push_back(DataPacket(block++, file.substr(off, kBlock)));
  out.push_back(LastPacket(file.substr(off)));
  return out;
}

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes b(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    c = static_cast<char>(x >> 24);
  }
  return b;
}

bool ConfirmAfterLast(Session& s, UploadLog&, const ReceivedPacket& p) {
  if (p.token != "LASTXX") return true;
  s.Send(TokenBytes("RCVCPL"));
  return false;
}

Step CollectPackets(std::shared_ptr<UploadLog> log, PacketHook hook) {
  return [log, hook](Session& s) {
    // The block the next LASTXX packet stands for: after the last DATAXX.
    std::uint32_t next = 1;
    for (;;) {
      Bytes raw;
      if (!s.Read(kPacket, &raw)) return false;
      ReceivedPacket p;
      p.raw = raw;
      p.number = ReadBigEndian(raw, 8);
      const Bytes token = raw.substr(0, 8);
      if (token == TokenBytes("DATAXX")) {
        p.token = "DATAXX";
        // Placed by number, counted from 1: block 3 goes to offset 2020, and a resent block
        // overwrites itself.
        const std::size_t at = (p.number - 1) * kBlock;
        if (log->file.size() < at + kBlock) log->file.resize(at + kBlock);
        std::copy(raw.begin() + 12, raw.begin() + 12 + kBlock, log->file.begin() + at);
        next = p.number + 1;
      } else if (token == TokenBytes("LASTXX")) {
        p.token = "LASTXX";
        const std::size_t at = (next - 1) * kBlock;
        // LASTXX carries a count, not a block number, so its place comes from next. Cutting the
        // file there first lets a repeated LASTXX replace the earlier tail instead of adding to
        // it.
        log->file.resize(at);
        log->file += raw.substr(12, std::min<std::size_t>(p.number, kBlock));
        ++log->lasts;
      } else {
        p.token = token;
      }
      log->packets.push_back(p);
      if (!hook(s, *log, p)) return true;
    }
  };
}

Conversation ServeUpload(std::shared_ptr<UploadLog> log, PacketHook hook,
                         const Bytes& ready_answer) {
  Step request = [log](Session& s) { return s.Read(18, &log->request); };
  return {request, Reply(ready_answer), CollectPackets(log, hook)};
}

Bytes ClientResendField(std::uint32_t e) {
  Bytes low;
  // 5 gives three blanks and 0x05; 258 gives two blanks, 0x02, 0x01; 256 stops at once on its zero
  // low byte and gives four blanks.
  for (std::uint32_t v = e; low.size() < 4 && (v & 0xFF) != 0; v >>= 8) {
    low += static_cast<char>(v & 0xFF);
  }
  return Bytes(4 - low.size(), ' ') + low;
}

Bytes PacketsFrom(const Bytes& file, std::uint32_t e) {
  const std::vector<Bytes> all = PacketsOf(file);
  Bytes out;
  for (std::size_t i = e == 0 ? 0 : e - 1; i < all.size(); ++i) out += all[i];
  return out;
}

Step PlayDownload(DownloadPlay play, std::shared_ptr<DownloadLog> log) {
  return [play, log](Session& s) {
    Bytes first;
    for (const Bytes& p : play.first) first += p;
    if (!s.Send(first)) return false;
    const std::uint32_t blocks = static_cast<std::uint32_t>(play.file.size() / kBlock) + 1;
    Bytes pending;  // bytes read ahead of the message being looked at
    auto fill = [&](std::size_t n, int limit_ms) {
      if (pending.size() < n) s.ReadUpTo(n - pending.size(), &pending, limit_ms);
      return pending.size() >= n;
    };
    for (;;) {
      if (!fill(8, play.silence_ms)) return true;  // closed or silent
      const Bytes token = pending.substr(0, 8);
      if (token == TokenBytes("RCVCPL")) {
        log->heard.push_back("C");
        log->confirmed = true;
        return true;
      }
      if (token != TokenBytes("ERRPKT")) {
        log->other = token;
        return true;
      }
      // A notice is 8 bytes and the client then waits; a request has four
      // more, sent in the same piece, so they are there at once or never.
      Bytes answer;
      if (fill(9, 2) && pending[8] != '\x8A' && fill(12, 1000)) {
        const Bytes field = pending.substr(8, 4);
        pending.erase(0, 12);
        std::uint32_t e = 0;
        // The field is matched against those of the file's blocks, not decoded, as blocks can
        // share one: 32 and 256 both give four blanks, and the lowest wins. Without a match e
        // stays 0, logged as "R0".
        for (std::uint32_t b = 1; b <= blocks && e == 0; ++b) {
          if (ClientResendField(b) == field) e = b;
        }
        // In two steps: mingw g++ 12 takes "R" + text for an overlapping copy
        // (-Wrestrict).
        std::string heard = "R";
        heard += std::to_string(e);
        log->heard.push_back(heard);
        answer = play.on_request ? play.on_request(e) : PacketsFrom(play.file, e);
      } else {
        pending.erase(0, 8);
        log->heard.push_back("N");
        if (play.on_notice) answer = play.on_notice();
      }
      if (answer.empty()) continue;
      // Past the limit the loop still listens and logs; an empty answer is not counted.
      if (log->answers >= play.max_answers) continue;  // stops answering
      ++log->answers;
      if (!s.Send(answer)) return true;
    }
  };
}

}  // namespace plk::test
