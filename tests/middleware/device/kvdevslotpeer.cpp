// Second process of the device-table tests: a device table of its own
// process on the same virtual bus and the same shared table. Commands on
// standard input, one answer line each:
//   start <product hex>   DevSlotInit; the result
//   refresh               the added slot ids, joined by ','
//   path <slot>           the slot's device path
//   lock <slot> <ms>      DevSlotLock; the result
//   unlock <slot>         DevSlotUnlock; the result
//   reset <slot>          DevSlotReset (as after a failed open); the result
//   send <slot> <mode> <hex>  DevSlotTransmit; the result in hex (8 digits),
//                         a space and the answer in hex
//   waitlimit <ms>        the overall wait limit of the exchanges (a claim of
//                         an interface that another opener holds waits as
//                         long); 0
//   quit                  DevSlotFinal and end
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "KvDevSlot.h"
#include "KvDevSlotBlock.h"
#include "KvDevTestSeam.h"

namespace {

std::string Transmit(u32 slot, u32 mode, const std::string& hex) {
  std::vector<u8> apdu;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    apdu.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  std::vector<u8> answer(4096);
  u32 length = static_cast<u32>(answer.size());
  const u32 rv = DevSlotTransmit(slot, mode, apdu.data(), static_cast<u32>(apdu.size()),
                                 answer.data(), &length);
  char text[16];
  std::snprintf(text, sizeof text, "%08X ", rv);
  std::string out = text;
  for (u32 i = 0; rv == 0 && i < length; ++i) {
    std::snprintf(text, sizeof text, "%02X", answer[i]);
    out += text;
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  bool started = false;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "start") {
      const u32 rv = kvslottest::StartDeviceTable(in);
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
    } else if (command == "reset") {
      u32 slot = 0;
      in >> slot;
      std::cout << DevSlotReset(slot) << std::endl;
    } else if (command == "waitlimit") {
      u32 ms = 0;
      in >> ms;
      DevSetWaitLimit(ms);
      std::cout << 0 << std::endl;
    } else if (command == "send") {
      u32 slot = 0, mode = 0;
      std::string hex;
      in >> slot >> mode >> hex;
      std::cout << Transmit(slot, mode, hex) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  if (started) DevSlotFinal();
  return 0;
}
