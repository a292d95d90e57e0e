// Script of the slot layer's scripted token frame and change-PIN dialogs.
// The stand-ins themselves are in files of their own.
#include "StandInSlot.h"

#include "StandInRecorder.h"

namespace standin {

SlotScript& Slot() {
  static SlotScript* script = new SlotScript;
  return *script;
}

void ResetSlot() {
  Slot() = SlotScript();
  Reset();
}

bool AllZero(const volatile u8* p, size_t n) {
  u8 acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace standin
