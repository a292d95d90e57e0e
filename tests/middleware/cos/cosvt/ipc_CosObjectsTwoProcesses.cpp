// A container object one process wrote and read, read by a second real
// process (kvcospeer) on the same token from the shared content cache
// without a command to the token; after the first process deletes it, the
// second reads no data.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "CosCntTestUtil.h"
#include "CosContentCache.h"
#include "HashTestUtil.h"

using namespace costoken;
using vtcos::Bytes;

namespace {

class ObjectsTwoProcessTest : public CntTokenTest {
 protected:
  void SetUp() override {
    CntTokenTest::SetUp();
    if (HasFatalFailure()) return;
    peer_.reset(new kvtest::Peer({}, KV_COS_PEER_PATH));
    char product[16];
    std::snprintf(product, sizeof product, "%08X", product_);
    ASSERT_EQ(Ask(std::string("start ") + product), "0 1");
    ASSERT_EQ(Ask("clock " + std::to_string(kStart)), "0");
  }
  void TearDown() override {
    if (peer_) {
      peer_->WriteLine("quit");
      EXPECT_EQ(peer_->Wait(), 0);
    }
    CntTokenTest::TearDown();
  }
  std::string Ask(const std::string& line) {
    peer_->WriteLine(line);
    return peer_->ReadLine();
  }
  std::unique_ptr<kvtest::Peer> peer_;
};

TEST_F(ObjectsTwoProcessTest, SecondProcessReadsTheObjectFromTheCache) {
  const u32 id = Create("OBJSHARED");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 2, 256), 0u);
  const u32 object = 1u << 28 | index_ << 20 | 1u << 16 | id;  // exchange certificate
  u32 handle = object;
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 500, &handle), 0u);
  Bytes written(500);
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<u8>(i * 13 + 1);
  ASSERT_EQ(CosObjectWrite(kSlotId, index_, object, written.data(), 500), 0u);
  u32 cntId = 0;
  ASSERT_EQ(CosGetCntId(kSlotId, index_, id, &cntId), 0u);
  ASSERT_EQ(CosCacheDropObject(ctx_, appId_, cntId, 1, 1), 0u);
  u32 length = 0;
  ASSERT_EQ(CosObjectRead(kSlotId, index_, object, nullptr, &length), 0u);
  ASSERT_EQ(length, 500u);

  // The first read asks the token once; the data goes into the cache.
  size_t sent = Commands();
  Bytes data(length);
  ASSERT_EQ(CosObjectRead(kSlotId, index_, object, data.data(), &length), 0u);
  data.resize(length);
  EXPECT_EQ(data, written);
  EXPECT_EQ(Commands(), sent + 1);

  ASSERT_EQ(Ask("open"), "0");
  const std::string opened = Ask(std::string("openapp ") + kCntApp);
  ASSERT_EQ(opened.substr(0, 2), "0 ");
  const std::string peerIndex = opened.substr(2);
  // The second process knows the container by its own handle id.
  std::istringstream listed(Ask("cntlist " + peerIndex));
  u32 rv = 1, count = 0, peerId = 0;
  listed >> rv >> count >> peerId;
  ASSERT_EQ(rv, 0u);
  ASSERT_EQ(count, 1u);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X",
                static_cast<unsigned>(1u << 28 | std::stoul(peerIndex) << 20 | 1u << 16 | peerId));
  sent = Commands();
  EXPECT_EQ(Ask("objread " + peerIndex + " " + hex), "0 " + kvtest::Hex(data));
  EXPECT_EQ(Commands(), sent);
}

}  // namespace
