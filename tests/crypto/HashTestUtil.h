// Helpers of the digest and HMAC tests: hex text, patterned data and
// OpenSSL's EVP digests as the independent reference.
#ifndef KV_HASH_TEST_UTIL_H
#define KV_HASH_TEST_UTIL_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KvTypes.h"

namespace kvtest {

using Bytes = std::vector<u8>;

inline std::string Hex(const u8* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Deterministic bytes that differ from one call to the next.
inline Bytes Pattern(size_t n, u32 seed) {
  Bytes b(n);
  u32 x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<u8>(x);
  }
  return b;
}

// Digest of data by OpenSSL's EVP under its algorithm name.
inline Bytes EvpDigest(const char* name, const Bytes& data) {
  Bytes out;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) return out;
  out.resize(EVP_MD_get_size(md));
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr)) out.clear();
  EVP_MD_free(md);
  return out;
}

// HMAC by OpenSSL's EVP_MAC with the digest of that name.
inline Bytes EvpHmac(const char* name, const Bytes& key, const Bytes& data) {
  Bytes out;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is handed over as one byte of length 0.
  static const u8 kNoKey[1] = {0};
  size_t len = 0;
  out.resize(EVP_MAX_MD_SIZE);
  if (!ctx || !EVP_MAC_init(ctx, key.empty() ? kNoKey : key.data(), key.size(), params) ||
      !EVP_MAC_update(ctx, data.data(), data.size()) ||
      !EVP_MAC_final(ctx, out.data(), &len, out.size()))
    len = 0;
  out.resize(len);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

}  // namespace kvtest

#endif
