// A device-event handler of the manager tool's suites: it records each tag
// with its device's slot and object id and the manager's device count at that
// moment, and releases the device; nothing more, as handlers on the monitor
// thread do.
#ifndef MGR_RECORDER_H
#define MGR_RECORDER_H

#include <mutex>
#include <set>
#include <vector>

#include "KvMgrInterfaces.h"

namespace mgrtest {

struct SeenEvent {
  u32 tag;
  u32 slot;
  u32 objectId;
  u32 deviceCount;
  bool operator==(const SeenEvent& o) const {
    return tag == o.tag && slot == o.slot && objectId == o.objectId && deviceCount == o.deviceCount;
  }
};

inline std::ostream& operator<<(std::ostream& out, const SeenEvent& e) {
  return out << "{tag " << e.tag << " slot " << e.slot << " object " << e.objectId << " devices "
             << e.deviceCount << "}";
}

class Recorder : public korvane::IDeviceEventHandler, public korvane::CObject {
 public:
  // supported: the tags taken (all when empty); answer: what IsEventSupported
  // answers for them.
  explicit Recorder(korvane::IDeviceManager* manager, std::set<u32> supported = {}, u32 answer = 1)
      : manager_(manager), supported_(std::move(supported)), answer_(answer) {}

  u32 IsEventSupported(korvane::EnDeviceEventTag tag) override {
    return supported_.empty() || supported_.count(tag) ? answer_ : 0;
  }
  u32 HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) override {
    const SeenEvent seen{tag, device ? device->GetSlotId() : 0, device ? device->GetObjedtId() : 0,
                         manager_->GetDeviceCount()};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      seen_.push_back(seen);
    }
    if (device) device->Release();
    return 0;
  }
  // The events seen since the last call.
  std::vector<SeenEvent> Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<SeenEvent> taken;
    taken.swap(seen_);
    return taken;
  }
  std::vector<SeenEvent> Peek() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 private:
  korvane::IDeviceManager* manager_;
  std::set<u32> supported_;
  u32 answer_;
  std::mutex mutex_;
  std::vector<SeenEvent> seen_;  // guarded by mutex_
};

}  // namespace mgrtest

#endif
