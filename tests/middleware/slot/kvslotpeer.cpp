// Second process of the slot-layer suites: the slot layer of its own process
// on the same virtual bus, runtime folder and device table. Commands on
// standard input, one answer line each:
//   start                 SlotLibInit; the result
//   list                  SlotList(1); the result and the slot ids, space-separated
//   notify <slot> <bits>  takes the token and announces a change through its
//                         driver (CosNotifyChange); the result
//   lock <slot>           SlotLock; the result (the lock is kept)
//   unlock <slot>         SlotUnlock; the result
//   quit                  SlotLibFinal when started, and end
#include <iostream>
#include <sstream>
#include <string>

#include "CosFunList.h"
#include "SlotFunList.h"
#include "SlotLayer.h"

int main() {
  std::string line;
  bool started = false;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    u32 slot = 0;
    in >> command >> slot;
    if (command == "start") {
      const u32 rv = SlotLibInit();
      started = rv == 0;
      std::cout << rv << std::endl;
    } else if (command == "list") {
      u32 slots[32];
      u32 count = 0;
      std::cout << SlotList(1, slots, &count);
      for (u32 i = 0; i < count; ++i) std::cout << ' ' << slots[i];
      std::cout << std::endl;
    } else if (command == "notify") {
      u32 bits = 0;
      std::istringstream(line.substr(line.rfind(' ') + 1)) >> bits;
      BlkTokenObjTag* token = nullptr;
      u32 rv = SlotTokenGet(slot, &token);
      if (rv == 0) {
        rv = CosOperation<PFN_CosNotifyChange>(token->stCosFunList, COS_FUN_INDEX_CosNotifyChange)(
            slot, bits);
      }
      SlotTokenRelease(token);
      std::cout << rv << std::endl;
    } else if (command == "lock") {
      std::cout << SlotLock(slot) << std::endl;
    } else if (command == "unlock") {
      std::cout << SlotUnlock(slot) << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  if (started) SlotLibFinal();
  return 0;
}
