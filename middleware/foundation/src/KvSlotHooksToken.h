// What the slot hook bodies share: the slot's token taken for the length of a
// scope, its card-OS operations called by table position, slot-handle fields
// and the wiping of PIN material.
#ifndef KV_SLOT_HOOKS_TOKEN_H
#define KV_SLOT_HOOKS_TOKEN_H

#include "CosServices.h"
#include "KvCore.h"
#include "KvWiped.h"
#include "KvProfileHooks.h"
#include "SlotServices.h"

namespace kvslothooks {

// Positions in the card-OS operation table.
enum CosOp : u32 {
  kCosGetTokenInfo = 10,
  kCosCntList = 42,
  kCosCntFind = 44,
  kCosCntDelete = 46,
  kCosCntReadCert = 49,
  kCosCntGetInfo = 50,
  kCosPinToBlock = 66,
  kCosVerifyPin = 67,
  kCosChangePin = 68,
  kCosPinCacheGet = 71,
  kCosPinCacheClear = 73,
};

// Driver signatures of the operations that no service header declares.
using PfnCosVerifyPin = u32(u32 slotId, u32 appIndex, u32 pinType, const u8* pin, u32 pinLen);
using PfnCosDevVerifyPin = u32(u32 slotId, const u8* pin, u32 pinLen);
using PfnCosPinCacheGet = u32(u32 slotId, u32 appIndex, u32 pinType, u32 place, u8* record);
using PfnCosPinCacheClear = u32(u32 slotId, u32 appIndex, u32 pinType);
constexpr u32 kCosDevVerifyPin = 64;

constexpr u32 kErrNotSupported = 0xE0603001u;  // the driver has no such operation
constexpr u32 kErrBadArgument = 0xE0603004u;
constexpr u32 kErrNoHook = 0xE0600003u;
constexpr u32 kErrCancelled = 0xE0603007u;

// Deletion masks of the driver's container deletion: the key spec (0x01
// exchange, 0x02 signature) with 0x10 its certificate, 0x20 its key pair.
// A duplicate certificate goes alone (0x11, 0x12): 0x31 and 0x32 would take
// the key pair beside it too. 0x33 deletes the whole container.
constexpr u32 kCntDeleteCertSpec1 = 0x11;
constexpr u32 kCntDeleteCertSpec2 = 0x12;
constexpr u32 kCntDeleteWhole = 0x33;
constexpr u32 kCntListCapacity = 128;
constexpr u32 kCntInfoSize = 132;
constexpr u32 kCntKeyWordSpec2 = 76;
constexpr u32 kCntKeyWordSpec1 = 104;
// Key-word flags of the driver: 0x1 public half, 0x2 private half, 0x4
// certificate. A key spec holds a key while its private half or its
// certificate is stored: a key pair whose certificate is not written yet
// must never pass for keyless and be deleted with the container.
constexpr u32 kCntKeyHeld = 0x2 | 0x4;
constexpr u32 kPinBlockSize = 64;

inline u32 SlotOf(u32 handle) { return handle & 0xFF; }
inline u32 AppOf(u32 handle) { return (handle >> 8) & 0xFF; }
inline u32 ContainerOf(u32 handle) { return handle >> 16; }

// The slot's token, taken on construction and given back on destruction.
class TokenHold {
 public:
  explicit TokenHold(u32 slotId) : rv_(SlotTokenGet(slotId, &token_)) {
    if (rv_ != KV_OK) token_ = nullptr;
  }
  ~TokenHold() {
    if (token_) SlotTokenRelease(token_);
  }
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;

  u32 Result() const { return rv_; }
  BlkTokenObjTag* Token() const { return token_; }

  // Calls the operation at a table position with the driver's signature Fn.
  template <typename Fn, typename... Args>
  u32 Call(u32 position, Args... args) const {
    const BlkCosFunListTag& list = token_->stCosFunList;
    if (list.u4Size < 8 + 8 * (position + 1) || !list.apfnOps[position]) return kErrNotSupported;
    // The driver stores each operation under the table's generic type; it is
    // called back under its own (void(*)() is the neutral step between them).
    using Neutral = void (*)();
    return reinterpret_cast<Fn*>(reinterpret_cast<Neutral>(list.apfnOps[position]))(args...);
  }

 private:
  BlkTokenObjTag* token_ = nullptr;
  u32 rv_;
};

// Profile through the hook table's first entry (empty: 0xE0600003).
inline u32 Profile(PfnLoadConfig loadConfig, BlkProfileTag** ppProfile) {
  *ppProfile = nullptr;
  if (!loadConfig) return kErrNoHook;
  const u32 rv = loadConfig(ppProfile);
  if (rv == KV_OK && !*ppProfile) return kErrNoHook;
  return rv;
}

using kv::Wiped;

// A dialog's PIN answer.
struct PinAnswer : Wiped<BlkUiPinAnswerTag> {
  const u8* Pin() const { return reinterpret_cast<const u8*>(value.szPin); }
  // The length that the dialog reported, bounded by the text field.
  u32 Length() const {
    return value.u4PinLen < sizeof value.szPin ? value.u4PinLen : sizeof value.szPin - 1;
  }
};

using UiInfo = Wiped<BlkUiReqInfoTag>;

// A PIN block of the driver, wiped whatever way the scope ends.
struct PinBlock {
  u8 bytes[kPinBlockSize]{};
  u32 length = kPinBlockSize;
  PinBlock() = default;
  PinBlock(const PinBlock&) = delete;
  PinBlock& operator=(const PinBlock&) = delete;
  ~PinBlock() { Wipe(); }
  void Wipe() {
    KvMemSafeClear(bytes, sizeof bytes);
    length = 0;
  }
};

constexpr u32 kDialogVerifyPin = 1;
constexpr u32 kDialogChangePin = 5;
constexpr u32 kDialogChangeInitialPin = 6;
constexpr u32 kPinTypeUser = 1;

// Shared with the alternative bodies.
// The code-1 PIN dialog (second form for mode 2), then SlotVerifyPin.
u32 DialogVerifyPin(u32 slotHandle, u32 pinType, u32 mode);
// The change-PIN dialog of the code (6: new PIN only), then the change.
u32 DialogChangePin(u32 slotHandle, u32 pinType, u32 dialogCode);
u32 SlotChangePinWithBlocks(u32 slotId, u32 appIndex, u32 pinType, PinAnswer& oldPin,
                            PinAnswer& newPin);
using CertCompare = s32 (*)(const void* a, u32 aLen, const void* b, u32 bLen);
bool SlotCntCertMatches(const TokenHold& token, u32 slotId, u32 appIndex, u32 containerId,
                        u32 keySpec, const u8* cert, u32 certLen, CertCompare compare);
u32 SlotListContainers(const TokenHold& token, u32 slotId, u32 appIndex, u32* ids, u32* pCount);
// Reads both key words of a container.
u32 SlotCntKeyWords(const TokenHold& token, u32 slotId, u32 appIndex, u32 containerId,
                    u32* pSpec2, u32* pSpec1);

}  // namespace kvslothooks

#endif
