// Block-cipher pieces of the token model.
#include "VtCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vt {

namespace {

// The low byte of the code picks the mode (0x01 ECB, 0x02 CBC) and the upper 24 bits pick the
// algorithm, so 0x00000402 gives SM4 in CBC. Any other mode or algorithm yields nullptr, which the
// callers must test.
const EVP_CIPHER* CodeCipher(uint32_t code) {
  const bool cbc = (code & 0xFF) == 0x02;
  if ((code & 0xFF) != 0x01 && !cbc) return nullptr;
  switch (code & 0xFFFFFF00u) {
    case 0x00000400: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    // SSF33 has no public description: SM4 stands in under its code.
    case 0x00000200: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
    case 0x80000200: return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    case 0x80000400: return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case 0x80000800: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 0x80001000: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 0x80002000: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

}  // namespace

// Zero means the code is unknown; the length is in bytes, for example 16 for 0x80000201.
std::size_t VtCodeKeyLength(uint32_t code) {
  const EVP_CIPHER* cipher = CodeCipher(code);
  return cipher ? static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) : 0;
}

// The mode comes from the code itself and CBC starts from a zero IV. Empty input fails here, while
// VtCodeCrypt accepts it. Since out is cleared first, it must not be the same vector as in.
bool VtCodeDecrypt(uint32_t code, const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                   bool padding, std::vector<uint8_t>* out) {
  out->clear();
  const EVP_CIPHER* cipher = CodeCipher(code);
  if (!cipher || key.size() != VtCodeKeyLength(code) || in.empty() ||
      in.size() % static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher)) != 0)
    return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const std::vector<uint8_t> iv(16, 0);
  // OpenSSL may write up to a block beyond the input length while decrypting, so the buffer has
  // room to spare.
  out->assign(in.size() + 32, 0);
  int n1 = 0, n2 = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
                  EVP_DecryptUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out->data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A padding error shows up only in the final call, after earlier plaintext has been written. The
  // wipe has to come before the resize, which would drop the size but leave the bytes in memory.
  if (!ok) OPENSSL_cleanse(out->data(), out->size());
  out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return ok;
}

// Forcing the mode byte to ECB makes the answer independent of the mode in the code: 0x00000400
// and 0x00000402 both give 16.
std::size_t VtCodeBlock(uint32_t code) {
  const EVP_CIPHER* cipher = CodeCipher((code & 0xFFFFFF00u) | 0x01);
  return cipher ? static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher)) : 0;
}

// The cbc flag replaces the mode byte of the code. Input must be whole blocks, as no padding is
// added or removed.
bool VtCodeCrypt(uint32_t code, bool cbc, bool encrypt, const std::vector<uint8_t>& key,
                 const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in,
                 std::vector<uint8_t>* out) {
  out->clear();
  const EVP_CIPHER* cipher = CodeCipher((code & 0xFFFFFF00u) | (cbc ? 0x02 : 0x01));
  if (!cipher || key.size() != VtCodeKeyLength((code & 0xFFFFFF00u) | 0x01)) return false;
  const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
  if (in.size() % block != 0) return false;
  if (in.empty()) return true;
  std::vector<uint8_t> chain(block, 0);
  // A short IV is filled up with zeros and a long one is cut to the block size.
  for (std::size_t i = 0; i < iv.size() && i < block; ++i) chain[i] = iv[i];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out->assign(in.size() + block, 0);
  int n1 = 0, n2 = 0;
  const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), chain.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out->data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out->data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return ok;
}

bool VtEcb(bool sm4, bool encrypt, const std::vector<uint8_t>& key,
           const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  if (key.size() != 16) {
    out->clear();
    return false;
  }
  return VtCodeCrypt(sm4 ? 0x00000401u : 0x80000201u, false, encrypt, key, {}, in, out);
}

std::vector<uint8_t> VtCbcMac(bool sm4, const std::vector<uint8_t>& key,
                              const std::vector<uint8_t>& data, const std::vector<uint8_t>& iv) {
  const size_t block = sm4 ? 16 : 8;
  std::vector<uint8_t> padded = data;
  // The marker is added even to whole blocks: with 8-byte blocks, 5 bytes grow to 8 and 8 bytes
  // grow to 16.
  padded.push_back(0x80);
  while (padded.size() % block) padded.push_back(0);
  std::vector<uint8_t> single(key.begin(), key.begin() + 8);
  single.insert(single.end(), key.begin(), key.begin() + 8);  // EDE with K1 = K2 is DES
  std::vector<uint8_t> chain(block, 0), out;
  for (size_t i = 0; i < iv.size() && i < block; ++i) chain[i] = iv[i];
  for (size_t i = 0; i < padded.size(); i += block) {
    // CBC is chained by hand because the DES variant changes keys midway: single DES for the
    // earlier blocks, two-key triple DES for the last.
    for (size_t j = 0; j < block; ++j) chain[j] ^= padded[i + j];
    const bool last = i + block == padded.size();
    if (!VtEcb(sm4, true, sm4 || last ? key : single, chain, &out)) return {};
    chain = out;
  }
  // The MAC is the first four bytes of the last cipher block.
  chain.resize(4);
  return chain;
}

}  // namespace vt
