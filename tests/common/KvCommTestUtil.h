// Helpers of the channel tests: parameter records and a fixture that gives
// channel names whose lock files and events are checked for leftovers.
#ifndef KV_COMM_TEST_UTIL_H
#define KV_COMM_TEST_UTIL_H

#include <cstdio>
#include <string>

#include "KvComm.h"
#include "KvIpcFixture.h"

namespace kvcomm {

// The record as the system's callers fill it: type 1, name, data size.
inline BlkCommInitParamTag Param(const std::string& name, u32 dataSize = 4096) {
  BlkCommInitParamTag param{};
  param.type = 1;
  std::snprintf(param.name, sizeof param.name, "%s", name.c_str());
  param.dataSize = dataSize;
  return param;
}

class ChannelFixture : public kvipc::IpcTest {
 protected:
  // A unique channel name; its three events are checked at the end.
  std::string Channel(const std::string& base) {
    for (const char* suffix : {"_Event_Request", "_Event_Response", "_Event_Connected"})
      EventName(base + suffix);
    return Name(base);
  }
};

}  // namespace kvcomm

#endif
