// Second process of the card-OS tests: a device table of its own process on
// the same virtual bus and shared table, sending commands to the token.
// Commands on standard input, one answer line each:
//   start <product hex>          DevSlotInit; the result
//   refresh                      the added slot ids, joined by ','
//   send <slot> <mode> <hex>     DevSlotTransmit; the result in hex, a
//                                space and the answer in hex
//   quit                         DevSlotFinal and end
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "KvDevSlot.h"
#include "KvDevSlotBlock.h"

namespace {

std::vector<u8> FromHex(const std::string& hex) {
  std::vector<u8> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const u8* data, std::size_t length) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02X", data[i]);
    out += two;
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
    } else if (command == "send") {
      u32 slot = 0, mode = 0;
      std::string hex;
      in >> slot >> mode >> hex;
      const std::vector<u8> apdu = FromHex(hex);
      std::vector<u8> answer(4096);
      u32 length = static_cast<u32>(answer.size());
      const u32 rv = DevSlotTransmit(slot, mode, apdu.data(), static_cast<u32>(apdu.size()),
                                     answer.data(), &length);
      char code[16];
      std::snprintf(code, sizeof code, "%08X", rv);
      std::cout << code << " " << (rv == 0 ? ToHex(answer.data(), length) : "") << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  if (started) DevSlotFinal();
  return 0;
}
