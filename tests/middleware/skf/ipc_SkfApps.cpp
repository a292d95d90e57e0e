// Applications, PINs, files and containers of the SKF interface as an
// application meets them: the C test client in a process of its own works on
// the virtual token. The references are the token's own answers (the status
// words of its command log, its counters and rights), a FILEATTRIBUTE laid
// out here as GM/T 0016 writes it, and certificates made by the openssl
// command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "KvOpensslFiles.h"
#include "SkfClientPeer.h"
#include "SlotLayerFixture.h"

namespace {

using skftest::FromHex;
using skftest::ToHex;
using skftest::Words;
using Client = skftest::ClientBase;

constexpr char kSoPin[] = "So-Pin-4711";
constexpr char kUserPin[] = "User-Pin-0815";
constexpr unsigned kSoTries = 8;
constexpr unsigned kUserTries = 5;
constexpr uint8_t kInsVerify = 0x18;
constexpr uint8_t kInsUnblock = 0x1A;
constexpr char kUntouched[] = "4294967295";

// GM/T 0016 FILEATTRIBUTE.
#pragma pack(push, 1)
struct GmtFileAttribute {
  char name[32];
  uint32_t size;
  uint32_t readRights;
  uint32_t writeRights;
};
#pragma pack(pop)
static_assert(sizeof(GmtFileAttribute) == 44, "FILEATTRIBUTE size");

std::vector<std::string> Names(const std::string& commaList) {
  std::vector<std::string> out;
  std::istringstream in(commaList);
  for (std::string n; std::getline(in, n, ',');) out.push_back(n);
  return out;
}

class SkfAppsClient : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    device_ = bench_.Plug(slottest::Token(1));
    ASSERT_NE(device_, 0u);
  }
  std::string DeviceName(Client& c) { return Words(c.Ask("enum 1")).at(2).substr(0, 15); }
  std::string CreateApp(Client& c, const std::string& dev, const std::string& name,
                        const char* rights = "0xFF") {
    return c.NewHandle("appcreate " + dev + " " + name + " " + rights + " " + kSoPin + " " +
                       kUserPin + " " + std::to_string(kSoTries) + " " +
                       std::to_string(kUserTries));
  }
  // The status words of the commands of one INS in the token's log since
  // the last clearing.
  std::vector<uint16_t> StatusOf(uint8_t ins) {
    std::vector<uint16_t> out;
    for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
      if (r.ins == ins) out.push_back(r.sw);
    return out;
  }
  uint32_t device_ = 0;
};

TEST_F(SkfAppsClient, CreationRightsAndListing) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  for (const char* bad : {"0x02", "0x12"}) {
    EXPECT_EQ(c.Ask(std::string("appcreate ") + dev + " APPX " + bad + " " + kSoPin + " " +
                    kUserPin + " 8 5"),
              "a000006 ffffffffffffffff")
        << bad << ": refused before anything is written";
  }
  const std::string longName(33, 'n');
  EXPECT_EQ(c.Rv("appcreate " + dev + " " + longName + " 0xFF " + kSoPin + " " + kUserPin +
                 " 8 5"),
            0x0A000006u);
  for (const std::string& pins : {std::string("- ") + kUserPin, std::string("~ ") + kUserPin,
                                  std::string(kSoPin) + " -", std::string(kSoPin) + " ~"})
    EXPECT_EQ(c.Rv("appcreate " + dev + " APPX 0xFF " + pins + " 8 5"), 0x0A000006u) << pins;
  const std::string app = CreateApp(c, dev, "APP1", "0x11");
  const std::string name32(32, 'q');
  const std::string app32 = CreateApp(c, dev, name32);
  const std::vector<std::string> list = Words(c.Ask("appenum " + dev));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "0");
  // The token also holds the build's default application.
  const std::vector<std::string> names = Names(list[2]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "APP1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), name32), 1);
  size_t size = 1;
  for (const std::string& n : names) size += n.size() + 1;
  EXPECT_EQ(list[1], std::to_string(size)) << "the names, their NULs and the final NUL";

  // Two handles of one application; deleting it closes the newer only.
  const std::string again = c.NewHandle("appopen " + dev + " " + name32);
  EXPECT_EQ(c.Rv("appdel " + dev + " " + name32), 0u);
  EXPECT_EQ(c.Rv("clearstate " + again), 0x0A000005u) << "the newest handle went";
  EXPECT_EQ(c.Rv("appclose " + again), 0x0A000005u);
  EXPECT_EQ(c.Rv("appclose " + app32), 0u) << "the older handle stayed open";
  EXPECT_EQ(c.Rv("clearstate " + app32), 0x0A000005u);
  const std::vector<std::string> left = Names(Words(c.Ask("appenum " + dev)).at(2));
  EXPECT_EQ(std::count(left.begin(), left.end(), name32), 0);
  EXPECT_EQ(c.Rv("appopen " + dev + " " + name32), 0x0A000001u) << "no such application";
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
  EXPECT_EQ(c.Rv("appclose " + app), 0x0A000005u);
}

TEST_F(SkfAppsClient, PinCountersFollowTheToken) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "PINS");
  // A BOOL preset to all ones: the whole of it is written.
  EXPECT_EQ(c.Ask("pininfo " + app + " 1"), "0 5 5 00000001");
  EXPECT_EQ(c.Ask("pininfo " + app + " 0"), "0 8 8 00000001");
  EXPECT_EQ(Words(c.Ask("pininfo " + app + " 2")).at(0), "a00002a");

  // Refused before the token sees anything.
  (void)StatusOf(kInsVerify);
  EXPECT_EQ(c.Ask("verify " + app + " 1 -"), std::string("a000006 ") + kUntouched);
  EXPECT_EQ(c.Ask("verify " + app + " 1 ~"), std::string("a000006 ") + kUntouched);
  EXPECT_EQ(c.Ask("verify " + app + " 2 " + kUserPin), std::string("a00002a ") + kUntouched);
  EXPECT_EQ(c.Ask("chpin " + app + " 1 ~ x1234567"), std::string("a000006 ") + kUntouched);
  EXPECT_EQ(c.Ask("chpin " + app + " 1 " + kUserPin + " -"), std::string("a000006 ") + kUntouched);
  EXPECT_EQ(c.Ask("unblock " + app + " ~ x1234567"), std::string("a000006 ") + kUntouched);
  EXPECT_TRUE(StatusOf(kInsVerify).empty()) << "no VERIFY reached the token";

  // Wrong user PINs count down with the token's own counter.
  for (unsigned left = kUserTries - 1; left > 0; --left) {
    EXPECT_EQ(c.Ask("verify " + app + " 1 Wrong-Pin-1"), "a000024 " + std::to_string(left));
    EXPECT_EQ(StatusOf(kInsVerify), std::vector<uint16_t>{uint16_t(0x63C0 | left)});
  }
  EXPECT_EQ(c.Ask("verify " + app + " 1 Wrong-Pin-1"), "a000025 0");
  EXPECT_EQ(StatusOf(kInsVerify), std::vector<uint16_t>{0x63C0});
  EXPECT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "a000025 0") << "blocked";
  EXPECT_EQ(c.Ask("pininfo " + app + " 1"), "0 5 0 00000001");

  // Unblocking: a wrong SO PIN reports the SO PIN's tries, the right one
  // unblocks and sets the new user PIN.
  EXPECT_EQ(c.Ask("unblock " + app + " Wrong-So-Pin New-User-1"),
            "a000024 " + std::to_string(kSoTries - 1));
  EXPECT_EQ(StatusOf(kInsUnblock), std::vector<uint16_t>{uint16_t(0x63C0 | (kSoTries - 1))});
  EXPECT_EQ(c.Ask(std::string("unblock ") + app + " " + kSoPin + " New-User-1"),
            "0 " + std::to_string(kSoTries));
  EXPECT_EQ(c.Ask("verify " + app + " 1 New-User-1"), "0 " + std::to_string(kUserTries));
  EXPECT_EQ(StatusOf(kInsVerify), std::vector<uint16_t>{0x9000});
  EXPECT_EQ(c.Ask("pininfo " + app + " 1"), "0 5 5 00000001");

  // A change by the holder clears the default flag.
  EXPECT_EQ(c.Ask("chpin " + app + " 1 Wrong-Pin-2 Next-User-2"),
            "a000024 " + std::to_string(kUserTries - 1));
  EXPECT_EQ(c.Ask("chpin " + app + " 1 New-User-1 Next-User-2"),
            "0 " + std::to_string(kUserTries));
  EXPECT_EQ(c.Ask("pininfo " + app + " 1"), "0 5 5 00000000");
  EXPECT_EQ(c.Ask("pininfo " + app + " 0"), "0 8 8 00000001");
  EXPECT_EQ(c.Ask("verify " + app + " 1 Next-User-2"), "0 " + std::to_string(kUserTries));
  EXPECT_EQ(c.Ask(std::string("verify ") + app + " 0 " + kSoPin), "0 " + std::to_string(kSoTries));
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

}  // namespace
