// Holds of forked children on the applications they inherited (the public
// steps around a fork are in CosContext.h): what this process keeps of them
// per slot, and how a giver-back asks whether a child holds an application.
#ifndef COS_CHILD_HOLDS_H
#define COS_CHILD_HOLDS_H

#include "CosContext.h"

namespace cosholds {

// A set of shared application records (the device level has none), each by
// its index and its make count (the high half of its give-back word): a
// record freed or made anew at an index since is another application.
struct Holds {
  static constexpr u32 kWords = (COS_APP_DEVICE_INDEX + 63) / 64;
  u64 word[kWords] = {};
  u32 made[COS_APP_DEVICE_INDEX] = {};
  bool Has(u32 index) const {
    return index < COS_APP_DEVICE_INDEX && ((word[index / 64] >> (index % 64)) & 1u);
  }
  bool Has(u32 index, u32 makeCount) const { return Has(index) && made[index] == makeCount; }
  void Add(u32 index, u32 makeCount) {
    if (index >= COS_APP_DEVICE_INDEX) return;
    word[index / 64] |= u64{1} << (index % 64);
    made[index] = makeCount;
  }
  void Remove(u32 index) {
    if (index < COS_APP_DEVICE_INDEX) word[index / 64] &= ~(u64{1} << (index % 64));
  }
  bool Empty() const {
    for (u64 w : word)
      if (w != 0) return false;
    return true;
  }
};

// At the opening of the context's shared state (named `stateName`): a
// description of the state's hold file of this process's own, from which
// forks open theirs and through which holds are asked about. End lets go of
// it and of the holds this process kept from its own parent's fork, at the
// context's end.
void Attach(const BlkCosDeviceContextTag* ctx, const char* stateName);
void End(u32 slotId);

// This process holds (counts, or holds through its parent's fork) the shared
// application record of that index and make count: a child forked from now
// on is held in.
void Note(u32 slotId, u32 index, u32 makeCount);
// Once records were closed or forgotten: children forked from now on are
// held in on what the records still hold (`held`).
void Renote(u32 slotId, const Holds& held);

// Whether a forked child (this process too) holds the shared record of that
// index and (current) make count. One that cannot be asked counts as held:
// the settle asks again.
bool Held(const BlkCosDeviceContextTag* ctx, u32 index, u32 makeCount);
// Lets go of this process's own hold on that record (the index and make
// count of the process's record), once it counts in there or lets go of the
// record. A record that never counted in (caught in the middle of its
// opening by the fork) names none that is held.
void Release(u32 slotId, u32 index, u32 makeCount);

// In a forked child, under CosAppRecordsInherit: keeps the fork's holds on
// the shared records that the child's records hold (`held`), and lets go of
// the rest.
void KeepInChild(u32 slotId, const Holds& held);

}  // namespace cosholds

#endif
