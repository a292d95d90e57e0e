// Library-wide state of the PKCS#11 interface: the library mutex, the frame's
// lock and exit translation, C_Initialize, C_Finalize and C_GetInfo.
#include "P11Frame.h"

#include <algorithm>
#include <cstring>

#include "KvCore.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "KvIpc.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"

std::atomic<u32> P11Initialised{0};
std::atomic<u32> P11WaitMarker{P11_WAIT_IDLE};
CK_C_INITIALIZE_ARGS P11InitArgsCopy;

namespace {

KV_HANDLE g_libraryMutex = nullptr;

constexpr CK_RV kWrongPinMask = 0xFFFFFFF0u;
constexpr CK_RV kWrongPin = 0xE06163C0u;
constexpr CK_RV kLowerLayers = 0xE06u;  // results 0xE06xxxxx
constexpr u32 kFinalizeWaitPolls = 100;
constexpr u32 kFinalizeWaitStepMs = 50;

struct MapRow {
  u32 internal;
  CK_RV ckr;
};
const MapRow kMapRows[] = {
    {0x60606001u, CKF_USER_PIN_TO_BE_CHANGED},  // user PIN still the initial one
    {0xE0600002u, CKR_HOST_MEMORY},
    {0xE0600005u, CKR_BUFFER_TOO_SMALL},
    {0xE0600006u, CKR_SIGNATURE_INVALID},  // the host's check: the signature does not verify
    {0xE0600010u, CKR_TOKEN_NOT_PRESENT},
    {0xE0601002u, CKR_SLOT_ID_INVALID},
    {0xE0601003u, CKR_HOST_MEMORY},
    {0xE0602002u, CKR_BUFFER_TOO_SMALL},
    {0xE0603000u, CKR_SLOT_ID_INVALID},
    {0xE0603007u, CKR_CANCEL},
    {0xE060300Du, CKR_USER_NOT_LOGGED_IN},
    {0xE060300Eu, CKR_SIGNATURE_INVALID},
    {0xE060300Fu, CKR_PIN_LOCKED},
    {0xE0603108u, CKR_DEVICE_MEMORY},
    {0xE0616982u, CKR_USER_NOT_LOGGED_IN},
    {0xE0616983u, CKR_PIN_LOCKED},
    // The token itself has no room left (card status 6A84).
    {0xE0616A84u, CKR_DEVICE_MEMORY},
};

}  // namespace

CK_RV P11MutexCreate(void) {
  // A C_Initialize that failed after this step left its mutex: it serves on.
  if (g_libraryMutex != nullptr) return CKR_OK;
  KV_HANDLE handle = nullptr;
  if (KvMutexCreate(nullptr, &handle) != 0 || handle == nullptr) return CKR_MUTEX_BAD;
  g_libraryMutex = handle;
  return CKR_OK;
}

void P11MutexLock(void) {
  if (g_libraryMutex != nullptr) (void)KvMutexWait(g_libraryMutex, KV_INFINITE);
}

void P11MutexUnlock(void) {
  if (g_libraryMutex != nullptr) (void)KvMutexRelease(g_libraryMutex);
}

void P11MutexDestroy(void) {
  if (g_libraryMutex == nullptr) return;
  (void)KvMutexDestroy(g_libraryMutex);
  g_libraryMutex = nullptr;
}

void P11PadText(CK_UTF8CHAR* field, size_t width, const char* text) {
  std::memset(field, ' ', width);
  const size_t n = text != nullptr ? strnlen(text, width) : 0;
  if (n != 0) std::memcpy(field, text, n);
}

void P11TraceEnter(const char*, u32, const void*) {}
void P11TraceEnterObj(void) {}
CK_RV P11TraceLeave(CK_RV rv) { return rv; }

CK_RV P11Lock(bool withDevice, CK_SESSION_HANDLE hSession, bool* pMutexTaken,
              bool* pDeviceTaken) {
  *pMutexTaken = false;
  *pDeviceTaken = false;
  P11MutexLock();
  *pMutexTaken = true;
  if (!withDevice) return CKR_OK;
  CK_SLOT_ID slotId = 0;
  CK_RV rv = P11FindSession(hSession, nullptr, &slotId, nullptr);
  if (rv == CKR_OK) {
    rv = P11DevLock(static_cast<u32>(slotId));
    rv = P11SessionGoneResult(hSession, rv);
  }
  if (rv != CKR_OK) {
    P11MutexUnlock();
    *pMutexTaken = false;
    return rv;
  }
  *pDeviceTaken = true;
  return CKR_OK;
}

namespace {

// Failures that a token which went away can cause: the layers' own codes and
// the answers they become on the way up (a key or an object that could not be
// read, a slot without its token).
bool MayMeanTokenGone(CK_RV rv) {
  static constexpr CK_RV kAnswers[] = {
      CKR_GENERAL_ERROR,         CKR_FUNCTION_FAILED,         CKR_DEVICE_ERROR,
      CKR_SLOT_ID_INVALID,       CKR_TOKEN_NOT_PRESENT,       CKR_OBJECT_HANDLE_INVALID,
      CKR_KEY_HANDLE_INVALID,    CKR_WRAPPING_KEY_HANDLE_INVALID,
      CKR_UNWRAPPING_KEY_HANDLE_INVALID,
  };
  if ((rv >> 20) == kLowerLayers) return true;
  for (CK_RV answer : kAnswers)
    if (rv == answer) return true;
  return false;
}

}  // namespace

CK_RV P11SessionTokenThere(CK_SESSION_HANDLE hSession) {
  // The refresh reports a removal through the slot event, which ends the
  // slot's sessions. A slot that is no longer present while its sessions
  // are still here (no event told this library) ends them now.
  CK_SLOT_ID present[P11_SLOT_COUNT];
  CK_ULONG count = P11_SLOT_COUNT;
  if (P11EnumSlots(true, present, &count) != 0) return CKR_OK;
  CK_SLOT_ID slotId = 0;
  if (P11FindSession(hSession, nullptr, &slotId, nullptr) != CKR_OK) return CKR_DEVICE_REMOVED;
  if (std::find(present, present + count, slotId) != present + count) return CKR_OK;
  P11SlotRemoved(static_cast<u32>(slotId));
  return CKR_DEVICE_REMOVED;
}

CK_RV P11SessionGoneResult(CK_SESSION_HANDLE hSession, CK_RV rv) {
  if (!MayMeanTokenGone(rv)) return rv;
  return P11SessionTokenThere(hSession) == CKR_OK ? rv : CKR_DEVICE_REMOVED;
}

CK_RV P11SessionGoneCheck(CK_SESSION_HANDLE hSession, CK_RV rv) {
  if (hSession == 0 || !MayMeanTokenGone(rv) || !P11IsInitialised()) return rv;
  P11MutexLock();
  rv = P11SessionGoneResult(hSession, rv);
  P11MutexUnlock();
  return rv;
}

CK_RV P11Unlock(CK_SESSION_HANDLE hSession, bool mutexTaken, bool deviceTaken) {
  if (deviceTaken) {
    CK_SLOT_ID slotId = 0;
    // The session may have gone with its token; its slot is in its handle.
    if (P11FindSession(hSession, nullptr, &slotId, nullptr) != CKR_OK)
      slotId = P11SessionIndex(hSession) + 1;
    (void)P11DevUnlock(static_cast<u32>(slotId));
  }
  if (mutexTaken) P11MutexUnlock();
  return CKR_OK;
}

CK_RV P11MapResult(const char* logName, CK_RV rv) {
  const u32 internal = static_cast<u32>(rv);
  if (rv == internal) {
    const PfnHookMapError hook = g_stProfileHooks.stP11.pfnP11HookMapError;
    if (hook != nullptr) {
      u32 out = 0x80000000u;
      if (hook(logName, internal, &out) == 1) return out;
    }
    for (const MapRow& row : kMapRows)
      if (row.internal == internal) return row.ckr;
    const u32 high = internal >> 16;
    if (high == 0xE060u || high == 0xE061u || high == 0x6060u)
      return CKR_VENDOR_DEFINED | (internal & 0xFFFFu);
  }
  return rv;
}

CK_RV P11MapPinRetry(BlkP11SessionTag* session, CK_RV rv) {
  if ((rv & kWrongPinMask) != kWrongPin) return rv;
  if (session != nullptr) session->u8DeviceError = rv;
  return CKR_PIN_INCORRECT;
}

u32 P11GetProfileNumbers(P11VendorNumberBlock* block) {
  const auto hook = g_stProfileHooks.stP11.pfnP11HookVendorNumbers;
  if (hook == nullptr) return 0;
  block->au4Word[1] = sizeof(P11VendorNumberBlock);
  const u32 rv = hook(block);
  if (rv != 0) block->au4Word[1] = 0;
  return rv;
}

u32 P11LibInit(void) {
  for (BlkP11SlotTag& record : P11SlotTable) P11SlotRecFree(&record);
  if (P11SlotLayerInit() != 0) return CKR_GENERAL_ERROR;
  P11VendorNumberBlock block{};
  if (P11GetProfileNumbers(&block) != 0) return CKR_GENERAL_ERROR;
  if (block.au4Word[1] != 0)
    for (u32 word = 2; word < 32; ++word)
      P11VendorNumbers[P11_VENDOR_INDEX(word)] = block.au4Word[word];
  CK_SLOT_ID ids[P11_SLOT_COUNT];
  CK_ULONG count = P11_SLOT_COUNT;
  if (P11EnumSlots(false, ids, &count) != 0) return CKR_GENERAL_ERROR;
  for (CK_ULONG i = 0; i < count; ++i)
    if (ids[i] >= 1 && ids[i] <= P11_SLOT_COUNT) P11SlotTable[ids[i] - 1].u8SlotId = ids[i];
  return CKR_OK;
}

void P11LibFinal(void) {
  (void)P11SlotLayerFinal();
  for (BlkP11SlotTag& record : P11SlotTable) P11SlotRecFree(&record);
}

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return P11Run("C_Initialize", [&](P11FrameScope& frame) -> CK_RV {
    if (P11IsInitialised()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    CK_RV rv = P11MutexCreate();
    if (rv != CKR_OK) return rv;
    rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    if (pInitArgs != nullptr) {
      const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
      if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
      const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
      if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
      if ((args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0)
        return CKR_NEED_TO_CREATE_THREADS;
      std::memset(&P11InitArgsCopy, 0, sizeof P11InitArgsCopy);
      if ((args->flags & CKF_OS_LOCKING_OK) == 0 && given == 4) P11InitArgsCopy = *args;
    }
    if (P11LibInit() != 0) return CKR_FUNCTION_FAILED;
    (void)P11RegSlotEvent(P11OnSlotEvent);
    P11Initialised.fetch_or(1u);
    return CKR_OK;
  });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return P11Run("C_Finalize", [&](P11FrameScope&) -> CK_RV {
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    // A blocked wait ends first: it polls the slot layer, which the end of
    // the library state unbinds.
    const u32 marker = P11WaitMarker.load();
    P11Initialised.fetch_and(~1u);
    if (marker != P11_WAIT_IDLE) {
      for (u32 poll = 0; poll < kFinalizeWaitPolls; ++poll) {
        if (P11WaitMarker.load() == P11_WAIT_ENDED) break;
        (void)KvOsSleep(kFinalizeWaitStepMs);
      }
      P11WaitMarker.store(P11_WAIT_IDLE);
    }
    P11LibFinal();
    P11MutexDestroy();
    return CKR_OK;
  });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return P11Run("C_GetInfo", [&](P11FrameScope& frame) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = frame.Lock(P11LockKind::Mutex);
    if (rv != CKR_OK) return rv;
    CK_INFO work{};
    rv = P11GetInfoBody(&work);
    if (rv != CKR_OK) return rv;
    *pInfo = work;
    return CKR_OK;
  });
}

}  // extern "C"

u32 P11GetInfoBody(CK_INFO* pInfo) {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (load == nullptr) return 0xE0600003u;
  BlkProfileTag* profile = nullptr;
  (void)load(&profile);
  if (profile == nullptr) return CKR_GENERAL_ERROR;
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion = {2, 20};
  P11PadText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, profile->szManufacturer);
  pInfo->flags = 0;
  P11PadText(pInfo->libraryDescription, sizeof pInfo->libraryDescription, profile->szLibraryDesc);
  pInfo->libraryVersion = {1, 2};
  return CKR_OK;
}
