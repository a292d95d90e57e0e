// One APDU over CCID (CCID 1.1 section 6): XfrBlock out, DataBlock in, with
// the token's time extension (status word 9060) answered by GET RESPONSE.
#include "KvDevDriver.h"
#include "KvDevExchange.h"

namespace {

constexpr u32 kTimeoutMs = 5000;
constexpr u32 kPowerOnRetries = 3;
constexpr u32 kStillWorking = 0x9060;
const u8 kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};

u32 Abort(BlkDevCcidHandleTag* handle) { return handle->device->ResetTransport(); }

// The answer-to-reset: a power-on runs no command, so a failed one goes
// again, after the reader's abort has dropped what the failed one left.
u32 PowerOn(BlkDevCcidHandleTag* handle, u8* answer, u32* answerLength) {
  KvUsb::IKvUsbDevice* object = handle->device;
  u32 rv = KV_OK;
  for (u32 attempt = 0; attempt <= kPowerOnRetries; ++attempt) {
    if (attempt > 0 && kvdev::ResyncNow(&handle->resyncPending, [&] { return Abort(handle); }) != KV_OK)
      return rv;
    rv = object->Write(nullptr, 0, kTimeoutMs);  // an empty message powers the card on
    if (rv != KV_OK) {
      rv = KV_DEV_ERR_WRITE;
      continue;
    }
    u8 buffer[KV_DEV_MAX_FRAME] = {};
    u32 received = sizeof buffer;
    if (object->Read(buffer, &received, kTimeoutMs) != KV_OK) {
      rv = KV_DEV_ERR_READ;
      continue;
    }
    if (received < 2) return KV_DEV_ERR_STALL;
    return kvdev::ReturnAnswer(buffer, received, answer, answerLength);
  }
  return kvdev::CutExchange(&handle->resyncPending, rv, [&] { return Abort(handle); });
}

}  // namespace

u32 CcidTransceive(BlkDevCcidHandleTag* handle, const u8* command, u32 length, u8* answer,
                   u32* answerLength) {
  if (!handle || !handle->device) return KV_DEV_ERR_NO_DEVICE;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  KvUsb::IKvUsbDevice* object = handle->device;
  // What an earlier exchange left part way goes first; a command is never
  // sent onto it.
  u32 rv = kvdev::ResyncIfPending(&handle->resyncPending, [&] { return Abort(handle); });
  if (rv != KV_OK) return rv;
  if (!command || length == 0) return PowerOn(handle, answer, answerLength);
  u32 limit = kvdev::OverallWaitLimit();
  u32 waitCommandLimit = 0;
  const kvdev::WaitClock clock;
  // The wait command fetches, with GET RESPONSE, the answer of a command
  // sent before.
  if (kvdev::IsWaitCommand(command, length, &waitCommandLimit)) {
    limit = waitCommandLimit;
    command = kGetResponse;
    length = sizeof kGetResponse;
  }
  // Each message is written once: a write that failed may have reached the
  // reader (the card then runs the command), and a read that failed leaves
  // the card's answer, or its work, on the reader. Either is a cut, and the
  // reader's abort drops what it holds.
  const auto cut = [&](u32 failure) {
    return kvdev::CutExchange(&handle->resyncPending, failure, [&] { return Abort(handle); });
  };
  if (object->Write(command, length, kTimeoutMs) != KV_OK) return cut(KV_DEV_ERR_WRITE);
  for (;;) {
    u8 buffer[KV_DEV_MAX_FRAME] = {};
    u32 received = sizeof buffer;
    rv = object->Read(buffer, &received, kTimeoutMs);
    if (rv != KV_OK) return cut(KV_DEV_ERR_READ);
    if (received < 2) return KV_DEV_ERR_STALL;
    const u32 dataLength = received - 2;
    const u32 sw = (static_cast<u32>(buffer[dataLength]) << 8) | buffer[dataLength + 1];
    if (sw != kStillWorking) return kvdev::ReturnApduAnswer(buffer, received, answer, answerLength);
    // Time extension: the reader's own polling, by GET RESPONSE.
    if (clock.Expired(limit)) return KV_DEV_ERR_WAIT_LIMIT;
    if (object->Write(kGetResponse, sizeof kGetResponse, kTimeoutMs) != KV_OK)
      return cut(KV_DEV_ERR_WRITE);
  }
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
