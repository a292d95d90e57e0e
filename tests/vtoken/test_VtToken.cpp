// The token model's APDU layer and command dispatch, against the byte forms
// of ISO 7816-4 written out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VtApdu.h"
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
  EXPECT_EQ(token.Transmit({0x80, 0x54, 0x00, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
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
