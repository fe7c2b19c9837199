// The verification of a Windows TLS session's server: the chain of its
// certificate, the SSL policy, and the name or address it must carry. The
// check is ours, not SChannel's (manual validation): some SChannel versions
// skip it unless the client asks, and an SSL chain policy may accept a
// partial chain, so the chain's own status, the configured root and the
// name are each looked at.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/tls_rules.h"
#include "platform/win32/tls_internal.h"

namespace plk::platform::win32_tls {
namespace {

// wininet.h's name for the SSL policy's "skip the name" check.
constexpr DWORD kIgnoreCertNameInvalid = 0x00001000;
// And its "skip the revocation" check: with a CRL file, a revoked chain is
// refused before the policy, and CheckCrls decides the rest.
constexpr DWORD kIgnoreRevocation = 0x00000080;

}  // namespace

// A dotted IPv4 address (four decimal parts): checked against the
// certificate's IP address entries, and never sent as the SNI name.
bool ParseAddress(const char* name, unsigned char out[4]) {
  int part = 0;
  int value = -1;
  for (const char* p = name;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = (value < 0 ? 0 : value * 10) + (*p - '0');
      if (value > 255) return false;
    } else if (*p == '.' || *p == '\0') {
      if (value < 0 || part == 4) return false;
      out[part++] = static_cast<unsigned char>(value);
      value = -1;
      if (*p == '\0') return part == 4;
    } else {
      return false;
    }
  }
}

// Whether the system reads the text (inet_addr: octal after a leading 0,
// hexadecimal after 0x, fewer than four parts) as another address than
// ParseAddress does, or as an address where ParseAddress sees a name.
bool OtherAddressForm(const char* name) {
  const ULONG system = inet_addr(name);
  unsigned char decimal[4];
  if (!ParseAddress(name, decimal)) return system != INADDR_NONE;
  return std::memcmp(decimal, &system, 4) != 0;
}

namespace {

TlsFailure ChainStatusFailure(DWORD status) {
  struct Bit {
    DWORD bit;
    const char* name;
    TlsFailure reason;
  };
  // Revoked, or the revocation not known: the CRL file's verdict, worded
  // as OpenSSL's check is.
  if ((status & CERT_TRUST_IS_REVOKED) != 0) {
    SetFailureText("%s (CERT_TRUST_IS_REVOKED, 0x%08lX)", tls_rules::kRevokedText,
                   static_cast<unsigned long>(status));
    return TlsFailure::kRevoked;
  }
  constexpr DWORD kUnknown =
      CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if ((status & ~kUnknown) == 0 && (status & kUnknown) != 0) {
    SetFailureText("%s (%s, 0x%08lX)", tls_rules::kNoCurrentCrlText,
                   (status & CERT_TRUST_IS_OFFLINE_REVOCATION) != 0
                       ? "CERT_TRUST_IS_OFFLINE_REVOCATION"
                       : "CERT_TRUST_REVOCATION_STATUS_UNKNOWN",
                   static_cast<unsigned long>(status));
    return TlsFailure::kRevoked;
  }
  // Untrusted before expired: a chain that leads nowhere says nothing about
  // the dates.
  static const Bit kBits[] = {
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "CERT_TRUST_IS_UNTRUSTED_ROOT", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "CERT_TRUST_IS_PARTIAL_CHAIN", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "CERT_TRUST_IS_NOT_SIGNATURE_VALID",
       TlsFailure::kUntrusted},
      {CERT_TRUST_IS_REVOKED, "CERT_TRUST_IS_REVOKED", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_CYCLIC, "CERT_TRUST_IS_CYCLIC", TlsFailure::kUntrusted},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE",
       TlsFailure::kUntrusted},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS",
       TlsFailure::kUntrusted},
      {CERT_TRUST_INVALID_EXTENSION, "CERT_TRUST_INVALID_EXTENSION", TlsFailure::kUntrusted},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "CERT_TRUST_INVALID_NAME_CONSTRAINTS",
       TlsFailure::kUntrusted},
      {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT",
       TlsFailure::kUntrusted},
      {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT",
       TlsFailure::kUntrusted},
      {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT",
       TlsFailure::kUntrusted},
      {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT",
       TlsFailure::kUntrusted},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN",
       TlsFailure::kUntrusted},
      {CERT_TRUST_IS_OFFLINE_REVOCATION, "CERT_TRUST_IS_OFFLINE_REVOCATION",
       TlsFailure::kUntrusted},
      {CERT_TRUST_IS_NOT_TIME_VALID, "CERT_TRUST_IS_NOT_TIME_VALID", TlsFailure::kExpired},
  };
  for (const Bit& b : kBits) {
    if ((status & b.bit) != 0) {
      SetFailureText("certificate chain: %s (0x%08lX)", b.name, static_cast<unsigned long>(status));
      return b.reason;
    }
  }
  SetFailureText("certificate chain: status 0x%08lX", static_cast<unsigned long>(status));
  return TlsFailure::kUntrusted;
}

// Whether the certificate names the address among its IP address entries.
bool CertificateHasAddress(PCCERT_CONTEXT cert, const unsigned char address[4]) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 4 &&
            std::memcmp(e.IPAddress.pbData, address, 4) == 0;
  }
  LocalFree(names);
  return found;
}

// The certificate's common name, for the texts.
void SubjectOf(PCCERT_CONTEXT cert, char* out, DWORD size) {
  if (CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), out,
                         size) <= 1) {
    std::snprintf(out, size, "(no name)");
  }
}

// The DER parameters of an EC key that name a curve: the curve's name, for
// the text, and whether the chain may use it.
struct Curve {
  std::span<const BYTE> der;
  const char* name;
};
constexpr BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr BYTE kP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr BYTE kP521[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr BYTE kP224[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
constexpr BYTE kP192[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
constexpr Curve kCurves[] = {
    {kP256, "P-256"}, {kP384, "P-384"}, {kP521, "P-521"}, {kP224, "P-224"}, {kP192, "P-192"}};

const char* CurveName(const CRYPT_OBJID_BLOB& params) {
  for (const Curve& c : kCurves) {
    if (params.cbData == c.der.size() &&
        std::memcmp(params.pbData, c.der.data(), c.der.size()) == 0) {
      return c.name;
    }
  }
  return "an unknown curve";
}

// Whether the certificate has an extended key usage that leaves TLS servers
// out (none limits nothing; anyExtendedKeyUsage allows them).
bool UsageLeavesServersOut(PCCERT_CONTEXT cert) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ENHKEY_USAGE* usage = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &usage, &size)) {
    return true;  // an extension that cannot be read allows nothing
  }
  bool allowed = false;
  for (DWORD i = 0; i < usage->cUsageIdentifier && !allowed; ++i) {
    const char* oid = usage->rgpszUsageIdentifier[i];
    allowed = std::strcmp(oid, tls_rules::kServerAuthOid) == 0 ||
              std::strcmp(oid, tls_rules::kAnyUsageOid) == 0;
  }
  LocalFree(usage);
  return !allowed;
}

// A DNS name of the certificate as ASCII; false for one with other letters,
// which names no host a name of ours could be.
bool AsciiName(const wchar_t* wide, char* out, std::size_t size) {
  std::size_t n = 0;
  for (; wide[n] != L'\0'; ++n) {
    if (wide[n] > 0x7E || wide[n] < 0x21 || n + 1 >= size) return false;
    out[n] = static_cast<char>(wide[n]);
  }
  out[n] = '\0';
  return true;
}

// Whether one of the certificate's DNS names (its common name when it has
// none) covers the host name under the library's own rules.
bool CertificateCoversName(PCCERT_CONTEXT cert, std::string_view host) {
  bool any = false;
  bool covered = false;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (ext != nullptr &&
      CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                          ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    for (DWORD i = 0; i < names->cAltEntry && !covered; ++i) {
      const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
      if (e.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME) continue;
      any = true;
      char entry[256];
      covered =
          AsciiName(e.pwszDNSName, entry, sizeof entry) && tls_rules::DnsEntryCovers(entry, host);
    }
    LocalFree(names);
  }
  if (any) return covered;
  char cn[256];
  return CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn,
                            sizeof cn) > 1 &&
         tls_rules::DnsEntryCovers(cn, host);
}

// The library's own rules on the chain the system verified: key sizes,
// what the CAs may issue, and how a wildcard may stand for the name.
TlsFailure CheckChainRules(const CERT_SIMPLE_CHAIN* chain, const char* name, bool is_address) {
  char subject[96];
  for (DWORD i = 0; i < chain->cElement; ++i) {
    PCCERT_CONTEXT cert = chain->rgpElement[i]->pCertContext;
    SubjectOf(cert, subject, sizeof subject);
    CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
    const char* algorithm = key.Algorithm.pszObjId != nullptr ? key.Algorithm.pszObjId : "";
    if (std::strcmp(algorithm, szOID_RSA_RSA) == 0) {
      const DWORD bits = CertGetPublicKeyLength(X509_ASN_ENCODING, &key);
      if (bits < static_cast<DWORD>(tls_rules::kMinRsaBits)) {
        SetFailureText(tls_rules::kRsaKeyTooSmallText, subject, static_cast<int>(bits));
        return TlsFailure::kUntrusted;
      }
    } else if (std::strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0) {
      const char* curve = CurveName(key.Algorithm.Parameters);
      if (!tls_rules::IsStrongCurve(curve)) {
        SetFailureText(tls_rules::kCurveTooSmallText, subject, curve);
        return TlsFailure::kUntrusted;
      }
    }
    if (i > 0 && UsageLeavesServersOut(cert)) {
      SetFailureText(tls_rules::kCaNotForServersText, subject);
      return TlsFailure::kUntrusted;
    }
  }
  if (!is_address && !CertificateCoversName(chain->rgpElement[0]->pCertContext, name)) {
    SetFailureText(tls_rules::kWildcardText, name);
    return TlsFailure::kNameMismatch;
  }
  return TlsFailure::kNone;
}

// Every certificate of the chain but its root against the CRLs of the CRL
// file: a current CRL of its issuer (its signature checked) must be there,
// and none of them may list it. The chain engine's own verdict stands for
// a revoked certificate; where it cannot tell (some engines call every
// certificate their CRL does not list "offline"), this decides.
TlsFailure CheckCrls(const CERT_SIMPLE_CHAIN* chain, HCERTSTORE crl_store) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (DWORD i = 0; i + 1 < chain->cElement; ++i) {
    PCCERT_CONTEXT cert = chain->rgpElement[i]->pCertContext;
    PCCERT_CONTEXT issuer = chain->rgpElement[i + 1]->pCertContext;
    bool current = false;
    PCCRL_CONTEXT crl = nullptr;
    while (
        (crl = CertFindCRLInStore(crl_store, X509_ASN_ENCODING,
                                  CRL_FIND_ISSUED_BY_SIGNATURE_FLAG | CRL_FIND_ISSUED_BY_AKI_FLAG,
                                  CRL_FIND_ISSUED_BY, issuer, crl)) != nullptr) {
      const CRL_INFO* info = crl->pCrlInfo;
      const bool has_next =
          info->NextUpdate.dwLowDateTime != 0 || info->NextUpdate.dwHighDateTime != 0;
      if (CompareFileTime(&info->ThisUpdate, &now) > 0 ||
          (has_next && CompareFileTime(&now, &info->NextUpdate) >= 0)) {
        continue;
      }
      current = true;
      PCRL_ENTRY entry = nullptr;
      if (CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry) && entry != nullptr) {
        CertFreeCRLContext(crl);
        SetFailureText("%s", tls_rules::kRevokedText);
        return TlsFailure::kRevoked;
      }
    }
    if (!current) {
      SetFailureText("%s", tls_rules::kNoCurrentCrlText);
      return TlsFailure::kRevoked;
    }
  }
  return TlsFailure::kNone;
}

// Owners for the verification's handles.
struct CertOwner {
  PCCERT_CONTEXT p = nullptr;
  ~CertOwner() {
    if (p != nullptr) CertFreeCertificateContext(p);
  }
};
struct ChainOwner {
  PCCERT_CHAIN_CONTEXT p = nullptr;
  ~ChainOwner() {
    if (p != nullptr) CertFreeCertificateChain(p);
  }
};
struct EngineOwner {
  HCERTCHAINENGINE p = nullptr;
  ~EngineOwner() {
    if (p != nullptr) CertFreeCertificateChainEngine(p);
  }
};

struct StoreOwner {
  HCERTSTORE p = nullptr;
  ~StoreOwner() {
    if (p != nullptr) CertCloseStore(p, 0);
  }
};

// The checks of VerifyServer on the server's certificate, with the other
// certificates it sent in chain_store.
TlsFailure VerifyCertificate(PCCERT_CONTEXT server_cert, HCERTSTORE chain_store,
                             const TlsConfig& config, HCERTSTORE ca_store, HCERTSTORE crl_store) {
  EngineOwner engine;
  if (ca_store != nullptr) {
    // The CA file's certificates are the only roots. The structure's size
    // stops before dwExclusiveFlags: every system that knows hExclusiveRoot
    // accepts that size, and some accept no other.
    CERT_CHAIN_ENGINE_CONFIG engine_config{};
    engine_config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    engine_config.hExclusiveRoot = ca_store;
    engine_config.dwUrlRetrievalTimeout = 1;
    engine_config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    if (!CertCreateCertificateChainEngine(&engine_config, &engine.p)) {
      SetFailureText("CertCreateCertificateChainEngine: error 0x%08lX",
                     static_cast<unsigned long>(GetLastError()));
      return TlsFailure::kSetup;
    }
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // The CRLs come with the server's certificates, from the file alone: the
  // cache only, nothing fetched; the root left out, as OpenSSL's check
  // leaves the trust anchor out.
  StoreOwner extra;
  DWORD chain_flags = 0;
  if (crl_store != nullptr) {
    extra.p = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra.p == nullptr || !CertAddStoreToCollection(extra.p, chain_store, 0, 0) ||
        !CertAddStoreToCollection(extra.p, crl_store, 0, 0)) {
      SetFailureText("the CRL store cannot be made (error 0x%08lX)",
                     static_cast<unsigned long>(GetLastError()));
      return TlsFailure::kSetup;
    }
    chain_store = extra.p;
    chain_flags =
        CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
  }
  ChainOwner chain;
  if (!CertGetCertificateChain(engine.p, server_cert, nullptr, chain_store, &para, chain_flags,
                               nullptr, &chain.p)) {
    SetFailureText("CertGetCertificateChain: error 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kUntrusted;
  }
  DWORD chain_status = chain.p->TrustStatus.dwErrorStatus;
  if (crl_store != nullptr) {
    // Not known to the engine: CheckCrls below tells.
    chain_status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                        CERT_TRUST_IS_OFFLINE_REVOCATION);
  }
  if (chain_status != CERT_TRUST_NO_ERROR) return ChainStatusFailure(chain_status);
  if (chain.p->cChain == 0 || chain.p->rgpChain[0]->cElement == 0) {
    SetFailureText("certificate chain: empty");
    return TlsFailure::kUntrusted;
  }
  if (ca_store != nullptr) {
    const CERT_SIMPLE_CHAIN* simple = chain.p->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = CertFindCertificateInStore(ca_store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_EXISTING, root, nullptr);
    if (found == nullptr) {
      SetFailureText("certificate chain: the root is not in the CA file");
      return TlsFailure::kUntrusted;
    }
    CertFreeCertificateContext(found);
  }

  unsigned char address[4];
  bool is_address = ParseAddress(config.server_name, address);
  WideText name;
  if (!is_address && !name.Set(config.server_name)) {
    SetFailureText("the server name cannot be converted");
    return TlsFailure::kSetup;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  // An address is matched below, against the IP address entries alone.
  ssl_para.fdwChecks =
      (is_address ? kIgnoreCertNameInvalid : 0) | (crl_store != nullptr ? kIgnoreRevocation : 0);
  ssl_para.pwszServerName = is_address ? nullptr : name.Get();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  if (crl_store != nullptr) policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS policy_status{};
  policy_status.cbSize = sizeof policy_status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.p, &policy, &policy_status)) {
    SetFailureText("CertVerifyCertificateChainPolicy: error 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kUntrusted;
  }
  switch (static_cast<unsigned long>(policy_status.dwError)) {
    case 0:
      break;
    case static_cast<unsigned long>(CERT_E_CN_NO_MATCH):
      SetFailureText("the certificate does not name %s (CERT_E_CN_NO_MATCH)", config.server_name);
      return TlsFailure::kNameMismatch;
    case static_cast<unsigned long>(CERT_E_EXPIRED):
      SetFailureText("certificate chain: CERT_E_EXPIRED");
      return TlsFailure::kExpired;
    default:
      SetFailureText("certificate chain policy: 0x%08lX",
                     static_cast<unsigned long>(policy_status.dwError));
      return TlsFailure::kUntrusted;
  }
  if (is_address && !CertificateHasAddress(server_cert, address)) {
    SetFailureText("the certificate does not name %s", config.server_name);
    return TlsFailure::kNameMismatch;
  }
  if (crl_store != nullptr) {
    const TlsFailure f = CheckCrls(chain.p->rgpChain[0], crl_store);
    if (f != TlsFailure::kNone) return f;
  }
  return CheckChainRules(chain.p->rgpChain[0], config.server_name, is_address);
}

}  // namespace

TlsFailure VerifyServer(CtxtHandle* ctx, const TlsConfig& config, HCERTSTORE ca_store,
                        HCERTSTORE crl_store) {
  CertOwner server;
  SECURITY_STATUS status = QueryContextAttributesA(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server.p);
  if (status != SEC_E_OK || server.p == nullptr) {
    SetStatusText("the server sent no certificate: QueryContextAttributes", status);
    return TlsFailure::kUntrusted;
  }
  return VerifyCertificate(server.p, server.p->hCertStore, config, ca_store, crl_store);
}

TlsFailure VerifyCertificateMessage(std::span<const unsigned char> body, const TlsConfig& config,
                                    HCERTSTORE ca_store, HCERTSTORE crl_store) {
  // certificate_list<0..2^24-1>: entries of a 3-byte length and the DER.
  auto length3 = [](const unsigned char* p) {
    return static_cast<std::size_t>(p[0]) << 16 | static_cast<std::size_t>(p[1]) << 8 | p[2];
  };
  StoreOwner store;
  store.p = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store.p == nullptr) {
    SetFailureText("CertOpenStore: error %lu", static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kSetup;
  }
  if (body.size() < 3 || length3(body.data()) != body.size() - 3) {
    SetFailureText("the server's certificate message is malformed");
    return TlsFailure::kUntrusted;
  }
  CertOwner server;
  for (std::size_t pos = 3; pos < body.size();) {
    if (body.size() - pos < 3) break;
    const std::size_t n = length3(body.data() + pos);
    pos += 3;
    if (n == 0 || n > body.size() - pos) {
      SetFailureText("the server's certificate message is malformed");
      return TlsFailure::kUntrusted;
    }
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store.p, X509_ASN_ENCODING, body.data() + pos,
                                          static_cast<DWORD>(n), CERT_STORE_ADD_ALWAYS,
                                          server.p == nullptr ? &added : nullptr)) {
      SetFailureText("the server's certificate cannot be decoded (error 0x%08lX)",
                     static_cast<unsigned long>(GetLastError()));
      return TlsFailure::kUntrusted;
    }
    // The first is the server's own; the others are its chain.
    if (server.p == nullptr) server.p = added;
    pos += n;
  }
  if (server.p == nullptr) {
    SetFailureText("the server sent no certificate");
    return TlsFailure::kUntrusted;
  }
  return VerifyCertificate(server.p, store.p, config, ca_store, crl_store);
}

}  // namespace plk::platform::win32_tls
