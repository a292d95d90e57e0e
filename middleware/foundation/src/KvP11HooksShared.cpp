// Steps shared by the PKCS#11 and SKF hook bodies.
#include "KvP11HooksShared.h"

#include <cstring>

#include "KvCore.h"
#include "KvProfileHooks.h"
#include "XSlot.h"

namespace kvhooks {

u32 Profile(BlkProfileTag** ppProfile) {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return KV_ERR_FAILED;
  return load(ppProfile);
}

u32 LoadU32(const u8* p) {
  u32 value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

u32 ProtectModeByName(u32 slotId, u32 containerHandle, u32 keyUsage, u32 otherMode, u32* pMode) {
  if (!pMode) return KV_ERR_BAD_ARGUMENT;
  // This default stands unless the rule is on and the name carries a known prefix.
  const u32 byUsage = keyUsage == 1 ? 7u : otherMode;
  u8 param[kTokenParam0Size] = {};
  u32 paramLen = sizeof param;
  // A token that cannot tell counts as one without the name rule.
  if (XSlotGetParamEx(slotId, 0, param, &paramLen, 0) != KV_OK) std::memset(param, 0, sizeof param);
  // The zeroed record of a failed read ends here too, so the container is not queried.
  if (LoadU32(param + kTokenParam0RuleOffset) != 1) {
    *pMode = byUsage;
    return KV_OK;
  }
  u8 info[kContainerInfoSize] = {};
  const u32 rv = XSlotCntGetInfo(containerHandle, info);
  if (rv != KV_OK) return rv;
  const char* name = reinterpret_cast<const char*>(info + kContainerNameOffset);
  const size_t room = kContainerNameRoom;
  u32 mode = byUsage;
  // The name may fill its field without a terminator, hence the bounded length. Text after the
  // digit is ignored: "@2key" gives 6, while "@9" keeps the default.
  if (strnlen(name, room) >= 2 && name[0] == '@') {
    if (name[1] == '1') mode = 5;
    else if (name[1] == '2') mode = 6;
    else if (name[1] == '3') mode = 7;
  }
  *pMode = mode;
  return KV_OK;
}

// The length is cleared too, so read size() beforehand; wiping and freeing pass to the caller.
u8* WipedHeap::Release() {
  u8* data = data_;
  data_ = nullptr;
  len_ = 0;
  return data;
}

// Wiping covers the recorded length, so whoever fills the buffer through Out() must set OutLen()
// to match. An empty owner may be reset repeatedly.
void WipedHeap::Reset() {
  if (data_) {
    KvMemSafeClear(data_, len_);
    KvMemFree(reinterpret_cast<void**>(&data_));
  }
  len_ = 0;
}

}  // namespace kvhooks
