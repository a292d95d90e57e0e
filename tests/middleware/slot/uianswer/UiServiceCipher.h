// The dialog service's side of the request protection, as the headless
// answerer and the dialog fuzz target play it: the body of a 4096-byte block
// enciphered or deciphered with three-key 3DES in ECB mode under the key of
// the block's nonce, and the cipher flag set to match.
#ifndef UI_SERVICE_CIPHER_H
#define UI_SERVICE_CIPHER_H

#include <cstring>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "SafeCommunication.h"

namespace uiservice {

constexpr u32 kBlockSize = 4096;
constexpr u32 kOffNonce = 24, kOffToken = 40, kOffCipher = 296, kOffBody = 312;
constexpr u32 kNonceSize = 16, kTokenSize = 80, kBodySize = 3104;

inline bool CipherBody(u8* block, bool encrypt) {
  u8 key[24];
  int keyLength = sizeof key;
  if (SafeCommunication::TripleDes168GenKey(block + kOffNonce, kNonceSize, key, keyLength) != 1)
    return false;
  u8 work[kBodySize];
  u32 length = kBodySize;
  const u32 rv =
      encrypt ? KvSymmEncEcb(KV_SYMM_3DES_3KEY, key, block + kOffBody, kBodySize, work, &length)
              : KvSymmDecEcb(KV_SYMM_3DES_3KEY, key, block + kOffBody, kBodySize, work, &length);
  KvMemSafeClear(key, sizeof key);
  if (rv != KV_OK) {
    KvMemSafeClear(work, sizeof work);
    return false;
  }
  std::memcpy(block + kOffBody, work, kBodySize);
  KvMemSafeClear(work, sizeof work);
  const u32 flag = encrypt ? 1 : 0;
  std::memcpy(block + kOffCipher, &flag, sizeof flag);
  return true;
}

// The check of a received request: the authentication token must verify and
// an enciphered body decipher. The body is deciphered in place.
inline bool CheckRequest(u8* block, bool* enciphered, bool* tokenOk) {
  u32 flag = 0;
  std::memcpy(&flag, block + kOffCipher, sizeof flag);
  *enciphered = flag == 1;
  *tokenOk = SafeCommunication::VerifyAuthenticationParam(block + kOffToken, kTokenSize) == 1;
  return !*enciphered || CipherBody(block, false);
}

}  // namespace uiservice

#endif
