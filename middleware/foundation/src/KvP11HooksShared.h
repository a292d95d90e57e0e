// Steps that the PKCS#11 and SKF hook bodies share: the build profile through
// the hook table, the key protection mode by container name, and heap buffers
// that are wiped before they are freed.
#ifndef KV_P11_HOOKS_SHARED_H
#define KV_P11_HOOKS_SHARED_H

#include <cstddef>

#include "CosServices.h"
#include "KvProfile.h"
#include "KvTypes.h"

namespace kvhooks {

// Container information record as the card-OS driver fills it
// (BlkCosCntGetInfoTag): the NUL-terminated name from byte 0; the
// elliptic-curve flags of the signature and the exchange key (the second
// word of each key description) at 80 and 108, which the session-key
// import reads.
constexpr u32 kContainerInfoSize = COS_CNT_INFO_SIZE;
constexpr u32 kContainerNameOffset = offsetof(BlkCosCntGetInfoTag, szName);
constexpr u32 kContainerNameRoom = sizeof(BlkCosCntGetInfoTag::szName);
constexpr u32 kContainerInfoWord80 = offsetof(BlkCosCntGetInfoTag, au4SignKey) + 4;
constexpr u32 kContainerInfoWord108 = offsetof(BlkCosCntGetInfoTag, au4ExchangeKey) + 4;
static_assert(kContainerInfoWord80 == 80 && kContainerInfoWord108 == 108, "record layout");

// Token parameter 0: 512 bytes; the u32 at byte 5 switches the name rule on.
constexpr u32 kTokenParam0Size = 512;
constexpr u32 kTokenParam0RuleOffset = 5;

// The build profile through entry [1] of the hook table (empty: 0xE0600003).
u32 Profile(BlkProfileTag** ppProfile);

// Protection mode of a new key: "@1" 5, "@2" 6, "@3" 7 when token parameter 0
// enables the name rule; otherwise, and for other names, 7 for key usage 1
// and otherMode for any other usage. A failed container read is returned.
u32 ProtectModeByName(u32 slotId, u32 containerHandle, u32 keyUsage, u32 otherMode, u32* pMode);

// An unaligned host-order u32 of a byte record.
u32 LoadU32(const u8* p);

// A KvMemAlloc buffer that is wiped and freed when the owner goes.
class WipedHeap {
 public:
  WipedHeap() = default;
  ~WipedHeap() { Reset(); }
  WipedHeap(const WipedHeap&) = delete;
  WipedHeap& operator=(const WipedHeap&) = delete;

  u8** Out() { return &data_; }
  u32* OutLen() { return &len_; }
  u8* data() const { return data_; }
  u32 size() const { return len_; }
  // Hands the buffer over; the owner no longer wipes it.
  u8* Release();
  void Reset();

 private:
  u8* data_ = nullptr;
  u32 len_ = 0;
};

}  // namespace kvhooks

#endif
