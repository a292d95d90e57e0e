// The virtual token's card OS through the device layer: commands written
// byte by byte from the command tables go out plainly (mode 0) or through
// the secure session (mode 4); PIN cryptograms and MACs come from OpenSSL.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <functional>

#include "VtCardOsFixture.h"

using namespace vtcos;

namespace {

class CardOsTest : public CardOsSlotTest {
 public:
  Bytes Challenge() { return Run(kPlain, GetChallenge(8)).data; }

  // Creates the application (user tries 3, SO tries 5) and opens it; its id.
  uint16_t CreateAndOpen(const std::string& name, uint32_t rights = 0x11) {
    EXPECT_EQ(Sw(kChannel, CreateApp(name, kSoPin, 5, kUserPin, 3, rights)), 0x9000);
    const Answer open = Run(kPlain, Ext(0x80, 0x26, 0, 0, Text(name)));
    EXPECT_EQ(open.sw, 0x9000);
    return open.data.size() >= 10 ? static_cast<uint16_t>(open.data[8] << 8 | open.data[9]) : 0;
  }
  uint16_t VerifyPin(uint16_t app, uint8_t p2, const std::string& pin) {
    return Sw(kChannel, Verify(app, p2, pin, Challenge()));
  }
  Bytes PinInfo(uint16_t app, uint8_t p2) {
    return Run(kPlain, Ext(0x80, 0x14, 0, p2, U16(app))).data;
  }
  void Switch(vt::Fault fault, uint8_t target, uint32_t count = 1) {
    ASSERT_EQ(bench_.InjectFault(device_, fault, target, count), 0);
  }

  static constexpr const char* kSoPin = "12345678";
  static constexpr const char* kUserPin = "123456";
};

}  // namespace

TEST_F(CardOsTest, DeviceInformationCarriesLiveSpaceAndLabel) {
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x02, 0, 0, Text("My token"))), 0x9000);
  const Answer info = Run(kPlain, NoData(0x80, 0x04));
  ASSERT_EQ(info.data.size(), 288u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.data[132])), "My token");
  EXPECT_EQ(info.data[196], 2);  // hardware major version: SM4 authentication is P2 00
  EXPECT_EQ(Be32(info.data, 212), 0x00000401u);
  const uint32_t total = Be32(info.data, 216);
  EXPECT_EQ(Be32(info.data, 220), total);
  const uint16_t app = CreateAndOpen("APP");
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x30, 0, static_cast<uint8_t>(app),
                           Cat(Cat(Padded("F", 32), U32(1000)), Cat(U32(0xFF), U32(0xFF))))),
            0x9000);
  EXPECT_EQ(Be32(Run(kPlain, NoData(0x80, 0x04)).data, 220), total - 1000);
  // Labels of 0 or 33 bytes are refused.
  EXPECT_EQ(Sw(kPlain, {0x80, 0x02, 0x00, 0x00}), 0x6700);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x02, 0, 0, Bytes(33, 'L'))), 0x6700);
}

TEST_F(CardOsTest, TwoTokensHaveTheirOwnSerialNumbers) {
  vt::DeviceSpec spec = vt::HidToken(1, {5});
  spec.model = "token";
  ASSERT_NE(bench_.Plug(spec), 0u);
  ASSERT_EQ(kvslottest::RefreshSlots().added, std::vector<u32>{2});
  const Bytes first = Run(kPlain, NoData(0x80, 0x04), 1).data;
  const Bytes second = Run(kPlain, NoData(0x80, 0x04), 2).data;
  ASSERT_EQ(first.size(), 288u);
  ASSERT_EQ(second.size(), 288u);
  const std::string serial1(first.begin() + 164, first.begin() + 196);
  const std::string serial2(second.begin() + 164, second.begin() + 196);
  EXPECT_EQ(serial1.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(serial1, serial2);
}

TEST_F(CardOsTest, CommandLogShowsWhatTheTokenReceived) {
  bench_.CommandLog(device_, true);
  // 3000 random bytes on a token whose largest piece is 1024: 2048, then 952.
  ASSERT_EQ(Run(kPlain, GetChallenge(2048)).data.size(), 2048u);
  ASSERT_EQ(Run(kPlain, GetChallenge(952)).data.size(), 952u);
  ASSERT_EQ(Run(kChannel, NoData(0x80, 0x04)).data.size(), 288u);
  const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
  ASSERT_EQ(log.size(), 4u);  // the two challenges, the key exchange, 80 04
  EXPECT_EQ(log[0].ins, 0x50);
  EXPECT_EQ(log[0].le, 2048u);
  EXPECT_EQ(log[1].le, 952u);
  EXPECT_EQ(log[2].ins, 0x33);
  EXPECT_EQ(log[3].ins, 0x04);
  EXPECT_TRUE(log[3].secured);
  EXPECT_FALSE(log[0].secured);
  EXPECT_EQ(bench_.CommandCount(device_, 0x50), 2u);
  // A command the token does not answer (its digest commands).
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0xB6, 0, 0, {0x00, 0x01, 0x00, 0x01, 0x04, 0x00})), 0x6D00);
  EXPECT_EQ(bench_.CommandLog(device_).back().sw, 0x6D00);
}

TEST_F(CardOsTest, ApplicationsAreCreatedListedOpenedClosedAndDeleted) {
  EXPECT_EQ(Sw(kPlain, NoData(0x80, 0x22)), 0x6A88);  // none yet
  // The creation record carries PINs: only through the secure session.
  EXPECT_EQ(Sw(kPlain, CreateApp("A1", kSoPin, 5, kUserPin, 3, 0x11)), 0x6982);
  ASSERT_EQ(Sw(kChannel, CreateApp("A1", kSoPin, 5, kUserPin, 3, 0x11)), 0x9000);
  ASSERT_EQ(Sw(kChannel, CreateApp("A2", kSoPin, 5, kUserPin, 3, 0x10)), 0x9000);
  EXPECT_EQ(Sw(kChannel, CreateApp("A1", kSoPin, 5, kUserPin, 3, 0x11)), 0x6A89);
  EXPECT_EQ(Run(kPlain, NoData(0x80, 0x22)).data, Text(std::string("A1\0A2\0\0", 7)));

  const Answer open = Run(kPlain, Ext(0x80, 0x26, 0, 0, Text("A2")));
  ASSERT_EQ(open.data.size(), 12u);
  EXPECT_EQ(Be32(open.data, 0), 0x10u);  // file-creation rights
  EXPECT_EQ(Bytes(open.data.begin() + 4, open.data.begin() + 8), (Bytes{0x0A, 0x0A, 0x08, 0x00}));
  const uint16_t id = static_cast<uint16_t>(open.data[8] << 8 | open.data[9]);
  EXPECT_NE(id, 0);
  EXPECT_EQ(Bytes(open.data.begin() + 10, open.data.end()), (Bytes{0x01, 0x00}));
  EXPECT_EQ(PinInfo(id, 1), (Bytes{3, 3, 1}));
  EXPECT_EQ(PinInfo(id, 0), (Bytes{5, 5, 1}));
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x26, 0, 0, Text("A3"))), 0x6A88);

  // The open answer's length is a switch of the token: 10, 11 or 12 bytes.
  for (const uint8_t length : {10, 11}) {
    Switch(vt::Fault::kOpenAnswerLength, length);
    EXPECT_EQ(Run(kPlain, Ext(0x80, 0x26, 0, 0, Text("A2"))).data.size(), length);
  }
  EXPECT_NE(bench_.InjectFault(device_, vt::Fault::kOpenAnswerLength, 13), 0);

  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x28, 0, 0, U16(id))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x14, 0, 1, U16(id))), 0x6985);  // closed
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(id))), 0x9000);  // needs it to exist only
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(0x7777))), 0x6A88);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x28, 0, 0, U16(0x7777))), 0x6A88);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x24, 0, 0, Text("A1"))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x24, 0, 0, Text("A1"))), 0x6A8B);
  EXPECT_EQ(Run(kPlain, NoData(0x80, 0x22)).data, Text(std::string("A2\0\0", 4)));
}

// The switch kCloseAfter closes the applications when the host lets the
// token's interface go at the end of its lock period, as another process's
// close reaches a real token: the period's later commands still find them
// open, the next period's do not, and one period takes one close of its
// count however many of its commands the switch names.
TEST_F(CardOsTest, CloseAfterWaitsForTheEndOfTheLockPeriod) {
  ASSERT_NE(CreateAndOpen("A1"), 0);
  Switch(vt::Fault::kCloseAfter, vt::kAnyEndpoint, 2);
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE("lock period " + std::to_string(period));
    ASSERT_EQ(DevSlotLock(1, 0), 0u);
    const Answer open = Run(kPlain, Ext(0x80, 0x26, 0, 0, Text("A1")));
    ASSERT_EQ(open.data.size(), 12u);
    const uint16_t id = static_cast<uint16_t>(open.data[8] << 8 | open.data[9]);
    EXPECT_EQ(PinInfo(id, 1).size(), 3u);
    EXPECT_EQ(PinInfo(id, 1).size(), 3u) << "open until the period ends";
    ASSERT_EQ(DevSlotUnlock(1), 0u);
    // Its own claim, after the switch's count ran out: open only after the
    // last period.
    EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x14, 0, 1, U16(id))), period < 2 ? 0x6985 : 0x9000);
  }
}

TEST_F(CardOsTest, WrongPinsCountDownToBlocked) {
  const uint16_t app = CreateAndOpen("APP");
  struct Step {
    std::string pin;
    uint16_t sw;
  };
  const Step steps[] = {
      {kUserPin, 0x9000}, {"654321", 0x63C2}, {kUserPin, 0x9000},  // a right PIN restores the tries
      {"654321", 0x63C2}, {"000000", 0x63C1}, {"1234567", 0x63C0}, {kUserPin, 0x6983},
  };
  for (const Step& step : steps) EXPECT_EQ(VerifyPin(app, 1, step.pin), step.sw) << step.pin;
  EXPECT_EQ(PinInfo(app, 1), (Bytes{3, 0, 1}));
  // The SO PIN counts on its own.
  EXPECT_EQ(VerifyPin(app, 0, "87654321"), 0x63C4);
  EXPECT_EQ(VerifyPin(app, 0, kSoPin), 0x9000);
  EXPECT_EQ(PinInfo(app, 0), (Bytes{5, 5, 1}));
  // More than 15 tries left still fit the status word: 63CF.
  ASSERT_EQ(Sw(kChannel, CreateApp("MANY", kSoPin, 20, kUserPin, 3, 0x11)), 0x9000);
  const Answer many = Run(kPlain, Ext(0x80, 0x26, 0, 0, Text("MANY")));
  ASSERT_EQ(many.data.size(), 12u);
  const uint16_t manyId = static_cast<uint16_t>(many.data[8] << 8 | many.data[9]);
  EXPECT_EQ(VerifyPin(manyId, 0, "87654321"), 0x63CF);
  EXPECT_EQ(PinInfo(manyId, 0), (Bytes{20, 19, 1}));
}

TEST_F(CardOsTest, ChallengeIsUsedOnceAndSurvivesAKeyExchange) {
  const uint16_t app = CreateAndOpen("APP");
  ASSERT_EQ(Sw(kPlain, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x04}), 0x9000);
  const Bytes noChallenge(8, 0);
  EXPECT_EQ(Sw(kChannel, Verify(app, 1, kUserPin, noChallenge)), 0x6985);  // 4 bytes are no challenge
  const Bytes challenge = Challenge();
  // A fresh secure session is negotiated between the challenge and VERIFY.
  ASSERT_EQ(DevSlotReset(1), 0u);
  ASSERT_EQ(kvslottest::RefreshSlots().added, std::vector<u32>{1});
  bench_.CommandLog(device_, true);
  EXPECT_EQ(Sw(kChannel, Verify(app, 1, kUserPin, challenge)), 0x9000);
  const auto log = bench_.CommandLog(device_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].ins, 0x33);  // the key exchange
  EXPECT_TRUE(log[1].secured);
  // The challenge went with the VERIFY that used it.
  EXPECT_EQ(Sw(kChannel, Verify(app, 1, kUserPin, challenge)), 0x6985);
  EXPECT_EQ(PinInfo(app, 1), (Bytes{3, 3, 1}));
  // Commands that do not use it leave it.
  const Bytes kept = Challenge();
  ASSERT_EQ(Run(kPlain, NoData(0x80, 0x04)).data.size(), 288u);
  EXPECT_EQ(Sw(kChannel, Verify(app, 1, kUserPin, kept)), 0x9000);
  // A failed VERIFY uses it up as well: no second try on the same challenge.
  const Bytes once = Challenge();
  EXPECT_EQ(Sw(kChannel, Verify(app, 1, "000000", once)), 0x63C2);
  EXPECT_EQ(Sw(kChannel, Verify(app, 1, kUserPin, once)), 0x6985);
  // VERIFY with a PIN goes through the secure session only.
  EXPECT_EQ(Sw(kPlain, Verify(app, 1, kUserPin, Challenge())), 0x6982);
}

TEST_F(CardOsTest, ChangePinReplacesTheKeyAndClearsTheInitialFlag) {
  const uint16_t app = CreateAndOpen("APP");
  struct Case {
    uint8_t p2;
    std::string oldPin;
    std::string newPin;  // 6, 13 and 14 bytes: one or two SM4 blocks
    size_t apduLength;
  };
  const Case cases[] = {
      {1, kUserPin, "abcdef", 29},
      {1, "abcdef", "abcdefghijklm", 29},
      {1, "abcdefghijklm", "abcdefghijklmn", 45},
      {0, kSoPin, "SO-PIN-NEW-0001", 45},
  };
  for (const Case& c : cases) {
    const Bytes command = ChangePin(app, c.p2, c.oldPin, c.newPin, Challenge());
    EXPECT_EQ(command.size(), c.apduLength);
    ASSERT_EQ(Sw(kChannel, command), 0x9000) << c.newPin;
    EXPECT_EQ(PinInfo(app, c.p2)[2], 0) << "initial-PIN flag after " << c.newPin;
    EXPECT_EQ(VerifyPin(app, c.p2, c.newPin), 0x9000) << c.newPin;
  }
  // A MAC under a wrong old PIN counts as a wrong PIN; a PIN without tries
  // cannot be changed.
  EXPECT_EQ(Sw(kChannel, ChangePin(app, 1, "wrong!", "fedcba", Challenge())), 0x63C2);
  EXPECT_EQ(Sw(kChannel, ChangePin(app, 1, "wrong!", "fedcba", Challenge())), 0x63C1);
  EXPECT_EQ(Sw(kChannel, ChangePin(app, 1, "wrong!", "fedcba", Challenge())), 0x63C0);
  EXPECT_EQ(Sw(kChannel, ChangePin(app, 1, "abcdefghijklmn", "fedcba", Challenge())), 0x6983);
  // A changed MAC byte is a wrong MAC.
  Bytes broken = ChangePin(app, 0, "SO-PIN-NEW-0001", "x", Challenge());
  broken.back() ^= 0x01;
  EXPECT_EQ(Sw(kChannel, broken), 0x63C4);
}

TEST_F(CardOsTest, UnblockWithTheSoPinSetsANewUserPin) {
  const uint16_t app = CreateAndOpen("APP");
  for (int i = 0; i < 3; ++i) VerifyPin(app, 1, "000000");
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x6983);
  const Bytes unblock = UnblockPin(app, kSoPin, "nEw-PiN", Challenge());
  EXPECT_EQ(Bytes(unblock.begin(), unblock.begin() + 7), (Bytes{0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x16}));
  EXPECT_EQ(Sw(kChannel, UnblockPin(app, "not the SO", "x", Challenge())), 0x63C4);
  ASSERT_EQ(Sw(kChannel, unblock), 0x6985);  // its challenge was replaced meanwhile
  ASSERT_EQ(Sw(kChannel, UnblockPin(app, kSoPin, "nEw-PiN", Challenge())), 0x9000);
  EXPECT_EQ(PinInfo(app, 1), (Bytes{3, 3, 1}));
  EXPECT_EQ(PinInfo(app, 0), (Bytes{5, 5, 1}));
  EXPECT_EQ(VerifyPin(app, 1, kUserPin), 0x63C2);
  EXPECT_EQ(VerifyPin(app, 1, "nEw-PiN"), 0x9000);
  // A 61-byte PIN fills the largest block.
  ASSERT_EQ(Sw(kChannel, UnblockPin(app, kSoPin, std::string(61, 'p'), Challenge())), 0x9000);
  EXPECT_EQ(VerifyPin(app, 1, std::string(61, 'p')), 0x9000);
}

TEST_F(CardOsTest, DeviceAuthenticationAndItsKey) {
  auto cryptogram = [](const Bytes& key, const Bytes& challenge) {
    Bytes block(challenge.begin(), challenge.begin() + 8);
    block.resize(16, 0);
    return Sm4Ecb(key, block);
  };
  const Bytes key = Text("1234567812345678");
  EXPECT_EQ(Sw(kChannel, Ext(0x80, 0x10, 0, 0, cryptogram(Text("8765432187654321"), Challenge()))), 0x63C9);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x10, 0, 0, cryptogram(key, Challenge()))), 0x6982);
  EXPECT_EQ(Sw(kChannel, Ext(0x80, 0x10, 0, 2, cryptogram(key, Challenge()))), 0x6A86);
  // A plain new key needs device authentication first.
  const Bytes second = Text("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(Sw(kChannel, Ext(0x80, 0x12, 0, 0xFF, second)), 0x6982);
  ASSERT_EQ(Sw(kChannel, Ext(0x80, 0x10, 0, 0, cryptogram(key, Challenge()))), 0x9000);
  ASSERT_EQ(Sw(kChannel, Ext(0x80, 0x12, 0, 0xFF, second)), 0x9000);
  // The MAC-ed change: {10 00 key 80 ..} under the current key, MAC over
  // the command with the challenge.
  const Bytes third = Text("0011223344556677");
  Bytes block = Cat({0x10, 0x00}, third);
  block.push_back(0x80);
  block.resize(32, 0);
  auto keyChange = [&](const Bytes& macKey) {
    Bytes command = Ext(0x84, 0x12, 0, 0, Sm4Ecb(second, block));
    command[6] = 36;
    return Cat(command, Sm4Mac(macKey, ChallengeIv(Challenge()), command));
  };
  // A MAC under another key counts as a wrong key and changes nothing.
  EXPECT_EQ(Sw(kChannel, keyChange(key)), 0x63C9);
  EXPECT_EQ(Sw(kChannel, Ext(0x80, 0x10, 0, 0, cryptogram(second, Challenge()))), 0x9000);
  ASSERT_EQ(Sw(kChannel, keyChange(second)), 0x9000);
  EXPECT_EQ(Sw(kChannel, Ext(0x80, 0x10, 0, 0, cryptogram(third, Challenge()))), 0x9000);
}

// Files: both creation forms, pieces, a count of 0, offsets past the size.
TEST_F(CardOsTest, FilesAreWrittenAndReadInPieces) {
  const uint16_t app = CreateAndOpen("APP", 0xFF);
  const Bytes longForm = Cat(Cat(Padded("LONG", 32), Bytes(32, 0)), Cat(U32(3000), Cat(U32(0xFF), U32(0xFF))));
  const Bytes shortForm = Cat(Padded("BIG", 32), Cat(U32(70000), Cat(U32(0xFF), U32(0xFF))));
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x30, app >> 8, app & 0xFF, longForm)), 0x9000);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x30, app >> 8, app & 0xFF, shortForm)), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x30, app >> 8, app & 0xFF, shortForm)), 0x6A89);
  EXPECT_EQ(Run(kPlain, NoData(0x80, 0x34, app >> 8, app & 0xFF)).data, Text(std::string("BIG\0LONG\0\0", 10)));
  EXPECT_EQ(Run(kPlain, Ext(0x80, 0x36, app >> 8, app & 0xFF, Text("LONG"))).data,
            Cat(U32(3000), Cat(U32(0xFF), U32(0xFF))));

  Bytes content(3000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t at = 0; at < content.size(); at += 983) {
    const size_t n = std::min<size_t>(983, content.size() - at);
    ASSERT_EQ(Sw(kPlain, WriteFile(app, "LONG", static_cast<uint32_t>(at),
                                   Bytes(content.begin() + at, content.begin() + at + n))),
              0x9000);
  }
  Bytes back;
  for (uint32_t at = 0; at < content.size(); at += 1024) {
    const Bytes piece = Run(kPlain, ReadFile(app, "LONG", at, 1024)).data;
    back.insert(back.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(back, content);
  EXPECT_EQ(Run(kPlain, ReadFile(app, "LONG", 0, 0)).data, content);        // count 0: whole
  EXPECT_EQ(Run(kPlain, ReadFile(app, "LONG", 2990, 0)).data.size(), 10u);  // to its end
  EXPECT_EQ(Sw(kPlain, WriteFile(app, "LONG", 2999, {1, 2})), 0x6B00);      // past its size
  EXPECT_EQ(Sw(kPlain, ReadFile(app, "LONG", 3001, 1)), 0x6B00);
  // Offsets above 65535 carry their third byte in P2.
  ASSERT_EQ(Sw(kPlain, WriteFile(app, "BIG", 0x10005, {0xAB, 0xCD})), 0x9000);
  EXPECT_EQ(Run(kPlain, ReadFile(app, "BIG", 0x10004, 4)).data, (Bytes{0x00, 0xAB, 0xCD, 0x00}));
  EXPECT_EQ(Sw(kPlain, ReadFile(app, "NONE", 0, 1)), 0x6A82);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x32, app >> 8, app & 0xFF, Text("BIG"))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x36, app >> 8, app & 0xFF, Text("BIG"))), 0x6A82);
}

// GM/T 0016 rights: 0xFF anyone, 0x10 user, 0x01 SO, 0x11 either.
TEST_F(CardOsTest, FileRightsFollowTheSecurityState) {
  const uint16_t app = CreateAndOpen("APP", 0xFF);
  const uint8_t p1 = static_cast<uint8_t>(app >> 8), p2 = static_cast<uint8_t>(app);
  for (const uint32_t rights : {0xFFu, 0x10u, 0x01u, 0x11u}) {
    const std::string name = "F" + std::to_string(rights);
    ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x30, p1, p2, Cat(Padded(name, 32), Cat(U32(16), Cat(U32(rights), U32(rights)))))),
              0x9000);
  }
  struct Case {
    uint8_t pinP2;  // 0xFF: no PIN verified
    uint32_t rights;
    uint16_t sw;
  };
  const Case cases[] = {
      {0xFF, 0xFF, 0x9000}, {0xFF, 0x10, 0x6982}, {0xFF, 0x01, 0x6982}, {0xFF, 0x11, 0x6982},
      {1, 0xFF, 0x9000},    {1, 0x10, 0x9000},    {1, 0x01, 0x6982},    {1, 0x11, 0x9000},
      {0, 0xFF, 0x9000},    {0, 0x10, 0x6982},    {0, 0x01, 0x9000},    {0, 0x11, 0x9000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(app))), 0x9000);
    if (c.pinP2 != 0xFF) {
      ASSERT_EQ(VerifyPin(app, c.pinP2, c.pinP2 ? kUserPin : kSoPin), 0x9000);
    }
    const std::string name = "F" + std::to_string(c.rights);
    EXPECT_EQ(Sw(kPlain, ReadFile(app, name, 0, 4)), c.sw) << int{c.pinP2} << " " << c.rights;
    EXPECT_EQ(Sw(kPlain, WriteFile(app, name, 0, {1})), c.sw) << int{c.pinP2} << " " << c.rights;
  }
  // Reading follows the read rights, writing the write rights: anyone reads
  // RW, only the SO writes it; its attributes keep the two apart.
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x30, p1, p2, Cat(Padded("RW", 32), Cat(U32(16), Cat(U32(0xFF), U32(0x01)))))),
            0x9000);
  EXPECT_EQ(Run(kPlain, Ext(0x80, 0x36, p1, p2, Text("RW"))).data, Cat(U32(16), Cat(U32(0xFF), U32(0x01))));
  for (const uint8_t pinP2 : {uint8_t{0xFF}, uint8_t{1}, uint8_t{0}}) {
    ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(app))), 0x9000);
    if (pinP2 != 0xFF) {
      ASSERT_EQ(VerifyPin(app, pinP2, pinP2 ? kUserPin : kSoPin), 0x9000);
    }
    EXPECT_EQ(Sw(kPlain, ReadFile(app, "RW", 0, 4)), 0x9000) << int{pinP2};
    EXPECT_EQ(Sw(kPlain, WriteFile(app, "RW", 0, {1})), pinP2 == 0 ? 0x9000 : 0x6982) << int{pinP2};
  }
  // Creating files follows the application's file-creation rights.
  const uint16_t userOnly = CreateAndOpen("USER", 0x10);
  const Bytes attributes = Cat(Padded("X", 32), Cat(U32(8), Cat(U32(0xFF), U32(0xFF))));
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x30, userOnly >> 8, userOnly & 0xFF, attributes)), 0x6982);
  // The switch relaxes every check.
  Switch(vt::Fault::kRelaxAccess, 1);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x30, userOnly >> 8, userOnly & 0xFF, attributes)), 0x9000);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(app))), 0x9000);
  EXPECT_EQ(Sw(kPlain, ReadFile(app, "F1", 0, 4)), 0x9000);
  Switch(vt::Fault::kRelaxAccess, 0);
  EXPECT_EQ(Sw(kPlain, ReadFile(app, "F1", 0, 4)), 0x6982);
}

TEST_F(CardOsTest, ContainersAndACertificateFromOpenssl) {
  const uint16_t app = CreateAndOpen("APP");
  const Bytes create = Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("K")));
  EXPECT_EQ(Sw(kPlain, create), 0x6982);  // the user PIN first
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x46, 0, 0, U16(app))), 0x6A94);
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000);
  const Answer made = Run(kPlain, create);
  ASSERT_EQ(made.data.size(), 2u);
  EXPECT_EQ(Sw(kPlain, create), 0x6E02);
  const Answer opened = Run(kPlain, Ext(0x80, 0x42, 0, 0, Cat(U16(app), Text("K"))));
  EXPECT_EQ(opened.data, made.data);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text(std::string(64, 'N'))))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text(std::string(65, 'N'))))), 0x6700);
  EXPECT_EQ(Run(kPlain, Ext(0x80, 0x46, 0, 0, U16(app))).data,
            Cat(Text("K"), Cat({0}, Cat(Text(std::string(64, 'N')), {0, 0}))));

  kvtest::TempDir dir("vtcert");
  int status = -1;
  kvtest::RunCapture({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-subj", "/CN=virtual token", "-days", "1", "-keyout", dir.Path("key.pem"),
                      "-outform", "DER", "-out", dir.Path("cert.der")},
                     &status);
  ASSERT_EQ(status, 0);
  const std::vector<unsigned char> der = dir.Read("cert.der");
  ASSERT_GT(der.size(), 100u);
  const Bytes cert(der.begin(), der.end());
  const Bytes container = made.data;
  // The signature certificate (flag and P1 1) first: the exchange place
  // stays empty; then a different exchange certificate beside it.
  const Bytes exchange(cert.rbegin(), cert.rend());
  const Bytes info = Ext(0x80, 0x4A, 0, 0, Cat(U16(app), Text("K")));
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x4C, 0, 0, Cat(Cat(Cat(U16(app), container), {1}), Cat(U32(cert.size()), cert)))),
            0x9000);
  EXPECT_EQ(Run(kPlain, info).data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x4E, 0, 0, Cat(U16(app), container))), 0x6A88);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x4C, 0, 0,
                           Cat(Cat(Cat(U16(app), container), {0}), Cat(U32(exchange.size()), exchange)))),
            0x9000);
  EXPECT_EQ(Run(kPlain, Ext(0x80, 0x4E, 1, 0, Cat(U16(app), container))).data, Cat(U32(cert.size()), cert));
  EXPECT_EQ(Run(kPlain, Ext(0x80, 0x4E, 0, 0, Cat(U16(app), container))).data,
            Cat(U32(exchange.size()), exchange));
  EXPECT_EQ(Run(kPlain, info).data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x44, 0, 0, Cat(U16(app), container))), 0x9000);

  // Without the user PIN a certificate cannot be written, but read.
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(app))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x4C, 0, 0, Cat(Cat(Cat(U16(app), container), {1}), Cat(U32(1), {0x30})))),
            0x6982);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x4E, 1, 0, Cat(U16(app), container))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x48, 0, 0, Cat(U16(app), Text("K")))), 0x6982);
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x48, 0, 0, Cat(U16(app), Text("K")))), 0x9000);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x42, 0, 0, Cat(U16(app), Text("K")))), 0x6A88);
}

// An application takes as many containers as its creation record's byte A
// (10 here, as the device information's byte 230 announces); the next one
// is refused as by a full token, and a deletion makes room again.
TEST_F(CardOsTest, ContainersStopAtTheApplicationsCount) {
  const uint16_t app = CreateAndOpen("APP");
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000);
  EXPECT_EQ(Run(kPlain, NoData(0x80, 0x04)).data.at(230), 10);
  auto create = [&](int i) {
    return Sw(kPlain, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("C" + std::to_string(i)))));
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(create(i), 0x9000) << i;
  EXPECT_EQ(create(10), 0x6A84);
  EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x42, 0, 0, Cat(U16(app), Text("C10")))), 0x6A88);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x48, 0, 0, Cat(U16(app), Text("C3")))), 0x9000);
  EXPECT_EQ(create(10), 0x9000);
  EXPECT_EQ(create(11), 0x6A84);
}

// What clears the security state, one action per case.
TEST_F(CardOsTest, SecurityStateIsClearedByEachRule) {
  struct Case {
    const char* what;
    std::function<void(CardOsTest&, uint16_t)> clear;
  };
  const Case cases[] = {
      {"80 1C", [](CardOsTest& t, uint16_t app) { ASSERT_EQ(t.Sw(kPlain, Ext(0x80, 0x1C, 0, 0, U16(app))), 0x9000); }},
      {"close", [](CardOsTest& t, uint16_t app) {
         ASSERT_EQ(t.Sw(kPlain, Ext(0x80, 0x28, 0, 0, U16(app))), 0x9000);
         ASSERT_EQ(t.Sw(kPlain, Ext(0x80, 0x26, 0, 0, Text("APP"))), 0x9000);
       }},
      {"failed VERIFY", [](CardOsTest& t, uint16_t app) { ASSERT_EQ(t.VerifyPin(app, 0, "bad"), 0x63C4); }},
      {"reset", [](CardOsTest& t, uint16_t) {
         t.Switch(vt::Fault::kCardReset, 0);
         ASSERT_EQ(t.Sw(kPlain, Ext(0x80, 0x26, 0, 0, Text("APP"))), 0x9000);
       }},
      {"unplug", [](CardOsTest& t, uint16_t) {
         ASSERT_EQ(t.bench().Unplug(t.device_), 0);
         ASSERT_EQ(kvslottest::RefreshSlots().removed, std::vector<u32>{1});
         ASSERT_EQ(t.bench().Replug(t.device_), 0);
         ASSERT_EQ(kvslottest::RefreshSlots().added, std::vector<u32>{1});
         ASSERT_EQ(t.Sw(kPlain, Ext(0x80, 0x26, 0, 0, Text("APP"))), 0x9000);
       }},
  };
  const uint16_t app = CreateAndOpen("APP");
  Bytes names;
  for (const Case& c : cases) {
    names = Cat(Cat(names, Text(c.what)), {0});
    ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000) << c.what;
    ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text(c.what)))), 0x9000) << c.what;
    c.clear(*this, app);
    EXPECT_EQ(Sw(kPlain, Ext(0x80, 0x48, 0, 0, Cat(U16(app), Text(c.what)))), 0x6982) << c.what;
  }
  // The persistent part stays: the application and its containers.
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000);
  std::sort(names.begin(), names.end());  // only to compare as a multiset
  Bytes listed = Run(kPlain, Ext(0x80, 0x46, 0, 0, U16(app))).data;
  ASSERT_FALSE(listed.empty());
  listed.pop_back();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names);
}

TEST_F(CardOsTest, FaultSwitchesShapeTheAnswers) {
  // An answer longer than asked.
  Switch(vt::Fault::kLongAnswer, 5);
  EXPECT_EQ(Run(kPlain, GetChallenge(8)).data.size(), 13u);
  EXPECT_EQ(Run(kPlain, GetChallenge(8)).data.size(), 8u);
  // Target 0: one byte beyond the host's 4096-byte answer buffer.
  Switch(vt::Fault::kLongAnswer, 0);
  EXPECT_EQ(Run(kPlain, GetChallenge(8)).rv, 0xE0600005u);
  // A status word for the next command of one instruction.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6581, 0x04, 2), 0);
  EXPECT_EQ(Sw(kPlain, GetChallenge(8)), 0x9000);
  EXPECT_EQ(Sw(kPlain, NoData(0x80, 0x04)), 0x6581);
  EXPECT_EQ(Sw(kChannel, NoData(0x80, 0x04)), 0x6581);
  EXPECT_EQ(Sw(kPlain, NoData(0x80, 0x04)), 0x9000);
  // A length field that announces more than the answer carries.
  const uint16_t app = CreateAndOpen("APP");
  ASSERT_EQ(VerifyPin(app, 1, kUserPin), 0x9000);
  const Bytes container = Run(kPlain, Ext(0x80, 0x40, 0, 0, Cat(U16(app), Text("K")))).data;
  const Bytes cert(300, 0x30);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x4C, 0, 0, Cat(Cat(Cat(U16(app), container), {0}), Cat(U32(300), cert)))), 0x9000);
  const Bytes read = Ext(0x80, 0x4E, 0, 0, Cat(U16(app), container));
  Switch(vt::Fault::kInflatedField, 16);
  EXPECT_EQ(Run(kPlain, read).data, Cat(U32(316), cert));
  Switch(vt::Fault::kInflatedField, 0);
  EXPECT_EQ(Run(kPlain, read).data, Cat(U32(300 + 0x10000), cert));
  EXPECT_EQ(Run(kPlain, read).data, Cat(U32(300), cert));
}

// Commands that carry PINs or keys are taken only through the secure
// session, unless the switch relaxes the checks.
TEST_F(CardOsTest, SecretCarryingCommandsNeedTheSecureSession) {
  const uint16_t app = CreateAndOpen("APP");
  const std::function<Bytes()> commands[] = {
      [&] { return Verify(app, 1, kUserPin, Challenge()); },
      [&] { return ChangePin(app, 1, kUserPin, "abcdef", Challenge()); },
      [&] { return UnblockPin(app, kSoPin, "abcdef", Challenge()); },
      [&] { return Ext(0x80, 0x10, 0, 0, Bytes(16, 0)); },
      [&] { return Ext(0x80, 0x12, 0, 0xFF, Bytes(16, 0)); },
      [] { return CreateApp("OTHER", "12345678", 5, "123456", 3, 0x11); },
  };
  for (const auto& command : commands) {
    const Bytes apdu = command();
    EXPECT_EQ(Sw(kPlain, apdu), 0x6982) << std::hex << int{apdu[1]};
  }
  Switch(vt::Fault::kRelaxAccess, 1);
  for (const auto& command : commands) {
    const Bytes apdu = command();
    EXPECT_NE(Sw(kPlain, apdu), 0x6982) << std::hex << int{apdu[1]};
  }
  EXPECT_EQ(VerifyPin(app, 1, "abcdef"), 0x9000);  // the relaxed UNBLOCK set it
}

// 80 3B 02: the application's remote-authentication parameters, with the
// public key of the token's remote authority: a point of the SM2 curve (as
// OpenSSL sees it), the same for the token's life; a fresh challenge each
// time.
TEST_F(CardOsTest, RemoteAuthenticationParametersCarryTheAuthorityKey) {
  const uint16_t app = CreateAndOpen("APP");
  const Bytes data = Text("request data");
  const auto request = [&](uint16_t id, const Bytes& payload) {
    Bytes body = Cat({0xC0, 0x00, 0x04}, U16(id));
    body = Cat(body, {0x00, 0x00, 0xC1});
    body = Cat(body, U16(static_cast<uint32_t>(payload.size())));
    body = Cat(body, payload);
    return Cat({0x80, 0x3B, 0x02, 0x00, static_cast<uint8_t>(body.size())}, body);
  };
  const Answer first = Run(kChannel, request(app, data));
  ASSERT_EQ(first.sw, 0x9000);
  ASSERT_EQ(first.data.size(), 3u + 48 + 3 + 132);
  EXPECT_EQ(first.data[0], 0xC0);
  EXPECT_EQ(Be32(Bytes{0, 0, first.data[1], first.data[2]}, 0), 48u);
  EXPECT_EQ(Bytes(first.data.begin() + 19, first.data.begin() + 51), Digest(EVP_sha256(), data));
  EXPECT_EQ(Bytes(first.data.begin() + 51, first.data.begin() + 58),
            (Bytes{0xC1, 0x00, 0x84, 0x00, 0x00, 0x01, 0x00}));
  const Bytes xy(first.data.begin() + 58, first.data.begin() + 122);

  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  ASSERT_NE(group, nullptr);
  EC_POINT* point = EC_POINT_new(group);
  Bytes encoded = Cat({0x04}, xy);
  EXPECT_EQ(EC_POINT_oct2point(group, point, encoded.data(), encoded.size(), nullptr), 1);
  EXPECT_EQ(EC_POINT_is_on_curve(group, point, nullptr), 1);
  EC_POINT_free(point);
  EC_GROUP_free(group);

  const Answer second = Run(kChannel, request(app, data));
  ASSERT_EQ(second.sw, 0x9000);
  EXPECT_EQ(Bytes(second.data.begin() + 58, second.data.begin() + 122), xy);
  EXPECT_NE(Bytes(second.data.begin() + 3, second.data.begin() + 19),
            Bytes(first.data.begin() + 3, first.data.begin() + 19));

  // A malformed request, an unknown or closed application.
  EXPECT_EQ(Sw(kChannel, Cat({0x80, 0x3B, 0x02, 0x00, 0x03}, {0xC0, 0x00, 0x04})), 0x6A80);
  EXPECT_EQ(Sw(kChannel, request(0x7777, data)), 0x6A88);
  ASSERT_EQ(Sw(kPlain, Ext(0x80, 0x28, 0, 0, U16(app))), 0x9000);
  EXPECT_EQ(Sw(kChannel, request(app, data)), 0x6985);
}

// 80 3B 03: unblock data that is not C0 0004 appId 0000, C1 and C2 items
// that end where the data ends, is refused before anything else is looked at.
TEST_F(CardOsTest, RemoteUnblockRefusesMalformedData) {
  const uint16_t app = CreateAndOpen("APP");
  const Bytes head = Cat(Cat({0xC0, 0x00, 0x04}, U16(app)), {0x00, 0x00});
  const Bytes items = {0xC1, 0x00, 0x02, 0x11, 0x22, 0xC2, 0x00, 0x01, 0x33};
  const auto unblock = [](const Bytes& body) {
    return Cat({0x80, 0x3B, 0x03, 0x01, static_cast<uint8_t>(body.size())}, body);
  };
  const Bytes malformed[] = {
      head,                                                     // no items
      Cat(Cat(head, items), {0x00}),                            // a byte past the items
      Cat(head, {0xC1, 0x00, 0x05, 0x11, 0x22}),                // a value past the end
      Cat(head, {0xC1, 0x00, 0x00, 0xC3, 0x00, 0x00}),          // another tag than C2
      Cat(Cat({0xC0, 0x00, 0x05}, U16(app)), Cat({0x00, 0x00}, items)),  // C0 of 5
      Cat(Cat({0xC0, 0x00, 0x04}, U16(app)), Cat({0x00, 0x01}, items)),  // not 0000
      Bytes{0xC0, 0x00},                                        // cut short
  };
  for (const Bytes& body : malformed) EXPECT_EQ(Sw(kChannel, unblock(body)), 0x6A80);
  // Well formed, with no challenge fetched: the data passed.
  EXPECT_EQ(Sw(kChannel, unblock(Cat(head, items))), 0x6985);
}
