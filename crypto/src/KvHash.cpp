// The KvHash functions of the algorithm facade; the logic is in tinyHash.
#include "KvHash.h"

#include "tinyHash.h"

extern "C" {

// Exposes hashing to C callers by passing each call with its arguments unchanged to tinyHash and
// returning its result. The handle stored by KvHashInit is what the update, final, query and
// release calls take, while the parameter, OID and one-shot calls work from an algorithm id alone.
u32 KvHashInit(void** phHash, const void* mid, u32 algId) {
  return tinyHashInit(phHash, mid, algId);
}

u32 KvHashUpdate(void* hHash, const void* data, u32 len) {
  return tinyHashUpdate(hHash, data, len);
}

u32 KvHashFinal(void* hHash, void* out) { return tinyHashFinal(hHash, out); }

u32 KvHashRelease(void* hHash) { return tinyHashRelease(hHash); }

u32 KvHashGetAlgId(void* hHash, u32* pAlgId) { return tinyHashGetAlgId(hHash, pAlgId); }

u32 KvHashGetInfo(void* hHash, u32* pBlockSize, u32* pMidSize, u32* pDigestSize) {
  return tinyHashGetInfo(hHash, pBlockSize, pMidSize, pDigestSize);
}

u32 KvHashGetParam(u32 algId, u32* pBlockSize, u32* pMidSize, u32* pDigestSize) {
  return tinyHashGetParam(algId, pBlockSize, pMidSize, pDigestSize);
}

// Unlike its neighbours, the result is used as a digest length, not a status: HmacKeyConvert takes
// 0 as failure.
u32 KvHashData(u32 algId, const void* data, u32 len, void* out) {
  return tinyHashData(algId, data, len, out);
}

u32 KvHashGetOid(u32 algId, void* out) { return tinyHashGetOid(algId, out); }

u32 KvHashGetMidValue(void* hHash, void* out, u32* pCount) {
  return tinyHashGetMidValue(hHash, out, pCount);
}

u32 KvHashSetMidValue(void* hHash, const void* in, u32 count) {
  return tinyHashSetMidValue(hHash, in, count);
}

}  // extern "C"
