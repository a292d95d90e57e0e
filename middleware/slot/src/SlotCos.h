// Calls into a token's card-OS operation table, and the token object of a
// slot as the device table keeps it.
#ifndef SLOT_COS_H
#define SLOT_COS_H

#include "CosContext.h"
#include "CosFunList.h"
#include "KvDevSlot.h"
#include "SlotServices.h"

namespace kvslot {

// The operation at a table position under its own type; an empty position
// answers as an operation the driver does not offer.
template <typename Fn, typename... Args>
u32 CosCall(const BlkCosFunListTag& list, u32 index, Args... args) {
  if (list.u4Size < 8 + 8 * (index + 1) || !list.apfnOps[index]) return COS_ERR_NOT_OFFERED;
  return CosOperation<Fn>(list, index)(args...);
}

// The process's build profile through the hook table's loader; 0xE0600003
// when there is no loader or it hands out none.
u32 LoadProfile(BlkProfileTag** ppProfile);

// Token objects live in slot attribute 258. A close waits for the slot's
// lock, so holders in other threads and processes have let go; a holder
// further up the closing thread's own stack (SlotLock, an operation that
// refreshes) keeps the object until its last release, and the object takes
// no new holder meanwhile. Callers hold the slot's lock.

// What attribute 258 keeps, a closed object that is still held included.
BlkTokenObjTag* StoredTokenObject(u32 slotId);
// The object a new taker gets: null when there is none or it was closed.
BlkTokenObjTag* TokenObject(u32 slotId);
// Stores a new token object (a copy) for the slot.
u32 StoreTokenObject(u32 slotId, const BlkTokenObjTag& object);
// Closes the slot's token: the object ends now when no one holds it, else at
// its last release; a slot without an object gets the driver's close for its
// device class.
void CloseTokenObject(u32 slotId, u32 deviceGone);
// At a token's last release: ends the object when it was closed meanwhile.
void EndClosedTokenObject(BlkTokenObjTag* token);
// In a forked child that forgets the token object of a slot (0: of every
// slot) with the rest of what the device table keeps for it
// (DevSlotForgetInChild): the slot's close, open and making marks go with it.
void ForgetSlotInChild(u32 slotId);

// A token whose driver could not open it when it arrived, because another
// user's process held its interface: the slot is listed with an object whose
// driver is not open yet, and the first taker opens it (waiting for the
// interface as any exchange does). Set and read under the slot's lock; the
// object's end clears it.
void SetOpenDeferred(u32 slotId, bool deferred);
bool OpenDeferred(u32 slotId);
// The driver's open of a stored object whose open was put off; under the
// slot's lock.
u32 OpenDeferredToken(u32 slotId, BlkTokenObjTag* token);
// A slot whose arrival found its lock held (by another process of the user,
// which may wait for another user's process, or by another thread): the
// slot is listed without a token object, and its first taker makes the
// object, with its open put off, under the slot's lock (MakeDeferredToken),
// then opens it; an object left in the slot from before the arrival ends
// first. Set by the arrival before it ends its open; cleared by the object's
// making and by the slot's close.
void SetObjectDeferred(u32 slotId, bool deferred);
bool ObjectDeferred(u32 slotId);
u32 MakeDeferredToken(u32 slotId);
// A slot whose token this process never opened: its object was never made,
// or was made with its open put off and nobody holds it, and the driver
// keeps no context of it. Nothing of the process is on the token then; what
// it keeps of the slot (the object, its map, the marks) is its own memory.
bool Unopened(u32 slotId);
// Ends what the process keeps of an unopened slot (nothing for another
// slot). The slot's lock guards that memory from the process's other
// threads only: the slot layer's last stop, beside which no call of the
// process runs, ends it without the lock.
void EndUnopened(u32 slotId);
// An end that cannot have the slot's lock without waiting for another
// process of the user (which may hold it for as long as it likes, as with
// SKF_LockDev) gives back the shares the driver context counts through the
// shared state (CosAppRecordsDefer): the next holder of the lock takes them
// and closes what nobody holds any more. Tried once more afterwards, a lock
// let go meanwhile is taken and the shares are taken at once; a holder whose
// last access ended before the deferral and that lets go only after that
// second try leaves them to the lock's next holder. False, with nothing
// changed, where the shared state cannot take them.
bool DeferGiveBack(u32 slotId, BlkCosDeviceContextTag* context);
// The last stop's end of an opened slot whose lock another process holds:
// the give-back is deferred and the rest ends in this process, without the
// lock, as EndUnopened does. False, with nothing changed, where a thread of
// the process holds the token (only its release may end the object) or the
// give-back cannot be deferred.
bool EndDeferred(u32 slotId);

// Opens in progress. A refresh files a new device in the shared table, where
// every thread of the process lists it, before it opens the slot's token
// object under the slot's lock; a thread that takes the slot in between
// waits for that open rather than finding no token. A thread that holds a
// token itself does not wait: the open may be waiting for its slot; nor does
// any thread while the opener is in the listeners of its refresh.
//
// Around the filing (DevSlotRefresh): BeginFiling's ticket goes to
// EndFiling with the slots the filing added, whose opens then count as in
// progress until EndOpen.
u64 BeginFiling();
void EndFiling(u64 ticket, const u32* added, u32 count);
void EndOpen(u32 slotId);
// Seen under the slot's lock with no token object for the taker: whether
// an open of the slot may be in progress, and what ends it. The filings
// that may still add the slot count only at the first look: the taker
// listed the slot, so they began before it looked.
struct OpenInProgress {
  bool pending = false;
  u64 filingBound = 0;  // filings with lower tickets may add the slot
  u64 opensEnded = 0;   // the slot's ended opens when seen
};
OpenInProgress PendingOpen(u32 slotId, bool withFilings);
// With the slot's lock let go: waits until that open ended (at most timeoutMs,
// SLOT_WAIT_FOREVER for ever); true when the taker should look again.
bool AwaitOpen(u32 slotId, const OpenInProgress& seen, u32 timeoutMs);
// Around the listeners' calls (SlotFireDevEvent): a thread in them may have
// opens of its refresh still to do, which its listeners may wait behind; a
// taker waits for none of them.
void BeginDelivery();
void EndDelivery();
struct Delivering {
  Delivering() { BeginDelivery(); }
  ~Delivering() { EndDelivery(); }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;
};
// Tokens that this thread holds (SlotTokenAcquire, SlotTokenRelease).
void CountThreadHold(int change);

// Takes a level of the slot's lock (a wait for ever lasts until the holder
// lets go or its process ends). A caller that had to wait finds out whether
// the slot's device is still there and, when it has left, lets go again and
// answers SLOT_ERR_NO_TOKEN: after a pull the waiters pass the lock on one by
// one at once rather than each through exchanges with the missing device.
// Taken, the lock first completes an adoption left pending (AdoptPending).
u32 LockPresentSlot(u32 slotId, u32 timeoutMs);
// With the slot's lock held: a forked child whose start marked the slot adds
// its shares of the inherited applications that are still open, once, at
// its first taking of the lock since: the start's own try of the lock where
// it succeeds, else the child's next call that takes it.
void AdoptPending(u32 slotId);
// The slot's device answers this process's presence check.
bool DevicePresent(u32 slotId);

// The build profile through the hook table's loader; 0xE0600003 when there
// is no loader or it gives no profile.
u32 LoadProfile(BlkProfileTag** ppProfile);

}  // namespace kvslot

#endif
