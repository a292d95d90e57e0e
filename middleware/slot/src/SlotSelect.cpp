// Choice of one token among the present initialised ones: the only one, or
// the one the user picks in the token-selection dialog.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KvDevSlot.h"
#include "SlotLayer.h"
#include "UiBridge.h"

namespace {

constexpr u32 kTokenInitialised = 0x400;  // as the PKCS#11 token flag

struct Candidate {
  u32 slotId;
  std::string text;  // "SN: <serial> Name: <label>"
};

std::string Bounded(const char* field, size_t capacity) {
  // The field need not end in a zero byte: strnlen stops at the first zero or at the capacity, so
  // a completely filled field is taken whole and nothing past it is read.
  return std::string(field, strnlen(field, capacity));
}

}  // namespace

extern "C" u32 SlotSelectToken(u32* pSlotId) {
  if (!pSlotId) return KV_ERR_SLOT_BAD_ARGUMENT;
  u32 slots[KV_DEV_SLOT_COUNT] = {};
  u32 count = 0;
  u32 rv = SlotList(1, slots, &count);
  if (rv != KV_OK) return rv;
  if (count == 0) return SLOT_ERR_NO_CANDIDATE;

  std::vector<Candidate> candidates;
  for (u32 i = 0; i < count; ++i) {
    // A fresh record for each slot, so no serial, label or flag of the previous slot can remain in
    // it.
    BlkTokenInfoTag info{};
    info.u4Size = SLOT_TOKEN_INFO_SIZE;
    info.u4Version = SLOT_TOKEN_INFO_VERSION;
    const bool locked = SlotLock(slots[i]) == KV_OK;
    rv = SlotGetTokenInfo(slots[i], &info);
    if (locked) (void)SlotUnlock(slots[i]);
    if (rv != KV_OK || !(info.u4Flags & kTokenInitialised)) continue;
    const std::string serial = Bounded(info.achSerial, sizeof info.achSerial);
    const std::string label = Bounded(info.achLabel, sizeof info.achLabel);
    candidates.push_back({slots[i], "SN: " + serial + " Name: " + label});
  }
  if (candidates.empty()) return SLOT_ERR_NO_CANDIDATE;
  if (candidates.size() == 1) {
    *pSlotId = candidates.front().slotId;
    return rv;
  }

  std::vector<u8> record(UI_SELECT_RECORD_SIZE, 0);
  size_t used = 0;
  for (const Candidate& candidate : candidates) {
    // The terminator counts too: "SN: 12 Name: A" has 14 characters and takes 15 bytes, so the
    // next entry starts 15 bytes further on.
    const size_t size = candidate.text.size() + 1;
    // An entry goes in whole or not at all, which keeps the list out of the answer area that
    // follows it in the same record.
    if (used + size > SLOT_SELECT_LIST_SIZE) break;
    std::memcpy(record.data() + used, candidate.text.c_str(), size);
    used += size;
  }
  rv = UiSelectToken(record.data());
  if (rv != KV_OK) return rv;
  const std::string chosen = Bounded(reinterpret_cast<const char*>(record.data()) +
                                         SLOT_SELECT_LIST_SIZE,
                                     SLOT_SELECT_ANSWER_SIZE);
  // The answer is matched by its text, not by a position; of two candidates with equal text the
  // first listed is taken.
  for (const Candidate& candidate : candidates) {
    if (candidate.text == chosen) {
      *pSlotId = candidate.slotId;
      return KV_OK;
    }
  }
  // No candidate has the answered text. An empty answer ends here too, as each text starts with
  // "SN: ", and *pSlotId stays as the caller left it.
  return UI_ERR_NO_DIALOG;
}
