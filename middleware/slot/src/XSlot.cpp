// In-library binding of the slot function list: the process-owned binding
// lock, the counted XSlotLibInit and XSlotLibFinal, and the dispatch stubs.
#include "XSlot.h"

#include <cstring>

#include "KvCore.h"
#include "KvSystem.h"
#include "XSlotBinding.h"

BlkSlotFunListTag gs_blkSlotFunList;
u32 gs_u4LibRefCount;
volatile u32 gs_u4LibIsHandling;

namespace {

constexpr u32 kLockPollMs = 10;

// The process whose calls gs_u4LibRefCount counts; guarded by the binding
// lock. A forked child inherits its parent's count: its own first start
// counts from 0, so that the slot layer starts (takes the parent's copy over)
// for it and its last stop ends that again.
u32 gs_u4LibRefPid = 0;

u32 BoundSize() { return __atomic_load_n(&gs_blkSlotFunList.u4Size, __ATOMIC_ACQUIRE); }

void SetBoundSize(u32 size) {
  __atomic_store_n(&gs_blkSlotFunList.u4Size, size, __ATOMIC_RELEASE);
}

// Fills the bound copy and publishes it; the size goes last so that the
// stubs, which take no lock, never see a half-written list.
u32 BindList() {
  BlkSlotFunListTag list;
  std::memset(&list, 0, sizeof list);
  list.u4Size = SLOT_FUN_LIST_SIZE;
  list.u4Version = SLOT_FUN_LIST_VERSION;
  const u32 rv = SlotGetFunctionList(&list);
  if (rv != KV_OK) return rv;
  // Everything but the size field, which only the atomic accessors touch.
  const size_t header = sizeof list.u4Size;
  std::memcpy(reinterpret_cast<unsigned char*>(&gs_blkSlotFunList) + header,
              reinterpret_cast<const unsigned char*>(&list) + header, sizeof list - header);
  SetBoundSize(list.u4Size);
  return KV_OK;
}

}  // namespace

extern "C" void _SlotLibGetLock(void) {
  const u32 pid = KvOsGetCurrentPid();
  for (;;) {
    if (KvAtomicCAS32(&gs_u4LibIsHandling, 0, pid)) return;
    const u32 holder = __atomic_load_n(&gs_u4LibIsHandling, __ATOMIC_ACQUIRE);
    // Another process id in this process's memory was inherited through fork
    // from a parent that held the lock then: nobody here will release it.
    if (holder != 0 && holder != pid) KvAtomicCAS32(&gs_u4LibIsHandling, holder, 0);
    KvOsSleep(kLockPollMs);
  }
}

extern "C" void _SlotLibReleaseLock(void) {
  KvAtomicCAS32(&gs_u4LibIsHandling, KvOsGetCurrentPid(), 0);
}

extern "C" u32 XSlotLibInit(void) {
  // The runtime counts every call, whatever the outcome; XSlotLibFinal
  // releases it on every call in turn.
  (void)KvCommonLibInit();
  _SlotLibGetLock();
  u32 rv = KV_OK;
  if (BoundSize() == 0) rv = BindList();
  if (gs_u4LibRefPid != KvOsGetCurrentPid()) gs_u4LibRefCount = 0;
  if (rv == KV_OK && gs_u4LibRefCount == 0) {
    // The list stays bound when the slot layer does not start.
    if (!gs_blkSlotFunList.SlotLibInit)
      rv = KV_ERR_SLOT_NO_ENTRY;
    else
      rv = gs_blkSlotFunList.SlotLibInit();
  }
  if (rv == KV_OK) {
    ++gs_u4LibRefCount;
    gs_u4LibRefPid = KvOsGetCurrentPid();
  }
  _SlotLibReleaseLock();
  return rv;
}

extern "C" u32 XSlotLibFinal(void) {
  _SlotLibGetLock();
  u32 rv = KV_OK;
  if (gs_u4LibRefCount != 0 && --gs_u4LibRefCount == 0) {
    // On failure the count comes back so that a later call tries again.
    if (!gs_blkSlotFunList.SlotLibFinal)
      rv = KV_ERR_SLOT_NO_ENTRY;
    else
      rv = gs_blkSlotFunList.SlotLibFinal();
    if (rv == KV_OK)
      SetBoundSize(0);
    else
      gs_u4LibRefCount = 1;
  }
  _SlotLibReleaseLock();
  (void)KvCommonLibRelease();
  return rv;
}

// The stubs: a test of the size field, one entry load and a tail call with the
// caller's arguments untouched.
#define KV_SLOT_STUB_BODY(name, n, params)                           \
  if (BoundSize() == 0) return KV_ERR_NOT_INITIALIZED;               \
  const PFN_##name entry = gs_blkSlotFunList.name;                   \
  if (!entry) return KV_ERR_SLOT_NO_ENTRY;                           \
  return entry(KV_SLOT_ARGS(n, params));

#define KV_SLOT_ENTRY(index, name, ret, stub, n, params)                      \
  KV_SLOT_IF(KV_SLOT_GENERATED_STUB(stub))(                                   \
      extern "C" ret X##name(KV_SLOT_DECL(n, params)) {                       \
        KV_SLOT_STUB_BODY(name, n, params)                                    \
      })
#include "SlotFunList.def"
#undef KV_SLOT_ENTRY

extern "C" u32 XSlotGetTokenInfo(u32 slot, BlkTokenInfoTag* info) {
  if (BoundSize() == 0) return KV_ERR_NOT_INITIALIZED;
  if (info) {
    // The caller's record may be unaligned.
    const u32 header[2] = {SLOT_TOKEN_INFO_SIZE, SLOT_TOKEN_INFO_VERSION};
    std::memcpy(info, header, sizeof header);
  }
  const PFN_SlotGetTokenInfo entry = gs_blkSlotFunList.SlotGetTokenInfo;
  if (!entry) return KV_ERR_SLOT_NO_ENTRY;
  return entry(slot, info);
}

extern "C" u32 XSlotUiVerifyPinDefaultMode(u32 handle, u32 pinType, u32 operation) {
  const BlkUiVerifyPinOptionTag options = {0, operation};
  return XSlotUiVerifyPin(handle, pinType, &options);
}
