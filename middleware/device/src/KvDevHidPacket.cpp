// HID packet framing of the token classes other than 1: a command goes out
// in 64-byte feature reports (id 0x21) of up to 61 data bytes with a 4-bit
// sequence number and a "more" bit; the answer comes back the same way, with
// status packets for a busy token (C3, length 0), an error code (C3, length
// 1) and a request for a new request (C4), which a token owing an answer
// sends only when a reset made it forget the command.
#include <cstring>

#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevExchange.h"

namespace {

constexpr u32 kPacketSize = 64;
constexpr u8 kPacketReport = 0x21;
constexpr u32 kPacketData = 61;
constexpr u8 kMore = 0x20;
constexpr u8 kStatusPacket = 0xC3;
constexpr u8 kAskAgainPacket = 0xC4;
constexpr u32 kWriteRetries = 3;
constexpr u32 kReadRetries = 11;
constexpr u32 kRetryPauseMs = 10;
constexpr u32 kBusyPauseMs = 50;
constexpr u32 kAskAgainPauseMs = 1000;
// The answer is collected behind a two-byte length in a 4112-byte buffer.
constexpr u32 kMaxAnswer = KV_DEV_MAX_FRAME - 2;

// Sends the bytes in packets numbered from 0. A packet is written once: a
// write that failed may still have reached the token, and written again it
// would be joined to the command (or, the last one, make the token run the
// command, or its last bytes, once more). The failure is the caller's, who
// resynchronises the transport. No bytes: one poll packet, which runs
// nothing (the transport is in step: no command is half received), so a
// failed one goes again after a pause, at most three times, unless the
// token has left.
u32 SendPackets(BlkDevHidHandleTag* handle, const u8* data, u32 length) {
  u32 offset = 0;
  u32 retries = 0;
  u8 sequence = 0;
  do {
    u8 packet[kPacketSize] = {kPacketReport};
    const u32 chunk = length - offset < kPacketData ? length - offset : kPacketData;
    if (length) {
      const bool more = offset + chunk < length;
      packet[1] = static_cast<u8>((sequence & 0x0F) | (more ? kMore : 0));
      packet[2] = static_cast<u8>(chunk);
      std::memcpy(packet + 3, data + offset, chunk);
    }
    const u32 rv = handle->writeReport(handle->device, packet, sizeof packet);
    if (rv != KV_OK) {
      // A token that left takes no packet again.
      if (length || rv == KV_DEV_ERR_NO_DEVICE || ++retries > kWriteRetries)
        return kvdev::TransportResult(rv);
      KvOsSleep(kRetryPauseMs);
      continue;
    }
    offset += chunk;
    sequence = static_cast<u8>((sequence + 1) & 0x0F);
  } while (offset < length);
  return KV_OK;
}

// One answer packet; time-outs are retried after a pause.
u32 ReadPacket(BlkDevHidHandleTag* handle, u8* packet) {
  for (u32 attempt = 0;; ++attempt) {
    std::memset(packet, 0, kPacketSize);
    packet[0] = kPacketReport;
    const u32 rv = handle->readReport(handle->device, packet, kPacketSize);
    if (rv == KV_OK) return packet[0] == kPacketReport ? KV_OK : KV_DEV_ERR_BAD_FRAME;
    if (rv != KV_DEV_ERR_TIMEOUT) return kvdev::TransportResult(rv);
    if (attempt >= kReadRetries) return KV_DEV_ERR_TIMEOUT;
    KvOsSleep(kRetryPauseMs);
  }
}

}  // namespace

u32 HidTransmitPacketed(BlkDevHidHandleTag* handle, u32 /*protocol*/, const u8* command,
                        u32 length, u8* answer, u32* answerLength) {
  // Only device class 1 has a transport encryption: the protocol does not
  // change these packets.
  if (!handle || !handle->writeReport || !handle->readReport) return KV_DEV_ERR_NO_DEVICE;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const bool receiveOnly = !command || length == 0;
  // A command half received after a failed write ends first: the next
  // command's packets would otherwise be joined to it.
  u32 rv = kvdev::ResyncIfPending(&handle->resyncPending, [&] { return HidResyncPacketed(handle); });
  if (rv != KV_OK) return rv;
  const kvdev::WaitClock clock;
  u32 limit = kvdev::OverallWaitLimit();
  u32 waitCommandLimit = 0;
  if (!receiveOnly && kvdev::IsWaitCommand(command, length, &waitCommandLimit)) {
    limit = waitCommandLimit;
  } else {
    rv = SendPackets(handle, receiveOnly ? nullptr : command, receiveOnly ? 0 : length);
    // The token may hold part of the command, or all of it and be at work;
    // a token that left holds nothing.
    if (rv != KV_OK && !receiveOnly && rv != KV_DEV_ERR_NO_DEVICE)
      return kvdev::CutExchange(&handle->resyncPending, rv, [&] { return HidResyncPacketed(handle); });
    if (rv != KV_OK) return rv;
  }
  u8 collected[kMaxAnswer];
  u32 total = 0;
  bool first = true;
  u8 lastSequence = 0;
  for (;;) {
    u8 packet[kPacketSize];
    rv = ReadPacket(handle, packet);
    if (rv != KV_OK) return rv;
    const u8 control = packet[1];
    const u8 dataLength = packet[2];
    if (control == kAskAgainPacket) {
      if (dataLength != 0) return KV_DEV_ERR_BAD_FRAME;
      // A token that asks for a request while it owes the answer of one has
      // none to give: it was reset (its card powered up again) and forgot the
      // command. Its answer to a poll is its answer-to-reset, never the
      // command's; whether the command ran before the reset is unknown.
      if (!receiveOnly) return KV_DEV_ERR_RESET;
      clock.SleepWithin(kAskAgainPauseMs, limit);
      if (clock.Expired(limit)) return KV_DEV_ERR_WAIT_LIMIT;
      rv = SendPackets(handle, nullptr, 0);
      if (rv != KV_OK) return rv;
      continue;
    }
    if (control == kStatusPacket) {
      if (dataLength == 1) return KV_DEV_ERR_STATUS_BASE + packet[3];
      if (dataLength != 0) return KV_DEV_ERR_BAD_FRAME;
      clock.SleepWithin(kBusyPauseMs, limit);
      if (clock.Expired(limit)) return KV_DEV_ERR_WAIT_LIMIT;
      continue;
    }
    const u8 sequence = control & 0x0F;
    const u8 more = control & 0xF0;
    if (dataLength > kPacketData || (more != kMore && more != 0)) return KV_DEV_ERR_BAD_FRAME;
    // An answer starts at 0: a packet from the middle of another answer is
    // no beginning of this one.
    const u8 expected = first ? 0 : static_cast<u8>((lastSequence + 1) & 0x0F);
    if (sequence != expected) return KV_DEV_ERR_BAD_FRAME;
    if (total + dataLength > kMaxAnswer) return KV_DEV_ERR_BAD_FRAME;
    std::memcpy(collected + total, packet + 3, dataLength);
    total += dataLength;
    first = false;
    lastSequence = sequence;
    if (more == 0) break;
  }
  if (total < 2) return KV_DEV_ERR_BAD_FRAME;
  if (receiveOnly) return kvdev::ReturnAnswer(collected, total, answer, answerLength);
  return kvdev::ReturnApduAnswer(collected, total, answer, answerLength);
}

u32 HidDrainPacketed(BlkDevHidHandleTag* handle, u32* dropped) {
  if (!handle || !handle->readReport || !dropped) return KV_DEV_ERR_NO_DEVICE;
  *dropped = 0;
  // Every packet of the largest answer, twice over: a token still busy with
  // the last command answers busy packets first.
  constexpr u32 kMaxDrained = 2 * (kMaxAnswer / kPacketData + 1);
  for (u32 i = 0; i < kMaxDrained; ++i) {
    u8 packet[kPacketSize] = {kPacketReport};
    const u32 rv = handle->readReport(handle->device, packet, kPacketSize);
    // Nothing pending (the token asks for a request) or no answer at all.
    if (rv != KV_OK || packet[0] != kPacketReport || packet[1] == kAskAgainPacket) return KV_OK;
    ++*dropped;
    if (packet[1] == kStatusPacket && packet[2] == 0) KvOsSleep(kRetryPauseMs);
  }
  return KV_OK;
}

u32 HidResyncPacketed(BlkDevHidHandleTag* handle) {
  u32 dropped = 0;
  u32 rv = HidDrainPacketed(handle, &dropped);
  if (rv != KV_OK) return rv;
  // A packet of sequence 0 goes on with a half-received command, so no
  // packet of a command brings a token that waits for more back: a last one
  // would end the half-received command and have the card run what came of
  // it (cut just before a last packet holding only Le, it is a whole
  // command without Le). A "more" packet must be full: an empty one is
  // refused, and the token drops the half command with it, running nothing.
  // The poll that follows finds the token in step (it asks for the
  // answer-to-reset); both answers are drained.
  u8 packet[kPacketSize] = {kPacketReport, kMore};
  rv = handle->writeReport(handle->device, packet, sizeof packet);
  if (rv != KV_OK) return kvdev::TransportResult(rv);
  rv = HidDrainPacketed(handle, &dropped);
  if (rv != KV_OK) return rv;
  rv = SendPackets(handle, nullptr, 0);
  if (rv != KV_OK) return rv;
  return HidDrainPacketed(handle, &dropped);
}
