// A memory token for the container housekeeping suite of the slot hooks:
// containers and certificates kept in memory, answering in the card-OS
// container operations' place, so that a test lays out containers in chosen
// states (key words without keys, certificate pairs) and fails a chosen
// deletion.
#ifndef KV_HOOKTEST_MEM_TOKEN_H
#define KV_HOOKTEST_MEM_TOKEN_H

#include <string>
#include <vector>

#include "SlotServices.h"

namespace hooktest {

struct MemContainer {
  u32 id = 0;
  std::string name;
  // Key words as the driver reports them: 0x1 public half, 0x2 private half
  // (0x4, certificate present, follows from the stored certificate).
  u32 keyWord2 = 0;  // key spec 2
  u32 keyWord1 = 0;  // key spec 1
  std::vector<u8> cert2;
  std::vector<u8> cert1;
};

struct MemToken {
  std::vector<MemContainer> containers;
  // Every CosCntDelete as {container id, option}.
  std::vector<std::pair<u32, u32>> deletes;
  // The deletion that fails (by position in deletes, from 0), or -1.
  int failDeleteAt = -1;
};

// A fresh memory token whose container operations answer in place of the
// driver's on every token object made from now on (card-OS table entries).
MemToken& UseMemContainers();
MemToken& Mem();

}  // namespace hooktest

#endif
