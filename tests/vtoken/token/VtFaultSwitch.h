// Fault switches of the token's framings: what the test asked a framing to
// do wrong, and how many more times.
#ifndef VT_FAULT_SWITCH_H
#define VT_FAULT_SWITCH_H

#include <cstdint>
#include <map>

#include "VtWire.h"

namespace vt {

class VtFaultSwitches {
 public:
  // The target of a later injection of the same fault replaces the earlier.
  void Add(Fault fault, uint8_t target, uint32_t count) {
    Switch& s = switches_[fault];
    s.target = target;
    s.count = count > UINT32_MAX - s.count ? UINT32_MAX : s.count + count;
  }
  // Takes one firing; false when none is pending.
  bool Take(Fault fault, uint8_t* target = nullptr) {
    auto it = switches_.find(fault);
    if (it == switches_.end() || it->second.count == 0) return false;
    --it->second.count;
    if (target) *target = it->second.target;
    return true;
  }
  // Takes every pending firing; their number.
  uint32_t TakeAll(Fault fault) {
    auto it = switches_.find(fault);
    if (it == switches_.end()) return 0;
    const uint32_t count = it->second.count;
    it->second.count = 0;
    return count;
  }
  bool Pending(Fault fault) const {
    auto it = switches_.find(fault);
    return it != switches_.end() && it->second.count > 0;
  }

 private:
  struct Switch {
    uint8_t target = 0;
    uint32_t count = 0;
  };
  std::map<Fault, Switch> switches_;
};

}  // namespace vt

#endif
