// The verification of a Windows TLS session's server: the chain of its
// certificate, the SSL policy, and the name or address it must carry. The
// check is ours, not SChannel's (manual validation): some SChannel versions
// skip it unless the client asks, and an SSL chain policy may accept a
// partial chain, so the chain's own status, the configured root and the
// name are each looked at.
#include <cstddef>
#include <cstring>
#include <span>

#include "platform/win32/tls_internal.h"

namespace plk::platform::win32_tls {
namespace {

// wininet.h's name for the SSL policy's "skip the name" check.
constexpr DWORD kIgnoreCertNameInvalid = 0x00001000;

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
                             const TlsConfig& config, HCERTSTORE ca_store) {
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
  ChainOwner chain;
  if (!CertGetCertificateChain(engine.p, server_cert, nullptr, chain_store, &para, 0, nullptr,
                               &chain.p)) {
    SetFailureText("CertGetCertificateChain: error 0x%08lX",
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kUntrusted;
  }
  DWORD chain_status = chain.p->TrustStatus.dwErrorStatus;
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
  ssl_para.fdwChecks = is_address ? kIgnoreCertNameInvalid : 0;
  ssl_para.pwszServerName = is_address ? nullptr : name.Get();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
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
  return TlsFailure::kNone;
}

}  // namespace

TlsFailure VerifyServer(CtxtHandle* ctx, const TlsConfig& config, HCERTSTORE ca_store) {
  CertOwner server;
  SECURITY_STATUS status = QueryContextAttributesA(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server.p);
  if (status != SEC_E_OK || server.p == nullptr) {
    SetStatusText("the server sent no certificate: QueryContextAttributes", status);
    return TlsFailure::kUntrusted;
  }
  return VerifyCertificate(server.p, server.p->hCertStore, config, ca_store);
}

TlsFailure VerifyCertificateMessage(std::span<const unsigned char> body, const TlsConfig& config,
                                    HCERTSTORE ca_store) {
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
  return VerifyCertificate(server.p, store.p, config, ca_store);
}

}  // namespace plk::platform::win32_tls
