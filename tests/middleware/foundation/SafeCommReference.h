// The dialog-request authentication token computed independently with
// OpenSSL's EVP interface (SHA-1, DES-EDE3 ECB) and the build's built-in
// values, for the protection's tests and fuzz target. Include after the
// generated SafeCommunicationKeys.h is on the include path.
#ifndef SAFE_COMM_REFERENCE_H
#define SAFE_COMM_REFERENCE_H

#include <openssl/evp.h>

#include <ctime>
#include <vector>

#include "KvTypes.h"
#include "SafeCommunicationKeys.h"

namespace safecommref {

using Bytes = std::vector<u8>;

// Empty when OpenSSL fails, which no comparison takes for a digest.
inline Bytes Sha1(const u8* data, size_t len) {
  Bytes out(20);
  unsigned outLen = 0;
  if (EVP_Digest(data, len, out.data(), &outLen, EVP_sha1(), nullptr) != 1 || outLen != 20)
    return {};
  return out;
}

// Without padding: the input is whole blocks. Empty when OpenSSL fails.
inline Bytes Des3Ecb(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  const bool ok =
      ctx && key.size() == 24 &&
      EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// The token key: the first 12 bytes of SHA-1 of K8 (all 8 bytes), then the
// first 12 of SHA-1 of the nonce.
inline Bytes ExpectedTokenKey(const Bytes& nonce) {
  const Bytes k8 = Sha1(kSafeCommK8, 8);
  const Bytes n = Sha1(nonce.data(), nonce.size());
  if (k8.empty() || n.empty()) return {};
  Bytes key(k8.begin(), k8.begin() + 12);
  key.insert(key.end(), n.begin(), n.begin() + 12);
  return key;
}

inline void PutU32(Bytes& out, u32 v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  out.insert(out.end(), p, p + 4);
}

// A token around 48 bytes of plain text: tag 17 with the nonce, tag 34
// with the text enciphered under the nonce's token key.
inline Bytes SealToken(const Bytes& nonce, const Bytes& plain) {
  Bytes token;
  PutU32(token, 17);
  PutU32(token, static_cast<u32>(nonce.size()));
  token.insert(token.end(), nonce.begin(), nonce.end());
  PutU32(token, 34);
  PutU32(token, 48);
  const Bytes cipher = Des3Ecb(ExpectedTokenKey(nonce), plain, true);
  token.insert(token.end(), cipher.begin(), cipher.end());
  return token;
}

// Body key: SHA-1(M) || A[12..16), M = A B A B, A = SHA-1(seed[0..16))[0..16),
// B = SHA-1(K13)[6..20).
inline Bytes ExpectedBodyKey(const Bytes& seed) {
  const Bytes a = Sha1(seed.data(), 16);
  const Bytes k13 = Sha1(kSafeCommK13, 13);
  Bytes m;
  for (int i = 0; i < 2; ++i) {
    m.insert(m.end(), a.begin(), a.begin() + 16);
    m.insert(m.end(), k13.begin() + 6, k13.end());
  }
  Bytes key = Sha1(m.data(), m.size());
  key.insert(key.end(), a.begin() + 12, a.begin() + 16);
  return key;
}

// A token built here: check value, the broken-down time, "End".
inline Bytes TokenMadeAt(const Bytes& nonce, const std::tm& made, bool reversedK8 = true) {
  Bytes plain;
  for (int i = 0; i < 7; ++i) plain.push_back(kSafeCommK8[reversedK8 ? 6 - i : i]);
  plain.push_back(0);
  for (int w : {made.tm_sec, made.tm_min, made.tm_hour, made.tm_mday, made.tm_mon,
                made.tm_year, made.tm_wday, made.tm_yday, made.tm_isdst})
    PutU32(plain, static_cast<u32>(w));
  plain.insert(plain.end(), {'E', 'n', 'd', 0});
  return SealToken(nonce, plain);
}

}  // namespace safecommref

#endif
