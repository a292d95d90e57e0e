// Helpers that the application, file and container bodies share: the access
// rights they accept and the search for the newest open handle of an object.
#ifndef SKF_APP_SHARED_H
#define SKF_APP_SHARED_H

#include "SkfState.h"

namespace kvskf {

// Access rights of application file creation and of files: never, the
// administrator, the user, either of them, anyone.
inline bool SkfAccessRightValid(u32 rights) {
  return rights == 0x00 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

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

}  // namespace kvskf

#endif
