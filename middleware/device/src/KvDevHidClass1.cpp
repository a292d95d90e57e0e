// HID framing of device class 1: one feature report per frame, its report
// id naming the frame size, with status frames for a busy token and an
// optional transport session (RSA-1024 key transport of a two-key 3DES key,
// frames enciphered in ECB).
#include <cstring>

#include "KvAlgRsa.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevExchange.h"

namespace {

constexpr u8 kTypeStatus = 0x00;
constexpr u8 kTypeApdu = 0x04;
constexpr u8 kTypeData = 0x08;
constexpr u8 kTypeSetup = 0x20;
constexpr u8 kTypeSecure = 0x24;

constexpr u8 kAnswerReport = 51;
constexpr u32 kAnswerRead = 3344;
constexpr u32 kMaxPayload = KV_DEV_MAX_FRAME - 3;
constexpr u32 kMaxSecureData = KV_DEV_MAX_FRAME - 8;
constexpr u32 kReadRetries = 11;
constexpr u32 kReadPauseMs = 10;
constexpr u32 kRsaBytes = 128;
constexpr u32 kBlockSize = 8;

constexpr u8 kStateBusy = 0x60;
constexpr u8 kStateReady = 0xC0;
constexpr u8 kStillWorking = 0x86;

const u8 kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};

// Size ranges: frame sizes up to the range's end go in steps of its unit,
// report ids counting on from the previous range.
struct SizeRange {
  u32 end;
  u32 unit;
  u32 firstId;   // id of the range's first size
  u32 padLimit;  // pad counts must stay below it
};
const SizeRange kRanges[] = {
    {272, 8, 1, 8},
    {528, 64, 35, 64},
    {1040, 128, 39, 128},
    {4112, 256, 43, 0x100},
};

u32 RangeStart(u32 index) { return index == 0 ? 0 : kRanges[index - 1].end; }

int RangeOfId(u8 id) {
  for (int i = 3; i >= 0; --i)
    if (id >= kRanges[i].firstId) {
      const u32 size = RangeStart(i) + (id - kRanges[i].firstId + 1) * kRanges[i].unit;
      return size <= kRanges[i].end ? i : -1;
    }
  return -1;
}

u32 ReadAnswer(BlkDevHidHandleTag* handle, u8* answer) {
  for (u32 attempt = 0;; ++attempt) {
    std::memset(answer, 0, kAnswerRead);
    answer[0] = kAnswerReport;
    const u32 rv = handle->readReport(handle->device, answer, kAnswerRead);
    if (rv != KV_DEV_ERR_TIMEOUT) return rv;
    if (attempt >= kReadRetries) return KV_DEV_ERR_TIMEOUT;
    KvOsSleep(kReadPauseMs);
  }
}

// GET RESPONSE in the command frame's own type: the payload of a plain
// command, and of a receive-only request, which never runs in the transport
// session; enciphered at byte 8 in every other type, the session set-up's
// included.
u32 PutGetResponse(BlkDevHidHandleTag* handle, u8* frame) {
  if (frame[2] == kTypeApdu || frame[2] == kTypeData) {
    std::memcpy(frame + 3, kGetResponse, sizeof kGetResponse);
    return HidReportSize(frame, sizeof kGetResponse);
  }
  std::memcpy(frame + 8, kGetResponse, sizeof kGetResponse);
  const u32 payload = HidSecureWrap(handle, frame, sizeof kGetResponse);
  return payload ? HidReportSize(frame, payload) : 0;
}

void ForgetSession(BlkDevHidHandleTag* handle) {
  handle->sessionId = 0;
  KvMemSafeClear(handle->sessionKey, sizeof handle->sessionKey);
}

struct HostKey {
  u8 n[kRsaBytes], e[4], d[kRsaBytes];
  u8 p[kRsaBytes / 2], q[kRsaBytes / 2], dp[kRsaBytes / 2], dq[kRsaBytes / 2], qinv[kRsaBytes / 2];
  ~HostKey() { KvMemSafeClear(this, sizeof *this); }
};

}  // namespace

u32 HidFrameSizeOfId(u8 reportId) {
  const int range = RangeOfId(reportId);
  if (range < 0 || reportId == 0) return 0;
  return RangeStart(range) + (reportId - kRanges[range].firstId + 1) * kRanges[range].unit;
}

u32 HidReportSize(u8* frame, u32 payloadLength) {
  if (!frame || payloadLength > kMaxPayload) return 0;
  const u32 need = payloadLength + 3;
  for (u32 i = 0; i < 4; ++i) {
    const SizeRange& range = kRanges[i];
    if (need > range.end) continue;
    const u32 start = RangeStart(i);
    const u32 steps = (need - start + range.unit - 1) / range.unit;
    const u32 size = start + (steps ? steps : 1) * range.unit;
    frame[0] = static_cast<u8>(range.firstId + (size - start) / range.unit - 1);
    frame[1] = static_cast<u8>(size - need);
    std::memset(frame + need, 0, size - need);
    return size;
  }
  return 0;
}

u32 HidSecureWrap(BlkDevHidHandleTag* handle, u8* frame, u32 dataLength) {
  if (!handle || !frame || dataLength > kMaxSecureData) return 0;
  const u32 padded = (dataLength + kBlockSize - 1) / kBlockSize * kBlockSize;
  const u32 pad = padded - dataLength;
  if (pad) {
    frame[8 + dataLength] = 0x80;
    std::memset(frame + 9 + dataLength, 0, pad - 1);
  }
  frame[3] = static_cast<u8>(pad);
  std::memcpy(frame + 4, &handle->sessionId, 4);
  u32 outLength = padded;
  if (KvSymmEncEcb(KV_SYMM_3DES_2KEY, handle->sessionKey, frame + 8, padded, frame + 8, &outLength) != KV_OK)
    return 0;
  return 5 + padded;
}

u32 HidExchange(BlkDevHidHandleTag* handle, u8* answer, u8* command, u32 frameSize) {
  if (!handle || !handle->writeReport || !handle->readReport) return KV_DEV_ERR_NO_DEVICE;
  if (!answer || !command || frameSize < 8 || frameSize > KV_DEV_MAX_FRAME) return KV_DEV_ERR_BAD_ARGUMENT;
  const kvdev::WaitClock clock;
  for (;;) {
    u32 limit = kvdev::OverallWaitLimit();
    u32 waitCommandLimit = 0;
    const u32 payload = frameSize - 3 - command[1];
    if (command[1] < frameSize - 3 && payload >= KV_DEV_WAIT_COMMAND_LENGTH &&
        kvdev::IsWaitCommand(command + 3, KV_DEV_WAIT_COMMAND_LENGTH, &waitCommandLimit)) {
      limit = waitCommandLimit;
    } else {
      // A frame is written once: a write that failed may still have reached
      // the token. A command's would then run once more; a GET RESPONSE's
      // would have been handed the answer, and the token would take a second
      // one for a new command and answer that instead. The failure is a cut;
      // a frame is one report, which the token never takes half, so what it
      // holds is left to the drain before the next command.
      const u32 rv = handle->writeReport(handle->device, command, frameSize);
      if (rv != KV_OK) return rv;
    }
    bool writeAgain = false;
    while (!writeAgain) {
      const u32 rv = ReadAnswer(handle, answer);
      if (rv != KV_OK) return rv;
      if (answer[2] != kTypeStatus || answer[0] == 0) return KV_OK;
      const u8 state = answer[7];
      if (state == 0 && answer[6] != kStillWorking) return KV_DEV_ERR_STATUS_BASE + answer[6];
      if (state == kStateReady) {
        // The answer waits on the token: fetched even past the wait command's
        // limit; only a token that keeps announcing answers meets the bound.
        const u32 overall = kvdev::OverallWaitLimit();
        if (clock.Expired(limit > overall ? limit : overall)) return KV_DEV_ERR_WAIT_LIMIT;
        frameSize = PutGetResponse(handle, command);
        if (frameSize == 0) return KV_DEV_ERR_BAD_ARGUMENT;
        writeAgain = true;
        continue;
      }
      if (state == kStateBusy) clock.SleepWithin(kvdev::BusyPauseMs(answer[5], answer[6]), limit);
      if (clock.Expired(limit)) return KV_DEV_ERR_WAIT_LIMIT;
    }
  }
}

u32 HidUnpack(BlkDevHidHandleTag* handle, u8* answer, u32* answerLength, u8* frame) {
  if (!handle || !frame) return KV_DEV_ERR_BAD_ARGUMENT;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const int range = RangeOfId(frame[0]);
  const u32 size = HidFrameSizeOfId(frame[0]);
  const u32 pad = frame[1];
  // Only the answer report's bytes were read: a frame that claims more is
  // refused.
  if (size == 0 || size > kAnswerRead || pad >= kRanges[range].padLimit || size <= pad + 2)
    return KV_DEV_ERR_BAD_FRAME;
  const u32 content = size - pad - 3;
  switch (frame[2]) {
    case kTypeData:
      return kvdev::ReturnAnswer(frame + 3, content, answer, answerLength);
    case kTypeSetup:
      if (content < kRsaBytes) return KV_DEV_ERR_BAD_FRAME;
      if (answerLength) *answerLength = 0;  // no data for the caller
      return KV_OK;
    case kTypeSecure: {
      if (content < 13 || std::memcmp(frame + 4, &handle->sessionId, 4) != 0) return KV_DEV_ERR_BAD_FRAME;
      const u32 cipherLength = size - pad - 8;
      u32 plainLength = cipherLength;
      if (cipherLength % kBlockSize != 0 ||
          KvSymmDecEcb(KV_SYMM_3DES_2KEY, handle->sessionKey, frame + 8, cipherLength, frame + 8,
                       &plainLength) != KV_OK)
        return KV_DEV_ERR_BAD_FRAME;
      const u32 innerPad = frame[3];
      if (cipherLength <= innerPad + 1) return KV_DEV_ERR_BAD_FRAME;
      return kvdev::ReturnApduAnswer(frame + 8, cipherLength - innerPad, answer, answerLength);
    }
    case kTypeApdu:
      return kvdev::ReturnApduAnswer(frame + 3, content, answer, answerLength);
    default:
      if (answerLength) *answerLength = content;
      return KV_DEV_ERR_LOST_SESSION;
  }
}

u32 HidSecureSetup(BlkDevHidHandleTag* handle) {
  if (!handle) return KV_DEV_ERR_BAD_ARGUMENT;
  HostKey key;
  u32 rv = KvRsaGen(kRsaBytes * 8, key.n, key.e, key.d, key.p, key.q, key.dp, key.dq, key.qinv);
  if (rv != KV_OK) return rv;
  u8 frame[KV_DEV_MAX_FRAME] = {};
  frame[2] = kTypeSetup;
  frame[3] = 0;
  std::memcpy(frame + 4, key.n, kRsaBytes);
  const u32 size = HidReportSize(frame, 1 + kRsaBytes);
  u8 reply[KV_DEV_MAX_FRAME] = {};
  rv = HidExchange(handle, reply, frame, size);
  if (rv != KV_OK) return rv;
  if (reply[2] != kTypeSetup) return KV_DEV_ERR_BAD_FRAME;
  rv = HidUnpack(handle, nullptr, nullptr, reply);
  if (rv != KV_OK) return rv;
  u8 block[kRsaBytes];
  rv = KvRsaDec(kRsaBytes, key.p, key.q, key.dp, key.dq, key.qinv, reply + 4, block);
  if (rv == KV_OK) {
    std::memcpy(&handle->sessionId, block + 108, 4);
    std::memcpy(handle->sessionKey, block + 112, 16);
  }
  KvMemSafeClear(block, sizeof block);
  return rv;
}

u32 HidTransmitClass1(BlkDevHidHandleTag* handle, u32 protocol, const u8* command, u32 length,
                      u8* answer, u32* answerLength) {
  if (!handle) return KV_DEV_ERR_BAD_ARGUMENT;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 frame[KV_DEV_MAX_FRAME] = {};
  u32 size = 0;
  if (!command || length == 0) {
    frame[2] = kTypeData;
    size = HidReportSize(frame, 0);
  } else {
    bool secure = protocol != 0 && !handle->sessionRefused;
    if (secure && handle->sessionId == 0 && HidSecureSetup(handle) != KV_OK) {
      // A token without transport session: plain until the handle is closed.
      handle->sessionRefused = 1;
      ForgetSession(handle);
      secure = false;
    }
    if (secure && kvdev::IsWaitCommand(command, length, nullptr)) {
      frame[2] = kTypeSecure;
      std::memcpy(frame + 3, command, length);
      size = HidReportSize(frame, length);
    } else if (secure) {
      if (length > kMaxSecureData) return KV_DEV_ERR_BAD_ARGUMENT;
      frame[2] = kTypeSecure;
      std::memcpy(frame + 8, command, length);
      const u32 payload = HidSecureWrap(handle, frame, length);
      if (payload) size = HidReportSize(frame, payload);
    } else {
      if (length > kMaxPayload) return KV_DEV_ERR_BAD_ARGUMENT;
      frame[2] = kTypeApdu;
      std::memcpy(frame + 3, command, length);
      size = HidReportSize(frame, length);
    }
  }
  if (size == 0) {
    KvMemSafeClear(frame, sizeof frame);  // the command may stand in it unenciphered
    return KV_DEV_ERR_BAD_ARGUMENT;
  }
  u8 reply[KV_DEV_MAX_FRAME] = {};
  u32 rv = HidExchange(handle, reply, frame, size);
  if (rv == KV_OK) {
    rv = HidUnpack(handle, answer, answerLength, reply);
    if ((rv & 0xFFFFu) == 0x6FFBu && protocol != 0) ForgetSession(handle);
  } else {
    rv = kvdev::TransportResult(rv);
  }
  KvMemSafeClear(reply, sizeof reply);
  KvMemSafeClear(frame, sizeof frame);
  return rv;
}

u32 HidDrainClass1(BlkDevHidHandleTag* handle, u32* dropped) {
  if (!handle || !handle->readReport || !dropped) return KV_DEV_ERR_NO_DEVICE;
  *dropped = 0;
  // Each frame is a whole answer or a status frame: a few are all a token
  // can hold.
  constexpr u32 kMaxDrained = 16;
  u8 frame[kAnswerRead];
  for (u32 i = 0; i < kMaxDrained; ++i) {
    std::memset(frame, 0, sizeof frame);
    frame[0] = kAnswerReport;
    // An empty frame (report id 0) says that nothing is pending.
    if (handle->readReport(handle->device, frame, kAnswerRead) != KV_OK || frame[0] == 0) break;
    ++*dropped;
    if (frame[2] == kTypeStatus && frame[7] == kStateBusy) KvOsSleep(kReadPauseMs);
  }
  KvMemSafeClear(frame, sizeof frame);
  return KV_OK;
}
