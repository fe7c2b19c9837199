// The transfer phase's messages: packet layout, block numbering, requests.
//
// Packet (DATAXX / LASTXX), 1024 bytes:
//   0   8     token
//   8   4     big-endian: DATAXX block number (from 1); LASTXX valid bytes
//   12  1010  data; a LASTXX packet fills after its valid bytes with 0x8D
//   1022 2    marker 0x8F 0x8F
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/tokens.h"
#include "state/library_state.h"

namespace plk {

inline constexpr std::size_t kPacketSizeBytes = kPacketSize;  // PacketBuffer holds one
inline constexpr std::size_t kBlockSize = 1010;
inline constexpr std::size_t kNumberOffset = 8;
inline constexpr std::size_t kDataOffset = 12;
inline constexpr std::size_t kMarkerOffset = 1022;
inline constexpr std::size_t kPacketBodySize = kPacketSizeBytes - kTokenSize;  // 1016
inline constexpr unsigned char kFillByte = 0x8D;
inline constexpr unsigned char kMarkerByte = 0x8F;
static_assert(kDataOffset + kBlockSize + 2 == kPacketSizeBytes);

inline constexpr std::size_t kPutRequestSize = 18;  // token + MMDDhhmmss
inline constexpr std::size_t kResendRequestSize = 12;
inline constexpr std::size_t kMaxGetRequestSize = kPacketSizeBytes - 1;  // with a NUL behind

inline void PutBigEndian32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline std::uint32_t GetBigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Completes a packet whose data bytes (n of them) already sit at offset 12:
// a DATAXX packet for block when n is a whole block, else the LASTXX packet.
inline void FinishPacket(unsigned char* packet, std::uint32_t block, std::size_t n) {
  if (n == kBlockSize) {
    PutToken(packet, Token::kData);
    PutBigEndian32(packet + kNumberOffset, block);
  } else {
    PutToken(packet, Token::kLast);
    PutBigEndian32(packet + kNumberOffset, static_cast<std::uint32_t>(n));
    std::memset(packet + kDataOffset + n, kFillByte, kBlockSize - n);
  }
  packet[kMarkerOffset] = kMarkerByte;
  packet[kMarkerOffset + 1] = kMarkerByte;
}

inline bool HasMarker(const unsigned char* packet) {
  return packet[kMarkerOffset] == kMarkerByte && packet[kMarkerOffset + 1] == kMarkerByte;
}

// The client's 12-byte resend request during a download. Its field is not a
// big-endian number: E's bytes from the least significant upward, up to the
// first zero byte, stand at the field's end in that order, blanks in front
// (E=1: 20 20 20 01; E=300: 20 20 2C 01; E=256: 20 20 20 20).
inline void BuildResendRequest(unsigned char* dst, std::uint32_t expected) {
  PutToken(dst, Token::kError);
  unsigned char bytes[4];
  std::size_t count = 0;
  for (std::uint32_t v = expected; count < 4; v >>= 8) {
    const auto b = static_cast<unsigned char>(v & 0xFF);
    if (b == 0) break;
    bytes[count++] = b;
  }
  std::memset(dst + 8, 0x20, 4);
  std::memcpy(dst + 8 + (4 - count), bytes, count);
}

}  // namespace plk
