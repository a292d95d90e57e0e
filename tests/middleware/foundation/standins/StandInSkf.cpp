// Stand-ins of the SKF interface.
#include <cstring>

#include "SkfServices.h"
#include "StandInHookScript.h"
#include "StandInRecorder.h"

// GM/T 0016 ECC cipher blob (x 64, y 64, hash 32, u32 length, cipher) to
// x || y || hash || cipher with 32-byte coordinates; the caller has checked the
// blob's cipher length against its buffer.
extern "C" u32 SkfEccCipherToRaw(const u8* pBlob, u8* pOut, u32* pOutLen) {
  StandInRecord("SkfEccCipherToRaw");
  if (standin::Hooks().cipherToRawResult != 0) return standin::Hooks().cipherToRawResult;
  constexpr u32 kHeader = 64 + 64 + 32 + 4;
  u32 cipherLen = 0;
  if (!pBlob || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  std::memcpy(&cipherLen, pBlob + 160, sizeof cipherLen);
  const u32 need = 96 + cipherLen;
  if (!pOut || *pOutLen < need) {
    *pOutLen = need;
    return pOut ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
  }
  std::memcpy(pOut, pBlob + 32, 32);
  std::memcpy(pOut + 32, pBlob + 96, 32);
  std::memcpy(pOut + 64, pBlob + 128, 32);
  std::memcpy(pOut + 96, pBlob + kHeader, cipherLen);
  *pOutLen = need;
  return KV_OK;
}
