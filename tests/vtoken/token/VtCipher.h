// Block-cipher pieces the token model shares, on OpenSSL directly: ECB
// without padding and the CBC-MACs of the secure session and of the card
// OS's PIN commands.
#ifndef VT_CIPHER_H
#define VT_CIPHER_H

#include <cstdint>
#include <vector>

namespace vt {

// SM4, or for 16-byte 3DES keys the two-key form; false (and *out empty)
// when the data is not whole blocks or OpenSSL fails.
bool VtEcb(bool sm4, bool encrypt, const std::vector<uint8_t>& key,
           const std::vector<uint8_t>& in, std::vector<uint8_t>* out);

// CBC-MAC with ISO/IEC 9797-1 padding method 2 from the initial value iv
// (empty: zeros), first 4 bytes; SM4 throughout, or for 3DES the retail MAC
// (single DES under the first key half, the last block under the whole key).
std::vector<uint8_t> VtCbcMac(bool sm4, const std::vector<uint8_t>& key,
                              const std::vector<uint8_t>& data,
                              const std::vector<uint8_t>& iv = {});

// The token's symmetric algorithm codes (cipher in the upper bits, mode in
// the low byte: 01 ECB, 02 CBC with a zero initial value): SM4 0x00000400,
// SSF33 0x00000200 (run as SM4: the cipher has no public description),
// 3DES two-key 0x80000200 and three-key 0x80000400, AES 0x80000800,
// 0x80001000, 0x80002000. Decrypts whole blocks (and takes PKCS#7 padding
// off when asked); false for another code, a key of the wrong length or data
// that do not open.
bool VtCodeDecrypt(uint32_t code, const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                   bool padding, std::vector<uint8_t>* out);
// One step of the stepwise cipher commands: whole blocks under the cipher of
// the code's upper bits, ECB or CBC from iv as asked, no padding; false for
// an unknown cipher, a key of the wrong length or data that are not whole
// blocks.
bool VtCodeCrypt(uint32_t code, bool cbc, bool encrypt, const std::vector<uint8_t>& key,
                 const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in,
                 std::vector<uint8_t>* out);
// Block size of a code's cipher; 0 for an unknown one.
std::size_t VtCodeBlock(uint32_t code);
// Key length of a code; 0 for a code the token does not know.
std::size_t VtCodeKeyLength(uint32_t code);

}  // namespace vt

#endif
