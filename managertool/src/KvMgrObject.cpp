// The object base: atomic reference counts and process-wide object ids.
#include "KvMgrObject.h"

namespace korvane {

// Ids of the process's objects; the first object gets 1.
std::atomic<u32> g_u4ObjectIdNext{0};

namespace {
u32 NextObjectId() { return g_u4ObjectIdNext.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

CObject::CObject() : objectId_(NextObjectId()) {}

CObject::CObject(const CObject&) : IObject(), objectId_(NextObjectId()) {}

CObject& CObject::operator=(const CObject&) { return *this; }

s32 CObject::AddRef() { return referenceCount_.fetch_add(1, std::memory_order_relaxed) + 1; }

s32 CObject::Release() {
  const s32 count = referenceCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete static_cast<IObject*>(this);
  return count;
}

u32 CObject::GetObjedtId() const { return objectId_; }

}  // namespace korvane
