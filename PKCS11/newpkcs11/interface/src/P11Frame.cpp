// Library-wide state of the PKCS#11 interface: the library mutex, the frame's
// lock and exit translation, C_Initialize, C_Finalize and C_GetInfo.
#include "P11Frame.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include <pthread.h>

#include "KvCallGate.h"
#include "KvCore.h"
#include "KvFork.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "KvIpc.h"
#include "KvSystem.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"

std::atomic<u32> P11Initialised{0};
CK_C_INITIALIZE_ARGS P11InitArgsCopy;

namespace {

// The library mutex lives as long as the library: C_Initialize and
// C_Finalize never create or destroy it, so that no caller can take a mutex
// that another thread is replacing. Lock order: g_lifecycle, g_libraryMutex,
// the device lock, the gate's own lock (innermost, never held while another
// is awaited).
std::recursive_mutex g_libraryMutex;
// Serialises C_Initialize and C_Finalize: exactly one of racing callers
// initialises the library state, and none finalises it while it is built.
std::mutex g_lifecycle;
static_assert(std::is_trivially_destructible_v<std::recursive_mutex> &&
                  std::is_trivially_destructible_v<std::mutex>,
              "calls still running while the process ends take these locks");

// The gate of the calls inside the library: open while it is initialised.
// C_Finalize closes it, wakes the waiting C_WaitForSlotEvent calls and tears
// the state down only when no call is left inside.
kv::CallGate<struct P11Calls> g_calls{false};
using InsideScope = kv::CallGate<struct P11Calls>::OwnerScope;

// An application that unloads the library, or ends, without C_Finalize: the
// loading process ends the library state as C_Finalize does, so that the
// unload gives back the slot layer's binding and all it holds. Registered
// through KvLibAtEnd once the state was first built, so that it runs
// before the static objects that the end uses are destroyed. Threads may
// still be inside calls: they get a bounded time to come back, and a call
// that does not keeps the state (the process ends with it). A forked child
// that never called C_Initialize leaves the state alone: what it would close
// is the parent's; one that did ends its own.
u32 g_unloadPid = 0;  // the process whose end finalises; under g_lifecycle

// The finalisation under g_lifecycle. A call that is not back within waitMs
// keeps the state: CKR_FUNCTION_FAILED, the library closed all the same.
CK_RV FinalizeLocked(u32 waitMs) {
  if (!P11IsInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // From here on new calls answer CKR_CRYPTOKI_NOT_INITIALIZED; blocked
  // C_WaitForSlotEvent calls wake and leave, the others finish.
  P11Initialised.fetch_and(~1u);
  g_calls.Close();
  if (!g_calls.Drain(waitMs)) return CKR_FUNCTION_FAILED;
  const std::lock_guard<std::recursive_mutex> library(g_libraryMutex);
  const InsideScope inside;
  P11LibFinal();
  return CKR_OK;
}

// Takes g_lifecycle within kv::kEndWaitMs: a C_Initialize or C_Finalize
// that does not come back keeps it. Polled, not a timed lock: the timed lock
// of the C++ library waits on the monotonic clock through a call that the
// thread sanitizer does not see, which then takes the unlock for a fault.
bool LockLifecycleAtEnd() {
  constexpr u32 kPollMs = 10;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kv::kEndWaitMs);
  while (!g_lifecycle.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)KvOsSleep(kPollMs);
  }
  return true;
}

void FinalizeAtUnload() {
  kv::MarkLibraryEnding();
  if (g_unloadPid != KvOsGetCurrentPid() || !LockLifecycleAtEnd()) return;
  const std::lock_guard<std::mutex> lifecycle(g_lifecycle, std::adopt_lock);
  (void)FinalizeLocked(kv::kEndWaitMs);
}

// Registered once: a forked child inherits the registration, and its own
// C_Initialize makes the end its own.
void OrderUnload() {
  const u32 self = KvOsGetCurrentPid();
  if (g_unloadPid == self) return;
  const bool registered = g_unloadPid != 0;
  g_unloadPid = self;
  if (!registered) KvLibAtEnd(FinalizeAtUnload);
}

// Fork: the child has only the forking thread, so a lock that another thread
// held at the fork would stay held in it for ever, and the state that thread
// was changing may be half changed. The child makes its locks anew and starts
// uninitialised, as PKCS#11 expects; what it inherited is left alone
// (P11SlotLayerForget), so the parent's sessions, logins and applications on
// the token stay the parent's. No lock is held across the fork: a fork from
// another thread never waits for a call in progress (a PIN dialog may wait
// for that very fork).
void ForkChild() {
  new (&g_lifecycle) std::mutex;
  new (&g_libraryMutex) std::recursive_mutex;
  g_calls.ForkChild(false);
  P11Initialised.store(0);
  P11SlotLayerForget();
}

// Added at load, before any call can take g_lifecycle or the library mutex:
// a child runs only the steps its parent's prepare found, and a fork
// prepared before a later add could copy g_lifecycle held by the adding
// thread, which the child would then wait for for ever.
__attribute__((constructor)) void InterfaceForkSteps() {
  kv::AddForkSteps(kv::ForkLevel::kInterface, nullptr, nullptr, ForkChild);
}

constexpr CK_RV kLowerLayers = 0xE06u;  // results 0xE06xxxxx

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
    // The token answered what no token answers: a length or shape that the
    // command cannot have, a size beyond what its object can be.
    {0xE0602001u, CKR_DEVICE_ERROR},
    {0xE0602002u, CKR_BUFFER_TOO_SMALL},
    {0xE0603000u, CKR_SLOT_ID_INVALID},
    {0xE0603007u, CKR_CANCEL},
    // No dialog could be shown (no dialog service could be reached or
    // started): the call failed without a user's answer, so neither a
    // cancel nor a rejection by the user.
    {0xE060300Au, CKR_FUNCTION_FAILED},
    {0xE060300Du, CKR_USER_NOT_LOGGED_IN},
    {0xE060300Eu, CKR_SIGNATURE_INVALID},
    {0xE060300Fu, CKR_PIN_LOCKED},
    {0xE0603108u, CKR_DEVICE_MEMORY},
    {0xE0616982u, CKR_USER_NOT_LOGGED_IN},
    {0xE0616983u, CKR_PIN_LOCKED},
    // The token itself has no room left (card status 6A84).
    {0xE0616A84u, CKR_DEVICE_MEMORY},
    // The transport's secure session, not the card's answer: the token
    // dropped or refused the session (6FF2, 6FFA, 6FFB, 6FFF).
    {0xE0616FF2u, CKR_DEVICE_ERROR},
    {0xE0616FFAu, CKR_DEVICE_ERROR},
    {0xE0616FFBu, CKR_DEVICE_ERROR},
    {0xE0616FFFu, CKR_DEVICE_ERROR},
};

// Whole ranges of the device layer, after the single codes above. Every
// other 0xE061xxxx result is a card status word.
struct MapRange {
  u32 first;
  u32 last;
  CK_RV ckr;
};
const MapRange kMapRanges[] = {
    // The device manager and the transfers: no device or handle, the
    // interface held by another user's process past the wait, a stalled or
    // failed transfer, a token reset during the call that forgot its
    // command.
    {0xE0601000u, 0xE0601FFFu, CKR_DEVICE_ERROR},
    // The framings: a status packet or frame with the token's error code (a
    // token reset in the middle of a command refuses its next packet so), a
    // token busy past the wait limit, a broken frame.
    {0xE0619000u, 0xE0619FFFu, CKR_DEVICE_ERROR},
    // The secure session's key exchange and wrapped answers.
    {0xE061FFFEu, 0xE061FFFFu, CKR_DEVICE_ERROR},
};

}  // namespace

namespace {

// This thread's outermost frame: its start, and how deep the frames are.
thread_local u32 t_callStart = 0;
thread_local u32 t_frames = 0;

}  // namespace

void P11CallBegin(void) {
  if (t_frames++ == 0) t_callStart = KvOsGetTickCount();
}

void P11CallEnd(void) {
  if (t_frames != 0) --t_frames;
}

bool P11CallElapsed(u32* milliseconds) {
  if (t_frames == 0) return false;
  *milliseconds = KvOsGetTickCount() - t_callStart;
  return true;
}

CK_RV P11EnterCall(void) { return g_calls.Enter() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

void P11LeaveCall(void) { g_calls.Leave(); }

bool P11AwaitFinalising(u32 milliseconds) { return g_calls.AwaitClosed(milliseconds); }

u32 P11CallsInside(void) { return g_calls.CallsInside(); }

void P11MutexLock(void) { g_libraryMutex.lock(); }

void P11MutexUnlock(void) { g_libraryMutex.unlock(); }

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
  CK_RV rv = P11EnterCall();
  if (rv != CKR_OK) return rv;
  P11MutexLock();
  *pMutexTaken = true;
  if (!withDevice) return CKR_OK;
  CK_SLOT_ID slotId = 0;
  rv = P11FindSession(hSession, nullptr, &slotId, nullptr);
  if (rv == CKR_OK) {
    rv = P11DevLock(static_cast<u32>(slotId));
    rv = P11SessionGoneResult(hSession, rv);
  }
  if (rv != CKR_OK) {
    P11MutexUnlock();
    P11LeaveCall();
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

CK_RV P11SessionGoneCheck(CK_SESSION_HANDLE hSession, CK_RV rv, bool confirmToken) {
  const bool confirm = rv == CKR_OK && confirmToken;
  if (hSession == 0 || !(confirm || MayMeanTokenGone(rv))) return rv;
  // The frame has left: the check enters anew, so that a C_Finalize begun
  // meanwhile waits for it before the state it reads goes.
  if (P11EnterCall() != CKR_OK) return rv;
  P11MutexLock();
  rv = confirm ? P11SessionTokenThere(hSession) : P11SessionGoneResult(hSession, rv);
  P11MutexUnlock();
  P11LeaveCall();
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
  if (mutexTaken) {
    P11MutexUnlock();
    P11LeaveCall();
  }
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
    for (const MapRange& range : kMapRanges)
      if (internal >= range.first && internal <= range.last) return range.ckr;
    const u32 high = internal >> 16;
    if (high == 0xE060u || high == 0xE061u || high == 0x6060u)
      return CKR_VENDOR_DEFINED | (internal & 0xFFFFu);
  }
  return rv;
}

bool P11WrongPin(CK_RV rv) { return (rv & 0xFFFFFFF0u) == 0xE06163C0u; }

bool P11PinRefused(CK_RV rv) { return P11WrongPin(rv) || rv == 0xE0616983u; }

CK_RV P11MapPinRetry(BlkP11SessionTag* session, CK_RV rv) {
  if (!P11WrongPin(rv)) return rv;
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
  return P11Run("C_Initialize", [&](P11FrameScope&) -> CK_RV {
    const std::lock_guard<std::mutex> lifecycle(g_lifecycle);
    if (P11IsInitialised()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // A thread that outlived the library's end at unload or process end.
    if (kv::LibraryEnding()) return CKR_FUNCTION_FAILED;
    const std::lock_guard<std::recursive_mutex> library(g_libraryMutex);
    const InsideScope inside;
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
    OrderUnload();
    P11Initialised.fetch_or(1u);
    g_calls.Open();
    return CKR_OK;
  });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return P11Run("C_Finalize", [&](P11FrameScope&) -> CK_RV {
    if (pReserved != nullptr) {
      // The not-initialised answer comes first.
      const std::lock_guard<std::mutex> lifecycle(g_lifecycle);
      return P11IsInitialised() ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return P11Finalize();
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

CK_RV P11Finalize(void) {
  const std::lock_guard<std::mutex> lifecycle(g_lifecycle);
  return FinalizeLocked(KV_INFINITE);
}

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
