// The extension's VERIFY and CHANGE PIN commands and the UNBLOCK PIN command,
// byte for byte against blocks, cryptograms and MACs computed here with
// OpenSSL (SHA-1, SM4-ECB, SM4 CBC-MAC), over the scripted token.
#include <functional>
#include <string>

#include "CosContextFixture.h"
#include "CosPinCmd.h"
#include "CosPinReference.h"
#include "CosServices.h"

using namespace costest;

namespace {

constexpr u32 kAppIndex = 1;
// Commands carry the id high byte first, so 0x0102 appears as 01 02 right after the seven-byte
// header in the heads expected below.
constexpr u32 kAppId = 0x0102;
const Bytes kChallenge = Hex("11 22 33 44 55 66 77 88");
const Bytes kChallenge2 = Hex("A1 B2 C3 D4 E5 F6 07 18");
const Bytes kGetChallenge = Hex("80 50 00 00 00 00 08");

// Each test starts with device information seeded and one application open at index 1. GET
// CHALLENGE reads that information, so a command that needs a challenge depends on the seeding.
class PinCmdTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    SeedDeviceInfo(1024);
    OpenApp(kAppIndex, "APP", kAppId);
  }
  // Does no bounds check: from + n must not pass the end of b, which is why the tests assert a
  // command's length before slicing it.
  Bytes Slice(const Bytes& b, size_t from, size_t n) const {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
  }
};

TEST_F(PinCmdTest, PinKeyIsTheFirstSixteenBytesOfSha1) {
  // SHA-1 gives 20 bytes and an SM4 key takes 16, so the last four digest bytes play no part.
  const Bytes pin = PinOf("12345678");
  u8 key[COS_PIN_KEY_SIZE];
  ASSERT_EQ(CosPinKey(pin.data(), static_cast<u32>(pin.size()), key), 0u);
  EXPECT_EQ(Bytes(key, key + 16), RefPinKey(pin));
}

TEST_F(PinCmdTest, VerifyCarriesTheChallengeEncipheredUnderThePinKey) {
  // Types 1 and 2 share instruction 18 and differ in P2; type 5 uses instruction 33 and has E1 10
  // where the others have the application id. Lc is 0x12 in all three: two bytes of id or tag and
  // length, then 16 of cryptogram.
  const struct {
    u32 pinType;
    const char* head;
    bool userSoBlock;
  } cases[] = {
      {1, "80 18 00 01 00 00 12 01 02", true},
      {2, "80 18 00 00 00 00 12 01 02", true},
      {5, "80 33 00 00 00 00 12 E1 10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinType);
    Token().sent.clear();
    // A 6-byte and a 23-byte PIN must give commands of the same size, because the PIN enters only
    // through its 16-byte key.
    for (const char* text : {"123456", "a much longer user PIN!"}) {
      const Bytes pin = PinOf(text);
      // One reply is enough: the function fetches a challenge and hands the finished VERIFY back
      // in apdu without sending it.
      Queue(Ok(kChallenge));
      u8 apdu[4096];
      u32 length = 0;
      ASSERT_EQ(CosExtVerifyPinCmd(kSlot, kAppIndex, c.pinType, pin.data(),
                                   static_cast<u32>(pin.size()), apdu, &length),
                0u);
      // Seven header bytes plus the 18 that Lc counts.
      ASSERT_EQ(length, 25u);
      const Bytes command(apdu, apdu + length);
      EXPECT_EQ(Slice(command, 0, 9), Hex(c.head));
      // The block never depends on the PIN; only the key does.
      Bytes block = c.userSoBlock ? Concat({Hex("08 00"), kChallenge, Hex("80 00 00 00 00 00")})
                                  : Concat({kChallenge, Bytes(8, 0)});
      EXPECT_EQ(Slice(command, 9, 16), RefSm4Ecb(RefPinKey(pin), block));
      ASSERT_FALSE(Sent().empty());
      EXPECT_EQ(Sent().back().command, kGetChallenge);
      EXPECT_EQ(Sent().back().mode, kPlain);
    }
  }
}

TEST_F(PinCmdTest, VerifyRefusesOtherPinTypesAndUnknownApplications) {
  u8 apdu[4096];
  u32 length = 0;
  const Bytes pin = PinOf("123456");
  // Types 4 and 6 exist elsewhere in the driver, but this command has no form for them.
  for (const u32 pinType : {0u, 3u, 4u, 6u})
    EXPECT_EQ(CosExtVerifyPinCmd(kSlot, kAppIndex, pinType, pin.data(), 6, apdu, &length),
              0xE0602000u);
  // Index 7 is in range but has no open application, while 256 lies past the last index, 255; the
  // two give different errors. Both are found before a challenge is requested.
  EXPECT_EQ(CosExtVerifyPinCmd(kSlot, 7, 1, pin.data(), 6, apdu, &length), 0xE0603107u);
  EXPECT_EQ(CosExtVerifyPinCmd(kSlot, 256, 1, pin.data(), 6, apdu, &length), 0xE0603005u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PinCmdTest, ChangePinEnciphersTheNewBlockAndMacsTheCommand) {
  const struct {
    // The lengths sit on the block boundaries. The PIN block adds three bytes before rounding up
    // to 16: 13 + 3 = 16 stays in one block, 14 + 3 = 17 takes two, and 29 + 3 = 32 just fills
    // them.
    u32 newLen;
    u32 cipherLen;
  } cases[] = {{6, 16}, {13, 16}, {14, 32}, {29, 32}};
  const Bytes oldPin = PinOf("old-pin-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newLen);
    const Bytes newPin(c.newLen, static_cast<u8>('0' + c.newLen % 10));
    Queue(Ok(kChallenge2));
    u8 apdu[4096];
    u32 length = 0;
    ASSERT_EQ(CosExtChangePinCmd(kSlot, kAppIndex, 1, oldPin.data(),
                                 static_cast<u32>(oldPin.size()), newPin.data(), c.newLen, apdu,
                                 &length),
              0u);
    // Nine bytes of head before the cipher and four of MAC after it.
    ASSERT_EQ(length, c.cipherLen + 13);
    const Bytes command(apdu, apdu + length);
    // Lc counts the id, the cipher and the MAC: 2 + 16 + 4 = 0x16 for one block, 0x26 for two.
    EXPECT_EQ(Slice(command, 0, 9),
              Concat({Hex("84 16 00 01 00 00"), {static_cast<u8>(c.cipherLen + 6)}, Hex("01 02")}));
    const Bytes key = RefPinKey(oldPin);
    EXPECT_EQ(Slice(command, 9, c.cipherLen), RefSm4Ecb(key, RefNewPinBlock(newPin)));
    // The eight challenge bytes are padded with zeros to the 16-byte SM4 block to form the MAC's
    // starting vector.
    const Bytes iv = Concat({kChallenge2, Bytes(8, 0)});
    // The MAC covers the header too, and Lc there already includes the MAC's four bytes, so Lc has
    // to be final before the MAC is computed.
    EXPECT_EQ(Slice(command, 9 + c.cipherLen, 4),
              RefSm4Mac(key, iv, Slice(command, 0, 9 + c.cipherLen)));
  }
  // The 6-byte case of the SO PIN: P2 00, Lc 22, 29 bytes.
  Queue(Ok(kChallenge2));
  u8 apdu[4096];
  u32 length = 0;
  const Bytes newPin = PinOf("654321");
  ASSERT_EQ(CosExtChangePinCmd(kSlot, kAppIndex, 2, oldPin.data(), 9, newPin.data(), 6, apdu,
                               &length),
            0u);
  EXPECT_EQ(length, 29u);
  EXPECT_EQ(Bytes(apdu, apdu + 9), Hex("84 16 00 00 00 00 16 01 02"));
}

TEST_F(PinCmdTest, ChangePinOfType5CarriesTheNewKeyAndMacsTheCipherOnly) {
  // The new PIN is longer than the old one, yet the command stays at 29 bytes: type 5 sends the
  // new PIN's 16-byte key and no padded PIN block.
  const Bytes oldPin = PinOf("dev-old"), newPin = PinOf("dev-new-longer");
  Queue(Ok(kChallenge2));
  u8 apdu[4096];
  u32 length = 0;
  ASSERT_EQ(CosExtChangePinCmd(kSlot, kAppIndex, 5, oldPin.data(), 7, newPin.data(),
                               static_cast<u32>(newPin.size()), apdu, &length),
            0u);
  ASSERT_EQ(length, 29u);
  const Bytes command(apdu, apdu + length);
  // 0x14 counts 16 bytes of cipher and four of MAC; Lc 0x16 adds the two bytes E2 14.
  EXPECT_EQ(Slice(command, 0, 9), Hex("80 33 00 00 00 00 16 E2 14"));
  const Bytes key = RefPinKey(oldPin);
  const Bytes cipher = RefSm4Ecb(key, RefPinKey(newPin));
  EXPECT_EQ(Slice(command, 9, 16), cipher);
  EXPECT_EQ(Slice(command, 25, 4), RefSm4Mac(key, Concat({kChallenge2, Bytes(8, 0)}), cipher));
}

TEST_F(PinCmdTest, ChangePinRefusesNewPinsTheBlockCannotHold) {
  // 30 bytes would need 33 with the block's overhead, one more than the two blocks CHANGE PIN
  // allows.
  const Bytes oldPin = PinOf("123456"), newPin(30, '7');
  u8 apdu[4096];
  u32 length = 0;
  EXPECT_EQ(CosExtChangePinCmd(kSlot, kAppIndex, 1, oldPin.data(), 6, newPin.data(), 30, apdu,
                               &length),
            0xE0603004u);
  EXPECT_EQ(CosExtChangePinCmd(kSlot, kAppIndex, 3, oldPin.data(), 6, newPin.data(), 6, apdu,
                               &length),
            0xE0602000u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PinCmdTest, UnblockIsBuiltUnderTheSoKeyAndSentThroughTheSession) {
  const Bytes soPin = PinOf("admin-pin"), newPin = PinOf("123456");
  // Unlike the two builders above, this function sends its command itself, so a second reply is
  // needed. It also takes the application's id and not its index.
  Queue(Ok(kChallenge));
  Queue(Ok());
  ASSERT_EQ(CosUnblockPinCmd(kSlot, kAppId, soPin.data(), static_cast<u32>(soPin.size()),
                             newPin.data(), 6),
            0u);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].command, kGetChallenge);
  const Bytes& command = Sent()[1].command;
  EXPECT_EQ(Sent()[1].mode, kChannel);
  ASSERT_EQ(command.size(), 29u);
  EXPECT_EQ(Slice(command, 0, 9), Hex("84 1A 00 00 00 00 16 01 02"));
  const Bytes key = RefPinKey(soPin);
  EXPECT_EQ(Slice(command, 9, 16), RefSm4Ecb(key, RefNewPinBlock(newPin)));
  EXPECT_EQ(Slice(command, 25, 4),
            RefSm4Mac(key, Concat({kChallenge, Bytes(8, 0)}), Slice(command, 0, 25)));
}

TEST_F(PinCmdTest, UnblockMapsItsStatusWordAndRefusesLongPins) {
  const Bytes soPin = PinOf("admin-pin");
  // UNBLOCK has a 64-byte area: 62 + 3 = 65 is refused, while 61 + 3 = 64 fits and gives 9 + 64 +
  // 4 = 77 bytes.
  const Bytes newPin(62, '1');
  EXPECT_EQ(CosUnblockPinCmd(kSlot, kAppId, soPin.data(), 9, newPin.data(), 62), 0xE0603004u);
  EXPECT_TRUE(Sent().empty());
  // 61 bytes fit the 64-byte area: a 64-byte cipher, 77 bytes in all.
  Queue(Ok(kChallenge));
  Queue(Sw(0x6986));
  EXPECT_EQ(CosUnblockPinCmd(kSlot, kAppId, soPin.data(), 9, newPin.data(), 61), 0xE0603015u);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].command.size(), 77u);
  Queue(Ok(kChallenge));
  Queue(Sw(0x63C2));
  // 6986 has an error code of its own; 63C2 is passed on as the low half of 0xE06163C2, so the
  // caller can read the tries left.
  EXPECT_EQ(CosUnblockPinCmd(kSlot, kAppId, soPin.data(), 9, newPin.data(), 6), 0xE06163C2u);
}

// A challenge of any length but 8 is no challenge this command asked for:
// the PIN command ends with an error, and nothing follows GET CHALLENGE.
TEST_F(PinCmdTest, ChallengeOfTheWrongLengthEndsThePinCommandBeforeAnythingIsSent) {
  const Bytes pin = PinOf("12345678"), newPin = PinOf("24681357");
  const struct {
    const char* what;
    std::function<u32()> run;
  } commands[] = {
      {"verify",
       [&] {
         u8 apdu[4096];
         u32 length = 0;
         return CosExtVerifyPinCmd(kSlot, kAppIndex, 1, pin.data(), 8, apdu, &length);
       }},
      {"change",
       [&] {
         u8 apdu[4096];
         u32 length = 0;
         return CosExtChangePinCmd(kSlot, kAppIndex, 1, pin.data(), 8, newPin.data(), 8, apdu,
                                   &length);
       }},
      {"unblock", [&] { return CosUnblockPinCmd(kSlot, kAppId, pin.data(), 8, newPin.data(), 8); }},
  };
  for (const auto& c : commands) {
    // Empty, one short, one over and double the expected eight bytes.
    for (const Bytes& challenge : {Bytes{}, Bytes(7, 0x5A), Bytes(9, 0x5A), Bytes(16, 0x5A)}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(challenge.size()));
      Token().sent.clear();
      Queue(Ok(challenge));
      // A spare success reply: a command that wrongly went on would get an answer and show up as a
      // second exchange.
      Queue(Ok());
      EXPECT_EQ(c.run(), 0xE0600003u);
      ASSERT_EQ(Sent().size(), 1u);
      EXPECT_EQ(Sent()[0].command, kGetChallenge);
      // The spare reply is still queued and would otherwise answer the next round's GET CHALLENGE.
      Token().replies.clear();
    }
  }
}

TEST_F(PinCmdTest, PinBlockOfTheExtensionIsThePinItself) {
  const Bytes pin = PinOf("123456");
  u8 out[16];
  // The length is capacity on entry and size on return. Three is too small for six bytes, so the
  // call fails but still reports 6; the capacity must be set again before the retry.
  u32 length = 3;
  EXPECT_EQ(CosExtPinToBlock(kSlot, pin.data(), 6, out, &length), 0xE0600005u);
  EXPECT_EQ(length, 6u);
  length = sizeof out;
  ASSERT_EQ(CosExtPinToBlock(kSlot, pin.data(), 6, out, &length), 0u);
  EXPECT_EQ(Bytes(out, out + length), pin);
}

}  // namespace
