// Fuzz target: what a token sends back over USB, through the device layer's
// own objects and framings: HID class-1 frames (with the transport session)
// and 64-byte HID packets over feature reports, CCID data blocks, the
// mass-storage status wrappers and both framings in vendor command blocks;
// then the APDU exchange (ENVELOPE chaining, 61xx and 6AA6 continuations)
// and the secure session's unwrap of answers. A fake USB link stands in for
// libusb at link time (this program only, KvFuzzUsbLink.h): every IN
// transfer takes the next chunk of the input, and nothing sleeps.
//
// Input: a road byte (bits 0-2 transport, or 5 to 7 for the direct checks
// below; bits 3-5 mode 0 to 6, 7 for the receive-only exchange; bit 6
// ENVELOPE chaining; bit 7 an extended-length command), an answer-capacity
// byte (times 17), then the link's chunks (KvFuzzUsbLink.h: a control byte,
// a big-endian u16 length and the data).
//
// Direct checks: 5 a HID class-1 answer frame (a third byte: bit 0 enciphers
// the secure frame's content under the session key); 6 a secure-session
// answer (a third byte: the mode, bit 7 seals the rest as the token would:
// enciphered, with tag and MAC); 7 the key exchange's answers (a third byte:
// the mode) and the PKCS#1 check of the device keys' signatures.
#include <libusb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvAlgSymm.h"
#include "KvDevDriver.h"
#include "KvDevSecure.h"
#include "KvDevSlot.h"
#include "KvFuzzInput.h"
#include "KvFuzzUsbLink.h"
#include "KvUsb.h"

namespace {

using Bytes = std::vector<u8>;
using kvfuzz::Chunk;
using kvfuzz::Exact;
using kvfuzz::g_link;
using kvfuzz::Link;
using kvfuzz::LoadChunks;
using kvfuzz::Reader;

constexpr u32 kCapacityUnit = 17;
constexpr u32 kLongCommand = 300;
constexpr u32 kReceiveOnly = 7;

const u8 kSessionKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const u8 kWrappingKey[16] = {0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
                             0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A};
const u8 kTag[6] = {0x00, 0x00, 0x65, 0x4F, 0x1E, 0x20};
constexpr u32 kSessionId = 0x44332211u;

bool Sm4Mode(u32 mode) { return mode == 4 || mode == 6; }

// An established session of the mode under the fixed key, kept as the
// device layer keeps it.
BlkSecSessionTag Session(u32 mode) {
  BlkSecSessionTag session{};
  session.flags = 1;
  session.algId = Sm4Mode(mode) ? KV_SYMM_SM4 : KV_SYMM_3DES_2KEY;
  session.blockSize = Sm4Mode(mode) ? 16 : 8;
  session.sessionId = kSessionId;
  std::memcpy(session.wrappingKey, kWrappingKey, sizeof kWrappingKey);
  u32 length = sizeof session.wrappedKey;
  if (KvSymmEncEcb(KV_SYMM_3DES_2KEY, kWrappingKey, kSessionKey, 16, session.wrappedKey, &length) !=
      KV_OK)
    std::abort();
  std::memcpy(session.tag, kTag, sizeof kTag);
  return session;
}

// A delivered answer fits the capacity it was given. (Without a buffer the
// length answers the size query; other results may report a length that was
// not delivered, such as the needed size.)
void CheckAnswer(u32 rv, u32 capacity, u32 length) {
  if (rv == KV_OK && capacity != 0 && length > capacity) std::abort();
}

// ---- the roads over the fake link ------------------------------------------

// A device object of the transport on the fake link, with the driver handle
// that the device table would keep for it.
struct Device {
  explicit Device(u32 transport) {
    KvUsb::IKvUsbDevice* object = nullptr;
    if (transport <= 1) {
      object = new KvUsb::CKvUsbDeviceHid;
      kind = KV_DEV_KIND_HID;
    } else if (transport == 2) {
      object = new KvUsb::CKvUsbDeviceCcid;
      kind = KV_DEV_KIND_CCID;
    } else {
      object = new KvUsb::CKvUsbDeviceScsi;
      kind = KV_DEV_KIND_SCSI;
    }
    BlkUsbDevInfoTag info{};
    info.device = reinterpret_cast<libusb_device*>(&g_link);
    info.bulkOut = 0x01;
    info.bulkIn = 0x82;
    info.vendorId = KV_USB_MAKER_VENDOR_ID;
    info.productId = 0x1001;
    if (!object->SetInfo(&info)) std::abort();
    object->AddRef();  // the handle's own reference
    hid.device = ccid.device = scsi.device = object;
    hid.deviceClass = transport == 0 ? 1 : 2;
    hid.sessionId = kSessionId;  // a transport session set up before
    std::memcpy(hid.sessionKey, kSessionKey, sizeof kSessionKey);
    hid.writeReport = HidWriteReport;
    hid.readReport = HidReadReport;
    scsi.deviceClass = transport == 4 ? 2 : 1;
    scsi.bulkOut = ScsiBulkOut;
    scsi.bulkIn = ScsiBulkIn;
    scsi.framing = transport == 4 ? ScsiTransmitClass2 : ScsiTransmitGeneric;
  }
  ~Device() { hid.device->Release(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void* Handle() {
    if (kind == KV_DEV_KIND_HID) return &hid;
    if (kind == KV_DEV_KIND_CCID) return &ccid;
    return &scsi;
  }

  u32 kind = 0;
  BlkDevHidHandleTag hid{};
  BlkDevCcidHandleTag ccid{};
  BlkDevScsiHandleTag scsi{};
};

void Road(u8 road, u32 capacity) {
  const u32 transport = road & 7;
  const u32 mode = (road >> 3) & 7;
  const bool envelope = (road & 0x40) != 0;
  Bytes command = {0x80, 0x04, 0x00, 0x00, 0x00};
  if (road & 0x80) {
    command = {0x80, 0x3A, 0x00, 0x00, 0x00, kLongCommand >> 8, kLongCommand & 0xFF};
    for (u32 i = 0; i < kLongCommand; ++i) command.push_back(static_cast<u8>(i));
  }
  Device device(transport);
  BlkDevDriverOpsTag ops;
  if (DevGetDriverOps(device.kind, &ops) != KV_OK) std::abort();
  Exact answer(capacity);
  u32 length = capacity;
  u32 rv = 0;
  if (mode == kReceiveOnly) {
    rv = ops.transmitEx(device.Handle(), answer.data(), &length);
  } else if (mode <= 1) {
    BlkDevTransmitCtxTag ctx{ops.transmit, envelope ? 1u : 0u, device.Handle(), mode};
    rv = ApduExchange(&ctx, command.data(), static_cast<u32>(command.size()), answer.data(),
                      &length);
  } else {
    BlkDevSlotLocalTag local{};
    local.handle = device.Handle();
    local.session = Session(mode);
    u32 sharedFlags = envelope ? KV_DEV_SLOT_ENVELOPE : 0u;
    rv = ApduSecureExchange(&local, device.kind, &sharedFlags, mode, command.data(),
                            static_cast<u32>(command.size()), answer.data(), &length);
  }
  CheckAnswer(rv, capacity, length);
}

// ---- direct checks -----------------------------------------------------------

// A class-1 answer frame as the read left it in the 4112-byte reply buffer.
void HidFrame(Reader& in, u32 capacity) {
  const bool seal = (in.Byte() & 1) != 0;
  const Bytes bytes = in.Take(KV_DEV_MAX_FRAME);
  u8 frame[KV_DEV_MAX_FRAME] = {};
  if (!bytes.empty()) std::memcpy(frame, bytes.data(), bytes.size());
  const u32 size = HidFrameSizeOfId(frame[0]);
  if (seal && size > frame[1] + 16u) {
    // The content enciphered as the token does it in a secure frame.
    const u32 cipherLength = (size - frame[1] - 8) / 8 * 8;
    std::memcpy(frame + 4, &kSessionId, 4);
    u32 outLength = cipherLength;
    if (KvSymmEncEcb(KV_SYMM_3DES_2KEY, kSessionKey, frame + 8, cipherLength, frame + 8,
                     &outLength) != KV_OK)
      std::abort();
  }
  Device device(0);
  Exact answer(capacity);
  u32 length = capacity;
  CheckAnswer(HidUnpack(&device.hid, answer.data(), &length, frame), capacity, length);
}

// A secure-session answer; sealed, the token's form of the given plain text:
// enciphered, and in the MAC modes framed by two bytes and the command's tag
// in front and the MAC behind.
void SecureAnswer(Reader& in, u32 capacity) {
  const u8 form = in.Byte();
  const u32 mode = form % 5 + 2;
  const BlkSecSessionTag session = Session(mode);
  Bytes sealed = in.Rest();
  if (form & 0x80) {
    Bytes plain = sealed;
    const size_t blocks =
        plain.empty() ? 1 : (plain.size() + session.blockSize - 1) / session.blockSize;
    plain.resize(blocks * session.blockSize);
    const bool mac = mode == 5 || mode == 6;
    sealed.assign(mac ? 8 : 0, 0);
    if (mac) std::memcpy(sealed.data() + 2, kTag, sizeof kTag);
    const size_t at = sealed.size();
    sealed.resize(at + plain.size());
    u32 outLength = static_cast<u32>(plain.size());
    if (KvSymmEncEcb(session.algId, kSessionKey, plain.data(), outLength, sealed.data() + at,
                     &outLength) != KV_OK)
      std::abort();
    if (mac) {
      const u8 iv[16] = {};
      u8 code[4];
      u32 codeLength = sizeof code;
      if (KvSymmMac(session.algId, kSessionKey, iv, sealed.data(), static_cast<u32>(sealed.size()),
                    code, &codeLength) != KV_OK)
        std::abort();
      sealed.insert(sealed.end(), code, code + 4);
    }
  }
  const Exact copy(sealed);
  Exact data(capacity);
  u32 length = capacity;
  CheckAnswer(SecUnwrapApdu(mode, &session, copy.data() ? copy.data() : kTag, copy.size(),
                            data.data(), &length),
              capacity, length);
}

// The key exchange's answers come from the chunks.
u32 ScriptedExchange(BlkDevTransmitCtxTag*, const u8*, u32, u8* answer, u32* answerLength) {
  if (g_link.chunks.empty()) return KV_DEV_ERR_READ;
  Chunk chunk = std::move(g_link.chunks.front());
  g_link.chunks.pop_front();
  if (chunk.control & 3)
    return (chunk.control & 1) ? KV_DEV_ERR_SW_BASE | 0x6FF2u : KV_DEV_ERR_READ;
  if (chunk.data.size() > *answerLength) return KV_DEV_ERR_BAD_ARGUMENT;
  if (!chunk.data.empty()) std::memcpy(answer, chunk.data.data(), chunk.data.size());
  *answerLength = static_cast<u32>(chunk.data.size());
  return KV_OK;
}

// Modes 3 and 5 make an RSA host key before their first command: too slow
// for each input, and their answers are read as those of mode 2 are.
void KeyExchange(Reader& in) {
  static const u32 kModes[] = {2, 4, 6};
  const u32 mode = kModes[in.Byte() % 3];
  LoadChunks(in);
  if (!g_link.chunks.empty()) {
    const Bytes& first = g_link.chunks.front().data;
    for (const u32 n : {128u, 256u}) {
      if (first.size() < n) break;
      const Exact block(Bytes(first.begin(), first.begin() + n));
      const u32 offset = SecCheckPkcs1Sig(block.data(), n);
      if (offset != 0 && (offset < 11 || offset >= n)) std::abort();
    }
  }
  BlkDevTransmitCtxTag ctx{};
  BlkSecSessionTag session{};
  SecSessionSetup(mode, ScriptedExchange, &ctx, &session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  Reader in(copy.data(), copy.size());
  const u8 road = in.Byte();
  const u32 capacity = in.Byte() * kCapacityUnit;
  switch (road & 7) {
    case 5: HidFrame(in, capacity); break;
    case 6: SecureAnswer(in, capacity); break;
    case 7: KeyExchange(in); break;
    default:
      LoadChunks(in);
      Road(road, capacity);
      break;
  }
  g_link = Link();
  return 0;
}
