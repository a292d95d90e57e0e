// The PIN material of the token's PIN commands computed independently with
// OpenSSL's EVP interface: the PIN key (SHA-1), SM4 in ECB mode and the SM4
// CBC-MAC with 0x80 padding that ends CHANGE PIN and UNBLOCK PIN; and the
// layout of the remote-unblock request.
#ifndef COS_PIN_REFERENCE_H
#define COS_PIN_REFERENCE_H

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "KvTypes.h"

namespace costest {

using PinBytes = std::vector<u8>;

inline PinBytes PinOf(const std::string& text) { return PinBytes(text.begin(), text.end()); }

inline PinBytes RefPinKey(const PinBytes& pin) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(pin.data(), pin.size(), digest, &length, EVP_sha1(), nullptr);
  return PinBytes(digest, digest + 16);
}

inline PinBytes RefSm4(const EVP_CIPHER* cipher, const PinBytes& key, const PinBytes& iv,
                       const PinBytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  PinBytes out(data.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

inline PinBytes RefSm4Ecb(const PinBytes& key, const PinBytes& data) {
  return RefSm4(EVP_sm4_ecb(), key, {}, data);
}

// ISO/IEC 9797-1 padding method 2, CBC over every block, first 4 bytes of
// the last one.
inline PinBytes RefSm4Mac(const PinBytes& key, const PinBytes& iv, PinBytes data) {
  data.push_back(0x80);
  while (data.size() % 16) data.push_back(0x00);
  const PinBytes chain = RefSm4(EVP_sm4_cbc(), key, iv, data);
  return PinBytes(chain.end() - 16, chain.end() - 12);
}

// {length, 00, PIN, 80} with zeros up to whole blocks.
inline PinBytes RefNewPinBlock(const PinBytes& pin) {
  PinBytes block = {static_cast<u8>(pin.size()), 0x00};
  block.insert(block.end(), pin.begin(), pin.end());
  block.push_back(0x80);
  while (block.size() % 16) block.push_back(0x00);
  return block;
}

// The remote-unblock request as the slot layer passes it.
struct RemoteRequest {
  u32 kind;
  u32 unused1;
  u32 hashId;
  u32 unused2;
  const u8* data;
  u32 length;
  u32 unused3;
};
static_assert(offsetof(RemoteRequest, hashId) == 8 && offsetof(RemoteRequest, data) == 16 &&
                  offsetof(RemoteRequest, length) == 24,
              "request layout");

}  // namespace costest

#endif
