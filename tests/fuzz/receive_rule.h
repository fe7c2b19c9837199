// What a receiver of a file (the library in a download, the server in an
// upload) may make of a given stream of packets, written out on its own so
// the fuzz targets can hold the real receivers against it.
//
// The rule: blocks are taken in order, block E only from a whole, well
// marked DATAXX numbered E; the LASTXX packet's valid bytes end the file.
// A LASTXX must be refused while block E is known to exist but has not
// come. That is known after a gap: a DATAXX numbered above E that is the
// first fault, or that follows on the highest block seen so far (a sender
// sends in order, so such a block was sent after block E; a number far
// beyond may be a damaged number of an old block). It is known after the
// first fault if that is a damaged DATAXX numbered E or above, or a DATAXX
// numbered below E (an unasked repeat can be block E with a damaged
// number). A stream without any fault must end in success with exactly
// its file.
//
// Where a sound receiver has a choice the model allows either: a LASTXX
// after any fault that does not make block E known to exist (taken, or
// refused to be safe), a count of exactly 1010 (honoured, or treated as
// damaged), and giving up once two faults came without progress (the
// receivers bound their repeats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

struct RulePacket {
  bool is_data;                // else LASTXX
  const unsigned char* bytes;  // all 1024
};

struct RuleOutcome {
  // Every file a success may leave, in stream order.
  std::vector<std::string> allowed_files;
  // Whether ending without success is allowed.
  bool failure_allowed = false;
  // The stream holds no fault before the LASTXX that must be taken.
  bool must_succeed = false;
};

struct RuleOptions {
  // The unasked-repeat rule as a must; off, such a repeat only allows a
  // refusal.
  bool unasked_repeat_must_refuse = true;
};

class ReceiveRule {
 public:
  explicit ReceiveRule(RuleOptions options) : options_(options) {}

  // Feeds one whole packet. False once the receiver must have ended (it
  // had to take this LASTXX).
  bool Feed(const RulePacket& p) {
    const unsigned char* b = p.bytes;
    const bool marked = b[1022] == 0x8F && b[1023] == 0x8F;
    const std::uint32_t number = BigEndian32(b + 8);
    const bool damaged = !marked || (!p.is_data && number > kBlock);
    // The highest number a sound DATAXX bore before this one.
    const std::uint32_t highest = highest_;
    if (p.is_data && !damaged && number > highest_) highest_ = number;
    if (p.is_data && !damaged && number == expected_) {
      stored_.append(reinterpret_cast<const char*>(b + 12), kBlock);
      ++expected_;
      known_missing_ = false;
      faults_since_progress_ = 0;
      return true;
    }
    if (!p.is_data && !damaged) {
      std::string file = stored_ + std::string(reinterpret_cast<const char*>(b + 12), number);
      if (!known_missing_) {
        // After any fault a receiver may hold on to what it saw before
        // (a block seen above E, say) and refuse to be safe.
        const bool choice = any_fault_ || number == kBlock;
        out_.allowed_files.push_back(std::move(file));
        if (!choice) {
          out_.must_succeed = true;
          ended_ = true;
          return false;
        }
      }
      Fault();
      return true;
    }
    if (p.is_data) {
      const bool first = !any_fault_;
      if (damaged) {
        if (number >= expected_ && first) known_missing_ = true;
      } else if (number > expected_) {
        if (first || number <= highest + 1) known_missing_ = true;
      } else if (first && options_.unasked_repeat_must_refuse) {
        known_missing_ = true;
      }
    }
    Fault();
    return true;
  }

  // The stream ends (closed, reset, silent, or a token that ends it).
  RuleOutcome End() {
    if (!ended_) out_.failure_allowed = true;
    return out_;
  }

 private:
  void Fault() {
    any_fault_ = true;
    if (++faults_since_progress_ >= 2) out_.failure_allowed = true;
  }

  RuleOptions options_;
  std::string stored_;
  std::uint32_t expected_ = 1;
  bool known_missing_ = false;
  bool any_fault_ = false;
  bool ended_ = false;
  int faults_since_progress_ = 0;
  std::uint32_t highest_ = 0;
  RuleOutcome out_;
};

// Whether the pending list (comma separated) names rule.
inline bool Pending(const char* list, const char* rule) {
  if (list == nullptr) return false;
  const std::string l = std::string(",") + list + ",";
  return l.find(std::string(",") + rule + ",") != std::string::npos;
}

}  // namespace plk::fuzz
