// This build's SKF hooks: default-PIN verification before signing while the
// user PIN is still the initial one, key protection mode by container name,
// cached-PIN verification, the SAR code of a login with no cached PIN and
// the session-key blob in the token's raw form.
#include "KvSkfHooks.h"

#include <cstring>

#include "KvCore.h"
#include "KvP11HooksShared.h"
#include "SkfServices.h"
#include "XSlot.h"

namespace {

constexpr u32 kPinTypeUser = 1;
// No cached PIN to prove the login with: the caller is not logged in
// (SAR_USER_NOT_LOGGED_IN).
constexpr u32 kCachedPinExpired = 0xE060300D;
constexpr u32 kSarNotLoggedIn = 0x0A00002D;
// Session-key record: the fourth u32 names the key whose word decides.
constexpr u32 kSessionKeyKindIndex = 3;
constexpr u32 kSessionKeyKindSignature = 2;

}  // namespace

extern "C" {

u32 SkfHookKeyProtectMode(u32 slotId, u32, u32 containerId, u32, u32 keyUsage, u32,
                          u32* pMode) {
  return kvhooks::ProtectModeByName(slotId, containerId, keyUsage, 5, pMode);
}

// The SKF interface calls this only while the user is not verified and the
// default PIN is known to be the application's user PIN (set or accepted in
// this process), so a signature never costs a try nor ends a login.
u32 SkfHookAutoVerifyPin(u32, u32 slotHandle, u32, u32, u32, u32) {
  u32 maxTries = 0, triesLeft = 0, isInitial = 0;
  u32 rv = XSlotGetPinInfo(slotHandle, kPinTypeUser, &maxTries, &triesLeft, &isInitial);
  if (rv != KV_OK) return rv;
  // A PIN the user has changed is never tried with the default: each try
  // would cost a retry. The cached-PIN and dialog paths of the signature
  // take over.
  if (isInitial != 1) return KV_OK;
  BlkProfileTag* profile = nullptr;
  rv = kvhooks::Profile(&profile);
  if (rv != KV_OK) return rv;
  if (!profile) return KV_ERR_FAILED;
  const u32 pinLen = profile->u4DefUserPinLen < KV_PROFILE_RAW_MAX ? profile->u4DefUserPinLen
                                                                   : KV_PROFILE_RAW_MAX;
  return XSlotVerifyPin(slotHandle, kPinTypeUser, profile->au1DefUserPin, pinLen);
}

u32 SkfHookCachePinVerify(u32, u32 slotHandle, u32) {
  return XSlotCachePinVerifyEx(slotHandle, kPinTypeUser);
}

u32 SkfHookMapError(const char*, u32 result, u32* pSar) {
  if (result != kCachedPinExpired || !pSar) return 0;
  *pSar = kSarNotLoggedIn;
  return 1;
}

u32 SkfHookImportSessionKey(u32, u32, u32 containerId, const u32* pSessionKeyParam,
                            const u8* blob, u32 blobLen, u8** ppOut, u32* pOutLen) {
  if (!pSessionKeyParam || !blob || blobLen == 0 || !ppOut || !pOutLen)
    return KV_ERR_BAD_ARGUMENT;
  u8 info[kvhooks::kContainerInfoSize] = {};
  u32 rv = XSlotCntGetInfo(containerId, info);
  if (rv != KV_OK) return rv;
  kvhooks::WipedHeap out;
  rv = KvMemAlloc(reinterpret_cast<void**>(out.Out()), nullptr, blobLen);
  if (rv != KV_OK) return KV_ERR_NO_MEMORY;
  *out.OutLen() = blobLen;
  const u32 wordAt = pSessionKeyParam[kSessionKeyKindIndex] == kSessionKeyKindSignature
                         ? kvhooks::kContainerInfoWord80
                         : kvhooks::kContainerInfoWord108;
  u32 outLen = blobLen;
  if (kvhooks::LoadU32(info + wordAt) != 0) {
    // An SM2 key: the GM/T 0016 cipher blob becomes x || y || hash || cipher;
    // the conversion checks the blob's own cipher length against blobLen.
    rv = SkfEccCipherToRaw(blob, blobLen, out.data(), &outLen);
    if (rv != KV_OK) return rv;
  } else {
    std::memcpy(out.data(), blob, blobLen);
  }
  *pOutLen = outLen;
  *ppOut = out.Release();
  return KV_OK;
}

}  // extern "C"
