// The SKF interface as an application meets it: a C client of its own
// (written against a GM/T 0016 header of the test's own) loads the test
// library with dlopen in a process of its own and works on the virtual token.
// Device information is checked against a packed DEVINFO written here and the
// token's own 80 04 answer; device authentication against SM4 cryptograms
// made with OpenSSL; the slot lock between two client processes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SkfClientPeer.h"
#include "SlotLayerFixture.h"

namespace {

// GM/T 0016 DEVINFO, packed, as the standard lays it out.
#pragma pack(push, 1)
struct GmtDevInfo {
  uint8_t version[2];
  char manufacturer[64];
  char issuer[64];
  char label[32];
  char serial[32];
  uint8_t hwVersion[2];
  uint8_t fwVersion[2];
  uint32_t algSymCap;
  uint32_t algAsymCap;
  uint32_t algHashCap;
  uint32_t devAuthAlgId;
  uint32_t totalSpace;
  uint32_t freeSpace;
  uint32_t maxEccBufferSize;
  uint32_t maxBufferSize;
  uint8_t reserved[64];
};
#pragma pack(pop)
// Packing matters here: 2 + 64 + 64 + 32 + 32 + 2 + 2 gives 198 for algSymCap, which natural
// alignment would move to 200. Six 32-bit fields then lead to 222, two more to 230, and 64
// reserved bytes to 294.
static_assert(sizeof(GmtDevInfo) == 294, "DEVINFO size");
static_assert(offsetof(GmtDevInfo, algSymCap) == 198, "AlgSymCap offset");
static_assert(offsetof(GmtDevInfo, maxEccBufferSize) == 222, "MaxECCBufferSize offset");
static_assert(offsetof(GmtDevInfo, reserved) == 230, "Reserved offset");

// The array holds 17 bytes with its NUL; the key is the first 16 only.
constexpr char kDefaultDeviceKey[] = "1234567812345678";

// SM4-ECB of one block, by OpenSSL.
std::vector<uint8_t> Sm4Block(const std::vector<uint8_t>& key, const std::vector<uint8_t>& block) {
  // One spare block, since the cipher may write more than its input length; the resize at the end
  // cuts the result to what was written.
  std::vector<uint8_t> out(block.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
  // With padding on, a 16-byte block would come out as 32 bytes. With it off, the input must be a
  // multiple of 16 bytes or the final step fails.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

using skftest::FromHex;
using skftest::ToHex;
using skftest::Words;

// A client that also answers device-authentication challenges.
class Client : public skftest::ClientBase {
 public:
  // Asks for 8 random bytes and expects the two words "0" and hex. Any other answer marks the test
  // failed but still yields eight zero bytes, so the caller can go on.
  std::vector<uint8_t> Challenge(const std::string& h) {
    const std::vector<std::string> w = Words(Ask("rand " + h + " 8"));
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.empty() ? "" : w[0], "0");
    return w.size() == 2 ? FromHex(w[1]) : std::vector<uint8_t>(8);
  }
  // Fetches a new challenge on each call, fills its 8 bytes with zeros to one 16-byte block and
  // sends that block encrypted under the key. The key must have 16 bytes, as OpenSSL reads that
  // many whatever the vector's size.
  unsigned long Authenticate(const std::string& h, const std::vector<uint8_t>& key) {
    std::vector<uint8_t> block = Challenge(h);
    block.resize(16, 0);
    return Rv("auth " + h + " " + ToHex(Sm4Block(key, block)));
  }
};

class SkfClient : public slottest::SlotLayerTest {
 protected:
  void SetUp() override {
    slottest::SlotLayerTest::SetUp();
    device_ = bench_.Plug(slottest::Token(1));
    ASSERT_NE(device_, 0u);
    second_ = bench_.Plug(slottest::Token(2));
    ASSERT_NE(second_, 0u);
  }
  // The token's own device information (80 04), read through the client.
  std::vector<uint8_t> TokenAnswer(Client& c, const std::string& h) {
    // An answer that is not two words marks the test failed and gives an empty vector, so callers
    // check the length before they index it.
    const std::vector<std::string> w = Words(c.Ask("apdu " + h + " 8004000000"));
    EXPECT_EQ(w.size(), 2u);
    return w.size() == 2 ? FromHex(w[1]) : std::vector<uint8_t>();
  }
  uint32_t device_ = 0;
  uint32_t second_ = 0;
};

// Reads n bytes, at most 4, as a big-endian number: 01 02 gives 0x0102, or 258. Reading past the
// end throws through at().
uint32_t Be(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
  return v;
}

// A field may fill its whole width without a NUL, so the search for the end stops at the width.
std::string Text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

TEST_F(SkfClient, EnumerateConnectAndDeviceInformation) {
  // Tokens in slots 1 to 10, of which 2 to 9 are pulled again: slots 1 and
  // 10 remain (the device table, and so the slot ids, live while a process
  // holds it).
  std::vector<uint32_t> more;
  // Declared outside the loop and alive to the end of the test, so the device table stays held
  // while tokens come and go and slot 10 keeps its number.
  Client filler;
  for (uint8_t port = 3; port <= 10; ++port) {
    more.push_back(bench_.Plug(slottest::Token(port)));
    ASSERT_NE(more.back(), 0u);
  }
  // Ten names of 15 characters and a NUL each, plus the final NUL: 10 * 16 + 1 = 161.
  EXPECT_EQ(Words(filler.Ask("enum 1")).at(1), "161");
  ASSERT_EQ(bench_.Unplug(second_), 0);
  // Stops one short of the end, so the last token plugged, the one of port 10, stays in.
  for (size_t i = 0; i + 1 < more.size(); ++i) ASSERT_EQ(bench_.Unplug(more[i]), 0);
  Client c;
  const std::vector<std::string> w = Words(c.Ask("enum 1"));
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "0");
  EXPECT_EQ(w[1], "33") << "two names of 16 bytes and the final NUL";
  EXPECT_EQ(w[2], "VERARAD00000001,VERARAD0000000A");
  const std::string first = w[2].substr(0, 15);
  // Hex digits in a name are taken in either case.
  EXPECT_EQ(c.Ask("state VERARAD0000000a"), "0 1");
  EXPECT_EQ(c.Ask("state VERARAD00000002"), "0 0");
  // 513 is 32 * 16 + 1, so 32 names are listed whether or not a token is present.
  EXPECT_EQ(Words(c.Ask("enum 256")).at(1), "513") << "a BOOL of 0x100 counts as FALSE: every slot";
  EXPECT_EQ(c.Ask("state " + first), "0 1");
  EXPECT_EQ(c.Ask("state VERARAD0000001F"), "0 0");
  // One character short, a name is malformed and gives an error, while a well-formed name of an
  // empty slot above succeeds with state 0.
  EXPECT_EQ(c.Ask("state VERARAD000001F"), "a000006 255");
  // Unlike the state query, connecting to an empty slot is an error, with a code other than the
  // one for a malformed name.
  EXPECT_EQ(Words(c.Ask("connect VERARAD0000001F")).at(0), "a10000d");
  EXPECT_EQ(Words(c.Ask("connect " + first + "1")).at(0), "a000006");

  const std::string h = c.Connect(first);
  const std::string h2 = c.Connect(first);
  EXPECT_NE(h, h2) << "each connection gets a handle of its own";
  const std::vector<std::string> info = Words(c.Ask("info " + h));
  ASSERT_EQ(info.size(), 2u);
  ASSERT_EQ(info[0], "0");
  const std::vector<uint8_t> bytes = FromHex(info[1]);
  ASSERT_EQ(bytes.size(), sizeof(GmtDevInfo));
  GmtDevInfo d;
  std::memcpy(&d, bytes.data(), sizeof d);

  const std::vector<uint8_t> token = TokenAnswer(c, h);
  // Covers every index used below, the highest being byte 225.
  ASSERT_GE(token.size(), 234u);
  EXPECT_EQ(d.version[0], 2);
  EXPECT_EQ(d.version[1], 0);
  // Up to freeSpace, the fields compared lie two bytes further on in the token's answer than in
  // DEVINFO: the manufacturer is at 4 here and at 2 there.
  EXPECT_EQ(Text(d.manufacturer, 64), Text(reinterpret_cast<const char*>(&token[4]), 64));
  EXPECT_EQ(Text(d.issuer, 64), Text(reinterpret_cast<const char*>(&token[68]), 64));
  EXPECT_EQ(Text(d.label, 32), Text(reinterpret_cast<const char*>(&token[132]), 32));
  EXPECT_EQ(Text(d.serial, 32), Text(reinterpret_cast<const char*>(&token[164]), 32));
  EXPECT_EQ(d.hwVersion[0], token[196]);
  EXPECT_EQ(d.hwVersion[1], token[197]);
  EXPECT_EQ(d.fwVersion[0], token[198]);
  EXPECT_EQ(d.fwVersion[1], token[199]);
  // The braces make a copy: the test macros bind references, which a member of a packed struct
  // cannot give.
  EXPECT_EQ(uint32_t{d.algHashCap}, Be(token, 208, 4)) << "SM3, SHA-1, SHA-256 in GM/T 0006 ids";
  EXPECT_EQ(uint32_t{d.totalSpace}, Be(token, 216, 4));
  EXPECT_EQ(uint32_t{d.freeSpace}, Be(token, 220, 4));
  EXPECT_EQ(uint32_t{d.maxBufferSize}, Be(token, 224, 2));
  // The token reports one 16-bit buffer size and the ECC limit is derived from it: 1024 would give
  // 919.
  EXPECT_EQ(uint32_t{d.maxEccBufferSize}, Be(token, 224, 2) - 105);
  // Passes when either bit of the mask is set.
  EXPECT_NE(uint32_t{d.algSymCap} & 0x00000401u, 0u) << "SM4";
  for (uint8_t r : d.reserved) EXPECT_EQ(r, 0);

  EXPECT_EQ(c.Ask("disconnect " + h), "0");
  EXPECT_EQ(Words(c.Ask("info " + h)).at(0), "a000005");
  EXPECT_EQ(Words(c.Ask("info 100000000")).at(0), "a000005") << "a bit above 31";
  // Closing one connection leaves the other one to the same device working.
  EXPECT_EQ(Words(c.Ask("info " + h2)).at(0), "0");
}

TEST_F(SkfClient, DeviceAuthenticationAndKeyChange) {
  Client c;
  const std::string name = Words(c.Ask("enum 1")).at(2).substr(0, 15);
  const std::string h = c.Connect(name);
  const std::vector<uint8_t> key(kDefaultDeviceKey, kDefaultDeviceKey + 16);
  std::vector<uint8_t> wrong = key;
  wrong[0] ^= 1;
  EXPECT_EQ(c.Authenticate(h, wrong), 0x0A000024u);
  EXPECT_EQ(c.Authenticate(h, key), 0u);

  // Lengths of 5, 17 and 34 bytes, each refused.
  for (const char* bad : {"0102030405", "0102030405060708090a0b0c0d0e0f1011",
                          "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122"})
    EXPECT_EQ(c.Rv(std::string("chkey ") + h + " " + bad), 0x0A000027u) << bad;
  // Comes before the accepted change, so that its command is among the records read back below.
  bench_.CommandLog(device_, true);
  const std::vector<uint8_t> newKey = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(c.Rv("chkey " + h + " " + ToHex(newKey)), 0u);
  bool sent = false;
  for (const vt::VtCommandRecord& r : bench_.CommandLog(device_)) {
    if (r.ins != 0x12) continue;
    EXPECT_EQ(r.cla, 0x80);
    EXPECT_EQ(r.p1, 0x00);
    EXPECT_EQ(r.p2, 0xFF);
    EXPECT_EQ(r.lc, 16u) << "the key and eight zero bytes";
    EXPECT_EQ(r.sw, 0x9000);
    sent = true;
  }
  // Without this the test would pass if no such command had been logged, as the loop would check
  // nothing.
  EXPECT_TRUE(sent);
  std::vector<uint8_t> padded = newKey;
  padded.resize(16, 0);
  EXPECT_EQ(c.Authenticate(h, key), 0x0A000024u) << "the old key is gone";
  EXPECT_EQ(c.Authenticate(h, padded), 0u);
  // Back to the default for the token's later users.
  EXPECT_EQ(c.Rv("chkey " + h + " " + ToHex(key)), 0u);
}

TEST_F(SkfClient, LabelLengths) {
  Client c;
  const std::string name = Words(c.Ask("enum 1")).at(2).substr(0, 15);
  const std::string h = c.Connect(name);
  // The space belongs to the label, which must come back whole.
  EXPECT_EQ(c.Rv("label " + h + " Signing key"), 0u);
  GmtDevInfo d;
  const std::vector<uint8_t> bytes = FromHex(Words(c.Ask("info " + h)).at(1));
  ASSERT_EQ(bytes.size(), sizeof d);
  std::memcpy(&d, bytes.data(), sizeof d);
  EXPECT_EQ(Text(d.label, 32), "Signing key");
  EXPECT_EQ(c.Rv("label " + h + " " + std::string(16, 'x')), 0u);
  // Lengths 17 and 32 get one code and 33 another, so two separate limits are at work: 16 and 32.
  EXPECT_EQ(c.Rv("label " + h + " " + std::string(17, 'x')), 0x0A000006u);
  EXPECT_EQ(c.Rv("label " + h + " " + std::string(32, 'x')), 0x0A000006u);
  EXPECT_EQ(c.Rv("label " + h + " " + std::string(33, 'x')), 0x0A000009u);
}

TEST_F(SkfClient, LockBetweenTwoProcessesAndNoLockLeftByFailingBodies) {
  Client a;
  Client b;
  const std::string name = Words(a.Ask("enum 1")).at(2).substr(0, 15);
  const std::string ha = a.Connect(name);
  const std::string hb = b.Connect(name);
  ASSERT_EQ(a.Rv("lock " + ha + " 1000"), 0u);
  EXPECT_EQ(a.Rv("lock " + ha + " 0"), 0u) << "the holder takes it again";
  EXPECT_EQ(Words(a.Ask("info " + ha)).at(0), "0") << "the holder works on";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.Rv("lock " + hb + " 100"), 0x0A000001u);
  // A lower bound only.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(a.Ask("unlock " + ha), "0");
  // Two unlocks for the two locks taken above; only then does the other client try again.
  EXPECT_EQ(a.Ask("unlock " + ha), "0");
  ASSERT_EQ(b.Rv("lock " + hb + " 100"), 0u);
  EXPECT_EQ(b.Ask("unlock " + hb), "0");

  // Bodies that fail before and after taking the slot lock; after each the
  // other process still gets the lock at once.
  const std::vector<std::string> failing = {
      "label " + ha + " " + std::string(20, 'x'),  // refused by the slot layer
      "label " + ha + " " + std::string(40, 'x'),  // refused before resolution
      "auth " + ha + " 00112233445566778899aabbccddeeff",  // no challenge or wrong
      "chkey " + ha + " 01",
      "rand " + ha + " 0",
      "info 1000000",  // a handle of no device
      "lock " + ha + " 0",  // and its unlock below
  };
  for (const std::string& command : failing) {
    (void)a.Ask(command);
    // Matches only at the start of the command. This one succeeds and keeps the lock, so it must
    // be given back before the other client tries.
    if (command.rfind("lock", 0) == 0) {
      EXPECT_EQ(a.Ask("unlock " + ha), "0");
    }
    EXPECT_EQ(b.Rv("lock " + hb + " 100"), 0u) << command;
    EXPECT_EQ(b.Ask("unlock " + hb), "0");
  }
}

TEST_F(SkfClient, HandlesFromBeforeAReloadAreUnknown) {
  Client c;
  const std::string name = Words(c.Ask("enum 1")).at(2).substr(0, 15);
  const std::string h = c.Connect(name);
  ASSERT_EQ(c.Ask("reload"), "0");
  // The code differs from that of an unknown handle below, because no call has started the layer
  // since the reload; Connect does so next.
  EXPECT_EQ(Words(c.Ask("info " + h)).at(0), "a000001") << "the layer is not started yet";
  const std::string fresh = c.Connect(name);
  // The new connection may be given the same handle value again, and then the old one is valid, so
  // the refusal is checked only when they differ.
  if (fresh != h) {
    EXPECT_EQ(Words(c.Ask("info " + h)).at(0), "a000005");
  }
  EXPECT_EQ(Words(c.Ask("info " + fresh)).at(0), "0");
}

}  // namespace
