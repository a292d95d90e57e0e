// Scripted stand-ins of the slot layer's token frame and of the dialog
// bridge's change-PIN dialogs for the suite of the wiping of PIN answers
// (test_KvSlotHooksWipe): each records its name (StandInRecorder.h) and
// answers from the script. Linked by that test program only.
#ifndef KV_STANDIN_SLOT_H
#define KV_STANDIN_SLOT_H

#include <string>
#include <utility>
#include <vector>

#include "SlotServices.h"

namespace standin {

struct SlotScript {
  // SlotTokenGet hands out this token; without one it answers the stand-in
  // result and takes nothing.
  BlkTokenObjTag* token = nullptr;
  int held = 0;  // tokens taken and not yet given back
  // SlotTokenGetUiInfo and the dialogs.
  std::vector<u32> uiInfoCodes;
  u32 dialogResult = 0;
  std::string dialogPin = "246810";
  std::string dialogOldPin = "135791";
  // Buffers that held a PIN: (address, length) as the stand-ins saw them.
  // They live on the hook body's stack: read only while the body runs.
  std::vector<std::pair<const volatile u8*, size_t>> pinBuffers;
  // With checkWipeAtRelease, SlotTokenRelease notes whether every recorded
  // PIN buffer is zero: for bodies whose PIN buffers outlive the token they
  // took. Off, it reads none (a buffer of a nested call that has returned
  // is gone by then).
  bool checkWipeAtRelease = false;
  std::vector<bool> wipedAtRelease;
};

// The script of the running test.
SlotScript& Slot();
// A fresh script (and a fresh call log).
void ResetSlot();
// True when the n bytes are all zero (read through volatile).
bool AllZero(const volatile u8* p, size_t n);

}  // namespace standin

#endif
