// The token access layer's application cache and small token operations:
// the objects' application, resolving it once per token, slot locks, random
// numbers and key identifiers, hashing on the token, the PIN-change dialog.
#include "P11Token.h"

#include <array>
#include <cstring>

#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvSystem.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "P11Frame.h"
#include "P11Slot.h"
#include "P11TokenKeys.h"
#include "SlotServices.h"
#include "XSlot.h"

// Finds the application handle that a slot's objects need, and offers small slot-level operations
// on random numbers, hashes and the PIN. P11ResolveApplication asks the token how it handles
// applications, then either answers the slot id itself or looks in P11AppCache by slot, serial and
// name, opening the application on a miss. P11AppCacheCreate must run before a token with named
// applications can be resolved. P11AppCacheFree closes handles and then drops the lists, while
// P11AppCacheForget drops them without closing a handle.
KvList* P11AppCache = nullptr;
KvList* P11CntCache = nullptr;

namespace {

constexpr u32 kBadScheme = 0xE0603001u;
// P11ResolveApplication compares at most 32 bytes from here, so it reads bytes 8 to 39, inside the
// 49-byte buffer.
constexpr size_t kAppInfoNameOffset = 8;
constexpr size_t kAppInfoSize = 49;
constexpr u32 kUserPin = 1;

// The serial of the token's information as the cache keeps it.
void SerialOf(const BlkTokenInfoTag& token, char* serial) {
  // Cleared first so that no stale bytes follow a short serial; the cache compares serials as
  // strings.
  std::memset(serial, 0, P11_TOKEN_SERIAL_SIZE);
  // The length is the token's own answer, so it is capped at the field it describes.
  const u32 n = token.u4SerialLen < sizeof token.achSerial ? token.u4SerialLen
                                                           : sizeof token.achSerial;
  std::memcpy(serial, token.achSerial, n);
}

}  // namespace

P11SlotLockScope::P11SlotLockScope(u32 slotId) : slot_(slotId), rv_(XSlotLock(slotId)) {}
P11SlotLockScope::~P11SlotLockScope() {
  // Unlocks only what the constructor locked. A failed lock raises nothing, so users of the scope
  // must check result() before touching the token.
  if (rv_ == 0) (void)XSlotUnlock(slot_);
}

// Lets P11ResolveApplication push a record that lives on its stack. Answers null when memory runs
// out.
void* P11AppCacheClone(const void* item) {
  auto* copy = new (std::nothrow) BlkP11AppCacheTag;
  if (copy != nullptr) *copy = *static_cast<const BlkP11AppCacheTag*>(item);
  return copy;
}

void P11AppCacheRelease(void* item) { delete static_cast<BlkP11AppCacheTag*>(item); }

// Tells equal from not equal and gives no order, so it cannot serve for sorting. The handle is
// left out of the match because a lookup does not know it yet.
s32 P11AppCacheCompare(const void* item, const void* key) {
  const auto* a = static_cast<const BlkP11AppCacheTag*>(item);
  const auto* b = static_cast<const BlkP11AppCacheTag*>(key);
  if (a == nullptr || b == nullptr) return -1;
  const bool same = a->u4SlotId == b->u4SlotId &&
                    std::strncmp(a->achSerial, b->achSerial, sizeof a->achSerial) == 0 &&
                    std::strncmp(a->achName, b->achName, sizeof a->achName) == 0;
  return same ? 0 : -1;
}

// Matches on the slot alone, so one key covers the slot's records whatever their serial or name.
s32 P11AppCacheSlotCompare(const void* item, const void* key) {
  const auto* a = static_cast<const BlkP11AppCacheTag*>(item);
  const auto* b = static_cast<const BlkP11AppCacheTag*>(key);
  if (a == nullptr || b == nullptr) return -1;
  return a->u4SlotId == b->u4SlotId ? 0 : 1;
}

u32 P11AppCacheClose(void* item, void*) {
  (void)XSlotAppClose(static_cast<BlkP11AppCacheTag*>(item)->u4AppHandle);
  return 0;
}

// The record stays in the list with a closed handle, so the caller has to drop it afterwards, as
// P11AppCacheCloseSlot does.
u32 P11AppCacheCloseIfSlot(void* item, void* slotId) {
  const auto* record = static_cast<BlkP11AppCacheTag*>(item);
  if (record->u4SlotId == *static_cast<const u32*>(slotId)) (void)XSlotAppClose(record->u4AppHandle);
  return 0;
}

// May be called again: a list that exists is kept, and if the second creation fails, the next call
// makes only that one.
u32 P11AppCacheCreate(void) {
  if (P11AppCache == nullptr) {
    const u32 rv =
        KvListCreate(&P11AppCache, P11AppCacheClone, P11AppCacheRelease, P11AppCacheCompare);
    if (rv != 0) return rv;
  }
  // The object store gives this list its records and callbacks.
  if (P11CntCache == nullptr) return KvListCreate(&P11CntCache, nullptr, nullptr, nullptr);
  return 0;
}

u32 P11AppCacheFree(void) {
  if (P11AppCache != nullptr) {
    // Indexed by slot id, which starts at 1, so entry 0 stays unused.
    std::array<bool, P11_SLOT_COUNT + 1> cached{};
    (void)KvListForEach(
        P11AppCache,
        [](void* item, void* slots) -> u32 {
          const u32 slotId = static_cast<const BlkP11AppCacheTag*>(item)->u4SlotId;
          if (slotId >= 1 && slotId <= P11_SLOT_COUNT)
            (*static_cast<std::array<bool, P11_SLOT_COUNT + 1>*>(slots))[slotId] = true;
          return 0;
        },
        &cached);
    // A slot whose lock is busy keeps its applications open: each close
    // would wait for the lock, which another process of the user may hold
    // for as long as it likes (SKF_LockDev). The slot layer's last stop gives
    // back what the process still holds without that wait.
    for (u32 slotId = 1; slotId <= P11_SLOT_COUNT; ++slotId) {
      // Only slots with a cached application are tried, with a wait of 0.
      if (!cached[slotId] || XSlotLockTimeout(slotId, 0) != 0) continue;
      P11AppCacheCloseSlot(slotId);
      (void)XSlotUnlock(slotId);
    }
  }
  // The lists go even when a busy slot was skipped, so its handles stay open with no record here.
  return P11AppCacheForget();
}

u32 P11AppCacheForget(void) {
  // The pointer is cleared only after a successful destroy; otherwise the list stays reachable for
  // another try, though the answer is still 0.
  if (P11AppCache != nullptr && KvListDestroy(P11AppCache) == 0) P11AppCache = nullptr;
  if (P11CntCache != nullptr && KvListDestroy(P11CntCache) == 0) P11CntCache = nullptr;
  return 0;
}

void P11AppCacheDropSlot(u32 slotId) {
  if (P11AppCache == nullptr) return;
  BlkP11AppCacheTag key{};
  key.u4SlotId = slotId;
  (void)KvListRemoveIf(P11AppCache, &key, P11AppCacheSlotCompare);
}

void P11AppCacheCloseSlot(u32 slotId) {
  if (P11AppCache == nullptr) return;
  (void)KvListForEach(P11AppCache, P11AppCacheCloseIfSlot, &slotId);
  // Dropping comes after closing, since the records hold the only handles the close can use.
  P11AppCacheDropSlot(slotId);
}

u32 P11AppName(char* name, u32 capacity) {
  if (name == nullptr || capacity == 0) return CKR_ARGUMENTS_BAD;
  const auto hook = g_stProfileHooks.stP11.pfnP11HookDefaultAppName;
  if (hook != nullptr) {
    u32 length = capacity;
    // A hook that fails is not an error: the name then comes from the profile.
    if (hook(0, name, &length) == 0) return 0;
  }
  BlkProfileTag* profile = nullptr;
  const u32 rv = LoadConfig(&profile);
  if (rv != 0 || profile == nullptr) return rv != 0 ? rv : static_cast<u32>(CKR_GENERAL_ERROR);
  return KvStrCopy(name, capacity, profile->szDefaultAppName) ? 0u : static_cast<u32>(CKR_BUFFER_TOO_SMALL);
}

// Tries up to three sources in turn: the hook for objects, then P11AppName's own hook, then the
// profile's default name.
u32 P11ObjectsAppName(char* name, u32 capacity) {
  const auto hook = g_stProfileHooks.stP11.pfnP11HookAppName;
  if (hook != nullptr) {
    u32 length = capacity;
    if (hook(0, name, &length) == 0) return 0;
  }
  return P11AppName(name, capacity);
}

u32 P11UserPinTarget(u32, CK_USER_TYPE userType, u32* pPinType, char* name, u32* pNameLen) {
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (pPinType != nullptr) *pPinType = static_cast<u32>(userType);
  if (name == nullptr) return 0;
  // On entry the length is the buffer's capacity, on success the name's length without its
  // terminator. Without a length pointer the buffer must hold P11_APP_NAME_SIZE bytes.
  const u32 capacity = pNameLen != nullptr ? *pNameLen : P11_APP_NAME_SIZE;
  const u32 rv = P11AppName(name, capacity);
  if (rv == 0 && pNameLen != nullptr) *pNameLen = static_cast<u32>(strnlen(name, capacity));
  return rv;
}

u32 P11MapUserType(u32 slotId, CK_USER_TYPE userType, u32* pPinType) {
  return P11UserPinTarget(slotId, userType, pPinType, nullptr, nullptr);
}

u32 P11ResolveApplication(u32 slotId, const char* name, u32* pAppHandle) {
  BlkTokenInfoTag token{};
  u32 rv = XSlotGetTokenInfo(slotId, &token);
  if (rv != 0) return rv;
  // Such a token has no application to open, so the slot id serves as the handle and the name is
  // not looked at.
  if (token.u4TokenState == P11_SCHEME_IMPLICIT_APP) {
    *pAppHandle = slotId;
    return 0;
  }
  if (token.u4TokenState != P11_SCHEME_NAMED_APPS) return kBadScheme;
  if (name == nullptr || name[0] == '\0') return CKR_USER_TYPE_INVALID;
  if (P11AppCache == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Serves as the search key and, on a miss, as the new record once the open fills in its handle.
  BlkP11AppCacheTag key{};
  key.u4SlotId = slotId;
  SerialOf(token, key.achSerial);
  if (!KvStrCopy(key.achName, sizeof key.achName, name)) return CKR_ARGUMENTS_BAD;
  void* found = nullptr;
  if (KvListFind(P11AppCache, &key, &found) != 0 || found == nullptr) {
    rv = XSlotAppOpen(slotId, key.achName, &key.u4AppHandle);
    if (rv != 0) return rv;
    rv = KvListPushFront(P11AppCache, &key);
    // Without a record nothing could close this handle later, so it is closed at once.
    if (rv != 0) {
      (void)XSlotAppClose(key.u4AppHandle);
      return rv;
    }
    *pAppHandle = key.u4AppHandle;
    return 0;
  }
  auto* record = static_cast<BlkP11AppCacheTag*>(found);
  // The token may have forgotten the application (another process closed or
  // the token was reset): open it again.
  u8 info[kAppInfoSize] = {};
  // An answer alone is not enough: the name must match too, in case the handle now stands for
  // another application.
  const bool alive = XSlotAppGetInfo(record->u4AppHandle, info) == 0 &&
                     strncmp(reinterpret_cast<const char*>(info + kAppInfoNameOffset),
                             record->achName, 32) == 0;
  if (!alive) {
    u32 handle = 0;
    rv = XSlotAppOpen(slotId, record->achName, &handle);
    // The record keeps its old handle here, so the next call finds it dead and tries to open
    // again.
    if (rv != 0) return rv;
    record->u4AppHandle = handle;
  }
  *pAppHandle = record->u4AppHandle;
  return 0;
}

u32 P11DevLock(u32 slotId) { return slotId == 0 ? static_cast<u32>(CKR_ARGUMENTS_BAD) : XSlotLock(slotId); }
u32 P11DevUnlock(u32 slotId) {
  return slotId == 0 ? static_cast<u32>(CKR_ARGUMENTS_BAD) : XSlotUnlock(slotId);
}

// The lock is released on return, so the answer only tells whether it could be taken at that
// moment.
u32 P11SlotProbe(u32 slotId) {
  const P11SlotLockScope lock(slotId);
  return lock.result();
}

u32 P11TokenRandom(u32 slotId, u8* buffer, u32 length) {
  const P11SlotLockScope lock(slotId);
  if (lock.result() != 0) return lock.result();
  return XSlotGenRand(slotId, buffer, length);
}

u32 P11NewKeyId(char* buffer, u32 capacity) {
  if (buffer == nullptr || capacity == 0) return CKR_ARGUMENTS_BAD;
  KvGenUuid(buffer, capacity);
  return 0;
}

// Translates a mechanism to the slot layer's number, for example CKM_SHA256 to 0x80000003. An
// unknown mechanism sets the output to 0.
u32 P11HashAlgOfMech(CK_MECHANISM_TYPE mechanism, u32* pHashAlgId) {
  struct Row {
    CK_MECHANISM_TYPE mechanism;
    u32 hashAlgId;
  };
  const Row rows[] = {{CKM_MD5, 0x80000001u},        {CKM_SHA_1, 0x80000002u},
                      {CKM_SHA256, 0x80000003u},     {CKM_SHA384, 0x80000004u},
                      {CKM_SHA512, 0x80000005u},     {P11VendorNumber(13), 0x80000006u},
                      {0x80770001u, 0x80000007u},    {0x80000014u, 0x800000FFu}};
  for (const Row& row : rows) {
    if (row.mechanism != mechanism) continue;
    *pHashAlgId = row.hashAlgId;
    return 0;
  }
  *pHashAlgId = 0;
  return CKR_MECHANISM_INVALID;
}

u32 P11TokenHashInit(u32 handle, CK_MECHANISM_TYPE mechanism, u32* pHash) {
  u32 alg = 0;
  const u32 rv = P11HashAlgOfMech(mechanism, &alg);
  if (rv != 0) return rv;
  const u32 opened = XSlotHashInit(handle, alg, pHash);
  // P11TokenHashSetValue needs this note to know which form of value the hash takes, and refuses a
  // handle that has none.
  if (opened == 0) P11TokenHashNote(*pHash, alg);
  return opened;
}

u32 P11TokenHashUpdate(u32 hash, const u8* data, u32 length) {
  return XSlotHashData(hash, data, length, 0);
}

u32 P11TokenHashFinal(u32 hash, u8* out, u32* pLen) {
  // Updates pass 0 as the last argument; the 1 here, with no data, ends the input before the value
  // is read.
  const u32 rv = XSlotHashData(hash, nullptr, 0, 1);
  if (rv != 0 || pLen == nullptr) return rv;
  return XSlotHashGetValue(hash, out, pLen);
}

u32 P11TokenHashRelease(u32 hash) {
  // Forgotten before the release, so that a new hash given the same number cannot lose its own
  // note.
  P11TokenHashForget(hash);
  return XSlotHashRelease(hash);
}

u32 P11TokenChangePinUi(u32 slotId) {
  BlkTokenInfoTag token{};
  const u32 rv = XSlotGetTokenInfo(slotId, &token);
  if (rv != 0) return rv;
  // With no change demanded by the token, the call succeeds without showing the dialog.
  if ((token.u4Flags & CKF_USER_PIN_TO_BE_CHANGED) == 0) return CKR_OK;
  return XSlotUiChangePin(slotId, kUserPin);
}
