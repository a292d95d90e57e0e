// Device table shared by two real processes: the same slot ids for the same
// tokens, and the slot mutex across processes.
#include <signal.h>

#include <cstdio>

#include "KvDevSlotTestUtil.h"

using namespace kvslottest;

namespace {

std::string PathOf(u32 slot) {
  char path[4096] = {};
  u32 length = sizeof path;
  EXPECT_EQ(DevSlotGetAttr(slot, KV_DEV_ATTR_PATH, path, &length), 0u);
  return path;
}

std::string Hex(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Starts the peer's device table of the product; its first refresh files
// the slots listed (joined by ',').
void StartPeer(kvtest::Peer& peer, u32 product, const std::string& filed) {
  peer.WriteLine("start " + Hex(product));
  ASSERT_EQ(peer.ReadLine(), "0");
  peer.WriteLine("refresh");
  ASSERT_EQ(peer.ReadLine(), filed);
}

}  // namespace

TEST_F(SlotTest, TwoProcessesAgreeOnSlotIds) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {4})), 0u);
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {5})), 0u);
  // The peer files the tokens first; this process finds them in the same
  // slots.
  kvtest::Peer peer({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(peer, product_, "1,2"));
  Start();
  ASSERT_EQ(RefreshSlots().added, (std::vector<u32>{1, 2}));
  for (const u32 slot : {1u, 2u}) {
    peer.WriteLine("path " + std::to_string(slot));
    EXPECT_EQ(peer.ReadLine(), PathOf(slot)) << slot;
  }
  EXPECT_NE(PathOf(1), PathOf(2));
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SlotTest, SlotLockTimesOutAndIsTakenAfterTheHolderDies) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {4})), 0u);
  Start();
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{1});
  kvtest::Peer peer({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(peer, product_, "1"));
  peer.WriteLine("lock 1 0");
  ASSERT_EQ(peer.ReadLine(), "0");

  EXPECT_NE(DevSlotLock(1, 200), 0u);
  peer.Kill(SIGKILL);
  peer.Wait();
  ASSERT_EQ(DevSlotLock(1, 0), 0u);
  EXPECT_EQ(DevSlotUnlock(1), 0u);
}

// A slot filed by another process stays taken here even when its token is
// gone from this process's view: the records are shared, not rebuilt in each
// process from the order of enumeration.
TEST_F(SlotTest, SlotFiledByAnotherProcessIsNotReused) {
  const uint32_t first = bench_.Plug(vt::HidToken(1, {4}));
  ASSERT_NE(first, 0u);
  kvtest::Peer peer({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(peer, product_, "1"));
  peer.WriteLine("path 1");
  const std::string peerPath = peer.ReadLine();
  ASSERT_EQ(bench_.Unplug(first), 0);
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {5})), 0u);
  Start();
  ASSERT_EQ(RefreshSlots().added, std::vector<u32>{2});
  EXPECT_NE(PathOf(2), peerPath);
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

// Records of processes that ended (normally or killed) without closing them
// are free again: more than 32 tokens arrive at different ports, each filed
// by a process of its own that ends while this process keeps the table
// without refreshing, and every one of them is filed. A record whose filer
// still runs stays its own.
TEST_F(SlotTest, RecordsOfEndedProcessesAreReclaimed) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {100})), 0u);
  kvtest::Peer holder({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(holder, product_, "1"));
  holder.WriteLine("path 1");
  const std::string held = holder.ReadLine();
  Start();  // this process keeps the table and never refreshes
  constexpr int kArrivals = 36;
  for (int i = 0; i < kArrivals; ++i) {
    SCOPED_TRACE(i);
    const uint32_t device = bench_.Plug(vt::HidToken(1, {static_cast<uint8_t>(i + 1)}));
    ASSERT_NE(device, 0u);
    kvtest::Peer peer({}, KV_DEVICE_SLOT_PEER_PATH);
    peer.WriteLine("start " + Hex(product_));
    ASSERT_EQ(peer.ReadLine(), "0");
    // The peer files the holder's token in its slot and the new one beside it.
    peer.WriteLine("refresh");
    const std::string slots = peer.ReadLine();
    ASSERT_EQ(slots.rfind("1,", 0), 0u) << slots << ": the token at port " << i + 1
                                        << " is not filed beside the held one";
    EXPECT_EQ(slots.find(',', 2), std::string::npos) << slots;
    if (i % 2) {
      peer.Kill(SIGKILL);
      peer.Wait();
    } else {
      peer.WriteLine("quit");
      EXPECT_EQ(peer.Wait(), 0);
    }
    ASSERT_EQ(bench_.Unplug(device), 0);
  }
  holder.WriteLine("path 1");
  EXPECT_EQ(holder.ReadLine(), held);
  holder.WriteLine("quit");
  EXPECT_EQ(holder.Wait(), 0);
}

// This process files only tokens of another identity than the build's, so
// that a record freed or taken wrongly would be given to such a token.
class OtherIdentityTest : public SlotTest {
 protected:
  void StartForOtherOnly() {
    BlkDevInitParamTag block = ProfileBlock(product_);
    block.stAllowHid.au4Id[0] = other_;
    Start(block);
  }
  uint32_t PlugOther(uint8_t port) {
    return bench_.Plug(vt::HidToken(1, {port}, static_cast<uint16_t>(other_ >> 16),
                                    static_cast<uint16_t>(other_)));
  }
  const u32 other_ = ConfiguredHidIdentity() ^ 0x00000001u;
};

// A record held open by more processes than its list of filers has room for
// is not reclaimed when the listed ones end: the unlisted one still uses it.
// The list is filled here with copies of one peer's entry, and the unlisted
// holder is a second peer.
TEST_F(OtherIdentityTest, RecordWithAnUnlistedHolderIsNotReclaimed) {
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {1})), 0u);
  kvtest::Peer listed({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(listed, product_, "1"));
  StartForOtherOnly();
  BlkDevSlotTag* record = DevSlotRecord(0);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->filers[0].pid, static_cast<u32>(listed.pid()));
  for (BlkDevFilerTag& filer : record->filers) filer = record->filers[0];

  kvtest::Peer unlisted({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(unlisted, product_, "1"));
  unlisted.WriteLine("path 1");
  const std::string held = unlisted.ReadLine();
  listed.WriteLine("quit");
  ASSERT_EQ(listed.Wait(), 0);  // every entry of the list is its own

  ASSERT_NE(PlugOther(2), 0u);
  EXPECT_EQ(RefreshSlots().added, std::vector<u32>{2});
  unlisted.WriteLine("path 1");
  EXPECT_EQ(unlisted.ReadLine(), held);
  unlisted.WriteLine("quit");
  EXPECT_EQ(unlisted.Wait(), 0);
}

// A record that a running process holds is never given to another device,
// even with its marks cleared: by a second process that failed to open the
// device and let go of it, or by anything else that cleared them before the
// holder's next refresh. A record taken wrongly would be given to the later
// token of another identity, and its path rewritten under the holder.
class HeldRecordTest : public OtherIdentityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldRecordTest, IsNotGivenToAnotherDevice) {
  const bool peerFails = GetParam();
  ASSERT_NE(bench_.Plug(vt::HidToken(1, {1})), 0u);
  kvtest::Peer holder({}, KV_DEVICE_SLOT_PEER_PATH);
  ASSERT_NO_FATAL_FAILURE(StartPeer(holder, product_, "1"));
  holder.WriteLine("path 1");
  const std::string held = holder.ReadLine();
  if (peerFails) {
    kvtest::Peer failing({}, KV_DEVICE_SLOT_PEER_PATH);
    ASSERT_NO_FATAL_FAILURE(StartPeer(failing, product_, "1"));
    failing.WriteLine("reset 1");
    ASSERT_EQ(failing.ReadLine(), "0");
    failing.WriteLine("quit");
    ASSERT_EQ(failing.Wait(), 0);
  }
  StartForOtherOnly();
  BlkDevSlotTag* record = DevSlotRecord(0);
  ASSERT_NE(record, nullptr);
  if (peerFails)  // the holder still lists its token
    EXPECT_NE(DevSlotFlagsLoad(&record->flags) & KV_DEV_SLOT_PRESENT, 0u);
  else
    DevSlotFlagsClear(&record->flags, KV_DEV_SLOT_PRESENT | KV_DEV_SLOT_CONNECTED);

  ASSERT_NE(PlugOther(2), 0u);
  EXPECT_EQ(RefreshSlots().added, std::vector<u32>{2});
  EXPECT_EQ(PathOf(1), held);
  holder.WriteLine("path 1");
  EXPECT_EQ(holder.ReadLine(), held);
  holder.WriteLine("quit");
  EXPECT_EQ(holder.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(MarksCleared, HeldRecordTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByAFailedOpen" : "InTheRecord");
                         });
