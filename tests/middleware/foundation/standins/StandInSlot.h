// Scripted stand-ins of the slot layer and the dialog bridge that the slot
// hook bodies call: each records its name (StandInRecorder.h) and answers
// from the script. Linked by test programs only.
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
  // SlotGetTokenInfo copies this record (its size and version stay the caller's).
  u32 tokenInfoResult = 0;
  BlkTokenInfoTag tokenInfo{};
  std::vector<u32> tokenInfoSlots;
  // SlotGetPinInfo.
  u32 pinInfoResult = 0;
  u32 triesLeft = 3;
  u32 isInitialPin = 0;
  // SlotVerifyPin answers these in turn (the last one repeats; none: 0) and
  // keeps the PINs it was given.
  std::vector<u32> verifyResults;
  std::vector<std::string> verifiedPins;
  std::vector<bool> verifiedWithoutPin;
  // SlotTokenGetUiInfo and the dialogs.
  u32 uiInfoResult = 0;
  std::vector<u32> uiInfoCodes;
  u32 dialogResult = 0;
  std::string dialogPin = "246810";
  std::string dialogOldPin = "135791";
  std::vector<u32> dialogSecondForm;
  // SlotPinCacheDecrypt answers this block when set, else the stand-in result.
  std::string decryptedBlock;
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
// A fresh script (and a fresh call log); installs the handlers of the slot
// function list's entries (InstallSlotEntryHandlers).
void ResetSlot();
// Installs the scripted handlers of SlotGetTokenInfo, SlotGetPinInfo,
// SlotVerifyPin, SlotChangePin, SlotGenRand, SlotGetParamEx and the session-key
// entries, which the slot stand-ins call.
void InstallSlotEntryHandlers();
// True when the n bytes are all zero (read through volatile).
bool AllZero(const volatile u8* p, size_t n);

// A token whose driver answers the token information of the script, for
// callers that read it through the slot layer's SlotGetTokenInfo; a test makes
// it the script's token.
BlkTokenObjTag* ScriptedToken();

}  // namespace standin

#endif
