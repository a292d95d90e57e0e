// A small stand-in token for the slot hook tests: a token object whose
// card-OS operation table reaches containers, certificates, PIN blocks and a
// PIN cache kept in memory. Only the operations the hooks use are present.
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
  u32 maxContainers = 0xFFFFFFFFu;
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
  // A 72-byte PIN-cache record for PIN type 1 (length 0: none).
  u8 cacheRecord[72] = {};
  std::vector<std::pair<u32, std::string>> verified;  // CosVerifyPin {type, block}
  u32 verifyResult = 0;
  std::vector<u32> cacheCleared;
};

// Makes the memory token the one that SlotTokenGet hands out.
MemToken& UseMemToken();
// A fresh memory token whose container operations answer in place of the
// driver's on every token object made from now on (the card-OS stand-ins).
MemToken& UseMemContainers();
MemToken& Mem();

}  // namespace standin

#endif
