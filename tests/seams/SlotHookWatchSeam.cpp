// Seam of the slot hook suites (SlotHookWatchTestSeam.h): the token release,
// the change-PIN dialogs, the driver's PIN blocks and the key-use check are
// watched and passed on to the real functions.
#include <atomic>
#include <thread>

#include "CosServices.h"
#include "KvForkSafeLog.h"
#include "KvSeamWrap.h"
#include "SlotHookWatchTestSeam.h"
#include "SlotServices.h"

KV_SEAM_WRAP(SlotTokenRelease);
KV_SEAM_WRAP(UiChangePin);
KV_SEAM_WRAP(UiChangePinEx);
KV_SEAM_WRAP(CosPinToBlock);
KV_SEAM_WRAP(SlotCheckKeyUse);

namespace {

// Never destroyed: a library destructor may release a token after the
// program's static objects are gone. The library's threads reach the
// watches while another thread may fork: no lock a child could inherit held,
// no record it could inherit half changed.
struct State {
  std::atomic<bool> watching{false};
  std::atomic<std::thread::id> watcher{};
  kvtest::PinWatch pins;  // written on the watching thread only
  kvtest::ForkSafeLog<3, 4096> keyUse;
};

State& TheState() {
  static State* state = new State;
  return *state;
}

// The watch, when the calling thread is the watched one.
kvtest::PinWatch* Watched() {
  State& s = TheState();
  return s.watching.load() && s.watcher.load() == std::this_thread::get_id() ? &s.pins : nullptr;
}

bool AllZero(const volatile u8* p, size_t n) {
  u8 acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

u32 AfterDialog(u32 rv, BlkUiPinAnswerTag* pNewPin, BlkUiPinAnswerTag* pOldPin) {
  kvtest::PinWatch* watch = Watched();
  if (!watch) return rv;
  // The test's own step first: what it releases is not the hook body's.
  if (watch->afterDialog) {
    const std::function<void()> run = std::move(watch->afterDialog);
    watch->afterDialog = nullptr;
    run();
  }
  ++watch->dialogs;
  if (rv == KV_OK) {
    for (BlkUiPinAnswerTag* answer : {pNewPin, pOldPin})
      watch->buffers.emplace_back(reinterpret_cast<const volatile u8*>(answer), sizeof *answer);
  }
  return rv;
}

}  // namespace

namespace kvtest {

void StartPinWatch() {
  State& s = TheState();
  s.watching = false;
  s.pins = PinWatch();
  s.watcher = std::this_thread::get_id();
  s.watching = true;
}

void StopPinWatch() { TheState().watching = false; }

PinWatch& Pins() { return TheState().pins; }

std::vector<std::array<u32, 3>> KeyUseCalls() { return TheState().keyUse.Entries(); }

void ClearKeyUseCalls() { TheState().keyUse.Clear(); }

}  // namespace kvtest

extern "C" {

u32 __wrap_SlotTokenRelease(BlkTokenObjTag* pToken) {
  kvtest::PinWatch* watch = Watched();
  if (watch && pToken && watch->dialogs != 0) {
    bool wiped = true;
    for (const auto& buffer : watch->buffers) wiped = AllZero(buffer.first, buffer.second) && wiped;
    watch->wipedAtRelease.push_back(wiped);
  }
  return __real_SlotTokenRelease(pToken);
}

u32 __wrap_UiChangePin(const BlkUiReqInfoTag* pInfo, u32 pinType, BlkUiPinAnswerTag* pNewPin,
                       BlkUiPinAnswerTag* pOldPin) {
  return AfterDialog(__real_UiChangePin(pInfo, pinType, pNewPin, pOldPin), pNewPin, pOldPin);
}

u32 __wrap_UiChangePinEx(const BlkUiReqInfoTag* pInfo, u32 pinType, BlkUiPinAnswerTag* pNewPin,
                         BlkUiPinAnswerTag* pOldPin) {
  return AfterDialog(__real_UiChangePinEx(pInfo, pinType, pNewPin, pOldPin), pNewPin, pOldPin);
}

u32 __wrap_CosPinToBlock(u32 slotId, u32* pPinType, const u8* pin, u32 pinLen, u8* pBlock,
                         u32* pBlockLen) {
  kvtest::PinWatch* watch = Watched();
  if (!watch) return __real_CosPinToBlock(slotId, pPinType, pin, pinLen, pBlock, pBlockLen);
  ++watch->blocks;
  if (pin) watch->buffers.emplace_back(pin, pinLen);
  if (watch->refuseBlock != 0) {
    const u32 refused = watch->refuseBlock;
    watch->refuseBlock = 0;
    return refused;
  }
  const u32 capacity = pBlockLen ? *pBlockLen : 0;
  const u32 rv = __real_CosPinToBlock(slotId, pPinType, pin, pinLen, pBlock, pBlockLen);
  if (rv == KV_OK && pBlock) watch->buffers.emplace_back(pBlock, capacity);
  return rv;
}

u32 __wrap_SlotCheckKeyUse(u32 slotId, u32 slotHandle, u32 opCode) {
  TheState().keyUse.Add({slotId, slotHandle, opCode});
  return __real_SlotCheckKeyUse(slotId, slotHandle, opCode);
}

}  // extern "C"
