// The dialog request block (4096 bytes, little-endian, fields unaligned) as
// the dialog service reads and writes it.
#ifndef DIALOGSERVICE_UIPARAM_H
#define DIALOGSERVICE_UIPARAM_H

#include <cstring>

#include "KvTypes.h"

constexpr u32 kUiParamSize = 4096;
constexpr u32 kUiOffStatus = 0, kUiOffCommand = 4, kUiOffAsync = 8, kUiOffNonce = 24,
              kUiOffToken = 40, kUiOffCipher = 296, kUiOffBody = 312, kUiOffDisplay = 3584;
constexpr u32 kUiNonceSize = 16, kUiBodySize = 3104, kUiDisplaySize = 512;

// Answer status values.
constexpr u32 kUiStatusUnhandled = 0, kUiStatusStartFailed = 1, kUiStatusDone = 2,
              kUiStatusRunning = 4, kUiStatusClosed = 5;

// Commands of the session channel.
constexpr u32 kUiCmdUpdate = 1, kUiCmdTerminate = 2, kUiCmdStatus = 3, kUiCmdVerify = 0x10001;
constexpr u32 kUiCmdNewPin = 0x10002, kUiCmdMessage = 0x10003, kUiCmdConfirm = 0x10004,
              kUiCmdChangePin = 0x10005, kUiCmdChangePinOldOptional = 0x10006,
              kUiCmdUnblock = 0x10007, kUiCmdChangeLabel = 0x10008;

inline u32 UiGetU32(const u8* block, u32 offset) {
  u32 v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}
inline void UiPutU32(u8* block, u32 offset, u32 value) {
  std::memcpy(block + offset, &value, sizeof value);
}

#endif
