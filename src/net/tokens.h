// The command tokens of the wire protocol, in one table: 0x8A 0x8A and six
// capital letters, always compared over all eight bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plk {

inline constexpr std::size_t kTokenSize = 8;
inline constexpr unsigned char kTokenLead = 0x8A;

enum class Token : int {
  kLoginRequest,   // IDPSWD  client: user id and password follow
  kLoginAccepted,  // RIGHTX  server
  kPut,            // PUTXXX  client: upload request, ten stamp digits follow
  kServerReady,    // SVRRDY  server: go on with the upload
  kData,           // DATAXX  a full block
  kLast,           // LASTXX  the final block
  kComplete,       // RCVCPL  the receiving side holds the whole file
  kError,          // ERRPKT  refusal, or a resend request
  kGet,            // GETXXX  client: download request, the name follows
  kNoData,         // NODATA  server: nothing to send
  kCount
};

inline constexpr const char* kTokenLetters[] = {
    "IDPSWD", "RIGHTX", "PUTXXX", "SVRRDY", "DATAXX",
    "LASTXX", "RCVCPL", "ERRPKT", "GETXXX", "NODATA",
};
static_assert(sizeof kTokenLetters / sizeof kTokenLetters[0] ==
              static_cast<std::size_t>(Token::kCount));

// Writes the eight bytes of a token at dst.
inline void PutToken(unsigned char* dst, Token t) {
  dst[0] = kTokenLead;
  dst[1] = kTokenLead;
  std::memcpy(dst + 2, kTokenLetters[static_cast<int>(t)], 6);
}

// True when the eight bytes at p are exactly the token.
inline bool IsToken(const unsigned char* p, Token t) {
  return p[0] == kTokenLead && p[1] == kTokenLead &&
         std::memcmp(p + 2, kTokenLetters[static_cast<int>(t)], 6) == 0;
}

}  // namespace plk
