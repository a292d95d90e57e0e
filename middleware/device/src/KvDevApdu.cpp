// APDU exchange over a slot: ENVELOPE chaining of extended-length commands,
// the 61xx and 6AA6 continuation loops, the one retry after a busy or lost
// session, and the plain and secure roads.
#include <cstring>

#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevExchange.h"
#include "KvDevSecure.h"
#include "KvDevSlot.h"
#include "KvDevSlotConfig.h"

namespace {

constexpr u32 kEnvelopePiece = 255;
constexpr u32 kResult6AA6 = KV_DEV_ERR_SW_BASE | 0x6AA6u;
constexpr u32 kResult6FF2 = KV_DEV_ERR_SW_BASE | 0x6FF2u;
constexpr u32 kResultLost = KV_DEV_ERR_SW_BASE | 0x6FFFu;
constexpr u32 kTooSmall = 0xE0600005u;
constexpr u32 kMaxMode = 6;
constexpr u32 kMaxContinuations = KV_DEV_MAX_FRAME;

static_assert(KV_DEV_EXCHANGE_CUT(KV_DEV_ERR_WAIT_LIMIT) && KV_DEV_EXCHANGE_CUT(KV_DEV_ERR_BAD_FRAME) &&
                  KV_DEV_EXCHANGE_CUT(KV_SEC_ERR_FORM) && KV_DEV_EXCHANGE_CUT(KV_DEV_ERR_RESET) &&
                  KV_DEV_EXCHANGE_CUT(kResultLost) && !KV_DEV_EXCHANGE_CUT(kResult6AA6),
              "the results that leave the token's side unknown are cuts");

// One send with the answer appended after *received bytes of the caller's
// buffer; the capacity left goes down with every piece.
u32 SendAppend(BlkDevTransmitCtxTag* ctx, const u8* command, u32 length, u8* answer, u32 capacity,
               u32* received) {
  u32 got = answer ? capacity - *received : 0;
  u32 ignored = 0;
  const u32 rv = ctx->transmit(ctx->handle, ctx->protocol, command, length,
                               answer ? answer + *received : nullptr, answer ? &got : &ignored);
  if (rv == KV_OK || (rv >> 16) == (KV_DEV_ERR_SW_BASE >> 16)) {
    if (answer) {
      if (got > capacity - *received) return kTooSmall;
      *received += got;
    }
  }
  return rv;
}

bool LostSession(u32 rv) {
  const u32 sw = rv & 0xFFFFu;
  return (rv >> 16) == (KV_DEV_ERR_SW_BASE >> 16) && (sw == 0x6FFBu || sw == 0x6FFFu);
}

bool Retried(u32 rv) {
  const u32 sw = rv & 0xFFFFu;
  return (rv >> 16) == (KV_DEV_ERR_SW_BASE >> 16) && (sw == 0x6FFAu || sw == 0x6FFBu || sw == 0x6FFFu);
}

// The exchange context of either road: the kind's transmit, the slot's
// envelope flag (both roads chain extended commands alike) and the handle.
u32 MakeTransmitContext(u32 kind, u32 sharedFlags, void* handle, u32 protocol,
                        BlkDevTransmitCtxTag* ctx) {
  BlkDevDriverOpsTag ops;
  const u32 rv = DevGetDriverOps(kind, &ops);
  if (rv != KV_OK) return rv;
  *ctx = BlkDevTransmitCtxTag{ops.transmit, (sharedFlags & KV_DEV_SLOT_ENVELOPE) ? 1u : 0u, handle,
                              protocol};
  return KV_OK;
}

// Results that leave the token's side of the exchange unknown: a failure of
// the transport or of the framing, a token still working, an answer that
// could not be opened. Status words and error status frames are whole
// answers.
bool LeavesAnswerBehind(u32 rv) {
  if (rv == KV_OK) return false;
  if ((rv >> 16) != (KV_DEV_ERR_SW_BASE >> 16)) return true;
  return rv == KV_DEV_ERR_WAIT_LIMIT || rv == KV_DEV_ERR_BAD_FRAME || rv == KV_SEC_ERR_FORM ||
         rv == KV_SEC_ERR_EXCHANGE;
}

// Whether an exchange begins a command of its own or goes on with the
// caller's last one.
enum class Exchange { kNewCommand, kContinuation };

// One exchange as a transaction of the slot: what an earlier one left is
// drained first; the slot stays marked from the first byte sent until a whole
// answer came back, so that a process dying in between leaves the mark. A
// mark that a process left which has ended since may stand for a command it
// died in the middle of sending, which the token would join to this one: the
// transport is resynchronised instead of only drained. A continuation (the
// wait command after a command the token still works on) fetches the very
// answer that left the mark: nothing is drained before it, and the mark stays
// until that answer came. A cut whose own resynchronisation failed in a
// process that lives on is told to the others through KV_DEV_SLOT_RESYNC,
// since the handle that remembers it is that process's alone.
template <typename Run>
u32 MarkedExchange(BlkDevSlotLocalTag* local, BlkDevSlotTag* shared, Exchange kind, Run run) {
  const bool resyncDue = (DevSlotFlagsLoad(&shared->flags) & KV_DEV_SLOT_RESYNC) != 0;
  if (kind == Exchange::kNewCommand && (resyncDue || DevSlotMarkLeftByEnded(shared))) {
    // Once more when the first try fails on the way (a packet the token did
    // not take). A command sent after a failed resynchronisation would meet
    // what it was to clear: it is not sent, and the mark keeps naming the
    // ended process (or the flag stays), so that the next command tries
    // again.
    if (DevResyncHandle(local->kind, local->handle) != KV_OK) {
      const u32 again = DevResyncHandle(local->kind, local->handle);
      if (again != KV_OK) return again;
    }
    if (resyncDue) DevSlotFlagsClear(&shared->flags, KV_DEV_SLOT_RESYNC);
  } else if (kind == Exchange::kNewCommand) {
    kvdev::DrainIfMarked(local->handle, local->kind, &shared->flags);
  }
  DevSlotMarkExchange(shared);
  const u32 rv = run();
  if (!LeavesAnswerBehind(rv)) DevSlotEndExchange(shared);
  if (DevHandleResyncPending(local->kind, local->handle))
    DevSlotFlagsSet(&shared->flags, KV_DEV_SLOT_RESYNC);
  return rv;
}

// The secure road of ApduSecureExchange; *answered tells that the result
// is what the unwrap made of the token's answer to the wrapped command,
// rather than a refusal of the exchange.
u32 SecureRoad(BlkDevSlotLocalTag* local, u32 kind, u32* sharedFlags, u32 mode, const u8* command,
               u32 length, u8* answer, u32* answerLength, bool* answered);

u32 PlainRoad(const BlkDevSlotLocalTag* local, const BlkDevSlotTag* shared, u32 mode,
              const u8* command, u32 length, u8* answer, u32* answerLength) {
  BlkDevTransmitCtxTag ctx;
  const u32 rv =
      MakeTransmitContext(local->kind, DevSlotFlagsLoad(&shared->flags), local->handle, mode, &ctx);
  if (rv != KV_OK) return rv;
  return ApduExchange(&ctx, command, length, answer, answerLength);
}

}  // namespace

void kvdev::DrainIfMarked(void* handle, u32 kind, const u32* sharedFlags) {
  if (!(DevSlotFlagsLoad(sharedFlags) & KV_DEV_SLOT_DRAIN)) return;
  u32 dropped = 0;
  (void)DevDrainHandle(kind, handle, &dropped);
}

u32 ApduExchange(BlkDevTransmitCtxTag* ctx, const u8* command, u32 length, u8* answer,
                 u32* answerLength) {
  if (!ctx || !ctx->transmit || !command) return KV_DEV_ERR_BAD_ARGUMENT;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const u32 capacity = answer ? *answerLength : 0;
  if (answerLength) *answerLength = 0;
  u32 received = 0;
  u32 rv = KV_OK;
  if (ctx->envelope == 1 && length > 6 && command[4] == 0) {
    u8 frame[5 + kEnvelopePiece] = {0x00, 0xC2, 0x00, 0x00, 0x00};
    for (u32 sent = 0; sent < length;) {
      const u32 piece = length - sent < kEnvelopePiece ? length - sent : kEnvelopePiece;
      frame[4] = static_cast<u8>(piece);
      std::memcpy(frame + 5, command + sent, piece);
      u32 none = 0;
      rv = ctx->transmit(ctx->handle, ctx->protocol, frame, 5 + piece, nullptr, &none);
      if (rv != KV_OK) return rv;
      sent += piece;
    }
    frame[4] = 0;
    rv = SendAppend(ctx, frame, 5, answer, capacity, &received);
  } else {
    rv = SendAppend(ctx, command, length, answer, capacity, &received);
  }
  // Every real piece carries data and no answer exceeds one frame, so a token
  // that asks for more continuations than that is refused, not followed for
  // ever under the slot lock.
  u32 pieces = 0;
  static const u8 kContinue[5] = {0x00, 0xA6, 0x00, 0x00, 0x08};
  while (rv == kResult6AA6) {
    if (++pieces > kMaxContinuations) return KV_DEV_ERR_BAD_FRAME;
    rv = SendAppend(ctx, kContinue, 5, answer, capacity, &received);
  }
  while ((rv & 0xFFFFFF00u) == (KV_DEV_ERR_SW_BASE | 0x6100u)) {
    if (++pieces > kMaxContinuations) return KV_DEV_ERR_BAD_FRAME;
    const u8 getResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<u8>(rv & 0xFFu)};
    rv = SendAppend(ctx, getResponse, 5, answer, capacity, &received);
  }
  if (answerLength && rv == KV_OK) *answerLength = received;
  return rv;
}

u32 DevSlotTransmit(u32 slot, u32 mode, const u8* command, u32 commandLength, u8* answer,
                    u32* answerLength) {
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  u32 rv = DevSlotLocate(slot, &local, &shared);
  if (rv != KV_OK) return rv;
  std::shared_lock<std::shared_mutex> guard(kvdev::HandleGuard(slot));
  if (!local->handle) return KV_DEV_ERR_NO_DEVICE;
  if (!command || (answer && !answerLength)) return KV_DEV_ERR_BAD_ARGUMENT;
  rv = DevSlotClaimForHolder(slot, local->kind, local->handle);
  if (rv != KV_OK) {
    if (answerLength) *answerLength = 0;
    return rv;
  }
  const u32 capacity = answer ? *answerLength : 0;
  if (mode > kMaxMode) {
    if (answerLength) *answerLength = 0;
    return KV_DEV_ERR_BAD_ARGUMENT;
  }
  u32 waitLimit = 0;
  const bool wait = kvdev::IsWaitCommand(command, commandLength, &waitLimit);
  const Exchange kind = wait ? Exchange::kContinuation : Exchange::kNewCommand;
  return MarkedExchange(local, shared, kind, [&] {
    for (int attempt = 0;; ++attempt) {
      if (answerLength) *answerLength = capacity;
      u32 result = KV_OK;
      bool answered = false;
      if (mode <= 1) {
        result = PlainRoad(local, shared, mode, command, commandLength, answer, answerLength);
        if (result == kResult6FF2) {
          DevSlotFlagsClear(&shared->flags, KV_DEV_SLOT_CONNECTED);
          return result;
        }
      } else {
        result = SecureRoad(local, local->kind, &shared->flags, mode, command, commandLength,
                            answer, answerLength, &answered);
      }
      if (result == KV_DEV_ERR_RESET) {
        // The token forgot the command and, with its card reset, every
        // secure session: a reset, which the card OS learns from the count.
        // Whether the command ran is unknown, so it is not sent again.
        ++local->lostSessions;
        local->session.flags = 0;
        return result;
      }
      if (LostSession(result)) {
        // The card OS reads a forgotten session as a possible card reset.
        // The token cannot tell a reset apart from any other loss of the
        // session (a garbled answer too): every 6FFB or 6FFF on an
        // established session counts. A loss taken for a reset costs a
        // reload of the shared state, never a wrong answer.
        if (local->session.flags & 1u) ++local->lostSessions;
        local->session.flags = 0;
        if (wait) return result;
      }
      // A command goes once more only when the token refused it without
      // opening it (busy, or its session lost): a wrapped command whose
      // answer came back may have run, even when the answer says the session
      // went (a status sealed in it, or an answer that does not open).
      if (!Retried(result) || attempt == 1 || answered) return result;
    }
  });
}

u32 DevSlotControl(u32 slot, u8* answer, u32* answerLength) {
  BlkDevSlotLocalTag* local = nullptr;
  BlkDevSlotTag* shared = nullptr;
  BlkDevDriverOpsTag ops;
  std::shared_lock<std::shared_mutex> guard(kvdev::HandleGuard(slot));
  u32 rv = DevSlotOpenOps(slot, &local, &shared, &ops);
  if (rv == KV_OK) rv = DevSlotClaimForHolder(slot, local->kind, local->handle);
  if (rv != KV_OK) return rv;
  return MarkedExchange(local, shared, Exchange::kNewCommand,
                        [&] { return ops.transmitEx(local->handle, answer, answerLength); });
}

u32 ApduSecureExchange(BlkDevSlotLocalTag* local, u32 kind, u32* sharedFlags, u32 mode,
                       const u8* command, u32 length, u8* answer, u32* answerLength) {
  bool answered = false;
  return SecureRoad(local, kind, sharedFlags, mode, command, length, answer, answerLength,
                    &answered);
}

namespace {

u32 SecureRoad(BlkDevSlotLocalTag* local, u32 kind, u32* sharedFlags, u32 mode, const u8* command,
               u32 length, u8* answer, u32* answerLength, bool* answered) {
  *answered = false;
  if (!local || !sharedFlags || !command || (answer && !answerLength)) return KV_DEV_ERR_BAD_ARGUMENT;
  // Protocol 0: the session's own encipherment replaces the transport's.
  BlkDevTransmitCtxTag ctx;
  u32 rv = MakeTransmitContext(kind, DevSlotFlagsLoad(sharedFlags), local->handle, 0, &ctx);
  if (rv != KV_OK) return rv;
  if (!(local->session.flags & 1u)) {
    rv = SecSessionSetup(mode, ApduExchange, &ctx, &local->session);
    if (rv != KV_OK) return rv;
    local->session.flags |= 1u;
  }
  u8 wrapped[KV_DEV_MAX_FRAME];
  u32 wrappedLength = sizeof wrapped;
  u32 waitLimit = 0;
  if (kvdev::IsWaitCommand(command, length, &waitLimit)) {
    std::memcpy(wrapped, command, length);
    wrappedLength = length;
  } else {
    rv = SecWrapApdu(mode, &local->session, command, length, wrapped, &wrappedLength);
    if (rv != KV_OK) return rv;
  }
  u8 sealed[KV_DEV_MAX_FRAME];
  u32 sealedLength = sizeof sealed;
  rv = ApduExchange(&ctx, wrapped, wrappedLength, sealed, &sealedLength);
  KvMemSafeClear(wrapped, sizeof wrapped);
  if (rv != KV_OK) {
    KvMemSafeClear(sealed, sizeof sealed);
    if ((rv >> 16) == (KV_DEV_ERR_SW_BASE >> 16) && (rv & 0x6A80u) == 0x6A80u) return kResultLost;
    return rv;
  }
  // An answer came: the token took the command in, and may have run it
  // whatever the unwrap finds (a status sealed under the session, or an
  // answer that does not open).
  *answered = true;
  rv = SecUnwrapApdu(mode, &local->session, sealed, sealedLength, answer, answerLength);
  KvMemSafeClear(sealed, sizeof sealed);
  return rv;
}

}  // namespace
