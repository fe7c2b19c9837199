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
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
  };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

Bytes DataPacket(std::uint32_t block, const Bytes& data) {
  Bytes p = TokenBytes("DATAXX") + BigEndian(block) + data;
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
        const std::size_t at = (p.number - 1) * kBlock;
        if (log->file.size() < at + kBlock) log->file.resize(at + kBlock);
        std::copy(raw.begin() + 12, raw.begin() + 12 + kBlock, log->file.begin() + at);
        next = p.number + 1;
      } else if (token == TokenBytes("LASTXX")) {
        p.token = "LASTXX";
        const std::size_t at = (next - 1) * kBlock;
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

}  // namespace plk::test
