// Helpers that the application, file and container bodies share: the access
// rights they accept, the search for the newest open handle of an object and
// the proof again of a login that the token lost.
#ifndef SKF_APP_SHARED_H
#define SKF_APP_SHARED_H

#include <functional>

#include "CosServices.h"
#include "SkfState.h"

namespace kvskf {

// Access rights of application file creation and of files: never, the
// administrator, the user, either of them, anyone.
inline bool SkfAccessRightValid(u32 rights) {
  return rights == 0x00 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

// The user's bit of access rights: the rights that let the user's login in.
constexpr u32 kUserRight = 0x10;
inline bool UserRights(u32 rights) { return (rights & kUserRight) != 0; }

// Under the SKF mutex, hands every record of a kind (the most recently
// opened first) to the visitor until it answers true.
template <typename Rec, typename Visit>
u32 VisitRecords(u32 kind, Visit visit) {
  MapLock lock;
  if (lock.Result() != KV_OK) return lock.Result();
  const KvList* map = SkfMapOf(kind);
  if (!map) return KV_ERR_BAD_ARGUMENT;
  for (const KvListNode* node = map->first; node; node = node->next) {
    Rec* rec = static_cast<Rec*>(node->data);
    if (rec && visit(*rec)) break;
  }
  return KV_OK;
}

// Under the SKF mutex, the handle of the first record of a kind (the most
// recently opened first) that the predicate accepts, else 0.
template <typename Rec, typename Pred>
u32 FirstRecord(u32 kind, Pred accept, SkfHandle* found) {
  *found = 0;
  return VisitRecords<Rec>(kind, [&](const Rec& rec) {
    if (!accept(rec)) return false;
    *found = static_cast<SkfHandle>(rec.u8Handle);
    return true;
  });
}

// The record of an application by its handle (a container's, an
// agreement's), found under the SKF mutex while the body holds the slot;
// null when it is gone.
SkfAppRec* AppOfHandle(u64 appHandle);

// A step of a body that may need the user's rights (a file of the user's, a
// certificate, a file made or removed, a key agreement with the container's
// key) that the token refused for want of the user's PIN (6982) in an
// application verified in this process: the token lost the login (another
// process closed the application between two calls, a reset), this process
// did not. The cached PIN is proved once under the slot lock that the body
// holds, through which no other process reaches the token, and the step goes
// once more. A step that the user's login would not let in (needsUser, asked
// after the refusal, answers false; none given: every refusal) keeps the
// refusal with no VERIFY sent, so no try is put at stake for it. An
// application not verified here keeps the refusal, and so does a proof that
// the cache cannot make (none cached; one that the token refuses ends this
// process's login too); a device failure of the proof is the step's answer.
u32 KeepingLogin(SkfAppRec* app, const std::function<u32()>& step,
                 const std::function<bool()>& needsUser = {});

// The repair of a change whose answer a cut took (KV_DEV_EXCHANGE_CUT; a
// refusal that the token answered is never repaired): rounds that read back
// what the token holds and settle the change, made whole or left as it was
// (the round notes which, and answers KV_OK once it knows). Each round
// proves the PIN again where the token lost the login (a reset), and the
// rounds go on as the device layer's repair rule says (DevRepairAgain),
// timed from the body's start. The last round's result.
u32 Repairing(SkfAppRec* app, u32 startMs, const std::function<u32()>& round);

// A key description of the container information (its flags first) whose
// key pair the token holds and the driver could not read, or one of a
// container whose information could not be read: the key's type and size
// are not known, and nothing is answered by a guess of them. The key is
// there (it is not SAR_KEYNOTFOUNTERR, which would tell an empty key slot):
// its information is of a kind this host does not take.
inline u32 KnownKey(const u32* key) {
  return (key[0] & COS_CNT_KEY_UNREAD) ? SAR_KEYINFOTYPEERR : KV_OK;
}

}  // namespace kvskf

#endif
