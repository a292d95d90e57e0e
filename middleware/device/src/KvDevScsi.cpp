// Mass-storage tokens: the bulk-only transport commands (USB mass storage
// class, bulk-only transport 1.0: 31-byte command wrapper, data phase,
// 13-byte status wrapper) and the two framings of APDUs in vendor command
// blocks: the generic one and the one of device class 2.
#include <cstring>
#include <vector>

#include "KvCore.h"
#include "KvDevDriver.h"
#include "KvDevExchange.h"

namespace {

using KvUsb::IKvUsbDevice;

constexpr u32 kBlockLength = 16;
constexpr u32 kWrapperLength = 31;
constexpr u32 kStatusLength = 13;
constexpr u8 kDataIn = 0x80;

void PutLe32(u8* out, u32 value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

u32 TimeoutMs(u32 seconds) { return seconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : seconds * 1000; }

// One command: wrapper, data phase (out, or in up to *inLength), status.
u32 BulkCommand(IKvUsbDevice* object, u32 timeoutSeconds, const u8* block, u8 blockLength,
                const u8* outData, u32 outLength, u8* inData, u32* inLength, u8* status) {
  if (status) *status = 0;
  if (!object || !block || blockLength != kBlockLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const bool dataIn = inLength != nullptr;
  const u32 transferLength = dataIn ? *inLength : outLength;
  if (transferLength && (dataIn ? !inData : !outData)) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 wrapper[kWrapperLength] = {'U', 'S', 'B', 'C'};
  KvGetRand(wrapper + 4, 4);
  PutLe32(wrapper + 8, transferLength);
  wrapper[12] = dataIn ? kDataIn : 0x00;
  wrapper[13] = 0;  // LUN
  wrapper[14] = kBlockLength;
  std::memcpy(wrapper + 15, block, kBlockLength);
  const u32 timeoutMs = TimeoutMs(timeoutSeconds);
  u32 rv = object->Write(wrapper, sizeof wrapper, timeoutMs);
  if (rv != KV_OK) return rv;
  u32 received = 0;
  if (transferLength) {
    if (dataIn) {
      received = transferLength;
      rv = object->Read(inData, &received, timeoutMs);
    } else {
      rv = object->Write(outData, outLength, timeoutMs);
    }
    if (rv != KV_OK) return rv;
  }
  u8 statusWrapper[kStatusLength] = {};
  u32 statusLength = sizeof statusWrapper;
  rv = object->Read(statusWrapper, &statusLength, timeoutMs);
  if (rv != KV_OK) return rv;
  // The status byte itself is not examined: the framing's answer says more.
  if (statusLength != kStatusLength || std::memcmp(statusWrapper, "USBS", 4) != 0 ||
      std::memcmp(statusWrapper + 4, wrapper + 4, 4) != 0)
    return KV_DEV_ERR_STALL;
  if (dataIn) *inLength = received;
  return KV_OK;
}

// Reset recovery of the handle's device (IKvUsbDevice::ResetTransport):
// the device waits for a command wrapper again.
u32 ResetRecovery(BlkDevScsiHandleTag* handle) {
  return handle->device ? handle->device->ResetTransport() : KV_DEV_ERR_NO_DEVICE;
}

// A command that failed part way (its wrapper, its data or its status): it
// may have reached the token and run, so it is not sent again; the
// transport is put back in step.
u32 CutCommand(BlkDevScsiHandleTag* handle) {
  return kvdev::CutExchange(&handle->resyncPending, KV_DEV_ERR_SCSI,
                            [&] { return ResetRecovery(handle); });
}

// A read of the answer, tried up to attempts times. A read runs no command
// (the token keeps the answer of the last one, or hands it out once), so a
// failed one goes again, once reset recovery has put the transport back in
// step (a read failed part way leaves it in the middle of its data or
// status phase); none goes when the recovery fails.
template <typename Read>
u32 ReadAnswer(BlkDevScsiHandleTag* handle, u32 attempts, Read read) {
  for (u32 i = 0; i < attempts; ++i) {
    if (i > 0 &&
        kvdev::ResyncNow(&handle->resyncPending, [&] { return ResetRecovery(handle); }) != KV_OK)
      return KV_DEV_ERR_SCSI;
    if (read() == KV_OK) return KV_OK;
  }
  return CutCommand(handle);
}

bool CommandArgumentsBad(const u8* command, u32 length) { return (command == nullptr) != (length == 0); }

// Generic framing: blocks FF "KVKEY" ...
constexpr u32 kGenericAnswer = 4096;
constexpr u32 kGenericTimeoutSeconds = 5;
constexpr u32 kGenericAttempts = 4;
// Reads of an answer that keeps disagreeing with its length field.
constexpr u32 kGenericReads = 3;

void GenericBlock(u8* block, u8 operation) {
  std::memset(block, 0, kBlockLength);
  block[0] = 0xFF;
  std::memcpy(block + 1, "KVKEY", 5);
  block[6] = operation;
}

// A 10-byte answer 01 00 00 ... is a status block: byte 5 wait unit, byte
// 6 count or code, byte 7 state.
bool IsStatusBlock(const u8* buffer, u32 received) {
  return received == 10 && buffer[0] == 0x01 && buffer[1] == 0x00 && buffer[2] == 0x00;
}

// Class-2 framing: blocks FE 01/02 "GMCAPIDFS", frames 0x12 + u16 length.
constexpr u32 kClass2TimeoutSeconds = 60;
constexpr u32 kClass2Attempts = 4;
constexpr u8 kClass2Marker = 0x12;

void Class2Block(u8* block, u8 operation) {
  std::memset(block, 0, kBlockLength);
  block[0] = 0xFE;
  block[1] = operation;
  if (operation != 0xFF) std::memcpy(block + 2, "GMCAPIDFS", 9);
}

}  // namespace

u32 ScsiBulkOut(IKvUsbDevice* object, u32 timeoutSeconds, const u8* block, u8 blockLength,
                const u8* data, u32 dataLength, u8* status) {
  return BulkCommand(object, timeoutSeconds, block, blockLength, data, dataLength, nullptr,
                     nullptr, status);
}

u32 ScsiBulkIn(IKvUsbDevice* object, u32 timeoutSeconds, const u8* block, u8 blockLength, u8* data,
               u32* dataLength, u8* status) {
  if (!dataLength) return KV_DEV_ERR_BAD_ARGUMENT;
  return BulkCommand(object, timeoutSeconds, block, blockLength, nullptr, 0, data, dataLength,
                     status);
}

u32 ScsiTransmitUnsupported(BlkDevScsiHandleTag*, const u8*, u32, u8*, u32*) {
  return KV_ERR_NOT_SUPPORTED;
}

u32 ScsiTransmitGeneric(BlkDevScsiHandleTag* handle, const u8* command, u32 length, u8* answer,
                        u32* answerLength) {
  if (!handle || !handle->bulkOut || !handle->bulkIn) return KV_DEV_ERR_BAD_ARGUMENT;
  if (CommandArgumentsBad(command, length)) return KV_DEV_ERR_BAD_ARGUMENT;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const bool receiveOnly = command == nullptr;
  u32 waitCommandLimit = 0;
  const bool waitCommand = !receiveOnly && kvdev::IsWaitCommand(command, length, &waitCommandLimit);
  if (!receiveOnly && !waitCommand && length > 0xFFFFu) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 status = 0;
  u8 sendBlock[kBlockLength];
  GenericBlock(sendBlock, 0x04);
  sendBlock[7] = static_cast<u8>(length >> 8);
  sendBlock[8] = static_cast<u8>(length);
  u8 readBlock[kBlockLength];
  GenericBlock(readBlock, receiveOnly ? 0x08 : 0xC0);
  if (!receiveOnly) readBlock[7] = 0x10;
  // What an earlier exchange left part way goes first; a command is never
  // sent onto it.
  const u32 resynced =
      kvdev::ResyncIfPending(&handle->resyncPending, [&] { return ResetRecovery(handle); });
  if (resynced != KV_OK) return resynced;
  const kvdev::WaitClock clock;
  u32 limit = kvdev::OverallWaitLimit();
  if (waitCommand) {
    limit = waitCommandLimit;
  } else if (!receiveOnly && handle->bulkOut(handle->device, kGenericTimeoutSeconds, sendBlock,
                                             kBlockLength, command, length, &status) != KV_OK) {
    return CutCommand(handle);
  }
  u8 buffer[kGenericAnswer];
  for (u32 reads = 0;;) {
    u32 received = 0;
    const u32 read = ReadAnswer(handle, kGenericAttempts, [&] {
      received = sizeof buffer;
      return handle->bulkIn(handle->device, kGenericTimeoutSeconds, readBlock, kBlockLength, buffer,
                            &received, &status);
    });
    if (read != KV_OK) return read;
    if (received > sizeof buffer) return KV_DEV_ERR_SCSI;
    if (receiveOnly) return kvdev::ReturnAnswer(buffer, received, answer, answerLength);
    if (received < 2) {
      if (answerLength) *answerLength = 0;  // success without data
      return KV_OK;
    }
    if (IsStatusBlock(buffer, received)) {
      const u8 state = buffer[7];
      if (state == 0x00) return KV_DEV_ERR_STATUS_BASE + buffer[6];
      if (state != 0x60) {
        if (answerLength) *answerLength = 0;
        return KV_OK;
      }
      clock.SleepWithin(kvdev::BusyPauseMs(buffer[5], buffer[6]), limit);
      if (clock.Expired(limit)) return KV_DEV_ERR_WAIT_LIMIT;
      continue;
    }
    const u32 announced = (static_cast<u32>(buffer[0]) << 8) | buffer[1];
    if (announced == 0x6FFAu || announced == 0x6FFBu) return KV_DEV_ERR_SW_BASE | announced;
    const u32 framed = announced + 2;
    const u32 difference = framed > received ? framed - received : received - framed;
    if (difference >= 8) {
      // A garbled answer is read again; the command, which ran, is not sent
      // again.
      if (++reads >= kGenericReads) return KV_DEV_ERR_SCSI;
      KvOsSleep(10);
      continue;
    }
    // Data and status word must lie inside what was received.
    if (announced < 2 || framed > received) return KV_DEV_ERR_SCSI;
    return kvdev::ReturnApduAnswer(buffer + 2, announced, answer, answerLength);
  }
}

u32 ScsiTransmitClass2(BlkDevScsiHandleTag* handle, const u8* command, u32 length, u8* answer,
                       u32* answerLength) {
  if (!handle || !handle->bulkOut || !handle->bulkIn) return KV_DEV_ERR_BAD_ARGUMENT;
  if (CommandArgumentsBad(command, length)) return KV_DEV_ERR_BAD_ARGUMENT;
  if (answer && !answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  const bool receiveOnly = command == nullptr;
  static const u8 kWaitMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const bool waitCommand = !receiveOnly && length >= 4 && std::memcmp(command, kWaitMarker, 4) == 0;
  u8 status = 0;
  u8 block[kBlockLength];
  const u32 resynced =
      kvdev::ResyncIfPending(&handle->resyncPending, [&] { return ResetRecovery(handle); });
  if (resynced != KV_OK) return resynced;
  if (!receiveOnly && !waitCommand) {
    if (length > KV_DEV_MAX_SCSI_FRAME - 3) return KV_DEV_ERR_BAD_ARGUMENT;
    std::vector<u8> frame(3 + length);
    frame[0] = kClass2Marker;
    frame[1] = static_cast<u8>(length >> 8);
    frame[2] = static_cast<u8>(length);
    std::memcpy(frame.data() + 3, command, length);
    Class2Block(block, 0x01);
    if (handle->bulkOut(handle->device, kClass2TimeoutSeconds, block, kBlockLength, frame.data(),
                        static_cast<u32>(frame.size()), &status) != KV_OK)
      return CutCommand(handle);
  }
  Class2Block(block, receiveOnly ? 0xFF : 0x02);
  std::vector<u8> buffer(KV_DEV_MAX_SCSI_FRAME);
  u32 received = 0;
  const u32 read = ReadAnswer(handle, kClass2Attempts, [&] {
    received = static_cast<u32>(buffer.size());
    return handle->bulkIn(handle->device, kClass2TimeoutSeconds, block, kBlockLength,
                          buffer.data(), &received, &status);
  });
  if (read != KV_OK) return read;
  if (received < 3 || received > buffer.size() || buffer[0] != kClass2Marker) return KV_DEV_ERR_SCSI;
  const u32 announced = (static_cast<u32>(buffer[1]) << 8) | buffer[2];
  if (announced + 3 != received) return KV_DEV_ERR_SCSI;
  if (receiveOnly) {
    if (received <= 3 || announced == 0) return KV_DEV_ERR_SCSI;
    return kvdev::ReturnAnswer(buffer.data() + 3, announced, answer, answerLength);
  }
  if (received <= 4 || announced < 2) return KV_DEV_ERR_SCSI;
  return kvdev::ReturnApduAnswer(buffer.data() + 3, announced, answer, answerLength);
}

u32 ScsiDrain(BlkDevScsiHandleTag* handle, u32* dropped) {
  if (!handle || !handle->device || !dropped) return KV_DEV_ERR_NO_DEVICE;
  *dropped = 0;
  // What a bulk-only command left: its data and its status wrapper; a
  // device waiting for a command wrapper lets the read time out at once.
  constexpr u32 kDrainTimeoutMs = 50;
  constexpr u32 kMaxDrained = 8;
  std::vector<u8> buffer(KV_DEV_MAX_SCSI_FRAME);
  for (u32 i = 0; i < kMaxDrained; ++i) {
    u32 received = static_cast<u32>(buffer.size());
    const u32 rv = handle->device->Read(buffer.data(), &received, kDrainTimeoutMs);
    if (rv == KV_DEV_ERR_TIMEOUT || rv == KV_DEV_ERR_NO_DEVICE) break;
    ++*dropped;
  }
  return KV_OK;
}
