// Second process of the device-table tests: a device table of its own
// process on the same virtual bus and the same shared table. Commands on
// standard input, one answer line each:
//   start <product hex>   DevSlotInit; the result
//   refresh               the added slot ids, joined by ','
//   path <slot>           the slot's device path
//   lock <slot> <ms>      DevSlotLock; the result
//   unlock <slot>         DevSlotUnlock; the result
//   quit                  DevSlotFinal and end
#include <iostream>
#include <sstream>
#include <string>

#include "KvDevSlot.h"
#include "KvDevSlotBlock.h"

int main() {
  std::string line;
  bool started = false;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "start") {
      std::string product;
      in >> product;
      const BlkDevInitParamTag block =
          kvslottest::ProfileBlock(static_cast<u32>(std::stoul(product, nullptr, 16)));
      const u32 rv = DevSlotInit(&block);
      started = rv == 0;
      std::cout << rv << std::endl;
    } else if (command == "refresh") {
      u32 removed[32], added[32], nRemoved = 32, nAdded = 32;
      std::string list;
      if (DevSlotRefresh(removed, &nRemoved, added, &nAdded) == 0)
        for (u32 i = 0; i < nAdded; ++i) list += (i ? "," : "") + std::to_string(added[i]);
      std::cout << list << std::endl;
    } else if (command == "path") {
      u32 slot = 0;
      in >> slot;
      char path[4096] = {};
      u32 length = sizeof path;
      DevSlotGetAttr(slot, KV_DEV_ATTR_PATH, path, &length);
      std::cout << path << std::endl;
    } else if (command == "lock") {
      u32 slot = 0, ms = 0;
      in >> slot >> ms;
      std::cout << DevSlotLock(slot, ms) << std::endl;
    } else if (command == "unlock") {
      u32 slot = 0;
      in >> slot;
      std::cout << DevSlotUnlock(slot) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  if (started) DevSlotFinal();
  return 0;
}
