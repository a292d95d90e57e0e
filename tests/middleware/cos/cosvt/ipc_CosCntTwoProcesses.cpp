// A container one process made, seen by a second real process (kvcospeer) on
// the same token: its listing asks the token for the names alone, and the
// container's information, public-key words and certificate come from the
// shared mirror and the content cache without a command; a deletion by the
// first process shows in the second's next read, again without a command.
#include <sstream>
#include <string>

#include "CosCntTestUtil.h"
#include "CosPeerFixture.h"
#include "HashTestUtil.h"

using namespace costoken;
using vtcos::Bytes;

namespace {

constexpr u8 kInsListContainers = 0x46;

using CntTwoProcessTest = CntTokenTestOf<PeerTest>;

TEST_F(CntTwoProcessTest, SecondProcessReadsTheContainerFromTheMirror) {
  const u32 id = Create("SHARED");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u);
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 1, 2, 256), 0u);
  Key signKey = PublicKey(id, 2);
  const Bytes cert = IssueCertificate(signKey.get(), "shared signature");
  ASSERT_EQ(CosCntWriteCert(kSlotId, index_, id, 2, cert.data(), static_cast<u32>(cert.size())), 0u);

  ASSERT_EQ(Ask("clock " + std::to_string(kStart)), "0");
  ASSERT_EQ(Ask("open"), "0");
  const std::string opened = Ask(std::string("openapp ") + kCntApp);
  ASSERT_EQ(opened.substr(0, 2), "0 ");
  const std::string peerIndex = opened.substr(2);

  // The listing asks the token for the names, and nothing else.
  size_t sent = Commands();
  std::istringstream listed(Ask("cntlist " + peerIndex));
  u32 rv = 1, count = 0, peerId = 0;
  listed >> rv >> count >> peerId;
  ASSERT_EQ(rv, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(peerId & 0xFF80u, 0x8000u);
  ASSERT_EQ(Commands(), sent + 1);
  EXPECT_EQ(bench_.CommandLog(device_).back().ins, kInsListContainers);

  // Information and certificate without a command.
  sent = Commands();
  EXPECT_EQ(Ask("cntinfo " + peerIndex + " " + std::to_string(peerId)).substr(0, 9), "0 SHARED ");
  std::istringstream info(Ask("cntinfo " + peerIndex + " " + std::to_string(peerId)));
  std::string name;
  u32 sign[7] = {}, exchange[7] = {};
  info >> rv >> name;
  for (u32& w : sign) info >> w;
  for (u32& w : exchange) info >> w;
  EXPECT_EQ(sign[0], 7u);
  EXPECT_EQ(sign[1], 1u);
  EXPECT_EQ(sign[2], 256u);
  EXPECT_EQ(sign[3], cert.size());
  EXPECT_EQ(exchange[0], 3u);
  const std::string read = Ask("cntcert " + peerIndex + " " + std::to_string(peerId) + " 2");
  ASSERT_EQ(read.substr(0, 2), "0 ");
  EXPECT_EQ(kvtest::FromHex(read.substr(2)), cert);
  EXPECT_EQ(Commands(), sent);

  // The first process deletes the signature side; the second reads the
  // change from the mirror, still without a command.
  ASSERT_EQ(CosCntDelete(kSlotId, index_, id, 0x32), 0u);
  sent = Commands();
  std::istringstream after(Ask("cntinfo " + peerIndex + " " + std::to_string(peerId)));
  after >> rv >> name;
  for (u32& w : sign) after >> w;
  for (u32& w : exchange) after >> w;
  EXPECT_EQ(rv, 0u);
  EXPECT_EQ(sign[0], 0u);
  EXPECT_EQ(exchange[0], 3u);
  EXPECT_EQ(Commands(), sent);
  // Without a cached certificate the token is asked, and has none.
  EXPECT_EQ(Ask("cntcert " + peerIndex + " " + std::to_string(peerId) + " 2"), std::to_string(0xE0616A88u) + " -");
}

}  // namespace
