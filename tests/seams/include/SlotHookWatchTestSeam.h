// Test seam of the slot hook suites (tests/seams): watches what the hook
// bodies hand to the slot layer, the dialog bridge and the driver, and passes
// every call on to the real function. Test programs only.
#ifndef SLOT_HOOK_WATCH_TEST_SEAM_H
#define SLOT_HOOK_WATCH_TEST_SEAM_H

#include <array>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "KvTypes.h"

namespace kvtest {

// The PIN material of one hook call, watched on the thread that started the
// watch (other threads' calls pass unseen).
struct PinWatch {
  // Buffers that held PIN material, as (address, length): the answers of the
  // change-PIN dialogs (noted when the dialog answered), the PIN given to
  // each PIN block made and the block itself. They live on the hook body's
  // stack: they are read only at a token release while the body runs.
  std::vector<std::pair<const volatile u8*, size_t>> buffers;
  // Change-PIN dialogs that returned, whatever their answer.
  u32 dialogs = 0;
  // PIN blocks the driver was asked for.
  u32 blocks = 0;
  // One entry per token release after a dialog returned: whether every
  // noted buffer was all zero then.
  std::vector<bool> wipedAtRelease;
  // When not zero, the next PIN block is refused with this result in place
  // of the driver's answer (the driver makes a block of every PIN a dialog
  // can answer).
  u32 refuseBlock = 0;
  // Runs once after the next change-PIN dialog answered, before the hook
  // body goes on and before the answers are noted (for instance to pull the
  // token: the releases it causes are not the body's).
  std::function<void()> afterDialog;
};

// Starts a fresh watch on the calling thread; StopPinWatch ends it (the
// record stays readable until the next start).
void StartPinWatch();
void StopPinWatch();
PinWatch& Pins();

// The slot layer's key-use check: (slot id, slot handle, operation code) of
// every call since the last ClearKeyUseCalls, each passed on to the real
// check.
std::vector<std::array<u32, 3>> KeyUseCalls();
void ClearKeyUseCalls();

}  // namespace kvtest

#endif
