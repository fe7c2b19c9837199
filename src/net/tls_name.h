// The name a TLS server's certificate must carry, as the TLS layer is to
// check it. An address text is read twice: by the socket layer, which takes
// the system's reading (inet_addr: octal after a leading 0, hexadecimal
// after 0x, fewer than four parts), and by the certificate check, which
// takes four decimal numbers. The two must name the same address, or a
// server at one address could pass with a certificate for the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace plk {

// "255.255.255.255" and its terminator.
inline constexpr std::size_t kDottedSize = 16;

// Writes the address (network byte order) in dotted decimal.
void FormatDotted(std::uint32_t address, std::span<char, kDottedSize> out);

// The name to verify into out: server_name when one is given, else the
// server text the connection was made to, whose socket connected to
// connected (network byte order). An address is written as the one address
// both readings give (the connected one when no server_name is given), in
// dotted decimal; a DNS name is copied as it is. false when the text reads
// as an address to one reader and as another address, or as a name, to the
// other.
bool NameToVerify(const char* server_name, const char* server, std::uint32_t connected,
                  std::span<char> out);

}  // namespace plk
