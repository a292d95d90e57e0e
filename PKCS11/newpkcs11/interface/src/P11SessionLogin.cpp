// Login state and PINs: the SO-PIN cache of a slot, the login and PIN
// operations over the slot layer, and C_Login to C_SetPIN.
#include <cstring>
#include <memory>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Token.h"
#include "XSlot.h"

namespace {

constexpr u32 kNoHook = 0xE0600003u;
constexpr u32 kPinKeyLen = 16;
constexpr u32 kPinBlock = 16;
constexpr u32 kPaddingPkcs7 = 5;
constexpr u32 kRecallCapacity = 64;
constexpr CK_ULONG kMaxPinLen = 32;

// A heap block of a secret, wiped before it is freed.
struct WipedHeap {
  void operator()(u8* p) const {
    if (p != nullptr) KvMemSafeClear(p, size);
    delete[] p;
  }
  u32 size;
};
using SecretBlock = std::unique_ptr<u8[], WipedHeap>;

SecretBlock NewSecret(u32 size) {
  return SecretBlock(new (std::nothrow) u8[size](), WipedHeap{size});
}

void FreeSecret(u8*& p, u8& length, u32 size) {
  if (p != nullptr) {
    KvMemSafeClear(p, size);
    delete[] p;
  }
  p = nullptr;
  length = 0;
}

// This process's login of the slot ends: its cached PIN goes, its sessions
// are public again and their private session objects wait, hidden, for the
// next login. The token's verification state, which every process shares,
// is left as it is.
void EndLogin(BlkP11SlotTag* slot) {
  P11ClearPin(slot);
  P11UpdateSessionStates(slot, slot->u8LoginUserType, false);
  (void)P11DropPrivateSessionObjects(slot);
}

// The PIN type of a user type and the handle of the application it lives in.
u32 PinTargetApp(u32 slotId, CK_ULONG userType, u32* pPinType, u32* pApp) {
  char name[P11_APP_NAME_SIZE] = {};
  u32 nameLen = sizeof name;
  const u32 rv = P11UserPinTarget(slotId, userType, pPinType, name, &nameLen);
  return rv != 0 ? rv : P11ResolveApplication(slotId, name, pApp);
}

}  // namespace

void P11ClearPin(BlkP11SlotTag* slot) {
  FreeSecret(slot->pPinKey, slot->u1PinKeyLen, kPinKeyLen);
  FreeSecret(slot->pCachedPin, slot->u1CachedPinLen, slot->u1CachedPinLen);
}

u32 P11CachePin(BlkP11SlotTag* slot, const u8* pin, CK_ULONG pinLen) {
  FreeSecret(slot->pCachedPin, slot->u1CachedPinLen, slot->u1CachedPinLen);
  if (pinLen > kMaxPinLen || (pin == nullptr && pinLen != 0)) return CKR_ARGUMENTS_BAD;
  if (slot->pPinKey == nullptr) {
    SecretBlock key = NewSecret(kPinKeyLen);
    if (!key) return CKR_HOST_MEMORY;
    if (P11TokenRandom(static_cast<u32>(slot->u8SlotId), key.get(), kPinKeyLen) != 0)
      KvGetRand(key.get(), kPinKeyLen);
    slot->pPinKey = key.release();
    slot->u1PinKeyLen = kPinKeyLen;
  }
  // Whole blocks with room for a full block of padding.
  const u32 size = static_cast<u32>(pinLen / kPinBlock + 1) * kPinBlock;
  SecretBlock padded = NewSecret(size);
  SecretBlock sealed = NewSecret(size);
  if (!padded || !sealed) return CKR_HOST_MEMORY;
  u32 length = size;
  u32 rv = KvPadding(pin, static_cast<u32>(pinLen), kPaddingPkcs7, kPinBlock, padded.get(), &length);
  if (rv == 0 && length != size) rv = CKR_GENERAL_ERROR;
  if (rv == 0) rv = KvSymmEncEcb(KV_SYMM_3DES_2KEY, slot->pPinKey, padded.get(), size, sealed.get(), &length);
  if (rv != 0) return rv;
  slot->pCachedPin = sealed.release();
  slot->u1CachedPinLen = static_cast<u8>(size);
  return 0;
}

u32 P11RecallPin(BlkP11SlotTag* slot, u8* out, u32* pLen) {
  if (slot->pCachedPin == nullptr || slot->pPinKey == nullptr) return CKR_USER_NOT_LOGGED_IN;
  const u32 size = slot->u1CachedPinLen;
  if (*pLen < size) return CKR_BUFFER_TOO_SMALL;
  SecretBlock plain = NewSecret(size);
  if (!plain) return CKR_HOST_MEMORY;
  u32 length = size;
  u32 rv = KvSymmDecEcb(KV_SYMM_3DES_2KEY, slot->pPinKey, slot->pCachedPin, size, plain.get(), &length);
  if (rv != 0) return rv;
  length = *pLen;
  rv = KvPaddingRemove(plain.get(), size, kPaddingPkcs7, kPinBlock, out, &length);
  if (rv != 0) {
    KvMemSafeClear(out, *pLen);
    return rv;
  }
  *pLen = length;
  return 0;
}

u32 P11LoginCore(u32 slotId, const u8* pin, CK_ULONG pinLen, CK_USER_TYPE userType) {
  u32 pinType = 0;
  u32 app = 0;
  const u32 rv = PinTargetApp(slotId, userType, &pinType, &app);
  if (rv != 0) return rv;
  const auto hook = g_stProfileHooks.stP11.pfnP11HookLogin;
  if (hook == nullptr) return kNoHook;
  return hook(slotId, app, pinType, pin, static_cast<u8>(pinLen));
}

u32 P11InitPinCore(u32 slotId, const u8* soPin, u32 soLen, const u8* pin, CK_ULONG pinLen) {
  P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  // Both PINs belong to the interface's application: on a token with named
  // applications the slot alone names none.
  u32 app = 0;
  const u32 rv = PinTargetApp(slotId, CKU_USER, nullptr, &app);
  if (rv != 0) return rv;
  return XSlotUnblockPin(app, soPin, soLen & 0xFFu, pin, static_cast<u32>(pinLen & 0xFFu));
}

u32 P11SetPinCore(u32 slotId, CK_ULONG userType, const u8* oldPin, CK_ULONG oldLen,
                  const u8* newPin, CK_ULONG newLen) {
  P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  u32 pinType = 0;
  u32 app = 0;
  const u32 rv = PinTargetApp(slotId, userType, &pinType, &app);
  if (rv != 0) return rv;
  const u32 kind = pinType == CKU_USER ? 1u : pinType == CKU_SO ? 2u : 0u;
  const u32 oldLow = static_cast<u32>(oldLen & 0xFFu);
  const u32 newLow = static_cast<u32>(newLen & 0xFFu);
  if (oldLow == 0 && newLow == 0) return XSlotUiChangePin(app, kind);
  BlkProfileTag* profile = nullptr;
  if (LoadConfig(&profile) == 0 && profile != nullptr && kind != 0) {
    const u32 min = kind == 1 ? profile->u4UserPinMinLen : profile->u4SoPinMinLen;
    const u32 max = kind == 1 ? profile->u4UserPinMaxLen : profile->u4SoPinMaxLen;
    if (newLen < min || newLen > max) return CKR_PIN_LEN_RANGE;
    return XSlotChangePin(app, kind, oldPin, oldLow, newPin, newLow);
  }
  if (newLow != 0) return CKR_PIN_LEN_RANGE;
  return XSlotChangePin(app, kind, oldPin, oldLow, newPin, 0);
}

extern "C" {

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  if (P11IsInitialised() && ulPinLen > kMaxPinLen) return CKR_PIN_INVALID;
  BlkP11SessionTag* session = nullptr;
  return P11Run("C_Login", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    BlkP11SlotTag* slot = nullptr;
    CK_SLOT_ID slotId = 0;
    CK_RV rv = P11LockSession(frame, P11LockKind::Mutex, hSession, &slot, &slotId, &session);
    if (rv != CKR_OK) return rv;
    u32 pinType = static_cast<u32>(userType);
    if (userType != CKU_SO && userType != CKU_USER) {
      rv = P11MapUserType(static_cast<u32>(slotId), userType, &pinType);
      if (rv != CKR_OK) return rv;
    }
    if (P11SessionBusy(session)) return CKR_FUNCTION_FAILED;
    const bool user = P11SessionsInState(slot, P11_STATE_CLASS_USER);
    const bool so = P11SessionsInState(slot, P11_STATE_CLASS_SO);
    if (pinType == CKU_USER) {
      if (user) return CKR_USER_ALREADY_LOGGED_IN;
      if (so) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    } else {
      if (user) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (so) return CKR_USER_ALREADY_LOGGED_IN;
      if (P11SessionsInState(slot, P11_STATE_CLASS_READ_ONLY)) return CKR_SESSION_READ_ONLY_EXISTS;
    }
    rv = P11LoginCore(static_cast<u32>(slotId), pPin, ulPinLen, userType);
    rv = P11SessionGoneResult(hSession, rv);
    // The removal ended the session: its record is gone.
    if (rv == CKR_DEVICE_REMOVED) return rv;
    if (rv == CKR_OK) {
      slot->u8LoginUserType = userType;
      P11UpdateSessionStates(slot, pinType, true);
      if (userType == CKU_SO) (void)P11CachePin(slot, pPin, ulPinLen);
    }
    return P11MapPinRetry(session, rv);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return P11Run("C_Logout", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* session = nullptr;
    CK_RV rv = P11LockSession(frame, P11LockKind::Device, hSession, &slot, nullptr, &session);
    if (rv != CKR_OK) return rv;
    if (P11SessionBusy(session)) return CKR_FUNCTION_FAILED;
    if (P11SessionsInState(slot, P11_STATE_CLASS_PUBLIC)) return CKR_USER_NOT_LOGGED_IN;
    EndLogin(slot);
    return CKR_OK;
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  BlkP11SessionTag* session = nullptr;
  return P11Run("C_InitPIN", [&](P11FrameScope& frame) -> CK_RV {
    if (ulPinLen < 1 || ulPinLen > kMaxPinLen || pPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    BlkP11SlotTag* slot = nullptr;
    CK_SLOT_ID slotId = 0;
    CK_RV rv = P11LockSession(frame, P11LockKind::Device, hSession, &slot, &slotId, &session);
    if (rv != CKR_OK) return rv;
    if (session->state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    if (slot->u8LoginUserType != CKU_SO) return CKR_USER_TYPE_INVALID;
    SecretBlock so = NewSecret(kRecallCapacity);
    if (!so) return CKR_HOST_MEMORY;
    u32 soLen = kRecallCapacity;
    rv = P11RecallPin(slot, so.get(), &soLen);
    // Nothing cached to prove (the SO's PIN was changed in the dialog): the
    // login that cannot be proved ends as well.
    if (rv == CKR_USER_NOT_LOGGED_IN) EndLogin(slot);
    if (rv != CKR_OK) return rv;
    rv = P11InitPinCore(static_cast<u32>(slotId), so.get(), soLen, pPin, ulPinLen);
    // A cached SO PIN that the token refuses is no longer the SO's (another
    // process changed it): sent again it would spend the SO's tries until
    // the PIN is blocked. It goes with the SO's login, which C_Login makes
    // again with the PIN the SO gives.
    if (P11PinRefused(rv)) EndLogin(slot);
    return P11MapPinRetry(session, rv);
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  BlkP11SessionTag* session = nullptr;
  return P11Run("C_SetPIN", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    BlkP11SlotTag* slot = nullptr;
    CK_SLOT_ID slotId = 0;
    CK_RV rv = P11LockSession(frame, P11LockKind::Device, hSession, &slot, &slotId, &session);
    if (rv != CKR_OK) return rv;
    CK_ULONG userType = CKU_USER;
    switch (session->state) {
      case CKS_RW_PUBLIC_SESSION:
        userType = CKU_USER;
        break;
      case CKS_RW_USER_FUNCTIONS:
      case CKS_RW_SO_FUNCTIONS:
        userType = slot->u8LoginUserType;
        break;
      default:
        return CKR_SESSION_READ_ONLY;
    }
    if (ulOldLen > kMaxPinLen || ulNewLen > kMaxPinLen) return CKR_ARGUMENTS_BAD;
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0))
      return CKR_ARGUMENTS_BAD;
    rv = P11SetPinCore(static_cast<u32>(slotId), userType, pOldPin, ulOldLen, pNewPin, ulNewLen);
    // The SO's new PIN is the one C_InitPIN proves from now on; one entered
    // in the dialog is not known here, and the old one would be refused.
    if (rv == CKR_OK && userType == CKU_SO) {
      if (ulNewLen == 0 || P11CachePin(slot, pNewPin, ulNewLen) != CKR_OK) P11ClearPin(slot);
    }
    return P11MapPinRetry(session, rv);
  });
}

}  // extern "C"
