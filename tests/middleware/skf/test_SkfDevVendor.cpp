// The vendor command routines on the virtual token: each command in the
// token's log is compared byte for byte with the command written here; the
// token's own handling of these commands is scripted (its answer data), so
// the chunked operations join exactly the answers given. Refusals come before
// anything is sent, and an answer that does not fit the caller's buffer is
// refused without a write (the buffers are exact heap blocks under ASan).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "SkfFixture.h"

namespace {

using Bytes = std::vector<u8>;
using skftest::SkfTest;

// The two modes the routines accept; A3 serves as the refused one. A mode goes out as the low byte
// of 80 A2 or 80 A6.
constexpr u32 kModeA2 = 0xA2;
constexpr u32 kModeA6 = 0xA6;
// The low bits decide about the key in the chunked operations: 401 is refused with a key and 402
// without one.
constexpr u32 kSm4Ecb = 0x00000401u;
constexpr u32 kSm4Cbc = 0x00000402u;

// i * 13 alone repeats every 256 bytes. Adding i >> 8 shifts each such run by one, so chunks that
// are swapped or sent twice are noticed: byte 0 is the seed, byte 2048 the seed plus 8.
Bytes Pattern(size_t n, u8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + i * 13 + (i >> 8));
  return out;
}
// The commands carry their numbers with the high byte first. Be16 keeps only the low 16 bits of
// its value.
Bytes Be16(u32 v) { return {static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
Bytes Be32(u32 v) {
  return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
          static_cast<u8>(v)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The class byte is left out because Taken keeps only commands of class 80.
struct Sent {
  u8 ins, p1, p2;
  Bytes data;
  bool operator==(const Sent& o) const {
    return ins == o.ins && p1 == o.p1 && p2 == o.p2 && data == o.data;
  }
};
// Lets a failed comparison print something readable. The bytes are widened to int, since a stream
// would print them as characters.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << std::hex << "80 " << int{s.ins} << ' ' << int{s.p1} << ' ' << int{s.p2} << " +"
            << std::dec << s.data.size() << " bytes";
}

// Builds the application and container directly in the slot layer and then registers SKF handles
// for them, so that the vendor routines can be called with app_ and cnt_ alone. The token-side
// identifiers are kept apart, because those, not the handles, appear in the commands.
class SkfVendorTest : public SkfTest {
 protected:
  void SetUp() override {
    SkfTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so the failure has to be
    // asked for here before going on.
    if (HasFatalFailure()) return;
    u32 size = 0;
    ASSERT_EQ(KvSKF_EnumDev(1, nullptr, &size), SAR_OK);  // starts the slot layer
    u32 slotApp = 0;
    ASSERT_NO_FATAL_FAILURE(
        slottest::PlugTokenWithApp(bench_, "VENDOR", "12345678", "87654321", 6, &device_, &slotApp));
    // The low byte of a slot application handle is the slot number.
    slot_ = slotApp & 0xFF;
    ASSERT_EQ(SlotVerifyPin(slotApp, 1, reinterpret_cast<const u8*>("87654321"), 8), 0u);
    u32 slotCnt = 0;
    ASSERT_EQ(SlotCntCreate(slotApp, "VENDORCNT", &slotCnt), 0u);
    ASSERT_EQ(SlotGetIdViaHandle(slotApp, 0, 1, &appId_), 0u);
    ASSERT_EQ(SlotGetIdViaHandle(slotCnt, 1, 2, &cntId_), 0u);
    const SkfHandle dev = Connect(slot_);
    SkfAppRec app = {};
    app.u8DevHandle = dev;
    app.u4SlotId = slot_;
    std::strcpy(app.szName, "VENDOR");
    app.u4SlotApp = slotApp;
    // Fills in app.u8Handle, which the container record below refers to; the application must
    // therefore be registered first.
    ASSERT_EQ(SkfNewAppHandle(&app), 0u);
    SkfCntRec cnt = {};
    cnt.u8DevHandle = dev;
    cnt.u8AppHandle = app.u8Handle;
    cnt.u4SlotId = slot_;
    cnt.u4SlotApp = slotApp;
    cnt.u4SlotCnt = slotCnt;
    ASSERT_EQ(SkfNewCntHandle(&cnt), 0u);
    app_ = SkfHandleToArg(static_cast<SkfHandle>(app.u8Handle));
    cnt_ = SkfHandleToArg(static_cast<SkfHandle>(cnt.u8Handle));
    // Throws away what the set-up itself sent, so a test's first Taken sees its own commands only.
    Taken();
  }
  // Answers scripted for the same instruction are used in the order given, which the two A8 chunks
  // below rely on.
  void Script(u8 ins, const Bytes& answer = {}) {
    ASSERT_EQ(bench_.ScriptAnswer(device_, ins, answer), 0);
  }
  // The vendor commands the token received since the last call.
  std::vector<Sent> Taken() {
    std::vector<Sent> out;
    // Empties the whole log, including the commands that the filter below drops.
    for (const vt::VtCommandRecord& r : bench_.CommandLogWithData(device_, true)) {
      if (r.cla != 0x80) continue;
      switch (r.ins) {
        // An instruction missing from this list is dropped silently, and a test that expects
        // nothing to be sent would then pass wrongly. A new vendor command has to be added here.
        case 0xA0: case 0x3E: case 0x3C: case 0xC3: case 0xA4: case 0xA6: case 0xA8:
        case 0xAA: case 0xAC: case 0xAE: case 0xB0: case 0xB2: case 0xBC: case 0xBE:
          out.push_back({r.ins, r.p1, r.p2, r.data});
          break;
        default: break;
      }
    }
    return out;
  }
  // The 6 bytes that open each chunked command. The operation number is the one answered to 80 C3,
  // or 80 and the mode when that step is left out.
  Bytes Prefix(u32 opNumber) const { return Cat({Be16(appId_), {0xFF, 0xFF}, Be16(opNumber)}); }

  uint32_t device_ = 0;
  u32 slot_ = 0;
  u32 appId_ = 0;
  u32 cntId_ = 0;
  SkfHandleArg app_ = nullptr;
  SkfHandleArg cnt_ = nullptr;
};

TEST_F(SkfVendorTest, ContainerRecordImport) {
  // An ECCCIPHERBLOB-shaped record with 20 bytes of cipher.
  Bytes record = Pattern(SKF_ECC_CIPHER_HEADER + 20, 0x21);
  const u32 cipherLen = 20;
  std::memcpy(record.data() + SKF_ECC_CIPHER_LEN_AT, &cipherLen, 4);
  Script(0xA0);
  ASSERT_EQ(SkfEntryHCntParse(cnt_, kModeA2, record.data()), 0u);
  // The blob's X and Y fields are 64 bytes wide with a 256-bit value in the right half. Hence the
  // slices at 32 and 96; bytes 0 to 31 and 64 to 95 are not sent. The slice at 128 is the hash.
  const auto r = [&](size_t at, size_t n) { return Bytes(record.begin() + at, record.begin() + at + n); };
  // 124 counts what follows it: 4 fixed bytes, three slices of 32, the 4-byte cipher length and 20
  // bytes of cipher. The length lies in the record in the machine's byte order but is sent high
  // byte first.
  const Bytes data = Cat({Be16(appId_), Be16(cntId_), {0x00, 0x00, 0x04, 0x03}, Be32(124),
                          {0x00, 0x00, 0x01, 0x00}, r(32, 32), r(96, 32), r(128, 32), Be32(20),
                          r(164, 20)});
  EXPECT_EQ(Taken(), (std::vector<Sent>{{0xA0, 0x80, 0xA2, data}}));

  EXPECT_EQ(SkfEntryHCntParse(cnt_, 0xA3, record.data()), 0xE0500007u);
  EXPECT_EQ(SkfEntryHCntParse(cnt_, kModeA6, nullptr), SAR_FAIL);
  // Carries the container kind in its top byte but was never registered. A registered handle of
  // another kind gets the same code below.
  const SkfHandle unknown = SKF_KIND_CONTAINER << 24 | 0x00123456;
  EXPECT_EQ(SkfEntryHCntParse(SkfHandleToArg(unknown), kModeA2, record.data()), 0xE0500005u);
  EXPECT_EQ(SkfEntryHCntParse(app_, kModeA2, record.data()), 0xE0500005u) << "an application";
  // A cipher length beyond the command buffer is refused unsent.
  const u32 huge = 4000;
  std::memcpy(record.data() + SKF_ECC_CIPHER_LEN_AT, &huge, 4);
  // The record really grows to the length it claims, so a read of the cipher would stay within the
  // buffer and the refusal is due to the size alone.
  record.resize(SKF_ECC_CIPHER_HEADER + huge);
  EXPECT_EQ(SkfEntryHCntParse(cnt_, kModeA2, record.data()), SAR_FAIL);
  EXPECT_TRUE(Taken().empty());
}

TEST_F(SkfVendorTest, SingleCommands) {
  const Bytes data = Pattern(32, 0x40);
  Script(0x3E);
  ASSERT_EQ(SkfEntryVendorApdu3E(app_, data.data(), 32), 0u);
  EXPECT_EQ(Taken(), (std::vector<Sent>{{0x3E, 0, 0, Cat({Be16(appId_), Be16(32), data})}}));
  // 2064 is a whole number of 16-byte blocks (129) and is refused for its size; 40 is refused
  // because it is not a whole number of blocks.
  const Bytes longer = Pattern(2064, 1);
  EXPECT_EQ(SkfEntryVendorApdu3E(app_, longer.data(), 40), SAR_FAIL);
  EXPECT_EQ(SkfEntryVendorApdu3E(app_, longer.data(), 2064), SAR_FAIL);
  EXPECT_EQ(SkfEntryVendorApdu3E(app_, nullptr, 16), SAR_FAIL);
  EXPECT_TRUE(Taken().empty());
  EXPECT_EQ(SkfEntryVendorApdu3E(SkfHandleToArg(SKF_KIND_APP << 24 | 0x00ABCDEF), data.data(), 32),
            0xE0500006u);
  // The token's 6982.
  ASSERT_EQ(bench_.ForceStatus(device_, 0x6982, 0x3E), 0);
  // The status word is translated into the routine's own code. This command did reach the token,
  // so the log is emptied afterwards.
  EXPECT_EQ(SkfEntryVendorApdu3E(app_, data.data(), 32), 0xE0500001u);
  Taken();

  // 80 3C: the answer without its PKCS#7 padding.
  const Bytes secret = Pattern(20, 0x77);
  // PKCS#7 fills with the number of bytes added: 20 bytes need 12 to reach 32, each of value 12.
  Bytes padded = secret;
  padded.resize(32, 12);
  Script(0x3C, padded);
  u32 length = 0;
  // A null buffer still sends the command. The length returned is that of the padded answer, an
  // upper bound: 32 where 20 bytes are enough in the end.
  ASSERT_EQ(SkfEntryVendorApdu3C(app_, kModeA6, 0x5A5A, nullptr, &length), 0u);
  EXPECT_EQ(length, 32u) << "the raw answer's length";
  // The 5A5A argument shows up nowhere in the command: only the application's identifier and the
  // mode are sent.
  EXPECT_EQ(Taken(), (std::vector<Sent>{{0x3C, 0, 0, Cat({Be16(appId_), {0x80, 0xA6}})}}));
  Script(0x3C, padded);
  // Exactly the unpadded size, so writing the 32 raw bytes would run past the block.
  std::unique_ptr<u8[]> out(new u8[20]);
  length = 20;
  ASSERT_EQ(SkfEntryVendorApdu3C(app_, kModeA2, 0, out.get(), &length), 0u);
  EXPECT_EQ(Bytes(out.get(), out.get() + length), secret);
  // A buffer of 19 bytes: refused with the length needed, nothing written.
  Script(0x3C, padded);
  std::unique_ptr<u8[]> shorter(new u8[19]);
  std::memset(shorter.get(), 0xEE, 19);
  length = 19;
  EXPECT_EQ(SkfEntryVendorApdu3C(app_, kModeA2, 0, shorter.get(), &length), SAR_FAIL);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(Bytes(shorter.get(), shorter.get() + 19), Bytes(19, 0xEE));
  EXPECT_EQ(SkfEntryVendorApdu3C(app_, 0xA3, 0, out.get(), &length), 0xE0500007u);
  EXPECT_EQ(SkfEntryVendorApdu3C(app_, kModeA2, 0, out.get(), nullptr), SAR_FAIL);
}

TEST_F(SkfVendorTest, ChunkedOperation) {
  const Bytes iv = Pattern(16, 0x90);
  // SM4-ECB with the initial-value step, 2048 bytes in one command.
  const Bytes data = Pattern(2048, 3);
  const Bytes answer = Pattern(2048, 0x61);
  // The first two bytes are the operation number, high byte first, and return as 1234 in the later
  // prefixes. The third byte has no effect.
  Script(0xC3, {0x12, 0x34, 0x99});
  Script(0xA4);
  Script(0xA6, answer);
  std::vector<u8> out(2048);
  u32 length = 2048;
  ASSERT_EQ(SkfEntryVendorApduC3A(app_, kModeA2, kSm4Ecb, nullptr, 0, 1, iv.data(), 16,
                                  data.data(), 2048, out.data(), &length),
            0u);
  EXPECT_EQ(length, 2048u);
  EXPECT_EQ(out, answer);
  // The initial value travels in C3 alone. The A4 that follows has a key length of zero and no key
  // bytes, and the 2048 bytes of data fit in a single closing A6.
  EXPECT_EQ(Taken(), (std::vector<Sent>{
                         {0xC3, 0, 0, Cat({Be16(appId_), {0xFF, 0xFF, 0x80, 0xA2}, Be32(kSm4Ecb),
                                           Be32(16), iv})},
                         {0xA4, 0, 0, Cat({Prefix(0x1234), Be32(kSm4Ecb), Be16(0), Bytes(8, 0)})},
                         {0xA6, 0, 0, Cat({Prefix(0x1234), data})},
                     }));

  // 4608 bytes with a key and no initial value: A8, A8, AA, the answers
  // joined in order.
  const Bytes key = Pattern(16, 0x0F);
  // 4608 is 2048 + 2048 + 512: two full chunks under A8 and the remainder under the closing AA.
  const Bytes big = Pattern(4608, 9);
  const Bytes a1 = Pattern(2048, 1), a2 = Pattern(2048, 2), a3 = Pattern(512, 3);
  Script(0xA4);
  Script(0xA8, a1);
  Script(0xA8, a2);
  Script(0xAA, a3);
  out.assign(4608, 0);
  length = 4608;
  ASSERT_EQ(SkfEntryVendorApduC3A(app_, kModeA6, 0x00000402, key.data(), 16, 0, nullptr, 0,
                                  big.data(), 4608, out.data(), &length),
            0u);
  EXPECT_EQ(out, Cat({a1, a2, a3}));
  const auto slice = [&](size_t at, size_t n) { return Bytes(big.begin() + at, big.begin() + at + n); };
  // Without the initial-value step there is no C3 and no number from the token, so every prefix
  // carries 80 A6, made from the mode.
  EXPECT_EQ(Taken(), (std::vector<Sent>{
                         {0xA4, 0, 0, Cat({Prefix(0x80A6), Be32(0x402), Be16(16), key, Bytes(8, 0)})},
                         {0xA8, 0, 0, Cat({Prefix(0x80A6), slice(0, 2048)})},
                         {0xA8, 0, 0, Cat({Prefix(0x80A6), slice(2048, 2048)})},
                         {0xAA, 0, 0, Cat({Prefix(0x80A6), slice(4096, 512)})},
                     }));

  // The B family uses its own instructions.
  Script(0xAC);
  // AC and AE take the places that A4 and A6 have in the other family; the layout of the data
  // command is the same.
  Script(0xAE, Pattern(32, 5));
  length = 32;
  ASSERT_EQ(SkfEntryVendorApduC3B(app_, kModeA2, kSm4Ecb, nullptr, 0, 0, nullptr, 0, data.data(),
                                  32, out.data(), &length),
            0u);
  const std::vector<Sent> sentB = Taken();
  ASSERT_EQ(sentB.size(), 2u);
  EXPECT_EQ(sentB[0].ins, 0xAC);
  EXPECT_EQ(sentB[1], (Sent{0xAE, 0, 0, Cat({Prefix(0x80A2), Bytes(data.begin(), data.begin() + 32)})}));
}

TEST_F(SkfVendorTest, ChunkedRefusals) {
  const Bytes data = Pattern(64, 3);
  const Bytes key = Pattern(16, 1);
  std::vector<u8> out(64);
  u32 length = 64;
  const struct {
    u32 mode, alg;
    const u8* key;
    // Each row breaks a single rule and keeps the rest valid, so its result can be traced to that
    // rule.
    u32 keyLen, ivFlag, ivLen, dataLen, result;
  } refused[] = {
      {0xA3, kSm4Ecb, nullptr, 0, 0, 0, 64, 0xE0500007u},
      {kModeA2, kSm4Ecb, key.data(), 16, 0, 0, 64, SAR_FAIL},  // ECB takes no key
      {kModeA2, kSm4Cbc, nullptr, 0, 0, 0, 64, SAR_FAIL},      // CBC needs one
      {kModeA2, kSm4Ecb, nullptr, 0, 0, 0, 40, SAR_FAIL},      // not whole units
      {kModeA2, kSm4Ecb, nullptr, 0, 1, 8, 64, SAR_FAIL},      // a short IV
  };
  // The initial-value pointer is never null here, so the last row is refused for its length of 8
  // and not for a missing buffer.
  for (const auto& c : refused) {
    EXPECT_EQ(SkfEntryVendorApduC3A(app_, c.mode, c.alg, c.key, c.keyLen, c.ivFlag, data.data(),
                                    c.ivLen, data.data(), c.dataLen, out.data(), &length),
              c.result);
  }
  EXPECT_TRUE(Taken().empty());

  // A null output asks for the data length; a smaller capacity fails.
  Script(0xA4);
  length = 0;
  ASSERT_EQ(SkfEntryVendorApduC3A(app_, kModeA2, kSm4Ecb, nullptr, 0, 0, nullptr, 0, data.data(),
                                  64, nullptr, &length),
            0u);
  EXPECT_EQ(length, 64u);
  Script(0xA4);
  // 48 is a whole number of blocks but less than the 64 bytes the output needs.
  length = 48;
  EXPECT_EQ(SkfEntryVendorApduC3A(app_, kModeA2, kSm4Ecb, nullptr, 0, 0, nullptr, 0, data.data(),
                                  64, out.data(), &length),
            SAR_FAIL);
  // An answer longer than its chunk is not appended; nothing is written.
  Script(0xA4);
  // 80 bytes come back for a chunk of 64. Appending them would exceed the caller's 64-byte block,
  // and the EE filling shows that not even a part was copied.
  Script(0xA6, Pattern(80, 1));
  std::unique_ptr<u8[]> exact(new u8[64]);
  std::memset(exact.get(), 0xEE, 64);
  length = 64;
  EXPECT_EQ(SkfEntryVendorApduC3A(app_, kModeA2, kSm4Ecb, nullptr, 0, 0, nullptr, 0, data.data(),
                                  64, exact.get(), &length),
            SAR_FAIL);
  EXPECT_EQ(Bytes(exact.get(), exact.get() + 64), Bytes(64, 0xEE));

  // X: SM4-CBC only; its one answer is copied only when it fits.
  EXPECT_EQ(SkfEntryVendorApduX(app_, kModeA2, kSm4Ecb, key.data(), 16, 0, nullptr, 0,
                                data.data(), 64, out.data(), &length),
            SAR_FAIL);
  Script(0xBC);
  Script(0xBE, Pattern(96, 4));
  length = 64;
  EXPECT_EQ(SkfEntryVendorApduX(app_, kModeA2, kSm4Cbc, key.data(), 16, 0, nullptr, 0,
                                data.data(), 64, exact.get(), &length),
            SAR_FAIL);
  // The length needed is reported although the call fails and the buffer stays as it was.
  EXPECT_EQ(length, 96u);
  EXPECT_EQ(Bytes(exact.get(), exact.get() + 64), Bytes(64, 0xEE));
  Script(0xBC);
  Script(0xBE, Pattern(64, 4));
  length = 64;
  ASSERT_EQ(SkfEntryVendorApduX(app_, kModeA6, kSm4Cbc, key.data(), 16, 0, nullptr, 0,
                                data.data(), 64, exact.get(), &length),
            0u);
  EXPECT_EQ(Bytes(exact.get(), exact.get() + 64), Pattern(64, 4));
  // The log was last emptied after the table of refusals, so it also holds the commands of the
  // calls in between. Only the last two belong to the successful one.
  const std::vector<Sent> sent = Taken();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), (Sent{0xBE, 0, 0, Cat({Prefix(0x80A6), data})}));
  EXPECT_EQ(sent[sent.size() - 2],
            (Sent{0xBC, 0, 0, Cat({Prefix(0x80A6), Be32(kSm4Cbc), Be16(16), key, Bytes(8, 0)})}));
}

// A key or a one-command data block that would not fit the 4096-byte command
// buffer is refused before the first command (80 C3) goes out.
TEST_F(SkfVendorTest, ALaterCommandThatWouldNotFitIsRefusedBeforeTheFirst) {
  const Bytes iv = Pattern(16, 0x90);
  // The 27 bytes are 7 of command header, 6 of prefix, 4 of algorithm, 2 of key length and 8
  // zeros. 4080 + 27 is 4107, over the 4096 allowed.
  const Bytes key = Pattern(4080, 1);  // 27 bytes of key command besides it
  const Bytes data = Pattern(4096, 2);
  std::vector<u8> out(4096);
  u32 length = 4096;
  // With this answer ready, a C3 sent too early would succeed and show up in the log, so the empty
  // log proves that the sizes are checked first.
  Script(0xC3, {0x12, 0x34});
  EXPECT_EQ(SkfEntryVendorApduC3A(app_, kModeA2, kSm4Cbc, key.data(), 4080, 1, iv.data(), 16,
                                  data.data(), 16, out.data(), &length),
            SAR_FAIL);
  // The key is short here and the data is too long: 4096 bytes with 7 of header and 6 of prefix
  // make 4109.
  EXPECT_EQ(SkfEntryVendorApduX(app_, kModeA2, kSm4Cbc, key.data(), 16, 1, iv.data(), 16,
                                data.data(), 4096, out.data(), &length),
            SAR_FAIL);
  EXPECT_TRUE(Taken().empty());
  // The largest that fit: a key of 4069 bytes, 4080 bytes of data at once.
  Script(0xBC);
  Script(0xBE, Pattern(16, 3));
  length = 4096;
  // 4069 + 27 is exactly 4096. For the data, 4080 + 13 is 4093, and one more block of 16 would not
  // fit. The key length is measured against the buffer, not against the cipher's key size.
  EXPECT_EQ(SkfEntryVendorApduX(app_, kModeA2, kSm4Cbc, key.data(), 4069, 0, nullptr, 0,
                                data.data(), 4080, out.data(), &length),
            0u);
  const std::vector<Sent> sent = Taken();
  ASSERT_EQ(sent.size(), 2u);
  // The log counts the data without the 7-byte header: 4069 + 20 for the key command and 4080 + 6
  // for the data command.
  EXPECT_EQ(sent[0].data.size(), 4089u);
  EXPECT_EQ(sent[1].data.size(), 4086u);
}

}  // namespace
