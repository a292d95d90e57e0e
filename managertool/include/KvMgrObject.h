// The manager tool's object base: every interface of the device model derives
// virtually from korvane::IObject, and every implementation takes its
// reference count and object id from korvane::CObject.
#ifndef KV_MGR_OBJECT_H
#define KV_MGR_OBJECT_H

#include <atomic>

#include "KvTypes.h"

namespace korvane {

class IObject {
 public:
  virtual ~IObject() = default;
  virtual s32 AddRef() = 0;
  // The call that brings the count to 0 destroys the object.
  virtual s32 Release() = 0;
  virtual u32 GetObjedtId() const = 0;
};

class CObject : public virtual IObject {
 public:
  CObject();
  // A copy is a new object: count 0 and a fresh id.
  CObject(const CObject& other);
  // Assignment keeps this object's count and id.
  CObject& operator=(const CObject& other);
  ~CObject() override = default;

  s32 AddRef() override;
  s32 Release() override;
  u32 GetObjedtId() const override;

 private:
  std::atomic<s32> referenceCount_{0};
  u32 objectId_;
};

// Drops one reference when it leaves its scope (null is allowed).
template <typename T>
class CRef {
 public:
  explicit CRef(T* object = nullptr) : object_(object) {}
  ~CRef() {
    if (object_) object_->Release();
  }
  CRef(const CRef&) = delete;
  CRef& operator=(const CRef&) = delete;
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_;
};

}  // namespace korvane

#endif
