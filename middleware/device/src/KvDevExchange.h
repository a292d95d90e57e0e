// Helpers that every framing of the transport drivers shares: the wait
// command, the overall wait limit, the copy of an answer into the caller's
// buffer and the mapping of status words.
#ifndef KV_DEV_EXCHANGE_H
#define KV_DEV_EXCHANGE_H

#include "KvDevDriver.h"

namespace kvdev {

// A command of exactly 8 bytes beginning FF FF FF FF; *limitMs gets its u32.
bool IsWaitCommand(const u8* command, u32 length, u32* limitMs);

// The bound of waits that no wait command limits.
u32 OverallWaitLimit();

// Milliseconds since a start noted with Start(); wraps with the tick count.
class WaitClock {
 public:
  WaitClock() { Restart(); }
  void Restart();
  u32 Elapsed() const;
  bool Expired(u32 limitMs) const { return Elapsed() >= limitMs; }
  // Sleeps for pauseMs, but never past the limit.
  void SleepWithin(u32 pauseMs, u32 limitMs) const;

 private:
  u32 start_ = 0;
};

// The answer under the output-buffer rule (KvGetReturnData); a buffer
// without length is refused.
u32 ReturnAnswer(const u8* data, u32 length, u8* answer, u32* answerLength);

// 0 for 9000, 0xE0610000 | SW otherwise.
u32 StatusWordResult(u32 sw);

// An answer of data followed by the status word (at least 2 bytes): the
// data under ReturnAnswer, then the status word's result.
u32 ReturnApduAnswer(const u8* answerAndStatus, u32 length, u8* answer, u32* answerLength);

// The pause a busy token asks for in a status frame or block: unit 2 counts
// seconds (plus 100 ms), unit 3 steps of 5 ms; no pause for other units.
u32 BusyPauseMs(u8 unit, u8 count);

// The resynchronisation of a handle that an exchange left part way
// (*pending set): the transport's resync; *pending is cleared when it
// succeeds. KV_OK at once when nothing is pending.
template <typename Resync>
u32 ResyncIfPending(u32* pending, Resync resync) {
  if (!*pending) return KV_OK;
  const u32 rv = resync();
  if (rv == KV_OK) *pending = 0;
  return rv;
}

// Marks the handle as left part way and resynchronises it at once; the
// resync's result.
template <typename Resync>
u32 ResyncNow(u32* pending, Resync resync) {
  *pending = 1;
  return ResyncIfPending(pending, resync);
}

// The same after an exchange that failed part way: the exchange's result rv
// is returned whatever the resync gives.
template <typename Resync>
u32 CutExchange(u32* pending, u32 rv, Resync resync) {
  (void)ResyncNow(pending, resync);
  return rv;
}

// Codes of the device-layer and card families pass; any other becomes
// 0xE0601008.
u32 TransportResult(u32 rv);

}  // namespace kvdev

#endif
