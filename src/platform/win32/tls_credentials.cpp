// The credentials of a Windows TLS session: the CA file's certificates, the
// client certificate (PEM or PKCS#12) and its private key, read into the
// system's key storage.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/win32/tls_internal.h"

// After windows.h (tls_internal.h).
#include <bcrypt.h>

namespace plk::platform::win32_tls {
namespace {

// A credential file larger than this is no certificate file.
constexpr DWORD kMaxCredentialFile = 1 << 20;

// Bytes that may hold a key: the whole allocation is wiped when it is
// dropped or replaced.
class WipedBytes {
 public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { Reset(); }

  // Room for capacity bytes, none of them counted yet, after the old ones
  // are wiped; nullptr when there is no memory.
  BYTE* Allocate(DWORD capacity) {
    Reset();
    data_ = new (std::nothrow) BYTE[capacity];
    if (data_ != nullptr) capacity_ = capacity;
    return data_;
  }
  void SetSize(DWORD size) { size_ = size; }
  void Reset() {
    if (data_ != nullptr) {
      SecureZeroMemory(data_, capacity_);
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

  BYTE* Data() { return data_; }
  const BYTE* Data() const { return data_; }
  DWORD Size() const { return size_; }

 private:
  BYTE* data_ = nullptr;
  DWORD capacity_ = 0;
  DWORD size_ = 0;
};

// A file's bytes, at most kMaxCredentialFile of them, with a NUL after them;
// wiped when dropped, since it may hold a key.
class FileBytes {
 public:
  bool Read(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD high = 0;
    DWORD size = GetFileSize(h, &high);
    bool ok = size != INVALID_FILE_SIZE && high == 0 && size <= kMaxCredentialFile;
    if (ok) ok = bytes_.Allocate(size + 1) != nullptr;
    DWORD got = 0;
    if (ok) ok = ReadFile(h, bytes_.Data(), size, &got, nullptr) && got == size;
    CloseHandle(h);
    if (!ok) return false;
    bytes_.Data()[size] = 0;
    bytes_.SetSize(size);
    return true;
  }

  const unsigned char* Data() const { return bytes_.Data(); }
  DWORD Size() const { return bytes_.Size(); }
  const char* Text() const { return reinterpret_cast<const char*>(bytes_.Data()); }

 private:
  WipedBytes bytes_;
};

// A random salt of this process's digests, so that a cache key tells nothing
// of a password or a key file outside the process.
const unsigned char* DigestSalt() {
  static unsigned char salt[32];
  static const bool made = [] {
    // Without randomness the digest is still of the password alone, within
    // this process's memory.
    BCryptGenRandom(nullptr, salt, sizeof salt, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return true;
  }();
  (void)made;
  return salt;
}

// The salted SHA-256 of data in hexadecimal, appended to *key; when the
// digest cannot be made, a mark that matches no other key, so that two
// passwords are never taken for one.
void AppendDigest(std::string* key, const unsigned char* data, std::size_t size) {
  unsigned char md[32];
  // Opened once and kept: the provider serves every thread.
  static const BCRYPT_ALG_HANDLE sha256 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = sha256 != nullptr && BCryptCreateHash(sha256, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  ok = ok && BCryptHashData(hash, const_cast<PUCHAR>(DigestSalt()), 32, 0) == 0 &&
       BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0) == 0 &&
       BCryptFinishHash(hash, md, sizeof md, 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (!ok) {
    static std::atomic<unsigned long long> unmatched{0};
    key->push_back('?');
    key->append(std::to_string(++unmatched));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : md) {
    key->push_back(kHex[b >> 4]);
    key->push_back(kHex[b & 15]);
  }
  SecureZeroMemory(md, sizeof md);
}

// What a file is now: its volume, index, size and write time, and the digest
// of its bytes, since a file rewritten in place within the clock's tick keeps
// the rest.
void AppendFileIdentity(std::string* key, const char* path) {
  key->append(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    key->append("|missing");
    return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "|%lu:%lu:%lu:%lu|",
                static_cast<unsigned long>(data.nFileSizeHigh),
                static_cast<unsigned long>(data.nFileSizeLow),
                static_cast<unsigned long>(data.ftLastWriteTime.dwHighDateTime),
                static_cast<unsigned long>(data.ftLastWriteTime.dwLowDateTime));
  key->append(text);
  FileBytes file;
  if (!file.Read(path)) {
    key->append("unread");
    return;
  }
  AppendDigest(key, file.Data(), file.Size());
}

// The DER bytes of the index-th PEM block with the given label ("CERTIFICATE")
// in text, decoded into a buffer of its own; wiped when dropped.
class PemBlock {
 public:
  // Finds the next block with label at or after *pos; false when none is left.
  bool Next(const char* text, std::size_t* pos, const char* label) {
    bytes_.Reset();
    char begin[64];
    char end[64];
    std::snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
    std::snprintf(end, sizeof end, "-----END %s-----", label);
    const char* start = std::strstr(text + *pos, begin);
    if (start == nullptr) return false;
    const char* stop = std::strstr(start, end);
    if (stop == nullptr) return false;
    stop += std::strlen(end);
    *pos = static_cast<std::size_t>(stop - text);
    DWORD length = static_cast<DWORD>(stop - start);
    DWORD size = 0;
    if (!CryptStringToBinaryA(start, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      return true;  // a damaged block: empty, the caller goes on
    }
    if (bytes_.Allocate(size) == nullptr) return true;
    if (!CryptStringToBinaryA(start, length, CRYPT_STRING_BASE64HEADER, bytes_.Data(), &size,
                              nullptr, nullptr)) {
      bytes_.Reset();
      return true;
    }
    bytes_.SetSize(size);
    return true;
  }

  const BYTE* Data() const { return bytes_.Data(); }
  DWORD Size() const { return bytes_.Size(); }

 private:
  WipedBytes bytes_;
};

// One DER element at p[0..n): its tag, and where its contents lie.
bool DerElement(const BYTE* p, DWORD n, BYTE* tag, DWORD* body, DWORD* length) {
  if (n < 2) return false;
  *tag = p[0];
  DWORD pos = 2;
  DWORD len = p[1];
  if ((len & 0x80) != 0) {
    DWORD count = len & 0x7F;
    if (count == 0 || count > 3 || n < 2 + count) return false;
    len = 0;
    for (DWORD i = 0; i < count; ++i) len = len << 8 | p[2 + i];
    pos += count;
  }
  if (len > n - pos) return false;
  *body = pos;
  *length = len;
  return true;
}

// The start of a PrivateKeyInfo of any kind: SEQUENCE { INTEGER version,
// SEQUENCE { OID algorithm, ... }, ... }. Gives the algorithm's OID and
// what follows the algorithm inside the outer SEQUENCE.
struct Pkcs8Head {
  const BYTE* oid;
  DWORD oid_size;
  const BYTE* rest;
  DWORD rest_size;
};

bool ReadPkcs8Head(const BYTE* der, DWORD n, Pkcs8Head* head) {
  BYTE tag;
  DWORD body, len;
  if (!DerElement(der, n, &tag, &body, &len) || tag != 0x30) return false;
  const BYTE* p = der + body;
  DWORD left = len;
  // The version.
  if (!DerElement(p, left, &tag, &body, &len) || tag != 0x02) return false;
  p += body + len;
  left -= body + len;
  // The algorithm.
  if (!DerElement(p, left, &tag, &body, &len) || tag != 0x30) return false;
  DWORD oid_body, oid_len;
  if (!DerElement(p + body, len, &tag, &oid_body, &oid_len) || tag != 0x06) return false;
  head->oid = p + body + oid_body;
  head->oid_size = oid_len;
  head->rest = p + body + len;
  head->rest_size = left - (body + len);
  return true;
}

// The PKCS#1 RSAPrivateKey inside an unencrypted PKCS#8 PrivateKeyInfo:
// the algorithm is rsaEncryption and the key the OCTET STRING after it.
// False for any other key.
bool RsaKeyOfPkcs8(const BYTE* der, DWORD n, const BYTE** key, DWORD* key_size) {
  static const BYTE kRsaOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  Pkcs8Head head;
  if (!ReadPkcs8Head(der, n, &head) || head.oid_size != sizeof kRsaOid ||
      std::memcmp(head.oid, kRsaOid, sizeof kRsaOid) != 0) {
    return false;
  }
  BYTE tag;
  DWORD body, len;
  if (!DerElement(head.rest, head.rest_size, &tag, &body, &len) || tag != 0x04) return false;
  *key = head.rest + body;
  *key_size = len;
  return true;
}

// Whether the PrivateKeyInfo holds an RSA key.
bool IsRsaPkcs8(const BYTE* der, DWORD n) {
  const BYTE* key = nullptr;
  DWORD size = 0;
  return RsaKeyOfPkcs8(der, n, &key, &size);
}

// Whether the bytes start like a PrivateKeyInfo of any kind.
bool IsPkcs8(const BYTE* der, DWORD n) {
  Pkcs8Head head;
  return ReadPkcs8Head(der, n, &head);
}

bool EndsWithNoCase(const char* text, const char* tail) {
  std::size_t n = std::strlen(text);
  std::size_t m = std::strlen(tail);
  return n >= m && _stricmp(text + n - m, tail) == 0;
}

}  // namespace

Credentials::~Credentials() {
  if (client_cert_ != nullptr) CertFreeCertificateContext(client_cert_);
  if (key_prov_ != 0) CryptReleaseContext(key_prov_, 0);
  if (client_store_ != nullptr) CertCloseStore(client_store_, 0);
  if (ca_store_ != nullptr) CertCloseStore(ca_store_, 0);
  if (crl_store_ != nullptr) CertCloseStore(crl_store_, 0);
}

TlsFailure Credentials::LoadCrlFile(const char* path) {
  FileBytes file;
  if (!file.Read(path)) {
    SetFailureText("the CRL file %s cannot be read (error %lu)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kCrlFile;
  }
  crl_store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (crl_store_ == nullptr) {
    SetFailureText("CertOpenStore: error %lu", static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kSetup;
  }
  int added = 0;
  std::size_t pos = 0;
  PemBlock block;
  while (block.Next(file.Text(), &pos, "X509 CRL")) {
    if (block.Size() == 0) continue;
    if (CertAddEncodedCRLToStore(crl_store_, X509_ASN_ENCODING, block.Data(), block.Size(),
                                 CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    SetFailureText("the CRL file %s holds no CRL", path);
    return TlsFailure::kCrlFile;
  }
  return TlsFailure::kNone;
}

TlsFailure Credentials::LoadCaFile(const char* path) {
  FileBytes file;
  if (!file.Read(path)) {
    SetFailureText("the CA file %s cannot be read (error %lu)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kCaFile;
  }
  ca_store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (ca_store_ == nullptr) {
    SetFailureText("CertOpenStore: error %lu", static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kSetup;
  }
  int added = 0;
  std::size_t pos = 0;
  PemBlock block;
  while (block.Next(file.Text(), &pos, "CERTIFICATE")) {
    if (block.Size() == 0) continue;
    if (CertAddEncodedCertificateToStore(ca_store_, X509_ASN_ENCODING, block.Data(), block.Size(),
                                         CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    SetFailureText("the CA file %s holds no certificate", path);
    return TlsFailure::kCaFile;
  }
  return TlsFailure::kNone;
}

namespace {

// Reads DER elements one after the other.
struct Der {
  const BYTE* p = nullptr;
  DWORD n = 0;

  // Takes the next element, which must have the tag; *body (when given)
  // gets its contents.
  bool Take(BYTE tag, Der* body = nullptr) {
    BYTE t;
    DWORD start, length;
    if (!DerElement(p, n, &t, &start, &length) || t != tag) return false;
    if (body != nullptr) {
      body->p = p + start;
      body->n = length;
    }
    p += start + length;
    n -= start + length;
    return true;
  }
  bool Is(const BYTE* oid, DWORD length) const {
    return n == length && std::memcmp(p, oid, length) == 0;
  }
};

constexpr BYTE kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr BYTE kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr BYTE kOidHmacSha1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
constexpr BYTE kOidHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr BYTE kOidAes128Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
constexpr BYTE kOidAes192Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};
constexpr BYTE kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
// More rounds than any key file uses; a file asking for more is refused
// rather than left to stall the connect.
constexpr DWORD kMaxKdfRounds = 1000000;

// Owners of the system's (CNG) algorithm and key handles.
struct AlgorithmOwner {
  BCRYPT_ALG_HANDLE h = nullptr;
  ~AlgorithmOwner() {
    if (h != nullptr) BCryptCloseAlgorithmProvider(h, 0);
  }
};
struct KeyOwner {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~KeyOwner() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

// PBKDF2 with the HMAC of the hash, then AES-CBC with PKCS#7 padding, all
// the system's own: the decrypted bytes into out (room for data.n), their
// count into *out_size. false when a step fails (a wrong password shows
// as a bad padding).
bool Pbes2Decrypt(const wchar_t* hash, const char* password, const Der& salt, DWORD rounds,
                  DWORD key_size, const Der& iv, const Der& data, BYTE* out, DWORD* out_size) {
  AlgorithmOwner prf;
  AlgorithmOwner aes;
  KeyOwner key;
  BYTE secret[32];
  BYTE chain[16];
  std::memcpy(chain, iv.p, sizeof chain);
  ULONG got = 0;
  const bool ok =
      BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&prf.h, hash, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
      BCRYPT_SUCCESS(
          BCryptDeriveKeyPBKDF2(prf.h, reinterpret_cast<PUCHAR>(const_cast<char*>(password)),
                                static_cast<ULONG>(std::strlen(password)),
                                const_cast<PUCHAR>(salt.p), salt.n, rounds, secret, key_size, 0)) &&
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&aes.h, BCRYPT_AES_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(
          BCryptSetProperty(aes.h, BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                            sizeof BCRYPT_CHAIN_MODE_CBC, 0)) &&
      BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(aes.h, &key.h, nullptr, 0, secret, key_size, 0)) &&
      BCRYPT_SUCCESS(BCryptDecrypt(key.h, const_cast<PUCHAR>(data.p), data.n, nullptr, chain,
                                   sizeof chain, out, data.n, &got, BCRYPT_BLOCK_PADDING));
  SecureZeroMemory(secret, sizeof secret);
  *out_size = got;
  return ok;
}

// Decrypts a PKCS#8 EncryptedPrivateKeyInfo made with PBES2 (PBKDF2 with
// HMAC-SHA-1 or -SHA-256, AES-CBC), as OpenSSL writes them, into *plain
// (new[]; the caller wipes it): the PrivateKeyInfo. false with the text set
// when the scheme is another or the password is wrong.
bool DecryptPkcs8(const BYTE* der, DWORD size, const char* password, const char* path, BYTE** plain,
                  DWORD* plain_size) {
  Der top{der, size}, info, alg, alg_oid, params, kdf, kdf_oid, kdf_params, salt, scheme,
      scheme_oid, iv, data;
  bool parsed = top.Take(0x30, &info) && info.Take(0x30, &alg) && alg.Take(0x06, &alg_oid) &&
                alg_oid.Is(kOidPbes2, sizeof kOidPbes2) && alg.Take(0x30, &params) &&
                params.Take(0x30, &kdf) && kdf.Take(0x06, &kdf_oid) &&
                kdf_oid.Is(kOidPbkdf2, sizeof kOidPbkdf2) && kdf.Take(0x30, &kdf_params) &&
                kdf_params.Take(0x04, &salt) && params.Take(0x30, &scheme) &&
                scheme.Take(0x06, &scheme_oid) && scheme.Take(0x04, &iv) && iv.n == 16 &&
                info.Take(0x04, &data) && data.n > 0 && data.n % 16 == 0;
  Der rounds_der;
  parsed = parsed && kdf_params.Take(0x02, &rounds_der) && rounds_der.n >= 1 && rounds_der.n <= 4;
  DWORD rounds = 0;
  for (DWORD i = 0; parsed && i < rounds_der.n; ++i) rounds = rounds << 8 | rounds_der.p[i];
  // The key length may follow; the PRF, when given, comes last.
  Der key_length, prf, prf_oid;
  if (parsed && kdf_params.n > 0 && kdf_params.p[0] == 0x02) kdf_params.Take(0x02, &key_length);
  const wchar_t* hash = BCRYPT_SHA1_ALGORITHM;
  if (parsed && kdf_params.n > 0) {
    parsed = kdf_params.Take(0x30, &prf) && prf.Take(0x06, &prf_oid);
    if (parsed && prf_oid.Is(kOidHmacSha256, sizeof kOidHmacSha256)) {
      hash = BCRYPT_SHA256_ALGORITHM;
    } else if (!parsed || !prf_oid.Is(kOidHmacSha1, sizeof kOidHmacSha1)) {
      parsed = false;
    }
  }
  DWORD key_size = 0;
  if (scheme_oid.Is(kOidAes128Cbc, sizeof kOidAes128Cbc)) {
    key_size = 16;
  } else if (scheme_oid.Is(kOidAes192Cbc, sizeof kOidAes192Cbc)) {
    key_size = 24;
  } else if (scheme_oid.Is(kOidAes256Cbc, sizeof kOidAes256Cbc)) {
    key_size = 32;
  }
  if (!parsed || key_size == 0 || rounds == 0 || rounds > kMaxKdfRounds) {
    SetFailureText(
        "the client key %s is encrypted in a way this system cannot read: "
        "give the certificate as PKCS#12 instead",
        path);
    return false;
  }
  BYTE* out = new (std::nothrow) BYTE[data.n];
  DWORD out_size = 0;
  bool ok = out != nullptr && Pbes2Decrypt(hash, password != nullptr ? password : "", salt, rounds,
                                           key_size, iv, data, out, &out_size);
  if (!ok) {
    if (out != nullptr) {
      SecureZeroMemory(out, data.n);
      delete[] out;
    }
    SetFailureText("the client key %s cannot be decrypted (wrong password?)", path);
    return false;
  }
  *plain = out;
  *plain_size = out_size;
  return true;
}

// The key container a PKCS#12 import put the certificate's key in, named by
// its provider information, or else by the provider the import left open.
bool ImportedContainer(PCCERT_CONTEXT cert, wchar_t* container, std::size_t container_size,
                       wchar_t* provider, std::size_t provider_size, DWORD* type) {
  DWORD size = 0;
  if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    BYTE* buf = new (std::nothrow) BYTE[size];
    if (buf == nullptr) return false;
    bool ok = false;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf, &size)) {
      auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf);
      ok = info->pwszContainerName != nullptr && wcslen(info->pwszContainerName) < container_size &&
           (info->pwszProvName == nullptr || wcslen(info->pwszProvName) < provider_size);
      if (ok) {
        wcscpy(container, info->pwszContainerName);
        provider[0] = L'\0';
        if (info->pwszProvName != nullptr) wcscpy(provider, info->pwszProvName);
        *type = info->dwProvType;
      }
    }
    delete[] buf;
    return ok;
  }
  HCRYPTPROV prov = 0;
  size = sizeof prov;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_HANDLE_PROP_ID, &prov, &size) ||
      prov == 0) {
    return false;
  }
  char name[128];
  char prov_name[128];
  DWORD n1 = sizeof name;
  DWORD n2 = sizeof prov_name;
  DWORD n3 = sizeof *type;
  return CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n1, 0) &&
         CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(prov_name), &n2, 0) &&
         CryptGetProvParam(prov, PP_PROVTYPE, reinterpret_cast<BYTE*>(type), &n3, 0) && n1 > 1 &&
         name[n1 - 1] == '\0' && n2 > 0 && prov_name[n2 - 1] == '\0' &&
         MultiByteToWideChar(CP_ACP, 0, name, -1, container, static_cast<int>(container_size)) >
             0 &&
         MultiByteToWideChar(CP_ACP, 0, prov_name, -1, provider, static_cast<int>(provider_size)) >
             0;
}

constexpr BYTE kOidData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr BYTE kOidKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
constexpr BYTE kOidShroudedKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                       0x01, 0x0C, 0x0A, 0x01, 0x02};

// The one private key bag in the unencrypted part of a PKCS#12 file, as
// OpenSSL writes them: *bag gets the bag's value (an EncryptedPrivateKeyInfo
// when *shrouded, else a PrivateKeyInfo). false when there is none, or more
// than one.
bool FindKeyBag(const BYTE* der, DWORD size, Der* bag, bool* shrouded) {
  Der top{der, size}, pfx, version, auth, auth_oid, auth_wrap, auth_data, safes;
  if (!top.Take(0x30, &pfx) || !pfx.Take(0x02, &version) || !pfx.Take(0x30, &auth) ||
      !auth.Take(0x06, &auth_oid) || !auth_oid.Is(kOidData, sizeof kOidData) ||
      !auth.Take(0xA0, &auth_wrap) || !auth_wrap.Take(0x04, &auth_data) ||
      !auth_data.Take(0x30, &safes)) {
    return false;
  }
  int found = 0;
  while (safes.n > 0) {
    Der info, oid, wrap, data, contents;
    if (!safes.Take(0x30, &info) || !info.Take(0x06, &oid)) return false;
    // Encrypted parts hold the certificates, which the system's import reads.
    if (!oid.Is(kOidData, sizeof kOidData)) continue;
    if (!info.Take(0xA0, &wrap) || !wrap.Take(0x04, &data) || !data.Take(0x30, &contents)) {
      return false;
    }
    while (contents.n > 0) {
      Der safe_bag, bag_oid, value;
      if (!contents.Take(0x30, &safe_bag) || !safe_bag.Take(0x06, &bag_oid)) return false;
      bool is_shrouded = bag_oid.Is(kOidShroudedKeyBag, sizeof kOidShroudedKeyBag);
      if (!is_shrouded && !bag_oid.Is(kOidKeyBag, sizeof kOidKeyBag)) continue;
      if (!safe_bag.Take(0xA0, &value)) return false;
      *bag = value;
      *shrouded = is_shrouded;
      ++found;
    }
  }
  return found == 1;
}

}  // namespace

namespace {

// The text for a key of another kind than RSA.
void NotRsaText(const char* path) {
  SetFailureText("the client key %s is no RSA key: only RSA client keys can be used on Windows",
                 path);
}

// Whether the RSA PRIVATEKEYBLOB is the private half of the certificate's
// public key: the same exponent and modulus.
bool KeyMatchesCertificate(const BYTE* blob, DWORD size, PCCERT_CONTEXT cert) {
  const CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
  BYTE* pub = nullptr;
  DWORD pub_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, info.PublicKey.pbData,
                           info.PublicKey.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &pub,
                           &pub_size)) {
    return false;  // no RSA key in the certificate
  }
  constexpr DWORD kHead = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  bool same = false;
  if (size >= kHead && pub_size >= kHead) {
    RSAPUBKEY mine;
    RSAPUBKEY theirs;
    std::memcpy(&mine, blob + sizeof(BLOBHEADER), sizeof mine);
    std::memcpy(&theirs, pub + sizeof(BLOBHEADER), sizeof theirs);
    const DWORD modulus = mine.bitlen / 8;
    same = mine.bitlen == theirs.bitlen && mine.pubexp == theirs.pubexp &&
           size - kHead >= modulus && pub_size - kHead >= modulus &&
           std::memcmp(blob + kHead, pub + kHead, modulus) == 0;
  }
  LocalFree(pub);
  return same;
}

}  // namespace

TlsFailure Credentials::UseKeyBlob(BYTE* blob, DWORD size, const BYTE* cert, DWORD cert_size,
                                   const char* cert_path, const char* key_path,
                                   TlsFailure at_fault) {
  client_cert_ = CertCreateCertificateContext(X509_ASN_ENCODING, cert, cert_size);
  if (client_cert_ == nullptr) {
    SetFailureText("the client certificate %s cannot be decoded (error 0x%08lX)", cert_path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  if (!KeyMatchesCertificate(blob, size, client_cert_)) {
    SetFailureText("the key does not belong to the certificate (another public key)");
    return at_fault;
  }
  // The key lives in a provider of no container (a verification context):
  // it is in this process's memory alone (where the provider writes it to
  // the registry all the same, ClientKeyScope keeps that in memory too),
  // and goes with the process however it ends. Not exportable: SChannel
  // signs with it where it is.
  bool ok = CryptAcquireContextW(&key_prov_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY key = 0;
  // AT_KEYEXCHANGE: the key use SChannel signs the handshake with.
  if (ok) {
    reinterpret_cast<BLOBHEADER*>(blob)->aiKeyAlg = CALG_RSA_KEYX;
    ok = CryptImportKey(key_prov_, blob, size, 0, 0, &key);
  }
  const DWORD error = GetLastError();
  if (key != 0) CryptDestroyKey(key);
  if (!ok) {
    SetFailureText("the client key %s cannot be imported (error 0x%08lX)", key_path,
                   static_cast<unsigned long>(error));
    return at_fault;
  }
  CERT_KEY_CONTEXT context{};
  context.cbSize = sizeof context;
  context.hCryptProv = key_prov_;
  context.dwKeySpec = AT_KEYEXCHANGE;
  // The provider stays ours to release, after the certificate.
  if (!CertSetCertificateContextProperty(client_cert_, CERT_KEY_CONTEXT_PROP_ID,
                                         CERT_STORE_NO_CRYPT_RELEASE_FLAG, &context)) {
    SetFailureText("the client key of %s cannot be attached (error 0x%08lX)", cert_path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  return TlsFailure::kNone;
}

TlsFailure Credentials::UseRsaKey(const BYTE* der, DWORD size, const BYTE* cert, DWORD cert_size,
                                  const char* cert_path, const char* key_path,
                                  TlsFailure at_fault) {
  BYTE* blob = nullptr;
  DWORD blob_size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, der, size,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_size)) {
    SetFailureText("the client key %s cannot be decoded (error 0x%08lX)", key_path,
                   static_cast<unsigned long>(GetLastError()));
    return at_fault;
  }
  TlsFailure f = UseKeyBlob(blob, blob_size, cert, cert_size, cert_path, key_path, at_fault);
  SecureZeroMemory(blob, blob_size);
  LocalFree(blob);
  return f;
}

TlsFailure Credentials::LoadPkcs12(const char* path, const char* password) {
  FileBytes file;
  if (!file.Read(path)) {
    SetFailureText("the client certificate %s cannot be read (error %lu)", path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  WideText wide;
  if (!wide.Set(password != nullptr ? password : "")) {
    SetFailureText("the client certificate's password cannot be converted");
    return TlsFailure::kClientCert;
  }
  CRYPT_DATA_BLOB blob;
  blob.cbData = file.Size();
  blob.pbData = const_cast<BYTE*>(file.Data());
  if (!PFXIsPFXBlob(&blob)) {
    SetFailureText("the client certificate %s is no PKCS#12 file", path);
    return TlsFailure::kClientCert;
  }
  // A key of another kind than RSA, where this file can read it, is named
  // for what it is: some systems' import refuses it as if the password were
  // wrong.
  Der bag;
  bool shrouded = false;
  if (FindKeyBag(file.Data(), file.Size(), &bag, &shrouded)) {
    BYTE* plain = nullptr;
    DWORD plain_size = 0;
    bool other_kind = false;
    if (!shrouded) {
      other_kind = IsPkcs8(bag.p, bag.n) && !IsRsaPkcs8(bag.p, bag.n);
    } else if (DecryptPkcs8(bag.p, bag.n, password, path, &plain, &plain_size)) {
      other_kind = IsPkcs8(plain, plain_size) && !IsRsaPkcs8(plain, plain_size);
      SecureZeroMemory(plain, plain_size);
      delete[] plain;
    }
    if (other_kind) {
      NotRsaText(path);
      return TlsFailure::kClientCert;
    }
  }
  // The key stays in memory: an import that would persist it is never
  // asked for, whatever the system then refuses.
  HCERTSTORE store = PFXImportCertStore(&blob, wide.Get(), PKCS12_NO_PERSIST_KEY);
  if (store == nullptr && (password == nullptr || password[0] == '\0')) {
    store = PFXImportCertStore(&blob, nullptr, PKCS12_NO_PERSIST_KEY);
  }
  if (store == nullptr) {
    DWORD error = GetLastError();
    SetFailureText("the client certificate %s cannot be opened (wrong password?) (error 0x%08lX)",
                   path, static_cast<unsigned long>(error));
    return TlsFailure::kClientCert;
  }
  client_store_ = store;
  // The certificate with a private key is ours; the others are its chain.
  PCCERT_CONTEXT imported = nullptr;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD size = 0;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(cert, CERT_KEY_PROV_HANDLE_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(cert, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &size)) {
      imported = CertDuplicateCertificateContext(cert);
      CertFreeCertificateContext(cert);
      break;
    }
  }
  if (imported == nullptr) {
    SetFailureText("the client certificate %s holds no certificate with its key", path);
    return TlsFailure::kClientCert;
  }
  // The key itself is read from the file where it is in a form read here:
  // some systems' import spoils a key whose private exponent is shorter
  // than the modulus.
  if (FindKeyBag(file.Data(), file.Size(), &bag, &shrouded)) {
    BYTE* plain = nullptr;
    DWORD plain_size = 0;
    if (!shrouded || DecryptPkcs8(bag.p, bag.n, password, path, &plain, &plain_size)) {
      const BYTE* info = shrouded ? plain : bag.p;
      const DWORD info_size = shrouded ? plain_size : bag.n;
      const BYTE* rsa = nullptr;
      DWORD rsa_size = 0;
      TlsFailure f = TlsFailure::kClientCert;
      if (RsaKeyOfPkcs8(info, info_size, &rsa, &rsa_size)) {
        f = UseRsaKey(rsa, rsa_size, imported->pbCertEncoded, imported->cbCertEncoded, path, path,
                      TlsFailure::kClientCert);
      } else {
        NotRsaText(path);
      }
      if (plain != nullptr) {
        SecureZeroMemory(plain, plain_size);
        delete[] plain;
      }
      DropImportedKey(imported);
      return f;
    }
  }
  // The key is one this file cannot read itself (a legacy encryption, or
  // in an encrypted part): the import's is used where it holds the key in
  // memory, as PKCS12_NO_PERSIST_KEY asks. One left in a container of the
  // user's goes at once, with the session refused: the key may not outlive
  // its use.
  wchar_t container[128];
  wchar_t provider[128];
  DWORD type = 0;
  if (!ImportedContainer(imported, container, sizeof container / sizeof container[0], provider,
                         sizeof provider / sizeof provider[0], &type)) {
    client_cert_ = imported;
    return TlsFailure::kNone;
  }
  DropImportedKey(imported);
  SetFailureText(
      "the client certificate %s holds its key in a form this system cannot keep in memory "
      "(legacy 3DES or RC2 encryption?): convert it with openssl pkcs12 -export -keypbe "
      "AES-256-CBC -certpbe AES-256-CBC",
      path);
  return TlsFailure::kClientCert;
}

void Credentials::DropImportedKey(PCCERT_CONTEXT imported) {
  wchar_t container[128];
  wchar_t provider[128];
  DWORD type = 0;
  bool persisted = ImportedContainer(imported, container, sizeof container / sizeof container[0],
                                     provider, sizeof provider / sizeof provider[0], &type);
  CertFreeCertificateContext(imported);
  CertCloseStore(client_store_, 0);
  client_store_ = nullptr;
  if (persisted) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container, provider[0] != 0 ? provider : nullptr, type,
                         CRYPT_DELETEKEYSET);
  }
}

TlsFailure Credentials::LoadPem(const char* cert_path, const char* key_path, const char* password) {
  FileBytes cert_file;
  if (!cert_file.Read(cert_path)) {
    SetFailureText("the client certificate %s cannot be read (error %lu)", cert_path,
                   static_cast<unsigned long>(GetLastError()));
    return TlsFailure::kClientCert;
  }
  std::size_t pos = 0;
  PemBlock cert_block;
  if (!cert_block.Next(cert_file.Text(), &pos, "CERTIFICATE") || cert_block.Size() == 0) {
    SetFailureText("the client certificate %s holds no certificate", cert_path);
    return TlsFailure::kClientCert;
  }
  // The key's own file, when it has one, is what a failure from here on
  // is about.
  TlsFailure at_fault = TlsFailure::kClientCert;
  FileBytes key_file;
  const FileBytes* keys = &cert_file;
  if (key_path != nullptr && key_path[0] != '\0') {
    at_fault = TlsFailure::kClientKey;
    if (!key_file.Read(key_path)) {
      SetFailureText("the client key %s cannot be read (error %lu)", key_path,
                     static_cast<unsigned long>(GetLastError()));
      return at_fault;
    }
    keys = &key_file;
  } else {
    key_path = cert_path;
  }
  // An RSA key: PKCS#8, encrypted PKCS#8 or PKCS#1.
  PemBlock key_block;
  const BYTE* rsa_der = nullptr;
  DWORD rsa_size = 0;
  BYTE* decrypted = nullptr;
  DWORD decrypted_size = 0;
  pos = 0;
  if (key_block.Next(keys->Text(), &pos, "PRIVATE KEY") && key_block.Size() > 0) {
    if (!RsaKeyOfPkcs8(key_block.Data(), key_block.Size(), &rsa_der, &rsa_size)) {
      NotRsaText(key_path);
    }
  } else if (pos = 0;
             key_block.Next(keys->Text(), &pos, "ENCRYPTED PRIVATE KEY") && key_block.Size() > 0) {
    if (!DecryptPkcs8(key_block.Data(), key_block.Size(), password, key_path, &decrypted,
                      &decrypted_size)) {
      return at_fault;
    }
    if (!RsaKeyOfPkcs8(decrypted, decrypted_size, &rsa_der, &rsa_size)) {
      if (IsPkcs8(decrypted, decrypted_size)) {
        NotRsaText(key_path);
      } else {
        SetFailureText("the client key %s cannot be decrypted (wrong password?)", key_path);
      }
    }
  } else if (pos = 0;
             key_block.Next(keys->Text(), &pos, "RSA PRIVATE KEY") && key_block.Size() > 0) {
    rsa_der = key_block.Data();
    rsa_size = key_block.Size();
  } else if (pos = 0; key_block.Next(keys->Text(), &pos, "EC PRIVATE KEY")) {
    NotRsaText(key_path);
  } else {
    SetFailureText("the client key %s holds no private key", key_path);
  }
  TlsFailure f = at_fault;
  if (rsa_der != nullptr) {
    f = UseRsaKey(rsa_der, rsa_size, cert_block.Data(), cert_block.Size(), cert_path, key_path,
                  at_fault);
  }
  if (decrypted != nullptr) {
    SecureZeroMemory(decrypted, decrypted_size);
    delete[] decrypted;
  }
  return f;
}

// Earlier versions put a client key into a container of the user's key
// store named "plinkard-PID-ADDRESS" and removed it at the session's end; a
// host that was killed left it there, for good. The containers of processes
// that no longer run go before a client key is read (a few registry reads).
std::string CredentialsKey(const TlsConfig& config) {
  std::string key;
  for (const char* path :
       {config.ca_file, config.crl_file, config.client_cert, config.client_key}) {
    if (path != nullptr && path[0] != '\0') AppendFileIdentity(&key, path);
    key.push_back('\n');
  }
  // No password and an empty one are the same to the loaders.
  const char* password = config.key_password != nullptr ? config.key_password : "";
  AppendDigest(&key, reinterpret_cast<const unsigned char*>(password), std::strlen(password));
  return key;
}

void RemoveLeftoverContainers() {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return;
  constexpr int kMaxLeftovers = 64;
  char names[kMaxLeftovers][64];
  int count = 0;
  char name[1024];
  for (DWORD flag = CRYPT_FIRST; count < kMaxLeftovers; flag = CRYPT_NEXT) {
    DWORD size = sizeof name;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flag)) {
      break;
    }
    name[sizeof name - 1] = '\0';
    unsigned long pid = 0;
    int end = 0;
    if (std::strncmp(name, "plinkard-", 9) != 0 || std::strlen(name) >= sizeof names[0] ||
        std::sscanf(name + 9, "%lu-%*[0-9A-Fa-fx]%n", &pid, &end) != 1 || end == 0 ||
        name[9 + end] != '\0') {
      continue;
    }
    // This process makes no such container: one of its number is an old
    // one's. Another process that runs may be an earlier version at work
    // (or have the old one's number now): its container stays.
    HANDLE process = pid != GetCurrentProcessId()
                         ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))
                         : nullptr;
    if (process != nullptr) {
      CloseHandle(process);
      continue;
    }
    std::memcpy(names[count++], name, std::strlen(name) + 1);
  }
  CryptReleaseContext(prov, 0);
  for (int i = 0; i < count; ++i) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextA(&gone, names[i], nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }
}

TlsFailure Credentials::LoadClientCertificate(const TlsConfig& config) {
  if (EndsWithNoCase(config.client_cert, ".p12") || EndsWithNoCase(config.client_cert, ".pfx")) {
    return LoadPkcs12(config.client_cert, config.key_password);
  }
  return LoadPem(config.client_cert, config.client_key, config.key_password);
}

namespace {

// Whether the system is wine: its key providers write every key they import
// or make to the user's registry (a verification context's, and a PKCS#12
// import's asked not to persist it, alike), protected by the user's DPAPI
// key alone, and its SChannel reads a client key from there.
bool KeyProvidersPersistEveryKey() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Where those providers keep the keys of a container, under the user's
// registry root: the unnamed one's (a verification context's) is the top.
constexpr const wchar_t* kKeyStorePath[] = {
    L"Software", L"Software\\Wine", L"Software\\Wine\\Crypto", L"Software\\Wine\\Crypto\\RSA"};

}  // namespace

ClientKeyScope::ClientKeyScope() {
  mutex_ = CreateMutexW(nullptr, FALSE, L"Local\\plinkard-key-import");
  if (mutex_ != nullptr) {
    const DWORD r = WaitForSingleObject(mutex_, 10000);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  if (!KeyProvidersPersistEveryKey()) return;
  needed_ = true;
  _snwprintf(name_, sizeof name_ / sizeof name_[0] - 1, L"Software\\plinkard-keys-%lu",
             static_cast<unsigned long>(GetCurrentProcessId()));
  if (RegCreateKeyExW(HKEY_CURRENT_USER, name_, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &root_, nullptr) != ERROR_SUCCESS) {
    root_ = nullptr;
    return;
  }
  // The providers' own path, made volatile beforehand: their writes land in
  // it, and their containers of a name (which would have to be lasting
  // keys under a volatile one) cannot be made at all.
  for (const wchar_t* path : kKeyStorePath) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    RegCloseKey(key);
  }
  active_ = RegOverridePredefKey(HKEY_CURRENT_USER, root_) == ERROR_SUCCESS;
}

ClientKeyScope::~ClientKeyScope() {
  if (active_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  if (root_ != nullptr) {
    RegCloseKey(root_);
    RegDeleteTreeW(HKEY_CURRENT_USER, name_);
    RegDeleteKeyW(HKEY_CURRENT_USER, name_);
  }
  if (held_) ReleaseMutex(mutex_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

}  // namespace plk::platform::win32_tls
