// Shared helpers of the cipher tests: hex conversion and OpenSSL's EVP as
// the independent reference (with the legacy provider for DES, RC2, RC4).
#ifndef KV_CIPHER_TEST_UTIL_H
#define KV_CIPHER_TEST_UTIL_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "KvTypes.h"

namespace kvtest {

using Bytes = std::vector<u8>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes Pattern(size_t n, u32 seed) {
  Bytes out(n);
  u32 x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<u8>(x >> 16);
  }
  return out;
}

// Loads the default and legacy providers once per test program.
class OpenSslProviders {
 public:
  static OpenSslProviders& Get() {
    static OpenSslProviders instance;
    return instance;
  }
  bool HasLegacy() const { return legacy_ != nullptr; }
  ~OpenSslProviders() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }

 private:
  OpenSslProviders()
      : default_(OSSL_PROVIDER_load(nullptr, "default")),
        legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {}
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

// One EVP operation without padding; rc2Bits > 0 sets the RC2 key length and
// effective key bits. Returns false when OpenSSL refuses.
inline bool EvpCrypt(const char* name, bool encrypt, const Bytes& key, const u8* iv,
                     const Bytes& in, Bytes* out, unsigned rc2Bits = 0) {
  OpenSslProviders::Get();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = cipher && ctx && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr);
  if (ok && rc2Bits) {
    size_t keyLen = key.size();
    unsigned bits = rc2Bits;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLen),
                           OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                           OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_set_params(ctx, params);
  } else if (ok && EVP_CIPHER_get_key_length(cipher) != static_cast<int>(key.size())) {
    ok = EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  }
  ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv, encrypt, nullptr) &&
       EVP_CIPHER_CTX_set_padding(ctx, 0);
  out->assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  ok = ok && EVP_CipherUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) &&
       EVP_CipherFinal_ex(ctx, out->data() + n1, &n2);
  if (ok) out->resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok;
}

}  // namespace kvtest

#endif
