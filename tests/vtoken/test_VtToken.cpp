// The token model's APDU layer and command dispatch, against the byte forms
// of ISO 7816-4 written out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "VtApdu.h"
#include "VtFraming.h"
#include "VtToken.h"
#include "VtTokenFramings.h"

namespace vt {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(VtApdu, ParsesTheFourCasesShortAndExtended) {
  struct Case {
    Bytes bytes;
    size_t dataLength;
    bool hasLe;
    uint32_t le;
    bool extended;
  };
  const Case cases[] = {
      {{0x00, 0xA4, 0x04, 0x00}, 0, false, 0, false},
      {{0x00, 0xB0, 0x00, 0x00, 0x00}, 0, true, 256, false},
      {{0x80, 0x10, 0x00, 0x00, 0x02, 0xAA, 0xBB}, 2, false, 0, false},
      {{0x80, 0x10, 0x00, 0x00, 0x01, 0xAA, 0x10}, 1, true, 16, false},
      {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, true, 256, true},
      {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, true, 65536, true},
      {{0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA}, 1, false, 0, true},
      {{0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAA, 0x02, 0x00}, 1, true, 512, true},
  };
  for (const auto& c : cases) {
    VtApdu apdu;
    ASSERT_TRUE(ParseApdu(c.bytes, &apdu));
    EXPECT_EQ(apdu.data.size(), c.dataLength);
    EXPECT_EQ(apdu.hasLe, c.hasLe);
    EXPECT_EQ(apdu.le, c.le);
    EXPECT_EQ(apdu.extended, c.extended);
    EXPECT_EQ(BuildApdu(apdu), c.bytes);
  }
}

TEST(VtApdu, RefusesMalformedCommands) {
  const Bytes bad[] = {
      {0x00, 0xA4, 0x04},
      {0x80, 0x10, 0x00, 0x00, 0x03, 0xAA},              // Lc beyond the data
      {0x80, 0x10, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00},  // bytes after Le
      {0x80, 0x10, 0x00, 0x00, 0x00, 0x00},              // truncated extended
      {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA},  // extended Lc 0
  };
  for (const auto& b : bad) {
    VtApdu apdu;
    EXPECT_FALSE(ParseApdu(b, &apdu));
  }
}

TEST(VtToken, DispatchesRegisteredCommandsAndRefusesOthers) {
  VtToken token;
  token.dispatch().Register(0xCA, [](const VtApdu& command, VtCardState& state) {
    VtResponse answer;
    answer.data = state.serial();
    answer.data.resize(command.le);
    return answer;
  });
  Bytes answer = token.Transmit({0x80, 0xCA, 0x00, 0x00, 0x04});
  ASSERT_EQ(answer.size(), 6u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4),
            Bytes(token.state().serial().begin(), token.state().serial().begin() + 4));
  EXPECT_EQ(answer[4], 0x90);
  EXPECT_EQ(answer[5], 0x00);
  EXPECT_EQ(token.Transmit({0x80, 0x99, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
  EXPECT_EQ(token.Transmit({0xA0, 0xCA, 0x00, 0x00}), (Bytes{0x6E, 0x00}));
  EXPECT_EQ(token.Transmit({0x80, 0xCA}), (Bytes{0x67, 0x00}));
}

// Device information: 288 bytes, the integers big-endian; GET CHALLENGE
// gives Le random bytes; anything else is not there yet.
TEST(VtToken, BaseCommands) {
  VtToken token;
  RegisterBaseCommands(token);
  Bytes info = token.Transmit({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(info.size(), 290u);
  EXPECT_EQ(Bytes(info.end() - 2, info.end()), (Bytes{0x90, 0x00}));
  char serial[33] = {};
  for (size_t i = 0; i < 16; ++i)
    std::snprintf(serial + 2 * i, 3, "%02X", token.state().serial()[i]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[164]), 32), serial);
  EXPECT_EQ((info[224] << 8) | info[225], 1024);
  EXPECT_EQ(token.Transmit({0x80, 0x04, 0x01, 0x00, 0x00}), (Bytes{0x6A, 0x86}));
  const Bytes first = token.Transmit({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10});
  const Bytes second = token.Transmit({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10});
  ASSERT_EQ(first.size(), 18u);
  EXPECT_NE(first, second);
  EXPECT_EQ(token.Transmit({0x80, 0x50, 0x00, 0x00, 0x00, 0x10, 0x01}), (Bytes{0x67, 0x00}));
  EXPECT_EQ(token.Transmit({0x80, 0x50, 0x00, 0x00}), (Bytes{0x67, 0x00}));
  EXPECT_EQ(token.Transmit({0x80, 0xB6, 0x00, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
}

// Hostile commands: each card-OS command cut short at every length, one
// byte too long, and with length fields inside its data that promise more
// than it carries, gets a status word and no answer data; the handlers check
// those lengths before they read (AddressSanitizer sees any read past them).
TEST(VtToken, CardOsCommandsWithWrongLengthsGetAStatusWord) {
  VtToken token;
  RegisterBaseCommands(token);
  ASSERT_TRUE(token.InjectFault(Fault::kRelaxAccess, 1, 1));  // reach past the access checks
  auto ext = [](uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes out = {cla, ins, p1, p2};
    if (data.empty()) return out;
    out.insert(out.end(), {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Application 0001 "APP" with file F (16 bytes) and container K (0001).
  Bytes record(80, 0);
  record[0] = 'A', record[1] = 'P', record[2] = 'P', record[32] = '1', record[51] = 5;
  record[52] = '2', record[71] = 3, record[75] = 0xFF;
  ASSERT_EQ(token.Transmit(ext(0x80, 0x20, 0, 0, record)), (Bytes{0x90, 0x00}));
  ASSERT_EQ(token.Transmit(ext(0x80, 0x26, 0, 0, {'A', 'P', 'P'})).size(), 14u);
  Bytes attributes(44, 0);
  attributes[0] = 'F', attributes[35] = 16, attributes[39] = 0xFF, attributes[43] = 0xFF;
  ASSERT_EQ(token.Transmit(ext(0x80, 0x30, 0, 1, attributes)), (Bytes{0x90, 0x00}));
  ASSERT_EQ(token.Transmit(ext(0x80, 0x40, 0, 0, {0, 1, 'K'})), (Bytes{0x00, 0x01, 0x90, 0x00}));

  struct Command {
    uint8_t cla, ins, p1, p2;
    Bytes data;
    bool ofFixedLength = true;  // false: the data ends in a name, and a longer name is another name
  };
  const Command commands[] = {
      {0x80, 0x10, 0, 0, Bytes(16, 1)},
      {0x80, 0x12, 0, 0xFF, Bytes(16, 1)},
      {0x84, 0x12, 0, 0, Bytes(36, 1)},
      {0x80, 0x14, 0, 1, {0, 1}},
      {0x80, 0x18, 0, 1, cat({0, 1}, Bytes(16, 1))},
      {0x84, 0x16, 0, 1, cat({0, 1}, Bytes(20, 1))},
      {0x84, 0x1A, 0, 0, cat({0, 1}, Bytes(68, 1))},
      {0x80, 0x1C, 0, 0, {0, 1}},
      {0x80, 0x20, 0, 0, cat(Bytes{'B'}, Bytes(79, '3'))},
      {0x80, 0x28, 0, 0, {0, 1}},
      {0x80, 0x30, 0, 1, cat(Bytes{'G'}, Bytes(43, 0))},
      {0x80, 0x38, 0, 0, {0, 1, 0, 0, 0, 4, 0, 1, 'F'}},
      {0x80, 0x3A, 0, 0, {0, 1, 0, 0, 0, 1, 'F', 0, 2, 0xAB, 0xCD}},
      {0x80, 0x40, 0, 0, {0, 1, 'L'}, false},
      {0x80, 0x44, 0, 0, {0, 1, 0, 1}},
      {0x80, 0x46, 0, 0, {0, 1}},
      {0x80, 0x4A, 0, 0, {0, 1, 'K'}, false},
      {0x80, 0x4C, 0, 0, {0, 1, 0, 1, 1, 0, 0, 0, 2, 0x30, 0x00}},
      {0x80, 0x4E, 1, 0, {0, 1, 0, 1}},
  };
  for (const Command& c : commands) {
    for (size_t n = 0; n <= c.data.size() + (c.ofFixedLength ? 1 : 0); ++n) {
      if (n == c.data.size()) continue;  // the well-formed command itself
      Bytes data(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(std::min(n, c.data.size())));
      if (n > c.data.size()) data.push_back(0x00);
      const Bytes answer = token.Transmit(ext(c.cla, c.ins, c.p1, c.p2, data));
      ASSERT_EQ(answer.size(), 2u) << std::hex << int{c.ins} << " with " << std::dec << n << " bytes";
      EXPECT_NE(answer, (Bytes{0x90, 0x00})) << std::hex << int{c.ins} << " with " << std::dec << n << " bytes";
    }
  }
  // Length fields inside the data that promise more than the command carries.
  const Bytes inflated[] = {
      ext(0x80, 0x38, 0, 0, {0, 1, 0, 0, 0, 4, 0xFF, 0xFF, 'F'}),                   // name length
      ext(0x80, 0x3A, 0, 0, {0, 1, 0, 0, 0xFF, 0xFF, 'F', 0, 2, 0xAB, 0xCD}),       // name length
      ext(0x80, 0x3A, 0, 0, {0, 1, 0, 0, 0, 1, 'F', 0xFF, 0xFF, 0xAB, 0xCD}),       // data length
      ext(0x80, 0x4C, 0, 0, {0, 1, 0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x30, 0x00}),   // certificate length
      ext(0x80, 0x4C, 0, 0, {0, 1, 0, 1, 1, 0x00, 0x00, 0x00, 0x03, 0x30, 0x00}),
  };
  for (const Bytes& command : inflated)
    EXPECT_EQ(token.Transmit(command), (Bytes{0x67, 0x00})) << std::hex << int{command[1]};
  // The file and the container are as they were.
  EXPECT_EQ(token.Transmit(ext(0x80, 0x38, 0, 0, {0, 1, 0, 0, 0, 0, 0, 1, 'F'})),
            cat(Bytes(16, 0), {0x90, 0x00}));
  EXPECT_EQ(token.Transmit(ext(0x80, 0x4A, 0, 0, {0, 1, 'K'})),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x00}));
}

// The same for the key commands and the 80 33 tag family, on a token with
// an SM2 signature and exchange key (container 1) and RSA-1024 keys
// (container 2): each command cut short at every length (a tag command's
// value cut and wrapped again in a TLV of the right length), one byte too
// long, and with length fields promising more than it carries.
TEST(VtToken, KeyCommandsWithWrongLengthsGetAStatusWord) {
  VtToken token;
  RegisterBaseCommands(token);
  ASSERT_TRUE(token.InjectFault(Fault::kRelaxAccess, 1, 1));
  auto ext = [](uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes out = {0x80, ins, p1, p2, 0x00, static_cast<uint8_t>(data.size() >> 8),
                 static_cast<uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  auto tag = [&](uint8_t t, bool twoBytes, const Bytes& value) {
    Bytes tlv = {t};
    if (twoBytes) tlv.push_back(static_cast<uint8_t>(value.size() >> 8));
    tlv.push_back(static_cast<uint8_t>(value.size()));
    tlv.insert(tlv.end(), value.begin(), value.end());
    return ext(0x33, 0, 0, tlv);
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto u32 = [](uint32_t v) {
    return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)};
  };
  const Bytes ok = {0x90, 0x00};
  Bytes record(80, 0);
  record[0] = 'A', record[32] = '1', record[51] = 5, record[52] = '2', record[71] = 3, record[75] = 0xFF;
  ASSERT_EQ(token.Transmit(ext(0x20, 0, 0, record)), ok);
  ASSERT_EQ(token.Transmit(ext(0x26, 0, 0, {'A'})).size(), 14u);
  ASSERT_EQ(token.Transmit(ext(0x40, 0, 0, {0, 1, 'K'})), (Bytes{0x00, 0x01, 0x90, 0x00}));
  ASSERT_EQ(token.Transmit(ext(0x40, 0, 0, {0, 1, 'L'})), (Bytes{0x00, 0x02, 0x90, 0x00}));
  ASSERT_EQ(token.Transmit(ext(0x70, 0, 0, {0, 1, 0, 1, 0, 0, 1, 0})).size(), 66u);
  ASSERT_EQ(token.Transmit(tag(0xEA, false, {0, 1, 0, 1, 0, 0, 0x81, 0x02})).size(), 66u);
  ASSERT_EQ(token.Transmit(ext(0x54, 0, 0, {0, 1, 0, 2, 0x04, 0x00})).size(), 130u);
  ASSERT_EQ(token.Transmit(tag(0xEA, false, {0, 1, 0, 2, 0, 0, 0x01, 0x02})).size(), 130u);
  ASSERT_EQ(token.Transmit(tag(0xE5, false, cat({0, 1, 0, 1, 4, 0, 0, 0, 16}, Bytes(12, 0xFF)))), ok);

  const Bytes ids1 = {0, 1, 0, 1}, ids2 = {0, 1, 0, 2};
  struct Command {
    uint8_t ins = 0;  // 0x33: a tag command
    uint8_t p1 = 0, p2 = 0;
    uint8_t tag = 0;
    bool twoBytes = false;
    Bytes data;  // a tag command's value
  };
  const Command commands[] = {
      {0x54, 0, 0, 0, false, cat(ids2, {0x04, 0x00})},
      {0x70, 0, 0, 0, false, cat(ids1, {0, 0, 1, 0})},
      {0x88, 0, 0, 0, false, ids1},
      {0x74, 2, 0, 0, false, cat(ids1, Bytes(32, 1))},
      {0x56, 0, 0, 0, false, cat(cat(cat(ids2, u32(0x401)), cat(u32(128), Bytes(128, 1))),
                                 cat(cat(u32(1024), u32(16)), Bytes(16, 1)))},
      {0x72, 0, 0, 0, false, cat(cat(cat(ids2, u32(0x00020100)), cat(u32(0x401), u32(256))),
                                 cat(cat(Bytes(96, 1), u32(16)), cat(Bytes(16, 1), cat(u32(256), Bytes(64, 1)))))},
      {0x5E, 2, 3, 0, false, cat(cat(cat({0, 0, 0x04, 0x00}, Bytes(128, 0xC1)), cat(u32(65537), u32(32))),
                                 cat(Bytes(32, 1), cat({0, 128}, Bytes(128, 2))))},
      {0x76, 0, 0, 0, false, cat(cat(u32(32), Bytes(64, 1)), cat(cat(u32(32), Bytes(32, 1)), Bytes(64, 1)))},
      {0x7A, 0, 0, 0, false, cat(cat(u32(32), Bytes(64, 1)), cat(u32(4), Bytes(4, 1)))},
      {0x33, 0, 0, 0xE3, false, {0, 0, 0, 0}},
      {0x33, 0, 0, 0xE5, false, cat({0, 1, 0, 1, 1, 0, 0, 0, 16}, Bytes(12, 0xFF))},
      {0x33, 0, 0, 0xE6, false, ids1},
      {0x33, 0, 0, 0xE7, false, cat(ids1, {4, 0, 0, 0, 1})},
      {0x33, 0, 0, 0xE8, true, cat(ids1, {4, 0, 0, 0, 2, 0xAB, 0xCD})},
      {0x33, 0, 0, 0xE9, false, cat(ids1, {4, 0})},
      {0x33, 0, 0, 0xEA, false, cat(ids2, {0, 0, 0x01, 0x02})},
      {0x33, 0, 0, 0xEB, false, cat(ids2, {0, 0, 0, 0})},
      {0x33, 0, 0, 0xEC, false, cat(ids2, {0, 0, 0, 0})},
      {0x33, 0, 0, 0xED, true, cat(cat(ids2, {0, 1}), cat(u32(128), Bytes(128, 1)))},
      {0x33, 0, 0, 0xED, true, cat(cat(ids1, {0, 1}), cat(cat(u32(0), u32(32)), Bytes(32, 1)))},
      {0x33, 0, 0, 0xED, true, cat(cat(ids1, {0, 0}), cat(cat(u32(256), Bytes(96, 1)), cat(u32(5), Bytes(5, 1))))},
      {0x33, 0, 0, 0xEF, true, cat(cat(ids1, u32(129)), cat(cat(u32(36), u32(256)), Bytes(32, 1)))},
      {0x33, 0, 0, 0xEF, true, cat(cat(ids2, u32(0x0102)), cat(u32(20 + 128 + 16), cat(cat(u32(0x401), u32(128)), cat(Bytes(128, 1), cat(cat(u32(1024), u32(16)), Bytes(16, 1))))))},
      {0x33, 0, 0, 0xEF, true, cat(cat(ids2, u32(0x10102)), cat(u32(8 + 16), cat(cat(u32(0x401), u32(16)), Bytes(16, 1))))},
      {0x33, 0, 0, 0xF7, true, cat(cat(ids1, u32(0x401)), cat({0, 16}, Bytes(16, 1)))},
  };
  for (const Command& c : commands) {
    for (size_t n = 0; n <= c.data.size() + 1; ++n) {
      if (n == c.data.size()) continue;
      Bytes data(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(std::min(n, c.data.size())));
      if (n > c.data.size()) data.push_back(0x00);
      const Bytes command = c.ins == 0x33 ? tag(c.tag, c.twoBytes, data) : ext(c.ins, c.p1, c.p2, data);
      const Bytes answer = token.Transmit(command);
      ASSERT_EQ(answer.size(), 2u) << std::hex << int{c.ins} << " " << int{c.tag} << " with " << std::dec << n;
      EXPECT_NE(answer, ok) << std::hex << int{c.ins} << " " << int{c.tag} << " with " << std::dec << n;
    }
  }
  const Bytes inflated[] = {
      tag(0xED, true, cat(cat(ids2, {0, 1}), cat(u32(0xFFFFFFF0), Bytes(128, 1)))),
      tag(0xED, true, cat(cat(ids1, {0, 1}), cat(cat(u32(0), u32(0xFFFFFFFF)), Bytes(32, 1)))),
      tag(0xED, true, cat(cat(ids1, {0, 1}), cat(cat(u32(0xFFFFFFFF), u32(32)), Bytes(32, 1)))),
      tag(0xEF, true, cat(cat(ids1, u32(129)), cat(cat(u32(0xFFFFFFFF), u32(256)), Bytes(32, 1)))),
      tag(0xEF, true, cat(cat(ids2, u32(0x10102)), cat(u32(8 + 16), cat(cat(u32(0x401), u32(0xFFFFFFFF)), Bytes(16, 1))))),
      tag(0xE8, true, cat(ids1, {4, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD})),
      tag(0xF7, true, cat(cat(ids1, u32(0x401)), cat({0xFF, 0xFF}, Bytes(16, 1)))),
      ext(0x56, 0, 0, cat(cat(ids2, u32(0x401)), cat(u32(0xFFFFFFFF), Bytes(16, 1)))),
      ext(0x74, 1, 0, cat(cat(ids1, u32(0xFFFFFFFF)), Bytes(16, 1))),
      ext(0x72, 0, 0, cat(cat(cat(ids2, u32(1)), cat(u32(0x401), u32(256))), cat(u32(0xFFFFFFFF), Bytes(40, 1)))),
  };
  for (const Bytes& command : inflated) {
    const Bytes answer = token.Transmit(command);
    ASSERT_EQ(answer.size(), 2u) << std::hex << int{command[1]} << " " << int{command[7]};
    EXPECT_NE(answer, ok) << std::hex << int{command[1]} << " " << int{command[7]};
  }
  // The keys are as they were.
  EXPECT_EQ(token.Transmit(ext(0x88, 0, 0, ids1)).size(), 70u);
  EXPECT_EQ(token.Transmit(ext(0x88, 1, 0, ids2)).size(), 4u + 128 + 4 + 2);
}

// The token's framing of an interface class, and the command its tests send.
std::unique_ptr<IVtFraming> FramingOf(uint8_t interfaceClass, VtToken& token) {
  InterfaceSpec interface;
  interface.cls = interfaceClass;
  return MakeTokenFraming(interface, token);
}
const Bytes kGetChallenge8 = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

// The rules of the token's framings on unread answers, on the HID packets:
// a new command drops them (unless switched off), and so does a reset.
TEST(VtFraming, UnreadAnswersGoWithTheNextCommandAndWithAReset) {
  VtToken token;
  const auto framing = FramingOf(kClassHid, token);
  ASSERT_NE(framing, nullptr);
  const auto challenge = [&] {
    Bytes packet(64, 0);
    packet[0] = 0x21;
    packet[2] = static_cast<uint8_t>(kGetChallenge8.size());
    std::copy(kGetChallenge8.begin(), kGetChallenge8.end(), packet.begin() + 3);
    Bytes none;
    ASSERT_EQ(framing->Control({0x21, 0x09, 0x0321, 0, 64}, packet, &none), 64);
  };
  const auto next = [&] {
    Bytes packet;
    EXPECT_EQ(framing->Control({0xA1, 0x01, 0x0321, 0, 64}, {}, &packet), 64);
    return packet.size() == 64 ? packet[1] : 0xFF;  // the control byte
  };
  constexpr uint8_t kAskAgain = 0xC4;
  challenge();
  challenge();
  EXPECT_EQ(next(), 0x00);  // the second command's one packet
  EXPECT_EQ(next(), kAskAgain);

  ASSERT_TRUE(framing->InjectFault(Fault::kKeepUnread, 1, 1));
  challenge();
  challenge();
  EXPECT_EQ(next(), 0x00);
  EXPECT_EQ(next(), 0x00);
  EXPECT_EQ(next(), kAskAgain);

  challenge();
  framing->Reset();
  EXPECT_EQ(next(), kAskAgain);
}

// The CCID side: every answer carries the slot and sequence number of its
// message, and the rule on unread answers holds as on the HID packets.
TEST(VtFraming, CcidAnswersEchoTheirMessageAndUnreadOnesGo) {
  VtToken token;
  const auto framing = FramingOf(kClassCcid, token);
  ASSERT_NE(framing, nullptr);
  const auto challenge = [&](uint8_t sequence) {
    Bytes message = {0x6F, static_cast<uint8_t>(kGetChallenge8.size()), 0, 0, 0, 0, sequence, 0, 0, 0};
    message.insert(message.end(), kGetChallenge8.begin(), kGetChallenge8.end());
    ASSERT_EQ(framing->DataOut(0x01, message), static_cast<int>(message.size()));
  };
  // The sequence number of the next answer; -1 when none is queued.
  const auto next = [&]() -> int {
    Bytes message;
    if (framing->DataIn(0x82, 4096, &message) != 0) return -1;
    EXPECT_EQ(message.size(), 10u + 8u + 2u);
    EXPECT_EQ(message.at(0), 0x80);
    EXPECT_EQ(message.at(5), 0);  // slot 0
    return message.at(6);
  };
  challenge(0x37);
  challenge(0xC8);
  EXPECT_EQ(next(), 0xC8);
  EXPECT_EQ(next(), -1);

  ASSERT_TRUE(framing->InjectFault(Fault::kKeepUnread, 1, 1));
  challenge(0xFF);
  challenge(0x00);
  EXPECT_EQ(next(), 0xFF);
  EXPECT_EQ(next(), 0x00);
  EXPECT_EQ(next(), -1);

  challenge(0x01);
  framing->Reset();
  EXPECT_EQ(next(), -1);
}

// A read on the HID packets while the card OS waits for the sensor and a
// command that another interface started is at work (the test holds it):
// the read neither ends that command nor waits for it, and once it has
// answered the wait's reads find the busy status again.
TEST(VtFraming, FingerWaitReadLeavesACommandOfAnotherInterfaceAtWork) {
  VtToken token;
  const auto hid = FramingOf(kClassHid, token);
  const auto ccid = FramingOf(kClassCcid, token);
  ASSERT_NE(hid, nullptr);
  ASSERT_NE(ccid, nullptr);
  token.state().fingerWait.function = 2;  // an enrolment waits; no touch queued
  const auto read = [&] {
    Bytes packet;
    EXPECT_EQ(hid->Control({0xA1, 0x01, 0x0321, 0, 64}, {}, &packet), 64);
    return packet.size() == 64 ? packet[1] : 0xFF;  // the control byte
  };
  constexpr uint8_t kStatus = 0xC3;
  EXPECT_EQ(read(), kStatus);

  ASSERT_TRUE(token.InjectFault(Fault::kHoldAnswer, 0, 1));
  Bytes message = {0x6F, static_cast<uint8_t>(kGetChallenge8.size()), 0, 0, 0, 0, 0x5A, 0, 0, 0};
  message.insert(message.end(), kGetChallenge8.begin(), kGetChallenge8.end());
  ASSERT_EQ(ccid->DataOut(0x01, message), static_cast<int>(message.size()));
  read();
  read();
  ASSERT_TRUE(token.InjectFault(Fault::kReleaseAnswer, 0, 1));
  // The CCID reads report more time until the answer is there; each waits
  // for it a while, and a dropped command would never answer.
  Bytes answer;
  for (int reads = 0; reads < 1000 && answer.size() <= 10u; ++reads) {
    answer.clear();
    if (ccid->DataIn(0x82, 4096, &answer) != 0) break;
  }
  ASSERT_EQ(answer.size(), 10u + 8u + 2u);
  EXPECT_EQ(answer[6], 0x5A);
  EXPECT_EQ(answer[answer.size() - 2], 0x90);
  EXPECT_EQ(read(), kStatus);
  EXPECT_EQ(token.state().fingerWait.function, 2);
}

TEST(VtCardState, AnswerToResetCarriesItsCheckByte) {
  VtCardState state;
  const Bytes atr = state.Atr();
  uint8_t check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(check, 0);
}

}  // namespace
}  // namespace vt
