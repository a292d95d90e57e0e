// The two roads to the token (plain, and the secure session behind the
// extension's transmit), the command skeleton, the slot's cached device
// information, the algorithm and hash codes of the token and the small slot
// helpers of the driver.
#include <array>
#include <cstring>

#include "CosApduInternal.h"
#include "CosCommand.h"
#include "CosContext.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvDevTypes.h"
#include "KvProfileHooks.h"
#include "KvSafeStr.h"
#include "KvWiped.h"

namespace cosapdu {

Command::Command(const u8 (&row)[8], u32 headerBytes) : length_(headerBytes) {
  std::memcpy(buf_.value.data(), row, headerBytes);
}

void Command::Put(const void* data, u32 n) {
  if (refused_) return;
  if (n > COS_APDU_BUFFER_SIZE - length_ ||
      KvMemCpy(buf_.value.data() + length_, COS_APDU_BUFFER_SIZE - length_, data, n) != KV_OK) {
    refused_ = true;
    return;
  }
  length_ += n;
}

void Command::PutU8(u32 value) {
  const u8 byte = static_cast<u8>(value);
  Put(&byte, 1);
}

void Command::PutU16(u32 value) {
  const u8 bytes[2] = {static_cast<u8>(value >> 8), static_cast<u8>(value)};
  Put(bytes, 2);
}

void Command::PutU32(u32 value) {
  u8 bytes[4];
  CosPutU32(bytes, value);
  Put(bytes, 4);
}

void Command::SetExtendedLc() {
  const u32 lc = length_ - 7;
  if (lc > 0xFFFFu) {
    refused_ = true;
    return;
  }
  buf_.value[5] = static_cast<u8>(lc >> 8);
  buf_.value[6] = static_cast<u8>(lc);
}

u32 Send(u32 slotId, Road road, const Command& command, Answer* answer) {
  if (command.Refused()) return COS_ERR_BAD_PARAM;
  u8* data = answer ? answer->Data() : nullptr;
  u32* length = answer ? answer->LengthSlot() : nullptr;
  if (answer) *length = COS_APDU_BUFFER_SIZE;
  const u32 rv = road == Road::kPlain
                     ? CosTransmit(slotId, 0xFFFF, 0xFFFF, command.Bytes(), command.Length(), data,
                                   length)
                     : CosTransmitChannel(slotId, 0xFFFF, 0xFFFF, command.Bytes(),
                                          command.Length(), data, length);
  if (answer && *length > COS_APDU_BUFFER_SIZE) {
    *length = 0;
    return rv == KV_OK ? COS_ERR_BAD_ANSWER : rv;
  }
  return rv;
}

u32 ReturnAnswer(const Answer& answer, u8* out, u32* pLen) {
  if (!pLen) return COS_ERR_BAD_PARAM;
  return KvGetReturnData(answer.Data(), answer.Length(), out, pLen);
}

u32 ReturnEmptyList(u8* out, u32* pLen) {
  static const u8 kEmpty[1] = {0};
  return KvGetReturnData(kEmpty, 1, out, pLen);
}

}  // namespace cosapdu

using cosapdu::LoadBe16;
using cosapdu::LoadBe32;

namespace {

// u32 and u16 fields of the device information that travel big-endian.
constexpr u32 kDeviceInfoWords[] = {200, 204, 208, 212, 216, 220};
constexpr u32 kDeviceInfoShorts[] = {224, 226, 228, 232};

void DropDeviceInfo(u32 slotId) { DevSlotSetAttr(slotId, COS_ATTR_DEVICE_INFO, nullptr, 0); }

u32 CachedDeviceInfo(u32 slotId, BlkCosDeviceInfoTag** ppInfo) {
  u8* address = nullptr;
  u32 length = 0;
  const u32 rv = DevSlotGetAttr(slotId, COS_ATTR_DEVICE_INFO, &address, &length);
  if (rv != KV_OK) return rv;
  if (!address || length < COS_DEVICE_INFO_SIZE) return COS_ERR_BAD_ANSWER;
  *ppInfo = reinterpret_cast<BlkCosDeviceInfoTag*>(address);
  return KV_OK;
}

// The answer of 80 04 into a zeroed record, numbers in host order.
u32 FillDeviceInfo(const cosapdu::Answer& answer, u8* record) {
  // An answer longer than the record is no device information: refused
  // rather than kept as an all-zero record.
  if (KvMemCopy(record, COS_DEVICE_INFO_SIZE, answer.Data(), answer.Length()) != 1)
    return COS_ERR_BAD_ANSWER;
  for (const u32 at : kDeviceInfoWords) {
    const u32 value = LoadBe32(record + at);
    std::memcpy(record + at, &value, 4);
  }
  for (const u32 at : kDeviceInfoShorts) {
    const u16 value = LoadBe16(record + at);
    std::memcpy(record + at, &value, 2);
  }
  return KV_OK;
}

constexpr u32 kNotOpen = COS_SW_BASE + 0x6985u;

// Set while this thread asks the token whether its applications are still
// open, or opens them again: those commands' own 6985 is their answer.
thread_local bool t_checkingApps = false;

class CheckingApps {
 public:
  CheckingApps() : outer_(t_checkingApps) { t_checkingApps = true; }
  ~CheckingApps() { t_checkingApps = outer_; }
  CheckingApps(const CheckingApps&) = delete;
  CheckingApps& operator=(const CheckingApps&) = delete;

 private:
  const bool outer_;
};

// How many of the applications that this process holds open the token is
// asked about.
enum class Ask { kFirst, kEach };

// Whether the token has closed the applications that this process holds
// open (those not marked for opening again), asked with GET PIN INFO, which
// it answers 6985 for an application not open there: 1 when the first of
// them is closed (a card reset closes every application), 0 when it is open
// or none is held here. With Ask::kEach the others are asked too when the
// first is open: one opened again on its own since the reset (its mark for
// opening again was older) says nothing of the rest, and each one found
// closed is marked for opening again alone, the ones open there keeping what
// was proved on them. *failure keeps a failure of the device (the token busy
// past the wait bound, reset or gone), which leaves the question open.
u32 AppsClosedOnToken(BlkCosDeviceContextTag* ctx, Ask ask, u32* failure) {
  *failure = KV_OK;
  if (!ctx || !ctx->pState) return 0;
  const CheckingApps checking;
  bool first = true;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosSharedAppTag& app = ctx->pState->astApp[i];
    if (app.szName[0] == '\0' || (app.u4Flags & COS_APP_FLAG_RELOAD) || app.u4OpenCount == 0)
      continue;
    u32 triesLeft = 0, limit = 0, initial = 0;
    const u32 rv = CosApduGetPinInfo(ctx->u4SlotId, app.u4AppId, 1, &triesLeft, &limit, &initial);
    if (rv == kNotOpen && first) return 1;
    if (rv == kNotOpen) CosSharedMarkAppClosed(ctx, &app);
    if (rv != KV_OK && rv != kNotOpen && !KV_IS_CARD_STATUS(rv)) {
      *failure = rv;
      return 0;
    }
    if (ask == Ask::kFirst) return 0;
    first = false;
  }
  return 0;
}

// A command that the token refused with 6985 because the application it
// names is no longer open there (closed by a process that shares no state
// with this one, or by a reset) goes once more after this process has opened
// its applications again. The token answers 6985 for other reasons too (no
// challenge, a step without its operation): when it still has the
// applications open, the answer stands, unless the token was reset during
// the command: then the challenge or operation it needed went with the reset,
// and the answer says so. A check or an opening again that the device fails
// (the token busy past the wait bound, reset again, gone) answers with that
// failure: the 6985 was the closed application's, not the command's own.
// send() makes the exchange with the caller's buffers as they were given.
template <typename Send>
u32 SendReopening(u32 slotId, Send send) {
  const u32 lost = CosLostSessions(slotId);
  u32 rv = send();
  if (rv != kNotOpen || t_checkingApps) return rv;
  BlkCosDeviceContextTag* ctx = nullptr;
  if (CosGetDeviceContext(slotId, &ctx) != KV_OK || !ctx->pState) return rv;
  u32 reopened = 0;
  u32 failure = KV_OK;
  {
    const CheckingApps checking;
    if (AppsClosedOnToken(ctx, Ask::kEach, &failure)) CosSharedMarkAppsClosed(ctx);
    if (failure == KV_OK) {
      const u32 opened = CosReopenApps(ctx, &reopened);
      if (opened != KV_OK) {
        reopened = 0;
        if (!KV_IS_CARD_STATUS(opened)) failure = opened;
      }
    }
  }
  if (failure != KV_OK) return failure;
  if (reopened != 0) rv = send();
  return rv == kNotOpen && CosLostSessions(slotId) != lost ? KV_DEV_ERR_RESET : rv;
}

}  // namespace

extern "C" {

u32 CosAppsClosedOnToken(BlkCosDeviceContextTag* ctx) {
  u32 failure = KV_OK;
  return AppsClosedOnToken(ctx, Ask::kFirst, &failure);
}

u32 CosPutU32(u8* dst, u32 value) {
  dst[0] = static_cast<u8>(value >> 24);
  dst[1] = static_cast<u8>(value >> 16);
  dst[2] = static_cast<u8>(value >> 8);
  dst[3] = static_cast<u8>(value);
  return 4;
}

u32 CosTransmit(u32 slotId, u16, u16, const u8* command, u32 commandLen, u8* answer,
                u32* pAnswerLen) {
  if (!command || (answer && !pAnswerLen)) return COS_ERR_BAD_PARAM;
  if (!answer) {
    // No answer data expected: the transmit sees no buffer at all.
    if (pAnswerLen) *pAnswerLen = 0;
    return SendReopening(slotId, [&] {
      return DevSlotTransmit(slotId, 0, command, commandLen, nullptr, nullptr);
    });
  }
  const u32 capacity = *pAnswerLen;
  const u32 rv = SendReopening(slotId, [&] {
    *pAnswerLen = capacity;
    return DevSlotTransmit(slotId, 0, command, commandLen, answer, pAnswerLen);
  });
  if (*pAnswerLen > capacity) {
    *pAnswerLen = 0;
    return rv == KV_OK ? COS_ERR_BAD_ANSWER : rv;
  }
  return rv;
}

u32 CosTransmitChannelWith(const BlkCosExtFunListTag* ext, u32 slotId, const u8* command,
                           u32 commandLen, u8* answer, u32* pAnswerLen) {
  if (!ext || !ext->pfnCosExtTransmit) return COS_ERR_NO_ENTRY;
  if (!command || (answer && !pAnswerLen)) return COS_ERR_BAD_PARAM;
  if (!answer) {
    // No answer data expected: whatever the token adds is dropped, as on the
    // plain road, and the result comes back unchanged.
    if (pAnswerLen) *pAnswerLen = 0;
    return SendReopening(slotId, [&] {
      u32 none = 0;
      const u32 rv = ext->pfnCosExtTransmit(slotId, command, commandLen, nullptr, &none);
      CosNoteLostSessions(slotId);
      return rv;
    });
  }
  const u32 capacity = *pAnswerLen;
  const u32 rv = SendReopening(slotId, [&] {
    *pAnswerLen = capacity;
    const u32 sent = ext->pfnCosExtTransmit(slotId, command, commandLen, answer, pAnswerLen);
    CosNoteLostSessions(slotId);
    return sent;
  });
  if (*pAnswerLen > capacity) {
    *pAnswerLen = 0;
    return rv == KV_OK ? COS_ERR_BAD_ANSWER : rv;
  }
  return rv;
}

u32 CosTransmitChannel(u32 slotId, u16, u16, const u8* command, u32 commandLen, u8* answer,
                       u32* pAnswerLen) {
  return CosTransmitChannelWith(&g_stProfileHooks.stCosExt, slotId, command, commandLen, answer,
                                pAnswerLen);
}

u32 CosReadDeviceInfo(u32 slotId, BlkCosDeviceInfoTag** ppInfo) {
  if (!ppInfo) return COS_ERR_BAD_PARAM;
  if (CachedDeviceInfo(slotId, ppInfo) == KV_OK) return KV_OK;
  // The slot keeps the record only once it is whole (DevSlotSetAttr sets its
  // length last): a child that another thread forks during the exchange
  // finds no record and reads its own, where a zeroed one of full length
  // would pass for the token's for the child's whole life. The drop of what
  // the slot keeps (nothing whole: the look-up above failed) refuses a slot
  // that does not exist before anything is sent.
  u32 rv = DevSlotSetAttr(slotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
  kv::Wiped<std::array<u8, COS_DEVICE_INFO_SIZE>> record;
  if (rv == KV_OK) {
    const cosapdu::Command command(CosApduHeaderTable[COS_ROW_READ_DEVICE_INFO]);
    cosapdu::Answer answer;
    rv = cosapdu::Send(slotId, cosapdu::Road::kPlain, command, &answer);
    if (rv == KV_OK) rv = FillDeviceInfo(answer, record.value.data());
  }
  if (rv == KV_OK)
    rv = DevSlotSetAttr(slotId, COS_ATTR_DEVICE_INFO, record.value.data(), COS_DEVICE_INFO_SIZE);
  BlkCosDeviceInfoTag* stored = nullptr;
  if (rv == KV_OK) rv = CachedDeviceInfo(slotId, &stored);
  if (rv != KV_OK) {
    DropDeviceInfo(slotId);
    return rv;
  }
  *ppInfo = stored;
  return KV_OK;
}

u32 CosCopyDeviceInfo(u32 slotId, BlkCosDeviceInfoTag* pOut) {
  if (!pOut) return COS_ERR_BAD_PARAM;
  BlkCosDeviceInfoTag* info = nullptr;
  const u32 rv = CosReadDeviceInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  std::memcpy(pOut, info, sizeof *pOut);
  return KV_OK;
}

u32 CosMapAlgId(u32 algId, u32 mode) {
  static const struct {
    u32 algId;
    u32 code;
  } kCiphers[] = {{1, 0x80000100u},   {2, 0x80000200u},   {4, 0x80000400u},
                  {8, 0x80000800u},   {16, 0x80001000u},  {32, 0x80002000u},
                  {256, 0x00000200u}, {512, 0x00000100u}, {1024, 0x00000400u}};
  static const struct {
    u32 mode;
    u32 low;
  } kModes[] = {{0, 0x01}, {1, 0x02}, {2, 0x04}, {4, 0x10}, {8, 0x08}};
  for (const auto& cipher : kCiphers) {
    if (cipher.algId != algId) continue;
    for (const auto& m : kModes)
      if (m.mode == mode) return cipher.code | m.low;
    return 0;
  }
  return 0;
}

u8 CosHashCode(u32 hashAlgId) {
  const u8* codes = CosApduHeaderTable[COS_ROW_HASH_CODES];
  const u32 index = hashAlgId - 0x80000002u;
  return index < 5 ? codes[index] : 0xFF;
}

u32 CosReadUsbId(u32 slotId, u16* pVendorId, u16* pProductId) {
  if (pVendorId) *pVendorId = 0;
  if (pProductId) *pProductId = 0;
  if (!pVendorId || !pProductId) return COS_ERR_BAD_PARAM;
  u32 identity = 0;
  u32 length = sizeof identity;
  const u32 rv = DevSlotGetAttr(slotId, KV_DEV_ATTR_IDENTITY, &identity, &length);
  if (rv != KV_OK) return rv;
  *pVendorId = static_cast<u16>(identity >> 16);
  *pProductId = static_cast<u16>(identity);
  return KV_OK;
}

u32 CosResetCard(u32 slotId, u8* out, u32* pLen) {
  if (!pLen) return COS_ERR_BAD_PARAM;
  kv::Wiped<std::array<u8, 2048>> answer;
  u32 length = static_cast<u32>(answer.value.size());
  const u32 rv = DevSlotControl(slotId, answer.value.data(), &length);
  if (rv != KV_OK) return rv;
  if (length > answer.value.size()) return COS_ERR_BAD_ANSWER;
  return KvGetReturnData(answer.value.data(), length, out, pLen);
}

u32 CosGetSerialNumberWith(const BlkCosExtFunListTag* ext, u32 slotId, u8* out, u32* pLen) {
  if (!ext || !ext->pfnCosExtGetSerialNumber) return COS_ERR_NO_ENTRY;
  return ext->pfnCosExtGetSerialNumber(slotId, out, pLen);
}

u32 CosGetSerialNumber(u32 slotId, u8* out, u32* pLen) {
  return CosGetSerialNumberWith(&g_stProfileHooks.stCosExt, slotId, out, pLen);
}

}  // extern "C"
