// The rules both TLS backends hold a verified chain to, after the system's
// own check: what one chain engine lets pass must not decide what the
// library accepts. Each refusal has a text of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace plk::platform::tls_rules {

// The fewest bits of an RSA key of the chain.
inline constexpr int kMinRsaBits = 2048;

// The texts of the refusals; %s is the certificate's subject (its common
// name), then what the rule found.
inline constexpr char kCaNotForServersText[] =
    "the CA %s of the chain may not issue certificates for TLS servers (its extended key "
    "usage leaves serverAuth out)";
inline constexpr char kRsaKeyTooSmallText[] =
    "the certificate %s of the chain has an RSA key of %d bits (at least 2048 are needed)";
inline constexpr char kCurveTooSmallText[] =
    "the certificate %s of the chain has an EC key on %s (P-256, P-384 or P-521 are needed)";
inline constexpr char kRevokedText[] =
    "a certificate of the chain is revoked by a CRL of the CRL file";
inline constexpr char kNoCurrentCrlText[] =
    "a certificate of the chain has no current CRL of its issuer in the CRL file";
inline constexpr char kWildcardText[] =
    "the certificate names %s only through a wildcard that may not cover it";

// The extended key usages that let a CA issue certificates for TLS servers.
inline constexpr char kServerAuthOid[] = "1.3.6.1.5.5.7.3.1";
inline constexpr char kAnyUsageOid[] = "2.5.29.37.0";

// The name without the one trailing dot a fully qualified name may carry.
inline std::string_view WithoutRootDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline bool StartsWithNoCase(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && EqualNoCase(text.substr(0, head.size()), head);
}

// Whether a DNS entry of a certificate covers the host name: the same name
// (letters in either case, a trailing dot on either left out), or a
// wildcard that is the whole left-most label, with at least two labels
// right of it, standing for one whole label of the name that is no
// A-label (xn--). No partial label ("f*"), no wildcard anywhere else.
inline bool DnsEntryCovers(std::string_view entry, std::string_view host) {
  entry = WithoutRootDot(entry);
  host = WithoutRootDot(host);
  if (entry.empty() || host.empty()) return false;
  if (entry.find('*') == std::string_view::npos) return EqualNoCase(entry, host);
  if (entry.size() < 2 || entry[0] != '*' || entry[1] != '.') return false;
  const std::string_view rest = entry.substr(2);
  if (rest.find('*') != std::string_view::npos) return false;
  // At least two labels, none of them empty.
  if (rest.empty() || rest.front() == '.' || rest.back() == '.' ||
      rest.find('.') == std::string_view::npos || rest.find("..") != std::string_view::npos) {
    return false;
  }
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view label = host.substr(0, dot);
  if (StartsWithNoCase(label, "xn--")) return false;
  return EqualNoCase(host.substr(dot + 1), rest);
}

// Whether an EC key's curve, by the names OpenSSL or the system's OID
// give it, is one the chain may use.
inline bool IsStrongCurve(std::string_view curve) {
  for (std::string_view strong : {"prime256v1", "secp384r1", "secp521r1", "P-256", "P-384", "P-521",
                                  "1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"}) {
    if (curve == strong) return true;
  }
  return false;
}

}  // namespace plk::platform::tls_rules
