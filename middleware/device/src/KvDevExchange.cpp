// Shared helpers of the framings and the overall wait limit.
#include "KvDevExchange.h"

#include <atomic>
#include <cstring>

#include "KvCore.h"
#include "KvDevTestSeam.h"
#include "KvSystem.h"

#ifndef KV_DEVICE_WAIT_LIMIT_MS
// Keeps the process-wide wait limit and the steps the framings share. An exchange starts a
// WaitClock, takes its limit from a wait command or else from OverallWaitLimit, pauses through
// SleepWithin, and turns the collected bytes into a result through ReturnAnswer or
// ReturnApduAnswer.
#define KV_DEVICE_WAIT_LIMIT_MS 600000u
#endif

namespace {

// Atomic, so one thread may change the limit while another is exchanging; HidExchange reads it
// again on each round.
std::atomic<u32> gs_waitLimitMs{KV_DEVICE_WAIT_LIMIT_MS};

}  // namespace

void DevSetWaitLimit(u32 milliseconds) { gs_waitLimitMs.store(milliseconds); }

void DevRestoreWaitLimit(void) { DevSetWaitLimit(KV_DEVICE_WAIT_LIMIT_MS); }

u32 DevGetWaitLimit(void) { return gs_waitLimitMs.load(); }

namespace kvdev {

bool IsWaitCommand(const u8* command, u32 length, u32* limitMs) {
  static const u8 kMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  if (!command || length != KV_DEV_WAIT_COMMAND_LENGTH || std::memcmp(command, kMarker, 4) != 0)
    return false;
  // The limit is taken in host byte order; memcpy because command + 4 need not be aligned.
  if (limitMs) std::memcpy(limitMs, command + 4, sizeof *limitMs);
  return true;
}

u32 OverallWaitLimit() { return DevGetWaitLimit(); }

void WaitClock::Restart() { start_ = KvOsGetTickCount(); }

// Unsigned subtraction survives a wrap of the count: from 0xFFFFFFF0 to 0x10 gives 32 ms.
u32 WaitClock::Elapsed() const { return KvOsGetTickCount() - start_; }

void WaitClock::SleepWithin(u32 pauseMs, u32 limitMs) const {
  const u32 elapsed = Elapsed();
  // Without the clamp to 0, a passed limit would wrap to a huge remainder. With limit 1000 and
  // elapsed 980, a pause of 50 becomes 20.
  const u32 left = elapsed >= limitMs ? 0 : limitMs - elapsed;
  const u32 pause = pauseMs < left ? pauseMs : left;
  if (pause) KvOsSleep(pause);
}

u32 ReturnAnswer(const u8* data, u32 length, u8* answer, u32* answerLength) {
  if (!answerLength) return answer ? KV_DEV_ERR_BAD_ARGUMENT : KV_OK;
  return KvGetReturnData(data, length, answer, answerLength);
}

u32 StatusWordResult(u32 sw) { return sw == 0x9000u ? KV_OK : (KV_DEV_ERR_SW_BASE | (sw & 0xFFFFu)); }

u32 ReturnApduAnswer(const u8* answerAndStatus, u32 length, u8* answer, u32* answerLength) {
  if (!answerAndStatus || length < 2) return KV_DEV_ERR_BAD_FRAME;
  const u32 dataLength = length - 2;
  const u32 sw = (static_cast<u32>(answerAndStatus[dataLength]) << 8) | answerAndStatus[dataLength + 1];
  const u32 copied = ReturnAnswer(answerAndStatus, dataLength, answer, answerLength);
  // A failed copy hides the status word, so the caller sees the buffer error first.
  return copied != KV_OK ? copied : StatusWordResult(sw);
}

u32 BusyPauseMs(u8 unit, u8 count) {
  if (unit == 2) return count * 1000u + 100u;
  if (unit == 3) return count * 5u;
  return 0;
}

u32 TransportResult(u32 rv) {
  const u32 family = rv >> 16;
  return (rv == KV_OK || family == 0xE060u || family == 0xE061u) ? rv : KV_DEV_ERR_STALL;
}

}  // namespace kvdev
