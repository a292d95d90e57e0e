// Fixture of the two-process suites: the token fixture and a second real
// process (kvcospeer, at KV_COS_PEER_PATH) with a device table of its own on
// the same virtual bus, asked one line at a time.
#ifndef COS_PEER_FIXTURE_H
#define COS_PEER_FIXTURE_H

#include <cstdio>
#include <memory>
#include <string>

#include "CosTokenFixture.h"

namespace costoken {

class PeerTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (HasFatalFailure()) return;
    peer_.reset(new kvtest::Peer({}, KV_COS_PEER_PATH));
    char product[16];
    std::snprintf(product, sizeof product, "%08X", product_);
    ASSERT_EQ(Ask(std::string("start ") + product), "0 1");
  }
  void TearDown() override {
    if (peer_) {
      peer_->WriteLine("quit");
      EXPECT_EQ(peer_->Wait(), 0);
    }
    TokenTest::TearDown();
  }
  std::string Ask(const std::string& line) {
    peer_->WriteLine(line);
    return peer_->ReadLine();
  }

  std::unique_ptr<kvtest::Peer> peer_;
};

}  // namespace costoken

#endif
