// One APDU over CCID (CCID 1.1 section 6): XfrBlock out, DataBlock in, with
// the token's time extension (status word 9060) answered by GET RESPONSE.
#include "KvDevDriver.h"
#include "KvDevExchange.h"

namespace {

constexpr u32 kTimeoutMs = 5000;
constexpr u32 kRetries = 3;
constexpr u32 kStillWorking = 0x9060;
const u8 kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};

enum class Step { kDone, kWriteFailed, kReadFailed };

}  // namespace

u32 CcidTransceive(KvUsb::IKvUsbDevice* object, const u8* command, u32 length, u8* answer,
                   u32* answerLength) {
  if (!object) return KV_DEV_ERR_NO_DEVICE;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const bool receiveOnly = !command || length == 0;
  u32 waitCommandLimit = 0;
  const bool waitCommand = !receiveOnly && kvdev::IsWaitCommand(command, length, &waitCommandLimit);
  Step failure = Step::kDone;
  for (u32 attempt = 0; attempt <= kRetries; ++attempt) {
    const kvdev::WaitClock clock;
    u32 limit = kvdev::OverallWaitLimit();
    u32 rv = KV_OK;
    if (receiveOnly) {
      rv = object->Write(nullptr, 0, kTimeoutMs);  // an empty message powers the card on
    } else if (waitCommand) {
      limit = waitCommandLimit;
      rv = object->Write(kGetResponse, sizeof kGetResponse, kTimeoutMs);
    } else {
      rv = object->Write(command, length, kTimeoutMs);
    }
    failure = rv == KV_OK ? Step::kDone : Step::kWriteFailed;
    while (failure == Step::kDone) {
      u8 buffer[KV_DEV_MAX_FRAME] = {};
      u32 received = sizeof buffer;
      if (object->Read(buffer, &received, kTimeoutMs) != KV_OK) {
        failure = Step::kReadFailed;
        break;
      }
      if (received < 2) return KV_DEV_ERR_STALL;
      if (receiveOnly) return kvdev::ReturnAnswer(buffer, received, answer, answerLength);
      const u32 dataLength = received - 2;
      const u32 sw = (static_cast<u32>(buffer[dataLength]) << 8) | buffer[dataLength + 1];
      if (sw == kStillWorking) {
        if (clock.Expired(limit)) return KV_DEV_ERR_WAIT_LIMIT;
        if (object->Write(kGetResponse, sizeof kGetResponse, kTimeoutMs) != KV_OK)
          failure = Step::kWriteFailed;
        continue;
      }
      return kvdev::ReturnApduAnswer(buffer, received, answer, answerLength);
    }
  }
  return failure == Step::kWriteFailed ? KV_DEV_ERR_WRITE : KV_DEV_ERR_READ;
}

u32 CcidDrain(KvUsb::IKvUsbDevice* object, u32* dropped) {
  if (!object || !dropped) return KV_DEV_ERR_NO_DEVICE;
  *dropped = 0;
  // A token with nothing to say lets the read time out at once.
  constexpr u32 kDrainTimeoutMs = 50;
  constexpr u32 kMaxDrained = 8;
  for (u32 i = 0; i < kMaxDrained; ++i) {
    u8 buffer[KV_DEV_MAX_FRAME];
    u32 received = sizeof buffer;
    const u32 rv = object->Read(buffer, &received, kDrainTimeoutMs);
    if (rv == KV_DEV_ERR_TIMEOUT || rv == KV_DEV_ERR_NO_DEVICE) break;
    ++*dropped;
  }
  return KV_OK;
}
