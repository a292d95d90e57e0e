// Start of the device table from the build profile's initialisation block.
#include <algorithm>
#include <cstring>

#include "KvDevSlot.h"
#include "KvDevSlotConfig.h"
#include "KvProfile.h"

namespace {

void CopyList(const BlkDevIdListTag& from, kvdev::SlotIdList* to) {
  // A count beyond the list's room is cut to the room.
  to->count = std::min<u32>(from.u4Count, KV_PROFILE_DEV_ID_MAX);
  std::memcpy(to->ids, from.au4Id, sizeof to->ids);
}

}  // namespace

u32 DevSlotInit(const BlkDevInitParamTag* block) {
  if (!block) return 0xE0601004u;
  kvdev::SlotConfig config;
  config.product = block->u4Key;
  std::memcpy(config.reserved, block->au1Reserved, sizeof config.reserved);
  config.kinds = block->u4KindMask;
  CopyList(block->stAllowHid, &config.allow[0]);
  CopyList(block->stAllowCcid, &config.allow[1]);
  CopyList(block->stAllowScsi, &config.allow[2]);
  CopyList(block->stRefuseHid, &config.deny[0]);
  CopyList(block->stRefuseCcid, &config.deny[1]);
  CopyList(block->stRefuseScsi, &config.deny[2]);
  return kvdev::SlotStart(config, block);
}
