// Applications, PINs, files and containers of the SKF interface as an
// application meets them: the C test client in a process of its own works on
// the virtual token. The references are the token's own answers (the status
// words of its command log, its counters and rights), a FILEATTRIBUTE laid
// out here as GM/T 0016 writes it, and certificates made by the openssl
// command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SkfClientPeer.h"
#include "SkfFlowData.h"
#include "SkfTestBlobs.h"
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
constexpr uint8_t kInsListFiles = 0x34;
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

TEST_F(SkfAppsClient, FilesUnderTheTokensRights) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "FILES");
  ASSERT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "0 5");
  EXPECT_EQ(c.Rv("fcreate " + app + " ~ 16 0xFF 0xFF"), 0x0A000006u);
  EXPECT_EQ(c.Rv("fcreate " + app + " - 16 0xFF 0xFF"), 0x0A000006u);
  EXPECT_EQ(c.Rv("fcreate " + app + " " + std::string(33, 'f') + " 16 0xFF 0xFF"), 0x0A000006u);
  EXPECT_EQ(c.Rv("fcreate " + app + " data 16 0x02 0xFF"), 0x0A000006u);
  EXPECT_EQ(c.Rv("fcreate " + app + " data 16 0xFF 0x12"), 0x0A000006u);
  const std::string name32(32, 'f');
  EXPECT_EQ(c.Rv("fcreate " + app + " " + name32 + " 16 0x11 0x01"), 0u);
  ASSERT_EQ(c.Rv("fcreate " + app + " data 120 0xFF 0x10"), 0u);
  EXPECT_EQ(c.Rv("fcreate " + app + " data 120 0xFF 0x10"), 0x0A00002Fu);
  ASSERT_EQ(c.Rv("fcreate " + app + " secret 16 0x10 0x10"), 0u);

  std::vector<uint8_t> content(120);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(c.Rv("fwrite " + app + " data 0 " + ToHex(content)), 0u);
  ASSERT_EQ(c.Rv("fwrite " + app + " secret 0 00112233445566778899aabbccddeeff"), 0u);
  EXPECT_EQ(c.Rv("fwrite " + app + " data 0 ~"), 0x0A000006u) << "no data";
  const std::vector<uint8_t> tail(content.begin() + 90, content.end());
  EXPECT_EQ(c.Ask("fread " + app + " data 90 100 100"), "0 30 " + ToHex(tail));
  EXPECT_EQ(c.Ask("fread " + app + " data 90 100 99"), "a000020 99 ") << "count kept";
  EXPECT_EQ(c.Ask("fread " + app + " data 10 20 20"),
            "0 20 " + ToHex(std::vector<uint8_t>(content.begin() + 10, content.begin() + 30)));
  EXPECT_EQ(Words(c.Ask("fread " + app + " data 0 0 10")).at(0), "a000006");
  EXPECT_EQ(Words(c.Ask("fread " + app + " nofile 0 10 10")).at(0), "a000031")
      << "SAR_FILE_NOT_EXIST";

  // FILEATTRIBUTE as GM/T 0016 lays it out.
  const auto info = [&](const std::string& name, uint32_t size, uint32_t rd, uint32_t wr) {
    GmtFileAttribute expected;
    std::memset(&expected, 0, sizeof expected);
    std::memcpy(expected.name, name.data(), name.size());
    expected.size = size;
    expected.readRights = rd;
    expected.writeRights = wr;
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&expected),
                                     reinterpret_cast<const uint8_t*>(&expected) + sizeof expected);
    EXPECT_EQ(c.Ask("finfo " + app + " " + name), "0 " + ToHex(bytes)) << name;
  };
  info("data", 120, 0xFF, 0x10);
  info(name32, 16, 0x11, 0x01);
  EXPECT_EQ(Words(c.Ask("finfo " + app + " " + std::string(33, 'f'))).at(0), "a000006");
  const std::vector<std::string> listed = Names(Words(c.Ask("fenum " + app)).at(2));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"data", "secret", name32}));

  // Without the user PIN the token's rights hold.
  ASSERT_EQ(c.Rv("clearstate " + app), 0u);
  EXPECT_EQ(Words(c.Ask("fread " + app + " secret 0 16 16")).at(0), "a00002d");
  EXPECT_EQ(c.Rv("fwrite " + app + " data 0 00"), 0x0A00002Du);
  EXPECT_EQ(c.Ask("fread " + app + " data 118 2 2"), "0 2 " + ToHex(std::vector<uint8_t>(
                                                                content.end() - 2, content.end())))
      << "anyone reads";
  EXPECT_EQ(c.Rv("fdel " + app + " data"), 0u) << "the application lets anyone create and delete";
  EXPECT_EQ(c.Rv("fdel " + app + " data"), 0x0A000031u) << "SAR_FILE_NOT_EXIST";
  const std::vector<std::string> left = Names(Words(c.Ask("fenum " + app)).at(2));
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{"secret", name32}));
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

// The token's log as text, for the messages of failed expectations.
std::string LogText(const std::vector<vt::VtCommandRecord>& log) {
  std::ostringstream seen;
  for (const vt::VtCommandRecord& r : log) seen << std::hex << int{r.ins} << ":" << r.sw << " ";
  return seen.str();
}

// The steps of a verified application that need the user's rights, each
// after the token closed the application between two calls (as another
// user's process that ends there closes it, and the user's login with it):
// the content of a file of the user's written and read, a file made and
// removed where the application's creation rights are the user's, a
// certificate, and the three key agreement steps with the container's key.
// The cached PIN is proved again once, no PIN try is spent, and each call
// succeeds. A file that the user's login does not let in (the
// administrator's, or one that nobody writes) keeps the token's refusal with
// no VERIFY sent.
TEST_F(SkfAppsClient, UserRightsStepsAfterACloseBetweenCalls) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "MINE", "0x10");
  ASSERT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "0 5");
  ASSERT_EQ(c.Rv("fcreate " + app + " mine 16 0x10 0x10"), 0u);
  ASSERT_EQ(c.Rv("fcreate " + app + " admins 16 0x01 0x01"), 0u);
  ASSERT_EQ(c.Rv("fcreate " + app + " sealed 16 0x10 0x00"), 0u);
  const std::string cnt = c.NewHandle("ccreate " + app + " C1");
  ASSERT_EQ(Words(c.Ask("exgenecc " + cnt + " 1 0x00020100")).at(0), "0");
  const std::string content = "00112233445566778899aabbccddeeff";
  const std::vector<uint8_t> cert = skftest::Certificate("/CN=SKF after a close");
  // The other party of the agreements: its key and temporary key, and the
  // identities.
  const skftest::PkeyPtr peer = skftest::GenSm2();
  const skftest::PkeyPtr peerTemp = skftest::GenSm2();
  ASSERT_TRUE(peer && peerTemp);
  const std::string peerKeys = ToHex(skftest::Exact(skftest::EccPublicBlob(peer.get()))) + " " +
                               ToHex(skftest::Exact(skftest::EccPublicBlob(peerTemp.get())));
  const std::string ownId = ToHex(std::vector<uint8_t>{'o', 'w', 'n'});
  const std::string peerId = ToHex(std::vector<uint8_t>{'p', 'e', 'e', 'r'});
  std::string agreement;  // the handle of the first agreement step
  const struct {
    std::function<std::string()> call;
    bool userRights;  // the user's login lets the step in
  } steps[] = {
      {[&] { return "fwrite " + app + " mine 0 " + content; }, true},
      {[&] { return "fread " + app + " mine 0 16 16"; }, true},
      {[&] { return "fcreate " + app + " more 8 0x10 0x10"; }, true},
      {[&] { return "fdel " + app + " more"; }, true},
      {[&] { return "certin " + cnt + " 1 " + ToHex(cert); }, true},
      {[&] { return "skagreedata " + cnt + " 0x401 " + ownId; }, true},
      {[&] { return "skagreekey " + agreement + " " + peerKeys + " " + peerId; }, true},
      {[&] { return "skagreeresp " + cnt + " 0x401 " + peerKeys + " " + ownId + " " + peerId; },
       true},
      {[&] { return "fwrite " + app + " admins 0 " + content; }, false},
      {[&] { return "fread " + app + " admins 0 16 16"; }, false},
      {[&] { return "fwrite " + app + " sealed 0 " + content; }, false},
  };
  for (const auto& step : steps) {
    const std::string call = step.call();
    SCOPED_TRACE(call.substr(0, 40));
    // The file listing of a call of its own closes the application behind
    // it.
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kCloseAfter, kInsListFiles, 1), 0);
    ASSERT_EQ(Words(c.Ask("fenum " + app)).at(0), "0");
    (void)bench_.CommandLog(device_, true);
    const std::string answer = c.Ask(call);
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_, true);
    // A step the user's login does not let in keeps the token's refusal.
    EXPECT_EQ(Words(answer).at(0), step.userRights ? "0" : "a00002d")
        << answer << " " << LogText(log);
    if (call.rfind("fread " + app + " mine", 0) == 0) {
      EXPECT_EQ(answer, "0 16 " + content);
    }
    if (call.rfind("skagreedata", 0) == 0) agreement = Words(answer).at(1);
    uint32_t proofs = 0;
    uint32_t verifies = 0;
    for (const vt::VtCommandRecord& r : log) {
      EXPECT_FALSE((r.sw & 0xFFF0) == 0x63C0 || r.sw == 0x6983) << LogText(log);
      if (r.ins != kInsVerify) continue;
      ++verifies;
      if (r.sw == 0x9000) ++proofs;
    }
    EXPECT_EQ(proofs, step.userRights ? 1u : 0u) << LogText(log);
    EXPECT_EQ(verifies, proofs) << LogText(log);
  }
  EXPECT_EQ(c.Ask("certout " + cnt + " 1 " + std::to_string(cert.size())),
            "0 " + std::to_string(cert.size()) + " " + ToHex(cert));
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

TEST_F(SkfAppsClient, ContainersAndCertificates) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "CNTS");
  // No verified PIN: the cached-PIN check refuses, and nothing reaches the
  // token.
  (void)bench_.CommandLog(device_, true);
  EXPECT_EQ(c.Ask("ccreate " + app + " C1"), "a00002d ffffffffffffffff");
  // At most the device information (80 04) was read, and the user PIN's
  // state (80 14) of the default application the client holds in record 0.
  for (const vt::VtCommandRecord& r : bench_.CommandLog(device_, true))
    EXPECT_TRUE(r.ins == 0x04 || r.ins == 0x14) << std::hex << int(r.cla) << " " << int(r.ins);
  EXPECT_EQ(Words(c.Ask("cenum " + app)).size(), 2u) << "no container";
  EXPECT_EQ(Words(c.Ask("ccreate " + app + " -")).at(0), "a000006");

  ASSERT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "0 5");
  const std::string c1 = c.NewHandle("ccreate " + app + " C1");
  EXPECT_EQ(c.Ask("ctype " + c1), "0 0") << "no key pair";
  EXPECT_EQ(Words(c.Ask("ctype " + app)).at(0), "a000005") << "an application handle";
  const std::string older = c.NewHandle("copen " + app + " C1");
  const std::string newer = c.NewHandle("copen " + app + " C1");
  EXPECT_NE(older, newer);
  EXPECT_EQ(Words(c.Ask("copen " + app + " NONE")).at(0), "a000001");
  const std::string c2 = c.NewHandle("ccreate " + app + " C2");
  EXPECT_EQ(Words(c.Ask("cenum " + app)).at(2), "C1,C2");

  EXPECT_EQ(c.Rv("cdel " + app + " C1"), 0u);
  EXPECT_EQ(c.Ask("ctype " + newer), "a000005 4294967295") << "the newest handle went with it";
  EXPECT_EQ(Words(c.Ask("ctype " + older)).at(0), "a000001") << "known, gone on the token";
  EXPECT_EQ(c.Rv("cclose " + older), 0u);
  EXPECT_EQ(c.Rv("cclose " + older), 0x0A000005u);
  EXPECT_EQ(c.Rv("cclose " + c1), 0u);
  EXPECT_EQ(Words(c.Ask("cenum " + app)).at(2), "C2");

  // A certificate goes in and comes back byte for byte.
  const std::vector<uint8_t> cert = skftest::Certificate("/CN=SKF container");
  ASSERT_GT(cert.size(), 100u);
  EXPECT_EQ(c.Rv("certin " + c2 + " 1 ~"), 0x0A000006u);
  ASSERT_EQ(c.Rv("certin " + c2 + " 1 " + ToHex(cert)), 0u);
  const std::string size = std::to_string(cert.size());
  EXPECT_EQ(c.Ask("certout " + c2 + " 1 -"), "0 " + size + " ");
  EXPECT_EQ(c.Ask("certout " + c2 + " 1 " + std::to_string(cert.size() - 1)),
            "a000020 " + size + " ");
  EXPECT_EQ(c.Ask("certout " + c2 + " 1 " + size), "0 " + size + " " + ToHex(cert));
  EXPECT_NE(Words(c.Ask("certout " + c2 + " 0 " + size)).at(0), "0") << "no exchange certificate";
  // The certificate alone makes no key pair.
  EXPECT_EQ(c.Ask("ctype " + c2), "0 0");
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
  EXPECT_EQ(c.Rv("cclose " + c2), 0x0A000005u) << "closed with its application";
}

// An application holds as many containers as the token takes (10 on the
// virtual token): the next creation gets the standard's answer and no
// handle, and the listing still names every container created.
TEST_F(SkfAppsClient, ContainersPastTheTokensLimit) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "MANY");
  ASSERT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "0 5");
  std::string names;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "K" + std::to_string(i);
    c.NewHandle("ccreate " + app + " " + name);
    names += (i ? "," : "") + name;
  }
  EXPECT_EQ(c.Ask("ccreate " + app + " K10"), "a000032 ffffffffffffffff");
  EXPECT_EQ(Words(c.Ask("cenum " + app)).at(2), names);
  EXPECT_EQ(bench_.CommandCount(device_, 0x48), 0u) << "nothing deleted";
  EXPECT_EQ(c.Rv("cdel " + app + " K3"), 0u);
  // The token's own refusal for lack of room gets the same answer.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6A84, 0x40), 0);
  EXPECT_EQ(c.Ask("ccreate " + app + " K10"), "a000032 ffffffffffffffff");
  c.NewHandle("ccreate " + app + " K10");
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

TEST_F(SkfAppsClient, HandlesOfAReplacedTokenStillClose) {
  Client c;
  const std::string name = DeviceName(c);
  const std::string dev = c.Connect(name);
  const std::string app = CreateApp(c, dev, "PULL");
  ASSERT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "0 5");
  const std::string cnt = c.NewHandle("ccreate " + app + " K1");
  const std::string cnt2 = c.NewHandle("copen " + app + " K1");
  const std::string app2 = c.NewHandle("appopen " + dev + " PULL");
  ASSERT_EQ(bench_.Unplug(device_), 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return c.Ask("state " + name) == "0 0"; }));
  ASSERT_EQ(bench_.Replug(device_), 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return c.Ask("state " + name) == "0 1"; }));

  (void)bench_.CommandLog(device_, true);
  for (const std::string& cmd :
       {"clearstate " + app, "verify " + app + " 1 " + kUserPin, "fenum " + app,
        "ccreate " + app + " K2", "copen " + app + " K1", "cenum " + app, "ctype " + cnt,
        "certout " + cnt + " 1 -", "pininfo " + app + " 1"})
    EXPECT_EQ(Words(c.Ask(cmd)).at(0), "a000023") << cmd;
  EXPECT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin),
            std::string("a000023 ") + kUntouched)
      << "the count stays as it was";
  EXPECT_EQ(c.Rv("cclose " + cnt), 0u);
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
  EXPECT_TRUE(bench_.CommandLog(device_, true).empty()) << "nothing reached the token";
  EXPECT_EQ(c.Rv("cclose " + cnt2), 0x0A000005u) << "closed with its application";
  EXPECT_EQ(c.Rv("appclose " + app), 0x0A000005u);
  EXPECT_EQ(c.Rv("clearstate " + app2), 0x0A000023u) << "the other handle stays until closed";
  EXPECT_EQ(c.Rv("appclose " + app2), 0u);
}

// The library unloaded, and the process ended, with an application still
// open and logged in: the unload closes it on the token, and nothing runs on
// the library's objects after they were destroyed (the sanitizers of the
// client report at its exit, which must be clean).
TEST_F(SkfAppsClient, UnloadAndExitWithAnApplicationOpen) {
  constexpr uint8_t kInsCloseApp = 0x28;
  for (const char* end : {"quit", "exit"}) {
    {
      Client c(end);
      const std::string dev = c.Connect(DeviceName(c));
      const std::string app = CreateApp(c, dev, std::string("APP") + end);
      EXPECT_EQ(c.Rv("verify " + app + " 1 " + kUserPin), 0u);
      bench_.CommandLog(device_, true);
      EXPECT_EQ(c.Ask("unload"), "0");
      EXPECT_FALSE(StatusOf(kInsCloseApp).empty()) << "the unload closed the application";
      EXPECT_EQ(c.Ask(std::string("load ") + KV_SKF_LIBRARY_PATH), "0");
      const std::string dev2 = c.Connect(DeviceName(c));
      const std::string app2 = c.NewHandle("appopen " + dev2 + " APP" + end);
      EXPECT_EQ(c.Rv("verify " + app2 + " 1 " + kUserPin), 0u);
      bench_.CommandLog(device_, true);
    }
    EXPECT_FALSE(StatusOf(kInsCloseApp).empty()) << end << ": the end closed the application";
  }
}

// SKF_ReadFile, SKF_GetFileInfo, SKF_WriteFile and SKF_DeleteFile of a file
// that the application does not hold answer SAR_FILE_NOT_EXIST: a name never
// made, and a file that another process removed after this one read it. The
// application's other file stays.
TEST_F(SkfAppsClient, FileStepsOnAFileNotThereAnswerFileNotExist) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "NOFILE");
  ASSERT_EQ(c.Rv("fcreate " + app + " kept 16 0xFF 0xFF"), 0u);
  ASSERT_EQ(c.Rv("fcreate " + app + " gone 16 0xFF 0xFF"), 0u);
  ASSERT_EQ(Words(c.Ask("fread " + app + " gone 0 16 16")).at(0), "0");
  ASSERT_EQ(Words(c.Ask("finfo " + app + " gone")).at(0), "0");
  {
    Client other;
    const std::string otherDev = other.Connect(DeviceName(other));
    const std::string otherApp = other.NewHandle("appopen " + otherDev + " NOFILE");
    ASSERT_EQ(other.Rv("fdel " + otherApp + " gone"), 0u);
  }
  for (const char* name : {"never", "gone"}) {
    SCOPED_TRACE(name);
    const std::string file = app + " " + name;
    EXPECT_EQ(Words(c.Ask("fread " + file + " 0 16 16")).at(0), "a000031");
    EXPECT_EQ(Words(c.Ask("finfo " + file)).at(0), "a000031");
    EXPECT_EQ(c.Rv("fwrite " + file + " 0 0102"), 0x0A000031u);
    EXPECT_EQ(c.Rv("fdel " + file), 0x0A000031u);
  }
  EXPECT_EQ(Words(c.Ask("fenum " + app)).at(2), "kept");
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

// A token that reports a file of 16 bytes as one of 0xFFFFFF00: a client
// that meets the file first through that answer gets SAR_FAIL for its
// information and for its read, and the file's true answer afterwards.
TEST_F(SkfAppsClient, FileWithAFalseSizeAnswersFail) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "FALSE");
  ASSERT_EQ(c.Rv("fcreate " + app + " data 16 0xFF 0xFF"), 0u);
  ASSERT_EQ(c.Rv("fwrite " + app + " data 0 00112233445566778899aabbccddeeff"), 0u);
  Client other;
  const std::string otherDev = other.Connect(DeviceName(other));
  const std::string otherApp = other.NewHandle("appopen " + otherDev + " FALSE");
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFalseFileSize, 0xFF, 1), 0);
  EXPECT_EQ(Words(other.Ask("finfo " + otherApp + " data")).at(0), "a000001");
  ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kFalseFileSize, 0xFF, 1), 0);
  EXPECT_EQ(Words(other.Ask("fread " + otherApp + " data 0 16 16")).at(0), "a000001");
  EXPECT_EQ(other.Ask("fread " + otherApp + " data 0 16 16"),
            "0 16 00112233445566778899aabbccddeeff");
  EXPECT_EQ(other.Rv("appclose " + otherApp), 0u);
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

// Steps that need the user's rights in an application that nobody verified
// through this process (its verification cleared): the token's refusal
// (6982), or the cached-PIN check with no PIN to prove, answers
// SAR_USER_NOT_LOGGED_IN, never a vendor code. No VERIFY is sent, so no try
// is put at stake, and the application keeps its file and container.
TEST_F(SkfAppsClient, StepsWithNoLoginAnswerUserNotLoggedIn) {
  Client c;
  const std::string dev = c.Connect(DeviceName(c));
  const std::string app = CreateApp(c, dev, "NOLOGIN", "0x10");
  ASSERT_EQ(c.Ask(std::string("verify ") + app + " 1 " + kUserPin), "0 5");
  ASSERT_EQ(c.Rv("fcreate " + app + " mine 16 0x10 0x10"), 0u);
  const std::string cnt = c.NewHandle("ccreate " + app + " C1");
  ASSERT_EQ(c.Rv("clearstate " + app), 0u);
  const std::vector<uint8_t> cert = skftest::Certificate("/CN=SKF with no login");
  const std::string steps[] = {
      "fwrite " + app + " mine 0 00112233",
      "fread " + app + " mine 0 16 16",
      "fcreate " + app + " more 8 0x10 0x10",
      "fdel " + app + " mine",
      "ccreate " + app + " C2",
      "cdel " + app + " C1",
      "certin " + cnt + " 1 " + ToHex(cert),
  };
  for (const std::string& call : steps) {
    SCOPED_TRACE(call.substr(0, 40));
    (void)bench_.CommandLog(device_, true);
    EXPECT_EQ(Words(c.Ask(call)).at(0), "a00002d") << "SAR_USER_NOT_LOGGED_IN";
    EXPECT_TRUE(StatusOf(kInsVerify).empty());
  }
  EXPECT_EQ(Words(c.Ask("fenum " + app)).at(2), "mine");
  EXPECT_EQ(Words(c.Ask("cenum " + app)).at(2), "C1");
  EXPECT_EQ(c.Rv("appclose " + app), 0u);
}

}  // namespace
