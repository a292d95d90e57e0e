// The fake USB link of the targets that drive the device layer's own
// objects: libusb's device and transfer calls and the pause between polls
// are the program's own at link time (WRAP in CMakeLists.txt), and every IN
// transfer takes the next chunk of the input. Defines those functions: one
// unit of a program includes it.
//
// A chunk: a control byte (bits 0-1: 0 done, 1 time-out, 2 stall, 3 I/O
// error; bit 2: the chunk is a mass-storage status wrapper, its signature
// and tag filled in; bit 3: the chunk is a CCID message, its slot and
// sequence number those of the last message sent), a big-endian u16 length
// and the data. A request to the interface without data (the class resets:
// CCID's ABORT, the Bulk-Only Mass Storage Reset) takes the next chunk's
// control bits for its result; an OUT transfer with data fails with a stall
// for each set bit of the link's writeFailures, and the clear of an
// endpoint's halt for each of its haltFailures, one bit per call in turn.
#ifndef KV_FUZZ_USB_LINK_H
#define KV_FUZZ_USB_LINK_H

#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "KvFuzzInput.h"
#include "KvTypes.h"

namespace kvfuzz {

constexpr u8 kLinkTimeout = 1;
constexpr u8 kLinkStall = 2;
constexpr u8 kLinkIoError = 3;
constexpr u8 kStatusWrapper = 4;
constexpr u8 kCcidAnswer = 8;
constexpr u32 kCcidSequenceOffset = 6;
constexpr u32 kBlockTagOffset = 4;

struct Chunk {
  u8 control;
  std::vector<u8> data;
};

// What the token sends, the tag of the last mass-storage command block and
// the sequence number of the last CCID message.
struct Link {
  std::deque<Chunk> chunks;
  u8 commandTag[4] = {};
  u8 ccidSequence = 0;
  u32 writeFailures = 0;
  u32 haltFailures = 0;
};
Link g_link;

// Whether the next call of a kind fails, its bit taken.
bool NextFails(u32* failures) {
  const bool fails = (*failures & 1) != 0;
  *failures >>= 1;
  return fails;
}

// The libusb result of a chunk's control bits: 0 for done.
int LinkFailure(u8 control) {
  switch (control & 3) {
    case kLinkTimeout: return LIBUSB_ERROR_TIMEOUT;
    case kLinkStall: return LIBUSB_ERROR_PIPE;
    case kLinkIoError: return LIBUSB_ERROR_IO;
    default: return 0;
  }
}

// Takes the next chunk into an IN transfer; the bytes moved, or a libusb
// error code.
int TakeChunk(unsigned char* data, int length) {
  if (g_link.chunks.empty()) return LIBUSB_ERROR_IO;
  Chunk chunk = std::move(g_link.chunks.front());
  g_link.chunks.pop_front();
  if (const int failure = LinkFailure(chunk.control)) return failure;
  const size_t copied =
      chunk.data.size() < static_cast<size_t>(length) ? chunk.data.size() : length;
  if (copied) std::memcpy(data, chunk.data.data(), copied);
  if ((chunk.control & kStatusWrapper) && copied >= 8) {
    std::memcpy(data, "USBS", 4);
    std::memcpy(data + 4, g_link.commandTag, 4);
  }
  if ((chunk.control & kCcidAnswer) && copied > kCcidSequenceOffset) {
    data[kCcidSequenceOffset - 1] = 0;
    data[kCcidSequenceOffset] = g_link.ccidSequence;
  }
  return static_cast<int>(copied);
}

// A fresh link with up to count chunks, or as many as the input holds.
void LoadChunks(Reader& in, u32 count = UINT32_MAX) {
  g_link = Link();
  for (; count > 0 && !in.Empty(); --count) {
    const u8 control = in.Byte();
    g_link.chunks.push_back({control, in.Take(in.Be16())});
  }
}

}  // namespace kvfuzz

extern "C" {

u32 __wrap_KvOsSleep(u32) { return KV_OK; }

libusb_device* __wrap_libusb_ref_device(libusb_device* device) { return device; }
void __wrap_libusb_unref_device(libusb_device*) {}
int __wrap_libusb_open(libusb_device* device, libusb_device_handle** handle) {
  *handle = reinterpret_cast<libusb_device_handle*>(device);
  return LIBUSB_SUCCESS;
}
void __wrap_libusb_close(libusb_device_handle*) {}
int __wrap_libusb_claim_interface(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int __wrap_libusb_release_interface(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int __wrap_libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
int __wrap_libusb_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int __wrap_libusb_clear_halt(libusb_device_handle*, unsigned char) {
  return kvfuzz::NextFails(&kvfuzz::g_link.haltFailures) ? LIBUSB_ERROR_PIPE : LIBUSB_SUCCESS;
}

int __wrap_libusb_control_transfer(libusb_device_handle*, uint8_t requestType, uint8_t, uint16_t,
                                   uint16_t, unsigned char* data, uint16_t length, unsigned int) {
  if (!(requestType & LIBUSB_ENDPOINT_IN)) {
    if (length != 0)
      return kvfuzz::NextFails(&kvfuzz::g_link.writeFailures) ? LIBUSB_ERROR_PIPE : length;
    if (kvfuzz::g_link.chunks.empty()) return LIBUSB_ERROR_IO;
    const u8 control = kvfuzz::g_link.chunks.front().control;
    kvfuzz::g_link.chunks.pop_front();
    return kvfuzz::LinkFailure(control);
  }
  return kvfuzz::TakeChunk(data, length);
}

int __wrap_libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                                int length, int* transferred, unsigned int) {
  if (!(endpoint & LIBUSB_ENDPOINT_IN)) {
    // The CCID messages that carry a sequence number its answer repeats:
    // XfrBlock, IccPowerOn and Abort.
    if (length == 31 && std::memcmp(data, "USBC", 4) == 0)
      std::memcpy(kvfuzz::g_link.commandTag, data + kvfuzz::kBlockTagOffset, 4);
    else if (length >= 10 && (data[0] == 0x6F || data[0] == 0x62 || data[0] == 0x72))
      kvfuzz::g_link.ccidSequence = data[kvfuzz::kCcidSequenceOffset];
    if (length != 0 && kvfuzz::NextFails(&kvfuzz::g_link.writeFailures)) {
      *transferred = 0;
      return LIBUSB_ERROR_PIPE;
    }
    *transferred = length;
    return LIBUSB_SUCCESS;
  }
  const int moved = kvfuzz::TakeChunk(data, length);
  if (moved < 0) return moved;
  *transferred = moved;
  return LIBUSB_SUCCESS;
}

}  // extern "C"

#endif
