// The card OS's volatile state belongs to the token, not to a host process:
// a PIN verified in one process opens the application for another, and one
// process's 80 1C closes it for both.
#include <gtest/gtest.h>

#include <cstdio>

#include "VtCardOsFixture.h"

using namespace vtcos;

namespace {

class TwoProcessCardOsTest : public CardOsSlotTest {
 protected:
  // Status word of one command sent from this process.
  uint16_t Sw(u32 mode, const Bytes& command, Bytes* data = nullptr) {
    Answer answer = Run(mode, command);
    if (data) *data = answer.data;
    return answer.sw;
  }
};

}  // namespace

TEST_F(TwoProcessCardOsTest, SecurityStateIsSharedByEveryProcess) {
  ASSERT_EQ(Sw(4, CreateApp("APP", "12345678", 5, "123456", 3, 0x11)), 0x9000);
  Bytes open;
  ASSERT_EQ(Sw(0, Ext(0x80, 0x26, 0, 0, Text("APP")), &open), 0x9000);
  const uint16_t app = static_cast<uint16_t>(open[8] << 8 | open[9]);
  Bytes challenge;
  ASSERT_EQ(Sw(0, GetChallenge(8), &challenge), 0x9000);
  ASSERT_EQ(Sw(4, Verify(app, 1, "123456", challenge)), 0x9000);

  kvtest::Peer peer({}, KV_DEVICE_SLOT_PEER_PATH);
  char product[16];
  std::snprintf(product, sizeof product, "%08X", product_);
  peer.WriteLine(std::string("start ") + product);
  ASSERT_EQ(peer.ReadLine(), "0");
  peer.WriteLine("refresh");
  ASSERT_EQ(peer.ReadLine(), "1");
  auto send = [&peer](u32 mode, const Bytes& command) {
    peer.WriteLine("send 1 " + std::to_string(mode) + " " + Hex(command));
    return peer.ReadLine();
  };
  // The other process writes under the PIN this one verified.
  EXPECT_EQ(send(0, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("K1")))).substr(0, 9), "00000000 ");
  // Its 80 1C ends the state for this process too.
  EXPECT_EQ(send(0, Ext(0x80, 0x1C, 0, 0, U16(app))), "00000000 ");
  EXPECT_EQ(Sw(0, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("K2")))), 0x6982);
  // A PIN it verifies through its own secure session serves this process.
  const std::string answer = send(0, GetChallenge(8));
  ASSERT_EQ(answer.size(), 9u + 16u);
  const Bytes peerChallenge = [&answer] {
    Bytes out;
    for (size_t i = 9; i + 1 < answer.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoul(answer.substr(i, 2), nullptr, 16)));
    return out;
  }();
  EXPECT_EQ(send(4, Verify(app, 1, "123456", peerChallenge)), "00000000 ");
  EXPECT_EQ(Sw(0, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("K2")))), 0x9000);
  // A failed VERIFY in this process clears it for the other.
  ASSERT_EQ(Sw(0, GetChallenge(8), &challenge), 0x9000);
  EXPECT_EQ(Sw(4, Verify(app, 1, "654321", challenge)), 0x63C2);
  EXPECT_EQ(send(0, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("K3")))), "E0616982 ");
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}
