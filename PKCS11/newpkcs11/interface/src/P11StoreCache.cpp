// Callbacks of the token access layer's second cache list: the file records
// of vendor-class objects.
#include <cstring>
#include <new>

#include "P11Store.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {
constexpr u32 kAppInfoSize = 49;
constexpr size_t kAppNameAt = 8;
constexpr size_t kAppNameCompared = 32;

// Two different handles still match when bytes 8 to 39 of their application info agree. If either
// query fails the answer is false, so the compare reports no match.
bool SameApplication(u32 a, u32 b) {
  u8 infoA[kAppInfoSize] = {};
  u8 infoB[kAppInfoSize] = {};
  if (XSlotAppGetInfo(a, infoA) != 0 || XSlotAppGetInfo(b, infoB) != 0) return false;
  return std::memcmp(infoA + kAppNameAt, infoB + kAppNameAt, kAppNameCompared) == 0;
}
}  // namespace

// Gives null when the allocation fails; item itself must not be null. P11CntCacheRelease frees the
// copy.
void* P11CntCacheClone(const void* item) {
  auto* copy = new (std::nothrow) BlkP11CntCacheTag;
  if (copy != nullptr) *copy = *static_cast<const BlkP11CntCacheTag*>(item);
  return copy;
}

void P11CntCacheRelease(void* item) { delete static_cast<BlkP11CntCacheTag*>(item); }

s32 P11CntCacheCompare(const void* item, const void* key) {
  const auto* a = static_cast<const BlkP11CntCacheTag*>(item);
  const auto* b = static_cast<const BlkP11CntCacheTag*>(key);
  if (a == nullptr || b == nullptr) return -1;
  // A nonzero handle in the key decides alone; token, application and file id are then ignored.
  if (b->u4Handle != 0) return a->u4Handle == b->u4Handle ? 0 : -1;
  // Tested before SameApplication, so its slot layer queries run only when the token bytes agree.
  if (std::memcmp(a->achToken, b->achToken, sizeof a->achToken) != 0) return 1;
  if (!SameApplication(a->u4AppHandle, b->u4AppHandle)) return -1;
  return a->u4FileId == b->u4FileId ? 0 : -1;
}
