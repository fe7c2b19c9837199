// What a receiver of a file (the library in a download, the server in an
// upload) may make of a given stream of packets, written out on its own so
// the fuzz targets can hold the real receivers against it.
//
// Until the first fault the rule fixes everything: blocks are taken in
// order, block E from the whole, well marked DATAXX numbered E, and a
// LASTXX ends the file with its valid bytes: such a stream must end in
// success with exactly that file. The first fault (a damaged packet, a
// number other than E, a count beyond the data field) may prove that block
// E exists: a gap (a DATAXX numbered above E), a damaged DATAXX numbered E
// or above, or a DATAXX numbered below E while nothing was asked for yet
// (an unasked repeat can be block E with a damaged number). Then no
// success may hold fewer than E blocks.
//
// After the first fault a sound receiver has choices (which copy of a
// block it trusts, whether it refuses a LASTXX to be safe, a count of
// exactly 1010, when it gives up), so the model asks only that a success
// holds a file the stream supports: the blocks before the fault, then for
// each further block k the data of some sound DATAXX numbered k, then the
// valid bytes of some sound LASTXX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace plk::fuzz {

inline constexpr std::size_t kToken = 8;
inline constexpr std::size_t kPacket = 1024;
inline constexpr std::size_t kBlock = 1010;

inline bool TokenIs(const unsigned char* p, const char* letters) {
  return p[0] == 0x8A && p[1] == 0x8A && std::memcmp(p + 2, letters, 6) == 0;
}

inline std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The bytes of a token, and of a packet of block content's bytes (or the
// last bytes, valid of them) numbered number: what both targets send.
inline std::string Token(const char* letters) { return std::string("\x8A\x8A", 2) + letters; }

inline std::string Packet(bool data, std::uint32_t number, std::uint32_t content,
                          std::size_t valid) {
  std::string p(kPacket, '\x8D');
  p.replace(0, kToken, Token(data ? "DATAXX" : "LASTXX"));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(number >> (24 - 8 * i));
  for (std::size_t i = 0; i < valid && i < kBlock; ++i) {
    p[12 + i] = static_cast<char>((content * 131 + i * 7 + (i >> 8)) & 0xFF);
  }
  p[1022] = p[1023] = '\x8F';
  return p;
}

struct RulePacket {
  bool is_data;                // else LASTXX
  const unsigned char* bytes;  // all 1024
};

class ReceiveRule {
 public:
  // Feeds one whole packet. False once the receiver must have ended (a
  // LASTXX came before any fault).
  bool Feed(const RulePacket& p) {
    const unsigned char* b = p.bytes;
    const bool marked = b[1022] == 0x8F && b[1023] == 0x8F;
    const std::uint32_t number = BigEndian32(b + 8);
    const std::string data(reinterpret_cast<const char*>(b + 12), kBlock);
    if (marked && p.is_data) blocks_[number].insert(data);
    if (marked && !p.is_data && number <= kBlock) tails_.insert(data.substr(0, number));
    if (faulted_) return true;

    const bool damaged = !marked || (!p.is_data && number > kBlock);
    if (p.is_data && !damaged && number == expected_) {
      prefix_ += data;
      ++expected_;
      return true;
    }
    if (!p.is_data && !damaged && number < kBlock) {
      clean_file_ = prefix_ + data.substr(0, number);
      must_succeed_ = true;
      return false;
    }
    faulted_ = true;
    // A whole DATAXX at the first fault is block E however it is numbered
    // (above E: a gap; below E with nothing asked yet: a damaged number).
    if (p.is_data && (!damaged || number >= expected_)) min_blocks_ = expected_;
    return true;
  }

  // Whether the stream must have ended in success, and with which file.
  bool MustSucceed() const { return must_succeed_; }
  const std::string& CleanFile() const { return clean_file_; }

  // Whether a success may leave file.
  bool Allows(const std::string& file) const {
    if (must_succeed_) return file == clean_file_;
    if (!faulted_) return false;
    const std::size_t q = file.size() / kBlock, r = file.size() % kBlock;
    return Supports(file, q, r) || (r == 0 && q > 0 && Supports(file, q - 1, kBlock));
  }

 private:
  bool Supports(const std::string& file, std::size_t q, std::size_t r) const {
    if (q < min_blocks_ || file.compare(0, prefix_.size(), prefix_) != 0) return false;
    if (q * kBlock < prefix_.size()) return false;
    for (std::size_t k = prefix_.size() / kBlock + 1; k <= q; ++k) {
      const auto found = blocks_.find(static_cast<std::uint32_t>(k));
      if (found == blocks_.end() ||
          found->second.count(file.substr((k - 1) * kBlock, kBlock)) == 0) {
        return false;
      }
    }
    return tails_.count(file.substr(q * kBlock, r)) != 0;
  }

  std::string prefix_;  // the blocks before the first fault
  std::uint32_t expected_ = 1;
  bool faulted_ = false;
  bool must_succeed_ = false;
  std::string clean_file_;
  std::size_t min_blocks_ = 0;
  std::map<std::uint32_t, std::set<std::string>> blocks_;  // sound DATAXX data by number
  std::set<std::string> tails_;                            // valid bytes of sound LASTXX
};

}  // namespace plk::fuzz
