// A token's life in one process: open (with the default application), the
// end of each access, close, and the change events that keep the processes
// sharing a token in step; reset, USB identity and pass-through APDUs.
#include <cstring>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosOpened.h"
#include "CosFunList.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"

using cosopen::OpenContext;
using cosopen::Profile;

namespace {

constexpr u32 kOpenHeaderSize = 16;
constexpr u32 kSm2OrderFlagOffset = 108;  // the open area's last u32
constexpr u32 kOpenAreaSize = 112;
constexpr u32 kNotFound = 0x6A88;  // referenced data not found
constexpr u16 kNoId = 0xFFFF;
// The device layer's wait command begins with these bytes: a command that
// begins with them would be taken for a poll of the command still running on
// the token, never sent as a command of its own.
constexpr u8 kWaitMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// The events that make the PIN caches of types 1 and 6 stale.
constexpr u32 kPinStaleEvents = 0x08 | 0x20 | 0x400;
constexpr u32 kEventReset = 0x04;
constexpr u32 kEventContent = 0x10;

// Counters in the order their bits are reported, with their bits.
struct CounterBit {
  u32 counter;
  u32 bit;
};
constexpr CounterBit kCounterBits[] = {{COS_COUNTER_08, 0x08},
                                       {COS_COUNTER_10, 0x10},
                                       {COS_COUNTER_20, 0x20},
                                       {COS_COUNTER_200, 0x200},
                                       {COS_COUNTER_400, 0x400}};

// Makes sure the default application exists: opened by name, created when
// the token does not know it. Neither outcome changes CosOpen's result.
void EnsureDefaultApp(u32 slotId, BlkCosDeviceContextTag* context,
                      const BlkCosDefaultAppParamTag& param) {
  char name[sizeof param.szAppName + 1] = {};
  std::memcpy(name, param.szAppName, sizeof param.szAppName);
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
  const u32 rv = CosAppOpenRecord(context, name, &app, &shared);
  if (rv == KV_OK || (rv & 0xFFFFu) != kNotFound || (rv & 0xFFFF0000u) != COS_SW_BASE) return;
  // A PIN longer than its field did not reach the record (the field is
  // empty): an application made now would open with an empty PIN.
  if (param.u4SoPinLen > sizeof param.au1SoPin || param.u4UserPinLen > sizeof param.au1UserPin)
    return;
  u32 appIndex = COS_APP_DEVICE_INDEX;
  (void)CosAppCreate(slotId, name, param.au1SoPin, param.u4SoPinLen, param.u4SoPinRetry,
                     param.au1UserPin, param.u4UserPinLen, param.u4UserPinRetry, param.u4Rights,
                     &appIndex);
}

}  // namespace

extern "C" {

u32 CosOpen(u32 slotId, u8* header, u8* openArea) {
  BlkProfileTag* profile = nullptr;
  u32 rv = Profile(&profile);
  if (rv != KV_OK) return rv;
  if (header) std::memset(header, 0, kOpenHeaderSize);
  rv = CosContextOpen(slotId);
  BlkCosDeviceContextTag* context = nullptr;
  if (rv == KV_OK) rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  if (header) std::memcpy(header, context->pState, kOpenHeaderSize);
  if (openArea) {
    std::memset(openArea, 0, kOpenAreaSize);
    const u32 sm2Order = 1;
    std::memcpy(openArea + kSm2OrderFlagOffset, &sm2Order, sizeof sm2Order);
  }
  if (profile->u4HasDefaultApp != 1) return KV_OK;

  kv::Wiped<BlkCosDefaultAppParamTag> param;
  const auto getInfo = g_stProfileHooks.stCosExt.pfnCosExtGetDeviceInfo;
  rv = getInfo ? getInfo(slotId, &param.value) : CosDefaultDeviceInfo(slotId, &param.value);
  if (rv != KV_OK) return rv;
  EnsureDefaultApp(slotId, context, param.value);
  return KV_OK;
}

u32 CosClose(u32 slotId, u32 deviceGone) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = CosGetDeviceContext(slotId, &context);
  if (rv != KV_OK) return rv;
  return CosContextClose(context, deviceGone);
}

u32 CosRelease(u32 slotId) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  // The end of each access takes the shares that processes which could not
  // have the lock gave back meanwhile.
  CosSettleGiveBacks(context);
  CosSharedTouch(context->pState);
  return KV_OK;
}

u32 CosGetEvent(u32 slotId, const void* resetOnly, u32* events) {
  if (!events) return COS_ERR_BAD_ARGUMENT;
  *events = 0;
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  BlkCosSharedStateTag* state = context->pState;
  CosSettleGiveBacks(context);
  *events = CosPollReset(context);
  if (resetOnly) return KV_OK;
  if (state->u4StateFlags & COS_STATE_FLAG_RELOAD_UNREAD) {
    state->u4StateFlags &= ~COS_STATE_FLAG_RELOAD_UNREAD;
    CosReloadUnreadCnts(context);
  }
  if (state->au4Counter[COS_COUNTER_TOTAL] <= context->au4Seen[COS_COUNTER_TOTAL]) return KV_OK;
  for (const CounterBit& row : kCounterBits) {
    if (context->au4Seen[row.counter] < state->au4Counter[row.counter]) *events |= row.bit;
  }
  // Each change is reported once per process.
  std::memcpy(context->au4Seen, state->au4Counter, sizeof context->au4Seen);
  return KV_OK;
}

u32 CosNotifyChange(u32 slotId, u32 events) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  CosSharedNotify(context, events);
  return KV_OK;
}

u32 CosHandleEvent(u32 slotId, u32 events) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  (void)DevSlotSetAttr(slotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
  if (context->pOpenFiles) (void)KvListRemoveIf(context->pOpenFiles, nullptr, nullptr);
  if (events & kPinStaleEvents) {
    CosClearPinCaches(context, 1, 1);
    CosClearPinCaches(context, 6, 1);
  }
  // What another process wrote may be readable where this process's records
  // found a part that could not be read.
  if (events & kEventContent) CosReloadUnreadCnts(context);
  if (events & kEventReset) {
    context->pState->u4InfoFlags &= ~COS_INFO_FLAG_VALID;
    (void)DevSlotSetAttr(slotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
    // The applications were marked for opening again, in the state every
    // process of the user shares, when the reset was noted; marked once more
    // here, each process's poll would open them again on the token after
    // another had opened them and proved its PIN there, which can end that
    // proof.
    CosResetSharedContainers(context);
  }
  return KV_OK;
}

u32 CosGetUsbId(u32 slotId, u16* high, u16* low) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  return CosReadUsbId(slotId, high, low);
}

u32 CosReset(u32 slotId, u8* out, u32* outLength) {
  BlkCosDeviceContextTag* context = nullptr;
  u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  rv = CosResetCard(slotId, out, outLength);
  // A reset card has closed its applications for every process.
  if (rv == KV_OK || rv == 0xE0600005u) CosSharedNoteReset(context);
  return rv;
}

u32 CosSendApdu(u32 slotId, u32 channel, const u8* command, u32 commandLength, u8* response,
                u32* responseLength) {
  BlkCosDeviceContextTag* context = nullptr;
  const u32 rv = OpenContext(slotId, &context);
  if (rv != KV_OK) return rv;
  // A caller's command meets the capacity of every command the driver builds,
  // and is never the device layer's wait command.
  if (!command || commandLength < 4 || commandLength > COS_APDU_BUFFER_SIZE ||
      std::memcmp(command, kWaitMarker, sizeof kWaitMarker) == 0)
    return COS_ERR_BAD_PARAM;
  return channel ? CosTransmitChannel(slotId, kNoId, kNoId, command, commandLength, response,
                                      responseLength)
                 : CosTransmit(slotId, kNoId, kNoId, command, commandLength, response,
                               responseLength);
}

}  // extern "C"
