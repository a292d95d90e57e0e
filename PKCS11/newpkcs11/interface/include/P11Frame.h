/* The PKCS#11 interface's library-wide state and the frame every exported
 * function runs in: the initialised flag, the recursive library mutex, the
 * function list, the vendor numbers, the single exit translation of internal
 * results into CKR values.
 *
 * Lock order: the library mutex first, then the slot's cross-process device
 * lock (SlotLock), released in the reverse order. */
#ifndef P11_FRAME_H
#define P11_FRAME_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>

#include "KvCore.h"
#include "KvTypes.h"
#include "P11Services.h"
#include "P11Types.h"

#include <vector>

struct BlkP11SessionTag;

extern "C" {
/* The one export beside the standard's 68 (no entry in the function list):
 * type 1 sets the token label, a NUL-terminated text within ulLabelLen. */
KV_EXPORT CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG type, CK_UTF8CHAR_PTR pLabel,
                               CK_ULONG ulLabelLen);
}

/* A copy of a secret, wiped when it goes. */
struct P11WipedBytes {
  std::vector<u8> bytes;
  P11WipedBytes() = default;
  P11WipedBytes(const P11WipedBytes&) = delete;
  P11WipedBytes& operator=(const P11WipedBytes&) = delete;
  ~P11WipedBytes() {
    if (!bytes.empty()) KvMemSafeClear(bytes.data(), static_cast<u32>(bytes.size()));
  }
};

/* Bit 0: set by a successful C_Initialize, cleared by C_Finalize. */
extern std::atomic<u32> P11Initialised;
/* The caller's CK_C_INITIALIZE_ARGS when it gave callbacks without
 * CKF_OS_LOCKING_OK; the callbacks are never called. */
extern CK_C_INITIALIZE_ARGS P11InitArgsCopy;
extern CK_FUNCTION_LIST P11FunctionList;

/* The mechanism types that the vendor mechanism table takes from the vendor
 * numbers when the library is loaded (row order of the table); later
 * replacements of the numbers do not reach it. */
#define P11_VENDOR_MECH_ROWS 15u
extern u64 P11VendorMechTypes[P11_VENDOR_MECH_ROWS];
/* Word of the vendor-number block that each row takes its type from. */
extern const u8 P11VendorMechRowWord[P11_VENDOR_MECH_ROWS];
/* The load-time constructor that fills P11VendorMechTypes. */
void P11VendorMechTableInit(void);
/* The vendor number of block word 2..31. */
inline u64 P11VendorNumber(u32 word) { return P11VendorNumbers[P11_VENDOR_INDEX(word)]; }

/* A call inside the library (P11Lock enters, P11Unlock leaves; a
 * C_WaitForSlotEvent for its whole wait). Entering answers
 * CKR_CRYPTOKI_NOT_INITIALIZED when the library is not initialised or its
 * finalisation has begun; a thread already inside always enters again.
 * C_Finalize waits until no call is inside before it tears anything down. */
CK_RV P11EnterCall(void);
void P11LeaveCall(void);
/* Waits up to the given time for a C_Finalize to begin; true when it has. */
bool P11AwaitFinalising(u32 milliseconds);
/* The number of threads inside the library. */
u32 P11CallsInside(void);

/* The process-private recursive library mutex; it exists for the library's
 * whole life. */
void P11MutexLock(void);
void P11MutexUnlock(void);

/* A text in a space-padded field, without its NUL. */
void P11PadText(CK_UTF8CHAR* field, size_t width, const char* text);
/* C_GetInfo's working record from the build profile. */
u32 P11GetInfoBody(CK_INFO* pInfo);

/* Empty trace hooks. */
void P11TraceEnter(const char* file, u32 line, const void* argument);
void P11TraceEnterObj(void);
CK_RV P11TraceLeave(CK_RV rv);

/* Takes the library mutex and, with withDevice, the device lock of the
 * session's slot; on a failure nothing stays taken. */
CK_RV P11Lock(bool withDevice, CK_SESSION_HANDLE hSession, bool* pMutexTaken, bool* pDeviceTaken);
CK_RV P11Unlock(CK_SESSION_HANDLE hSession, bool mutexTaken, bool deviceTaken);
/* A failure that a token which went can cause refreshes the slots; when the
 * session's token is gone its slot's sessions end and the result is
 * CKR_DEVICE_REMOVED. Under the library mutex. */
CK_RV P11SessionGoneResult(CK_SESSION_HANDLE hSession, CK_RV rv);
/* The same after the frame let go of its locks, and with confirmToken a
 * success confirmed by P11SessionTokenThere: a call inside the library of
 * its own (C_Finalize waits for it), under the library mutex. Without a
 * session, or once finalisation has begun, rv stands. */
CK_RV P11SessionGoneCheck(CK_SESSION_HANDLE hSession, CK_RV rv, bool confirmToken);
/* Refreshes the slots: CKR_DEVICE_REMOVED, with the slot's sessions ended,
 * when the session's token is gone, else CKR_OK. Under the library mutex,
 * without the device lock. */
CK_RV P11SessionTokenThere(CK_SESSION_HANDLE hSession);

/* The single exit translation (logName: the exported function's name). */
CK_RV P11MapResult(const char* logName, CK_RV rv);
/* The token's answer to a wrong PIN: 0xE06163Cx, x tries left. */
bool P11WrongPin(CK_RV rv);
/* The token refused a PIN: a wrong one or one without tries (6983). */
bool P11PinRefused(CK_RV rv);
/* A wrong PIN is remembered in the session's device-error word and becomes
 * CKR_PIN_INCORRECT. */
CK_RV P11MapPinRetry(BlkP11SessionTag* session, CK_RV rv);

/* Hook [41]'s vendor numbers: 0 and the block untouched without the hook. */
u32 P11GetProfileNumbers(P11VendorNumberBlock* block);
/* C_Initialize's start and C_Finalize's end of the library state. */
u32 P11LibInit(void);
void P11LibFinal(void);
/* C_Finalize's work: closes the library to new calls, wakes the blocked
 * waits, waits until no call is inside, then ends the library state. */
CK_RV P11Finalize(void);

/* The library's internal lengths are 32-bit: a caller's length above this
 * gets a clear error before any work. */
constexpr CK_ULONG P11_MAX_LENGTH = 0xFFFFFFFFul;
inline bool P11LengthTooLong(CK_ULONG length) { return length > P11_MAX_LENGTH; }

inline bool P11IsInitialised() { return (P11Initialised.load() & 1u) != 0; }

/* Lock kinds of the entry-frame table. */
enum class P11LockKind { None, Mutex, Device };

/* The time since this thread's outermost frame began, its call's start
 * (false outside a frame): what the call's later waits have left of their
 * bound. */
void P11CallBegin(void);
void P11CallEnd(void);
bool P11CallElapsed(u32* milliseconds);

/* One exported function's frame: the lock of its row, the body, the exit
 * mapping. No exception leaves an export. */
class P11FrameScope {
 public:
  explicit P11FrameScope(const char* logName) : logName_(logName) { P11CallBegin(); }
  P11FrameScope(const P11FrameScope&) = delete;
  P11FrameScope& operator=(const P11FrameScope&) = delete;
  ~P11FrameScope() {
    P11Unlock(session_, mutexTaken_, deviceTaken_);
    P11CallEnd();
  }
  CK_RV Lock(P11LockKind kind, CK_SESSION_HANDLE hSession = 0) {
    if (kind == P11LockKind::None) return CKR_OK;
    session_ = hSession;
    return P11Lock(kind == P11LockKind::Device, hSession, &mutexTaken_, &deviceTaken_);
  }
  /* Names the session of a frame whose locks are taken elsewhere (by a
   * frame of each try), for the checks at the exit. */
  void Watch(CK_SESSION_HANDLE hSession) { session_ = hSession; }
  /* The call's success stands only while the session's token is there (a
   * search, an operation on a token key, which the caches alone may
   * answer): the exit confirms it once the locks went. */
  void ConfirmToken(CK_SESSION_HANDLE hSession) {
    session_ = hSession;
    confirmToken_ = true;
  }
  /* Releases what the frame took, tells a token that went from other
   * answers of a session's call, and maps rv once. */
  CK_RV Leave(CK_RV rv) {
    P11Unlock(session_, mutexTaken_, deviceTaken_);
    mutexTaken_ = deviceTaken_ = false;
    rv = P11SessionGoneCheck(session_, rv, confirmToken_);
    return P11MapResult(logName_, rv);
  }

 private:
  const char* logName_;
  CK_SESSION_HANDLE session_ = 0;
  bool mutexTaken_ = false;
  bool deviceTaken_ = false;
  bool confirmToken_ = false;
};

/* Runs an export's body inside its frame: checks before the lock return from
 * the body with their code; an exception becomes CKR_HOST_MEMORY or
 * CKR_GENERAL_ERROR at the exit. */
template <typename Body>
CK_RV P11Run(const char* logName, Body&& body) {
  P11FrameScope frame(logName);
  CK_RV rv = CKR_GENERAL_ERROR;
  try {
    rv = body(frame);
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  return frame.Leave(rv);
}

#endif
