// Alternative slot hook bodies for PIN entry, PIN change, PIN verification
// and the confirmation policy, kept for builds whose tables reference them.
// PIN answers, PIN blocks and session keys are wiped on every path.
#include <cstring>
#include <type_traits>

#include "KvSlotHooks.h"
#include "KvSlotHooksToken.h"
#include "KvSystem.h"

using namespace kvslothooks;

// A build's table may put the body in the entry it is named after.
static_assert(std::is_same<decltype(&SlotHookVerifyPin),
                           decltype(BlkSlotHooksTag::pfnSlotHookVerifyPin)>::value,
              "SlotHookVerifyPin fits its entry");

namespace {

constexpr u32 kErrRemoteSession = 0xE0603011u;
constexpr u32 kErrNoCachedPin = 0xE060300Du;
constexpr u32 kErrCachedPinTooLong = 0xE060300Cu;
constexpr u32 kChangeInitialFlag = 0x8000u;
constexpr u32 kPinTypeDevice = 4;
constexpr u32 kPinTypeFinger = 6;
constexpr u32 kPinTypeUserBlock = 17;  // the user PIN in the form the cache keeps
constexpr u32 kPinCacheRecordSize = 72;
constexpr u32 kOpSignData = 3;
constexpr u8 kEmptyPin[1] = {0};

// The low four bits are ignored, so sixteen results count as a wrong PIN: 0xE06163C0 and
// 0xE06163C3 both do, 0xE06163D0 does not.
bool IsWrongPin(u32 rv) { return (rv & 0xFFFFFFF0u) == 0xE06163C0u; }

// Byte comparison whose time does not depend on where the blocks differ.
bool SameBlock(const u8* a, const u8* b, u32 len) {
  // Differences are gathered with OR and tested only after the last byte; leaving at the first
  // mismatch would show where it lies. One length serves both blocks, so the caller compares the
  // lengths first.
  u8 diff = 0;
  for (u32 i = 0; i < len; ++i) diff |= static_cast<u8>(a[i] ^ b[i]);
  return diff == 0;
}

// Key length of the session-key algorithms that may carry a new PIN.
u32 SessionKeyLength(u32 algorithm) {
  // Zero doubles as "not supported", which SlotHookUiChangePinSecure uses to refuse an algorithm.
  // The longest length here, 24, is also the size of the key array in EncipherPin, so a longer key
  // needs both changed.
  switch (algorithm) {
    case 1: return 8;    // DES
    case 2: return 16;   // two-key 3DES
    case 4: return 24;   // three-key 3DES
    case 256:            // SSF33
    case 512:            // SM1
    case 1024: return 16;  // SM4
    default: return 0;
  }
}

// Destroys the key on scope exit, but only after a successful import, so each return of
// EncipherPin gives the handle back and a failed import destroys nothing.
struct SessionKey {
  u64 handle = 0;
  bool imported = false;
  ~SessionKey() {
    if (imported) SlotSKeyDestroy(handle);
  }
};

// Enciphers the PIN on the token under a fresh session key of the algorithm.
u32 EncipherPin(u32 slotId, u32 algorithm, const PinAnswer& pin, u8* out, u32* pOutLen) {
  // Not tested for zero here: the caller has already refused algorithms without a key length.
  const u32 keyLen = SessionKeyLength(algorithm);
  u8 key[24] = {};
  u32 rv = SlotGenRand(slotId, key, keyLen);
  SessionKey session;
  if (rv == KV_OK) {
    // A plain key at the device level: field for the driver, record length,
    // import mode 1, key spec, algorithm.
    const u32 importRecord[5] = {0, sizeof importRecord, 1, 0, algorithm};
    rv = SlotSKeyImport(slotId, importRecord, key, keyLen, &session.handle);
    session.imported = rv == KV_OK;
  }
  // Cleared before the result is looked at, so the plain key is also gone when the random call or
  // the import failed.
  KvMemSafeClear(key, sizeof key);
  if (rv != KV_OK) return rv;
  // Algorithm, direction (encipher), ECB, padding, no initial value.
  const u32 cipherRecord[5] = {algorithm, 1, 0, 1, 0};
  rv = SlotSKeyOperationInit(session.handle, cipherRecord);
  // The length is read here as the room in the buffer and is overwritten only on success, with the
  // cipher length.
  const u32 capacity = *pOutLen;
  u32 written = capacity;
  if (rv == KV_OK) rv = SlotSKeyOperationUpdate(session.handle, pin.Pin(), pin.Length(), out, &written);
  // This bound must hold before the next line subtracts: an unsigned capacity - written would wrap
  // to a huge room. With a capacity of 32 and 16 bytes written, the final step is offered 16.
  if (rv == KV_OK && written > capacity) rv = kErrBadArgument;
  u32 last = capacity - (rv == KV_OK ? written : 0);
  if (rv == KV_OK) rv = SlotSKeyOperationFinal(session.handle, out + written, &last);
  if (rv == KV_OK && last > capacity - written) rv = kErrBadArgument;
  if (rv != KV_OK) {
    KvMemSafeClear(out, capacity);
    return rv;
  }
  *pOutLen = written + last;
  return KV_OK;
}

// A cached PIN record of the type that equals the block of the given PIN.
// 0 equal, 1 no cached record or a different one, else the failure.
u32 CompareWithCache(const TokenHold& token, u32 slotId, u32 appIndex, u32 pinType, u32 place,
                     const u8* pin, u32 pinLen) {
  u8 record[kPinCacheRecordSize] = {};
  if (token.Call<PfnCosPinCacheGet>(kCosPinCacheGet, slotId, appIndex, pinType, place, record) !=
      KV_OK) {
    // An unreadable record counts as no record, so the caller goes on to verify on the token
    // instead of failing.
    return 1;
  }
  // The record starts with a u32 cipher length and the cipher follows at offset 4. Zero means
  // nothing is cached, and the bound is checked before the length is used for decryption.
  u32 cipherLen;
  std::memcpy(&cipherLen, record, sizeof cipherLen);
  if (cipherLen == 0) return 1;
  if (cipherLen > kPinBlockSize) {
    KvMemSafeClear(record, sizeof record);
    return kErrCachedPinTooLong;
  }
  PinBlock cached;
  u32 rv = SlotPinCacheDecrypt(slotId, record + 4, cipherLen, cached.bytes, &cached.length);
  KvMemSafeClear(record, sizeof record);
  // This is not answered with 1, so SlotHookVerifyPin returns the error and sends no verify
  // command. SkfHookMapError translates the same value to "not logged in".
  if (rv != KV_OK || cached.length > kPinBlockSize) return kErrNoCachedPin;
  PinBlock given;
  // SlotHookVerifyPin stores a user PIN under type 17, so the given PIN has to be converted with
  // that type for the two blocks to be comparable.
  u32 type = pinType == kPinTypeUser ? kPinTypeUserBlock : pinType;
  rv = token.Call<decltype(CosPinToBlock)>(kCosPinToBlock, slotId, &type, pin, pinLen,
                                           given.bytes, &given.length);
  if (rv != KV_OK) return rv;
  // The length of the cached block was bounded above, so equal lengths also keep the comparison
  // inside both blocks.
  return given.length == cached.length && SameBlock(given.bytes, cached.bytes, given.length)
             ? 0
             : 1;
}

// Verification on the token; the device PIN has its own command.
u32 VerifyOnToken(const TokenHold& token, u32 slotId, u32 appIndex, u32 pinType, const u8* pin,
                  u32 pinLen) {
  // Without a PIN no block is built, and the ordinary verify command gets a null pointer and
  // length zero. This test comes first, so it holds for the device type too.
  if (!pin || pinLen == 0) {
    return token.Call<PfnCosVerifyPin>(kCosVerifyPin, slotId, appIndex, pinType,
                                       static_cast<const u8*>(nullptr), 0u);
  }
  PinBlock block;
  u32 type = pinType;
  u32 rv = token.Call<decltype(CosPinToBlock)>(kCosPinToBlock, slotId, &type, pin, pinLen,
                                               block.bytes, &block.length);
  if (rv != KV_OK) return rv;
  if (block.length > kPinBlockSize) return kErrBadArgument;
  if (pinType == kPinTypeDevice) {
    return token.Call<PfnCosDevVerifyPin>(kCosDevVerifyPin, slotId,
                                          static_cast<const u8*>(block.bytes), block.length);
  }
  // Passes on the type as the conversion left it, since CosPinToBlock receives its address; the
  // device test above uses the caller's type.
  return token.Call<PfnCosVerifyPin>(kCosVerifyPin, slotId, appIndex, type,
                                     static_cast<const u8*>(block.bytes), block.length);
}

}  // namespace

extern "C" {

u32 SlotHookPreCheckRemote(...) {
  return KvOsProcRunInRemoteSession() ? kErrRemoteSession : KV_OK;
}

// Unlike SlotHookUiVerifyPin, this also shows the dialog for types 6 and 7.
u32 SlotHookUiVerifyPinAnyType(u32 slotHandle, u32 pinType, u32 mode) {
  return DialogVerifyPin(slotHandle, pinType, mode);
}

u32 SlotHookUiVerifyPinEmpty(u32 slotHandle, u32 pinType, u32) {
  return SlotVerifyPin(slotHandle, pinType, kEmptyPin, 0);
}

u32 SlotHookUiChangePinEmpty(u32 slotHandle, u32 pinType) {
  return SlotChangePin(slotHandle, pinType, kEmptyPin, 0, kEmptyPin, 0);
}

u32 SlotHookUiChangePinDialog(u32 slotHandle, u32 pinType) {
  return DialogChangePin(slotHandle, pinType, kDialogChangePin);
}

u32 SlotHookUiChangePinUser(u32 slotHandle, u32 pinTypeAndFlags) {
  // The type and the flag share one word: 0x8001 is the user PIN with the flag, 1 the user PIN
  // without it. Without the flag the ordinary dialog appears even while the PIN is initial.
  const u32 pinType = pinTypeAndFlags & ~kChangeInitialFlag;
  if (pinType != kPinTypeUser) return kErrBadArgument;
  u32 isInitial = 0;
  const u32 rv = SlotGetPinInfo(slotHandle, pinType, nullptr, nullptr, &isInitial);
  if (rv != KV_OK) return rv;
  const bool initial = isInitial == 1 && (pinTypeAndFlags & kChangeInitialFlag);
  return DialogChangePin(slotHandle, pinType, initial ? kDialogChangeInitialPin : kDialogChangePin);
}

u32 SlotHookUiChangePinSecure(u32 slotHandle, u32 pinTypeAndAlgorithm) {
  // The low half is the PIN type, the high half the algorithm: 0x04000001 gives type 1 and
  // algorithm 1024, SM4 with a 16-byte key. An unsupported algorithm is refused before a dialog
  // appears.
  const u32 pinType = pinTypeAndAlgorithm & 0xFFFF;
  const u32 algorithm = pinTypeAndAlgorithm >> 16;
  if (SessionKeyLength(algorithm) == 0) return kErrBadArgument;
  u32 isInitial = 0;
  u32 rv = SlotGetPinInfo(slotHandle, pinType, nullptr, nullptr, &isInitial);
  if (rv != KV_OK) return rv;
  const u32 code =
      pinType == kPinTypeUser && isInitial == 1 ? kDialogChangeInitialPin : kDialogChangePin;
  UiInfo info;
  rv = SlotTokenGetUiInfo(SlotOf(slotHandle), AppOf(slotHandle), code, &info.value);
  PinAnswer newPin;
  PinAnswer oldPin;
  if (rv == KV_OK) {
    rv = code == kDialogChangeInitialPin
             ? UiChangePinEx(&info.value, pinType, &newPin.value, &oldPin.value)
             : UiChangePin(&info.value, pinType, &newPin.value, &oldPin.value);
  }
  info.Wipe();
  if (rv != KV_OK) return rv;
  u8 cipher[kPinBlockSize] = {};
  u32 cipherLen = sizeof cipher;
  rv = EncipherPin(SlotOf(slotHandle), algorithm, newPin, cipher, &cipherLen);
  // The new PIN is no longer needed once its cipher exists; the old one is handed over as typed,
  // so it must last until the change call.
  newPin.Wipe();
  if (rv == KV_OK) {
    rv = SlotChangePin(slotHandle, pinType, oldPin.Pin(), oldPin.Length(), cipher, cipherLen);
  }
  KvMemSafeClear(cipher, sizeof cipher);
  return rv;
}

u32 SlotHookVerifyPin(u32 slotHandle, u32 appIndex, u32 pinType, const u8* pin,
                      u32 pinLen) {
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(g_stProfileHooks.stCosDriver.pfnLoadConfig, &profile);
  if (rv != KV_OK) return rv;
  const u32 slot = SlotOf(slotHandle);
  // Held until return, so the cache comparison, the verification and the cache update run under
  // one hold of the token.
  TokenHold token(slot);
  if (token.Result() != KV_OK) return token.Result();
  const u32 place = profile->u4PinStateScope;
  const bool cacheable =
      (pinType == kPinTypeUser || pinType == kPinTypeFinger) && (place == 1 || place == 2);
  if (cacheable && pin && pinLen) {
    rv = CompareWithCache(token, slot, appIndex, pinType, place, pin, pinLen);
    // 0 means the PIN equals the cached one and the call succeeds without a verify command; 1
    // falls through to the token; other values are failures and end the call.
    if (rv != 1) return rv;
  }
  rv = VerifyOnToken(token, slot, appIndex, pinType, pin, pinLen);
  if (rv == KV_OK && pinType == kPinTypeUser && pin && pinLen) {
    // The result is not looked at: a PIN that could not be cached does not turn a successful
    // verification into a failure.
    SlotPinCacheStore(token.Token(), slotHandle, kPinTypeUserBlock, pin, pinLen);
  } else if ((pinType == kPinTypeUser && IsWrongPin(rv)) || !pin || pinLen == 0) {
    // Reached after a wrong user PIN and after each call without a PIN, even a successful one.
    // Both cached types go together; other failures leave the cache alone.
    token.Call<PfnCosPinCacheClear>(kCosPinCacheClear, slot, appIndex, kPinTypeUser);
    token.Call<PfnCosPinCacheClear>(kCosPinCacheClear, slot, appIndex, kPinTypeFinger);
  }
  return rv;
}

u32 SlotHookGetConfirmPolicyCached(u32 slotId, u32 opCode, u32* pMode, u32* pFlag,
                                   u32* pExtra) {
  const u32 rv = SlotHookGetConfirmPolicy(slotId, opCode, pMode, pFlag, pExtra);
  // Only signing (code 3) is adjusted. From here on, a missing profile or token leaves the policy
  // as already filled in and returns its result.
  if (opCode != kOpSignData || !pMode) return rv;
  BlkProfileTag* profile = nullptr;
  if (Profile(g_stProfileHooks.stCosDriver.pfnLoadConfig, &profile) != KV_OK) return rv;
  TokenHold token(SlotOf(slotId));
  if (token.Result() != KV_OK) return rv;
  u8 record[kPinCacheRecordSize] = {};
  if (token.Call<PfnCosPinCacheGet>(kCosPinCacheGet, SlotOf(slotId), AppOf(slotId), kPinTypeUser,
                                    profile->u4PinStateScope, record) == KV_OK) {
    u32 cipherLen;
    std::memcpy(&cipherLen, record, sizeof cipherLen);
    // A non-zero length is enough to set the mode to 0; the record is not decrypted or checked
    // here, and the flag and extra values stay as they were.
    if (cipherLen != 0) *pMode = 0;
  }
  KvMemSafeClear(record, sizeof record);
  return rv;
}

u32 SlotHookGetParam2(u32 slotId, u8* out, u32* pLen) {
  return SlotGetParamEx(slotId, 2, out, pLen, 0);
}

}  // extern "C"
