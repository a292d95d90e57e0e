// What the card-OS tests of the virtual token build on their own side: the
// command APDUs written out byte by byte from the command tables, and the
// PIN cryptograms and MACs made with OpenSSL's EVP interface (SHA-1, SM4-ECB,
// SM4-CBC), independent of the token model's code.
#ifndef VT_COS_TEST_UTIL_H
#define VT_COS_TEST_UTIL_H

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vtcos {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Upper-case hex, two digits a byte, as a peer's "send" command takes it.
inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes U16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Extended-length command: CLA INS P1 P2 00 Lc(2) data.
inline Bytes Ext(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  return Cat({cla, ins, p1, p2, 0x00, static_cast<uint8_t>(data.size() >> 8),
              static_cast<uint8_t>(data.size())},
             data);
}
// Command without data: CLA INS P1 P2 00 00 00 (extended Le 0000).
inline Bytes NoData(uint8_t cla, uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0) {
  return {cla, ins, p1, p2, 0x00, 0x00, 0x00};
}
inline Bytes GetChallenge(uint16_t n) {
  return {0x80, 0x50, 0x00, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Name padded with NULs to width bytes.
inline Bytes Padded(const std::string& s, size_t width) {
  Bytes out = Text(s);
  out.resize(width, 0);
  return out;
}

// 80 20: name[32] SO PIN[16] SO tries SO user PIN[16] user tries, file
// rights, two bytes and a u16 of application parameters.
inline Bytes CreateApp(const std::string& name, const std::string& soPin, uint32_t soTries,
                       const std::string& userPin, uint32_t userTries, uint32_t rights) {
  Bytes record = Padded(name, 32);
  record = Cat(record, Padded(soPin, 16));
  record = Cat(record, U32(soTries));
  record = Cat(record, Padded(userPin, 16));
  record = Cat(record, U32(userTries));
  record = Cat(record, U32(rights));
  record = Cat(record, {0x0A, 0x0A, 0x08, 0x00});
  return Ext(0x80, 0x20, 0, 0, record);
}

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// PIN key: the first 16 bytes of SHA-1(PIN).
inline Bytes PinKey(const std::string& pin) {
  Bytes digest = Digest(EVP_sha1(), Text(pin));
  digest.resize(16);
  return digest;
}

inline Bytes Cipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv,
                    const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                    encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return out;
}

inline Bytes Sm4Ecb(const Bytes& key, const Bytes& in) {
  return Cipher(EVP_sm4_ecb(), true, key, {}, in);
}

// SM4 CBC-MAC: 80-padding to whole blocks, SM4-CBC from iv, the first 4
// bytes of the last block.
inline Bytes Sm4Mac(const Bytes& key, const Bytes& iv, Bytes data) {
  data.push_back(0x80);
  while (data.size() % 16) data.push_back(0);
  const Bytes cbc = Cipher(EVP_sm4_cbc(), true, key, iv, data);
  return cbc.size() < 16 ? Bytes() : Bytes(cbc.end() - 16, cbc.end() - 12);
}

inline Bytes ChallengeIv(const Bytes& challenge) {
  Bytes iv(challenge.begin(), challenge.begin() + 8);
  iv.resize(16, 0);
  return iv;
}

// VERIFY: 80 18 00 P2 00 00 12 appId, SM4-ECB under the PIN key of
// {08 00 challenge 80 00..}.
inline Bytes Verify(uint16_t appId, uint8_t p2, const std::string& pin, const Bytes& challenge) {
  Bytes block = {0x08, 0x00};
  block.insert(block.end(), challenge.begin(), challenge.begin() + 8);
  block.push_back(0x80);
  block.resize(16, 0);
  return Ext(0x80, 0x18, 0x00, p2, Cat(U16(appId), Sm4Ecb(PinKey(pin), block)));
}

// The new-PIN block {length, 00, PIN, 80} padded to whole SM4 blocks.
inline Bytes PinBlock(const std::string& pin) {
  Bytes block = {static_cast<uint8_t>(pin.size()), 0x00};
  block = Cat(block, Text(pin));
  block.push_back(0x80);
  while (block.size() % 16) block.push_back(0);
  return block;
}

// CHANGE PIN (84 16 00 P2) and UNBLOCK PIN (84 1A 00 00): appId and the
// new-PIN block under key, then the MAC under key over the command so far.
inline Bytes MacCommand(uint8_t ins, uint8_t p2, uint16_t appId, const std::string& keyPin,
                        const std::string& newPin, const Bytes& challenge) {
  const Bytes key = PinKey(keyPin);
  const Bytes cipher = Sm4Ecb(key, PinBlock(newPin));
  const Bytes partial = Ext(0x84, ins, 0x00, p2, Cat(U16(appId), cipher));
  Bytes command = partial;
  command[6] = static_cast<uint8_t>(cipher.size() + 6);
  return Cat(command, Sm4Mac(key, ChallengeIv(challenge), command));
}
inline Bytes ChangePin(uint16_t appId, uint8_t p2, const std::string& oldPin,
                       const std::string& newPin, const Bytes& challenge) {
  return MacCommand(0x16, p2, appId, oldPin, newPin, challenge);
}
inline Bytes UnblockPin(uint16_t appId, const std::string& soPin, const std::string& newPin,
                        const Bytes& challenge) {
  return MacCommand(0x1A, 0x00, appId, soPin, newPin, challenge);
}

// 80 38 and 80 3A: the application id in the data, the offset's bits 16 to
// 23 in P2.
inline Bytes ReadFile(uint16_t appId, const std::string& name, uint32_t offset, uint16_t count) {
  const Bytes data = Cat(Cat(Cat(Cat(U16(appId), U16(offset & 0xFFFF)), U16(count)), U16(name.size())),
                         Text(name));
  return Ext(0x80, 0x38, 0x00, static_cast<uint8_t>(offset >> 16), data);
}
inline Bytes WriteFile(uint16_t appId, const std::string& name, uint32_t offset, const Bytes& bytes) {
  const Bytes data = Cat(Cat(Cat(Cat(Cat(U16(appId), U16(offset & 0xFFFF)), U16(name.size())), Text(name)),
                             U16(bytes.size())),
                         bytes);
  return Ext(0x80, 0x3A, 0x00, static_cast<uint8_t>(offset >> 16), data);
}

}  // namespace vtcos

#endif
