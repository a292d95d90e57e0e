// A small stand-in token for the slot hook tests: containers and
// certificates kept in memory behind the card-OS container operations, which
// are still pending in the driver, and a token object whose operation table
// makes and takes PIN blocks for the suite of the wiping of PIN answers.
#ifndef KV_STANDIN_TOKEN_H
#define KV_STANDIN_TOKEN_H

#include <string>
#include <vector>

#include "SlotServices.h"

namespace standin {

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
  BlkTokenObjTag object{};
  std::vector<MemContainer> containers;
  // Every CosCntDelete as {container id, option}.
  std::vector<std::pair<u32, u32>> deletes;
  // The deletion that fails (by position in deletes, from 0), or -1.
  int failDeleteAt = -1;
  // PIN blocks: CosPinToBlock prefixes the PIN with "B:"; CosChangePin keeps
  // what it received.
  std::vector<std::string> blockInputs;
  std::string changedOld;
  std::string changedNew;
  u32 changeType = 0;
  u32 pinToBlockResult = 0;
};

// Makes the memory token the one that the scripted SlotTokenGet hands out
// (StandInSlot.h), with the PIN-block operations in its table.
MemToken& UseMemToken();
// A fresh memory token whose container operations answer in place of the
// driver's on every token object made from now on (the card-OS stand-ins).
MemToken& UseMemContainers();
MemToken& Mem();

}  // namespace standin

#endif
