// The initialisation block of the device-table tests and their second
// process: this build's HID identity as configured, a product number of the
// test's own.
#ifndef KV_DEV_SLOT_BLOCK_H
#define KV_DEV_SLOT_BLOCK_H

#include <cstring>
#include <istream>
#include <string>

#include "KvCfgUse.h"
#include "KvConfigProjZARNQel.h"
#include "KvDevSlot.h"
#include "KvProfile.h"

namespace kvslottest {

// This build's HID identity, read from configuration item 0x00110002
// ("HID=" and eight hexadecimal digits); 0 when it cannot be read.
inline u32 ConfiguredHidIdentity() {
  KvCfgHandle config = nullptr;
  if (KvCfgInit(KvConfigData(), KvConfigDataLen(), &config) != 0) return 0;
  char text[256] = {};
  u32 length = sizeof text;
  const u32 rv = KvCfgGetString(config, 0x00110002u, text, &length);
  KvCfgRelease(config);
  const std::string value(text);
  if (rv != 0 || value.rfind("HID=", 0) != 0 || value.size() < 12) return 0;
  return static_cast<u32>(std::stoul(value.substr(4, 8), nullptr, 16));
}

// A block of a product number of its own that allows this build's HID
// identity only, as the build profile sets it up.
inline BlkDevInitParamTag ProfileBlock(u32 product) {
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4Key = product;
  block.u4KindMask = 1;
  block.stAllowHid.u4Count = 1;
  block.stAllowHid.au4Id[0] = ConfiguredHidIdentity();
  return block;
}

// A second process's "start <product in hex>": starts the device table with
// the block of that product number and returns its result.
inline u32 StartDeviceTable(std::istream& in) {
  std::string product;
  in >> product;
  const BlkDevInitParamTag block = ProfileBlock(static_cast<u32>(std::stoul(product, nullptr, 16)));
  return DevSlotInit(&block);
}

}  // namespace kvslottest

#endif
