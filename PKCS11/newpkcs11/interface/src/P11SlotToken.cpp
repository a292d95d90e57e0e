// The slot and token functions: slot and token information, the wait for
// device events, token initialisation, the label, and the mechanism frame.
#include <cstring>
#include <ctime>
#include <memory>

#include "KvCore.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "P11Frame.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "SlotLayer.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

constexpr u32 kNoHook = 0xE0600003u;
constexpr u32 kWaitPollMs = 100;
constexpr CK_ULONG kMaxSessions = 65535;
constexpr u32 kSlotPresent = 1u;
constexpr u32 kSlotWithoutToken = 0xE0603000u;
constexpr u32 kPinTypeUser = 1;
constexpr u32 kPinTypeSo = 2;
constexpr u32 kNoSuchApplication = 0xE0616A88u;

// The build profile through the hook table's first entry.
u32 Profile(BlkProfileTag** ppProfile) {
  *ppProfile = nullptr;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (load == nullptr) return kNoHook;
  (void)load(ppProfile);
  return *ppProfile != nullptr ? 0 : static_cast<u32>(CKR_GENERAL_ERROR);
}

// A token text of the given byte length in a blank-padded field: the text
// ends at its first NUL, and one longer than the field keeps its last
// characters (a serial number's distinguishing end).
void TokenText(CK_UTF8CHAR* field, size_t width, const char* text, u32 length) {
  std::memset(field, ' ', width);
  const size_t n = text != nullptr ? strnlen(text, length) : 0;
  const size_t from = n > width ? n - width : 0;
  if (n != 0) std::memcpy(field, text + from, n - from);
}

// The count-low, final-try and locked flags of one PIN from the tries the
// token reports for it; nothing when it reports none.
CK_FLAGS PinTryFlags(u32 app, u32 pinType, CK_FLAGS countLow, CK_FLAGS finalTry,
                     CK_FLAGS locked) {
  u32 limit = 0, left = 0;
  if (app == 0 || XSlotGetPinInfo(app, pinType, &limit, &left, nullptr) != 0 || limit == 0)
    return 0;
  if (left == 0) return locked;
  CK_FLAGS flags = left < limit ? countLow : 0;
  if (left == 1) flags |= finalTry;
  return flags;
}

// A slot that is there without its token, as the token calls answer it.
CK_RV TokenResult(CK_RV rv) {
  return rv == kSlotWithoutToken ? static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT) : rv;
}

// A token whose application is there is started afresh only by its SO: the
// PIN given (none: the default SO PIN, which it must then still have) is
// verified first, as an SO login verifies it, so a wrong one costs a try and a
// blocked SO PIN stays blocked. A token without the application (card status
// 6A88 when it is opened) has nothing to protect and is initialised as asked.
u32 ProveSoPin(u32 slotId, const BlkP11InitTokenInputTag& input) {
  const u8* pin = input.pPin;
  CK_ULONG pinLen = input.u8PinLen;
  if (pin == nullptr) {
    BlkProfileTag* profile = nullptr;
    const u32 rv = Profile(&profile);
    if (rv != 0) return rv;
    // Without a default SO PIN there is nothing that could be the right one.
    if (profile->u4DefSoPinLen == 0 || profile->u4DefSoPinLen > sizeof profile->au1DefSoPin)
      return CKR_PIN_INCORRECT;
    pin = profile->au1DefSoPin;
    pinLen = profile->u4DefSoPinLen;
  }
  const u32 rv = P11LoginCore(slotId, pin, pinLen, CKU_SO);
  return rv == kNoSuchApplication ? 0u : rv;
}

// The library mutex, then the slot id.
CK_RV LockAndCheckSlot(P11FrameScope& frame, CK_SLOT_ID slotID) {
  const CK_RV rv = frame.Lock(P11LockKind::Mutex);
  return rv != CKR_OK ? rv : P11CheckSlot(slotID, nullptr, nullptr);
}

}  // namespace

u32 P11GetSlotInfoBody(u32 slotId, CK_SLOT_INFO* pInfo) {
  // The slot layer neither locks nor describes a slot without a token: such
  // a slot is answered as present in the list, without a token.
  P11SlotLockScope lock(slotId);
  BlkSlotInfoTag slot{};
  u32 rv = 0;
  if (lock.result() == 0) {
    rv = XSlotGetInfo(slotId, &slot);
    if (rv != 0) return rv;
  } else if (lock.result() != kSlotWithoutToken) {
    return lock.result();
  }
  BlkProfileTag* profile = nullptr;
  rv = Profile(&profile);
  if (rv != 0) return rv;
  std::memset(pInfo, 0, sizeof *pInfo);
  P11PadText(pInfo->slotDescription, sizeof pInfo->slotDescription, profile->szSlotDesc);
  P11PadText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, profile->szManufacturer);
  pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if ((slot.u4Flags & kSlotPresent) != 0) pInfo->flags |= CKF_TOKEN_PRESENT;
  return 0;
}

u32 P11GetTokenInfoBody(u32 slotId, CK_TOKEN_INFO* pInfo) {
  BlkTokenInfoTag token{};
  BlkProfileTag* profile = nullptr;
  CK_FLAGS pinFlags = 0;
  {
    P11SlotLockScope lock(slotId);
    if (lock.result() != 0) return lock.result();
    // The token describes its flags and PIN words by the application the
    // process has open: the interface's own is opened (and kept) first. A
    // token without it still answers.
    char name[P11_APP_NAME_SIZE] = {};
    u32 app = 0;
    if (P11ObjectsAppName(name, sizeof name) == 0) (void)P11ResolveApplication(slotId, name, &app);
    u32 rv = XSlotGetTokenInfo(slotId, &token);
    if (rv != 0) return rv;
    rv = Profile(&profile);
    if (rv != 0) return rv;
    pinFlags = PinTryFlags(app, kPinTypeUser, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                           CKF_USER_PIN_LOCKED) |
               PinTryFlags(app, kPinTypeSo, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY,
                           CKF_SO_PIN_LOCKED);
  }
  std::memset(pInfo, ' ', sizeof *pInfo);
  TokenText(pInfo->label, sizeof pInfo->label, token.achLabel, token.u4LabelLen);
  P11PadText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, profile->szManufacturer);
  std::memcpy(pInfo->model, pInfo->manufacturerID, sizeof pInfo->model);
  TokenText(pInfo->serialNumber, sizeof pInfo->serialNumber, token.achSerial, token.u4SerialLen);
  pInfo->flags = token.u4Flags | CKF_RNG | CKF_LOGIN_REQUIRED | pinFlags;
  pInfo->ulMaxSessionCount = kMaxSessions;
  pInfo->ulMaxRwSessionCount = kMaxSessions;
  P11CountSessions(&P11SlotTable[slotId - 1], &pInfo->ulRwSessionCount,
                   &pInfo->ulSessionCount);
  pInfo->ulMaxPinLen = token.u4UserPinMaxLen & 0xFFu;
  pInfo->ulMinPinLen = token.u4UserPinMinLen & 0xFFu;
  pInfo->ulTotalPublicMemory = token.au4TotalSpaceCopy[0];
  pInfo->ulTotalPrivateMemory = token.au4TotalSpaceCopy[1];
  pInfo->ulFreePublicMemory = token.au4FreeSpaceCopy[0];
  pInfo->ulFreePrivateMemory = token.au4FreeSpaceCopy[1];
  pInfo->hardwareVersion = {0, 1};
  pInfo->firmwareVersion = {0, 1};
  // The host's local time, not a UTC stamp (the token keeps no clock), in
  // the blank-padded field without its terminator.
  char text[sizeof pInfo->utcTime + 1] = {};
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) {
    const size_t n = strftime(text, sizeof text, "%X", &local);
    if (n != 0) std::memcpy(pInfo->utcTime, text, n);
  }
  return 0;
}

CK_RV P11WaitSlotEvent(CK_SLOT_ID* pSlot, bool blocking) {
  // The wait is a call inside the library: C_Finalize wakes it and waits
  // until it has left.
  if (P11EnterCall() != CKR_OK) return CKR_CRYPTOKI_NOT_INITIALIZED;
  struct Leave {
    ~Leave() { P11LeaveCall(); }
  } leave;
  for (;;) {
    if (P11AwaitFinalising(kWaitPollMs)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_ULONG count = 0;
    (void)P11EnumSlots(true, nullptr, &count);
    for (BlkP11SlotTag& record : P11SlotTable) {
      if (record.u8Event.load() == P11_EVENT_NONE) continue;
      bool mutexTaken = false;
      bool deviceTaken = false;
      (void)P11Lock(false, 0, &mutexTaken, &deviceTaken);
      // Another waiter may have reported it in the meantime.
      const bool reported = record.u8Event.exchange(P11_EVENT_NONE) != P11_EVENT_NONE;
      if (reported) *pSlot = record.u8SlotId;
      (void)P11Unlock(0, mutexTaken, deviceTaken);
      if (!reported) continue;
      return CKR_OK;
    }
    if (!blocking) return CKR_NO_EVENT;
  }
}

u32 P11InitTokenBody(u32 slotId, const BlkP11InitTokenInputTag* pInput) {
  const auto hook = g_stProfileHooks.stP11.pfnP11HookInitToken;
  P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  if (hook == nullptr) return kNoHook;
  // The hook refuses a PIN the record cannot hold before it is verified.
  BlkInitTokenParamTag param{};
  u32 rv = hook(slotId, pInput, &param);
  if (rv == 0) rv = ProveSoPin(slotId, *pInput);
  if (rv == 0) rv = XSlotInitToken(slotId, &param);
  KvMemSafeClear(&param, sizeof param);
  return rv;
}

u32 P11SetTokenLabel(u32 slotId, CK_ULONG type, const char* pLabel, CK_ULONG ulLabelLen) {
  if (type != 1 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
  // Read only within ulLabelLen: a text whose NUL does not lie there is
  // longer than the caller said.
  if (std::memchr(pLabel, '\0', ulLabelLen) == nullptr) return CKR_DATA_LEN_RANGE;
  P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  return XSlotChangeLabel(slotId, pLabel);
}

extern "C" {

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return P11Run("C_GetSlotInfo", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    BlkP11SlotTag* record = nullptr;
    rv = P11CheckSlot(slotID, &record, nullptr);
    if (rv != CKR_OK) return rv;
    CK_SLOT_INFO work{};
    rv = P11GetSlotInfoBody(static_cast<u32>(slotID), &work);
    if (rv == CKR_OK) *pInfo = work;
    return rv;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return P11Run("C_GetTokenInfo", [&](P11FrameScope& frame) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = LockAndCheckSlot(frame, slotID);
    if (rv != CKR_OK) return rv;
    CK_TOKEN_INFO work;
    rv = TokenResult(P11GetTokenInfoBody(static_cast<u32>(slotID), &work));
    if (rv == CKR_OK) *pInfo = work;
    return rv;
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  return P11Run("C_WaitForSlotEvent", [&](P11FrameScope&) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
    return P11WaitSlotEvent(pSlot, flags != CKF_DONT_BLOCK);
  });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel) {
  return P11Run("C_InitToken", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = LockAndCheckSlot(frame, slotID);
    if (rv != CKR_OK) return rv;
    // The token would change under this process's own sessions.
    if (!P11SlotTable[slotID - 1].sessions.empty()) return CKR_SESSION_EXISTS;
    // Checked before any copy: a length without a PIN, an empty PIN (which
    // would reach the token as no PIN at all, leaving the default SO PIN),
    // and a length outside the profile's SO-PIN limits.
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    if (pPin != nullptr) {
      if (ulPinLen == 0) return CKR_PIN_LEN_RANGE;
      BlkProfileTag* profile = nullptr;
      if (LoadConfig(&profile) == 0 && profile != nullptr &&
          (ulPinLen < profile->u4SoPinMinLen || ulPinLen > profile->u4SoPinMaxLen))
        return CKR_PIN_LEN_RANGE;
    }
    BlkP11InitTokenInputTag input{};
    P11WipedBytes pin;
    if (pPin != nullptr) {
      pin.bytes.assign(pPin, pPin + ulPinLen);
      input.pPin = pin.bytes.data();
      input.u8PinLen = ulPinLen;
    }
    std::memset(input.achLabel, ' ', sizeof input.achLabel);
    if (pLabel != nullptr) std::memcpy(input.achLabel, pLabel, sizeof input.achLabel);
    return P11MapPinRetry(nullptr, TokenResult(P11InitTokenBody(static_cast<u32>(slotID), &input)));
  });
}

CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG type, CK_UTF8CHAR_PTR pLabel,
                     CK_ULONG ulLabelLen) {
  return P11Run("C_SetTokenInfo", [&](P11FrameScope& frame) -> CK_RV {
    CK_RV rv = LockAndCheckSlot(frame, slotID);
    if (rv != CKR_OK) return rv;
    return TokenResult(P11SetTokenLabel(static_cast<u32>(slotID), type,
                                        reinterpret_cast<const char*>(pLabel), ulLabelLen));
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  return P11Run("C_GetMechanismList", [&](P11FrameScope& frame) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    rv = P11CheckSlot(slotID, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    const CK_ULONG standard = P11MechTableCount();
    const CK_ULONG count = standard + P11VendorMechCount();
    if (pMechanismList == nullptr) {
      *pulCount = count;
      return CKR_OK;
    }
    // A short array learns the count it needs, as clients expect.
    if (*pulCount < count) {
      *pulCount = count;
      return CKR_BUFFER_TOO_SMALL;
    }
    *pulCount = count;
    for (CK_ULONG row = 0; row < standard; ++row) pMechanismList[row] = P11MechTableType(row);
    P11VendorMechList(pMechanismList + standard);
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return P11Run("C_GetMechanismInfo", [&](P11FrameScope& frame) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = LockAndCheckSlot(frame, slotID);
    if (rv != CKR_OK) return rv;
    if (P11MechTableInfo(type, pInfo) == CKR_OK) return CKR_OK;
    if (P11VendorMechInfo(type, pInfo) == CKR_OK) return CKR_OK;
    return CKR_MECHANISM_INVALID;
  });
}

}  // extern "C"
