// Fixture of the client suites on one virtual token: the slot layer's
// fixture with a token plugged at port 1, and the device name that a client
// lists for it.
#ifndef SKF_CLIENT_TOKEN_H
#define SKF_CLIENT_TOKEN_H

#include <string>

#include "SkfClientPeer.h"
#include "SlotLayerFixture.h"

namespace skftest {

class ClientTokenTest : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    device_ = bench_.Plug(slottest::Token(1));
    ASSERT_NE(device_, 0u);
  }
  std::string DeviceName(ClientBase& c) { return Words(c.Ask("enum 1")).at(2).substr(0, 15); }
  uint32_t device_ = 0;
};

}  // namespace skftest

#endif
