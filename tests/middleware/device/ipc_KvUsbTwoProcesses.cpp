// Two processes, each with its own device manager, see the same virtual
// token at the same time and take turns on its interface.
#include "KvDevTestSeam.h"
#include "KvUsbTestUtil.h"

namespace kvusbtest {
namespace {

TEST_F(UsbTest, TwoProcessesSeeAndShareOneToken) {
  const uint32_t id = bench_.Plug(vt::HidToken(2, {4}));
  ASSERT_EQ(Init(), 0u);
  kvtest::Peer peer({}, KV_DEVICE_PEER_PATH);
  ASSERT_EQ(peer.ReadLine(), "ready");
  const std::string path = "IOUSB#Vid_4B56&Pid_C101#Bus_02#Location_04#Class=03,Interface=00";
  peer.WriteLine("enum");
  EXPECT_EQ(peer.ReadLine(), path);
  EXPECT_EQ(Paths(3), std::vector<std::string>{path});

  // A token plugged now reaches both.
  ASSERT_NE(bench_.Plug(vt::HidToken(2, {5})), 0u);
  peer.WriteLine("enum");
  const std::string both = path + ";" +
      "IOUSB#Vid_4B56&Pid_C101#Bus_02#Location_05#Class=03,Interface=00";
  EXPECT_EQ(peer.ReadLine(), both);
  EXPECT_EQ(Paths(3).size(), 2u);

  // While the peer holds the interface this process's claim waits, up to the
  // overall wait limit (shortened here), and then fails.
  KvUsb::IKvUsbDevice* object = Object(path);
  ASSERT_NE(object, nullptr);
  peer.WriteLine("open " + path);
  ASSERT_EQ(peer.ReadLine(), "0");
  DevSetWaitLimit(100);
  EXPECT_EQ(object->Open(), 0xE060100Au);
  DevRestoreWaitLimit();
  EXPECT_GT(bench_.Counters(id).claimsRefused, 1u) << "the claim was not tried again";
  peer.WriteLine("close");
  ASSERT_EQ(peer.ReadLine(), "0");
  EXPECT_EQ(object->Open(), 0u);
  object->Close();
  EXPECT_EQ(bench_.Counters(id).claims, 2u);

  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace kvusbtest
