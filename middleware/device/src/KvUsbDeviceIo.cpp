// Write and Read of the three interface classes: HID feature reports (HID
// 1.11 section 7.2), CCID bulk messages (CCID 1.1 section 6) and raw bulk
// transfers for mass storage.
#include <cstring>

#include "KvCore.h"
#include "KvUsb.h"
#include "kvRand.h"

namespace KvUsb {

namespace {

// HID class requests on a feature report (report type 3 in wValue's high
// byte, the report id in its low byte).
constexpr u8 kHidSetReportType = 0x21;  // host to device, class, interface
constexpr u8 kHidGetReportType = 0xA1;  // device to host, class, interface
constexpr u8 kHidSetReport = 0x09;
constexpr u8 kHidGetReport = 0x01;
constexpr u16 kFeatureReport = 0x0300;

// The Bulk-Only Mass Storage Reset (class request to the interface, no
// data; bulk-only transport 1.0 section 3.1).
constexpr u8 kBulkOnlyResetType = 0x21;  // host to device, class, interface
constexpr u8 kBulkOnlyReset = 0xFF;
constexpr u32 kBulkOnlyResetTimeoutMs = 3000;

// CCID message types and header size.
constexpr u8 kCcidXfrBlock = 0x6F;
constexpr u8 kCcidIccPowerOn = 0x62;
constexpr u8 kCcidDataBlock = 0x80;
constexpr u8 kCcidAbort = 0x72;       // PC_to_RDR_Abort
constexpr u8 kCcidSlotStatus = 0x81;  // RDR_to_PC_SlotStatus
constexpr u8 kCcidAbortRequest = 0x01;
constexpr u8 kCcidAbortType = 0x21;  // host to device, class, interface
constexpr u32 kCcidAbortTimeoutMs = 3000;
constexpr u32 kCcidHeader = 10;
constexpr u8 kCcidPower5V = 0x01;
// Answers of earlier messages read past before the one awaited; a reader
// holds one message at a time, so a few are more than enough.
constexpr u32 kMaxStaleAnswers = 8;

// A control transfer that moved more than 0 bytes is a success.
u32 ControlResult(IKvUsbDevice* object, int rc, u32 direction) {
  if (rc > 0) return KV_OK;
  if (rc == 0) return KV_DEV_ERR_WRITE;
  u8 failed = 0;
  return KvUsbMapError(object, rc, direction, &failed);
}

void PutLe32(u8* out, u32 value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(value >> (8 * i));
}

u32 GetLe32(const u8* in) {
  return static_cast<u32>(in[0]) | (static_cast<u32>(in[1]) << 8) |
         (static_cast<u32>(in[2]) << 16) | (static_cast<u32>(in[3]) << 24);
}

}  // namespace

u32 CKvUsbDeviceHid::Write(const u8* report, u32 length, u32 timeoutMs) {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  // The report travels in a 4112-byte buffer: longer ones are refused.
  if (!report || length == 0 || length > KV_USB_MAX_MESSAGE) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 buffer[KV_USB_MAX_MESSAGE];
  std::memcpy(buffer, report, length);
  const int rc = libusb_control_transfer(info_.handle, kHidSetReportType, kHidSetReport,
                                         static_cast<u16>(kFeatureReport | report[0]), 0, buffer,
                                         static_cast<u16>(length), timeoutMs);
  return ControlResult(this, rc, 1);
}

u32 CKvUsbDeviceHid::Read(u8* report, u32* length, u32 timeoutMs) {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  // wLength has 16 bits: a longer request cannot be expressed.
  if (!report || !length || *length == 0 || *length > 0xFFFFu) return KV_DEV_ERR_BAD_ARGUMENT;
  const int rc = libusb_control_transfer(info_.handle, kHidGetReportType, kHidGetReport,
                                         static_cast<u16>(kFeatureReport | report[0]), 0, report,
                                         static_cast<u16>(*length), timeoutMs);
  return ControlResult(this, rc, 0);
}

u32 CKvUsbDeviceCcid::Write(const u8* data, u32 length, u32 timeoutMs) {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  if (length >= 0x10000u || length > KV_USB_MAX_MESSAGE - kCcidHeader) return KV_DEV_ERR_BAD_ARGUMENT;
  u8 message[KV_USB_MAX_MESSAGE] = {};
  const bool powerOn = !data || length == 0;
  if (powerOn) {
    message[0] = kCcidIccPowerOn;
    message[7] = kCcidPower5V;
    length = 0;
  } else {
    message[0] = kCcidXfrBlock;
    PutLe32(message + 1, length);
    std::memcpy(message + kCcidHeader, data, length);
  }
  // Slot 0, the message's sequence number, level parameter 0.
  message[6] = NextSequence();
  awaited_ = message[6];
  return BulkTransfer(info_.bulkOut, message, kCcidHeader + length, nullptr, timeoutMs);
}

u8 CKvUsbDeviceCcid::NextSequence() {
  // A random start keeps the numbers of two handles (two processes) apart:
  // the late answer of a process that died waiting is not taken for the
  // answer of the next process's message.
  if (!numbered_) {
    (void)kvcrypto_RAND_bytes(&sequence_, 1);
    numbered_ = true;
  }
  return sequence_++;
}

u32 CKvUsbDeviceCcid::ResetTransport() {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  // CCID 1.1 section 5.3.1: the ABORT request, then PC_to_RDR_Abort of the
  // same slot and sequence number, which the reader answers with the slot's
  // status once it has dropped what it was doing.
  const u8 sequence = NextSequence();
  const int rc = libusb_control_transfer(info_.handle, kCcidAbortType, kCcidAbortRequest,
                                         static_cast<u16>(sequence << 8), info_.interfaceNumber,
                                         nullptr, 0, kCcidAbortTimeoutMs);
  if (rc < 0) {
    u8 failed = 0;
    return KvUsbMapError(this, rc, 1, &failed);
  }
  u8 message[KV_USB_MAX_MESSAGE] = {kCcidAbort};
  message[6] = sequence;
  u32 rv = BulkTransfer(info_.bulkOut, message, kCcidHeader, nullptr, kCcidAbortTimeoutMs);
  if (rv != KV_OK) return rv;
  // Answers of earlier messages may come first.
  for (u32 stale = 0; stale <= kMaxStaleAnswers; ++stale) {
    u32 received = 0;
    rv = BulkTransfer(info_.bulkIn, message, sizeof message, &received, kCcidAbortTimeoutMs);
    if (rv != KV_OK) return rv;
    // The status of slot 0, the one slot these readers have; a reader that
    // failed the abort (bmCommandStatus, bits 6 and 7) did not drop anything.
    if (received >= kCcidHeader && message[0] == kCcidSlotStatus && message[5] == 0 &&
        message[6] == sequence)
      return (message[7] & 0xC0) == 0 ? KV_OK : KV_DEV_ERR_READ;
  }
  return KV_DEV_ERR_READ;
}

u32 CKvUsbDeviceCcid::Read(u8* buffer, u32* length, u32 timeoutMs) {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  u8 message[KV_USB_MAX_MESSAGE] = {};
  for (u32 stale = 0; stale <= kMaxStaleAnswers; ++stale) {
    u32 received = 0;
    const u32 rv = BulkTransfer(info_.bulkIn, message, sizeof message, &received, timeoutMs);
    if (rv != KV_OK) return rv;
    if (received < kCcidHeader || message[0] != kCcidDataBlock ||
        static_cast<u64>(GetLe32(message + 1)) + kCcidHeader != received || message[5] != 0)
      return KV_DEV_ERR_READ;
    // The answer of an earlier message (a command given up on, or one of a
    // process that died waiting for it) goes; the awaited one may follow.
    if (message[6] != awaited_) continue;
    return KvGetReturnData(message + kCcidHeader, received - kCcidHeader, buffer, length);
  }
  return KV_DEV_ERR_READ;
}

u32 CKvUsbDeviceScsi::Write(const u8* data, u32 length, u32 timeoutMs) {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  if (!data || length == 0) return KV_DEV_ERR_BAD_ARGUMENT;
  // libusb takes a buffer it may write to; the data are not changed on OUT.
  return BulkTransfer(info_.bulkOut, const_cast<u8*>(data), length, nullptr, timeoutMs);
}

u32 CKvUsbDeviceScsi::Read(u8* buffer, u32* length, u32 timeoutMs) {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  if (!buffer || !length) return KV_DEV_ERR_BAD_ARGUMENT;
  return BulkTransfer(info_.bulkIn, buffer, *length, length, timeoutMs);
}

u32 CKvUsbDeviceScsi::ResetTransport() {
  if (!info_.handle) return KV_DEV_ERR_NO_DEVICE;
  // Reset recovery (bulk-only transport 1.0 section 5.3.4): the reset, then
  // both endpoints' halts cleared, whatever the reset answered. The first
  // failure counts: the reset's, else a clear-halt's.
  const int reset = libusb_control_transfer(info_.handle, kBulkOnlyResetType, kBulkOnlyReset, 0,
                                            info_.interfaceNumber, nullptr, 0,
                                            kBulkOnlyResetTimeoutMs);
  const int clearIn = libusb_clear_halt(info_.handle, info_.bulkIn);
  const int clearOut = libusb_clear_halt(info_.handle, info_.bulkOut);
  const int rc = reset < 0 ? reset : clearIn < 0 ? clearIn : clearOut < 0 ? clearOut : 0;
  if (rc >= 0) return KV_OK;
  u8 failed = 0;
  return KvUsbMapError(this, rc, 1, &failed);
}

}  // namespace KvUsb
