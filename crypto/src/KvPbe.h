// Password-based encryption shared by the PKCS#7, PKCS#8 and PKCS#12 readers:
// the password forms, key and IV derivation from an AlgorithmIdentifier and
// decryption of the content that follows it.
#ifndef KV_PBE_INTERNAL_H
#define KV_PBE_INTERNAL_H

#include <string>
#include <vector>

#include "KvBer.h"
#include "KvCore.h"
#include "KvPkcs12.h"
#include "KvTypes.h"

namespace kvpbe {

using Bytes = std::vector<u8>;

// A byte buffer wiped when it goes: plaintext keys and derived material.
struct SecretBytes {
  Bytes data;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }
  void Wipe() {
    if (!data.empty()) KvMemSafeClear(data.data(), static_cast<u32>(data.size()));
    data.clear();
  }
};

// Password bytes as given. An empty password has two PKCS#12 forms: no
// BMPString at all, or the terminator 00 00 alone (RFC 7292 B.1, what
// OpenSSL writes); emptyAsPair picks the second.
struct Password {
  const u8* bytes = nullptr;
  u32 len = 0;
  bool emptyAsPair = false;
};

// A count from a file (an iteration count, a key length): a negative
// INTEGER, or one above bound (five or more octets included), gives
// 0xE0600013; anything but an INTEGER 0xE0600003.
u32 ReadCount(const BlkBerTreeTag* node, u32 bound, u32* count);
// An iteration count: ReadCount with the bound KV_PBE_MAX_ITERATIONS.
u32 ReadIterations(const BlkBerTreeTag* node, u32* count);

// NUL-terminated text; null is the empty password.
Password FromText(const char* text);

u32 Pkcs12Kdf(const Password& pass, const u8* salt, u32 saltLen, u8 id, u32 iterations,
              u32 hashAlgId, u8* out, u32 outLen);

u32 VerifyMac(const BlkBerTreeTag* authSafe, const BlkBerTreeTag* macData, const Password& pass);

// Key and IV of one derivation, wiped when it goes.
struct KeyIv {
  u32 symmAlgId = 0;
  u32 mode = 0;
  u8 key[KV_PBE_MAX_KEY] = {};
  u32 keyLen = 0;
  u8 iv[KV_PBE_MAX_KEY] = {};
  u32 ivLen = 0;
  KeyIv() = default;
  KeyIv(const KeyIv&) = delete;
  KeyIv& operator=(const KeyIv&) = delete;
  ~KeyIv() { Clear(); }
  void Clear() {
    KvMemSafeClear(key, sizeof key);
    KvMemSafeClear(iv, sizeof iv);
    symmAlgId = mode = keyLen = ivLen = 0;
  }
};

// PKCS#12 PBE and PBES1 identifiers; 0xE0600003 for any other OID.
u32 Pkcs12PbeKeyIv(const BlkBerTreeTag* algId, const Password& pass, KeyIv& out);
// PBES2 with PBKDF2; 0xE0600013 for another scheme.
u32 Pbes2KeyIv(const BlkBerTreeTag* algId, const Password& pass, KeyIv& out);

// Decrypts the element after the AlgorithmIdentifier node with the key of
// either scheme, removing the PKCS#5 padding.
u32 DecryptAfter(const BlkBerTreeTag* algId, const Password& pass, SecretBytes& plain);

// Content octets of a primitive element, or of the primitive children of a
// constructed one (BER constructed strings); false for anything else.
bool ContentOctets(const BlkBerTreeTag* node, Bytes& out);

// Dotted text of an OID node; empty when it is none.
std::string OidText(const BlkBerTreeTag* node);

}  // namespace kvpbe

#endif
