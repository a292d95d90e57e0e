// A scripted token behind the device slot's transmit: the suites of the
// command layer link this seam in place of DevSlotTransmit, DevSlotControl
// and the identity attribute (-Wl,--wrap on these test programs only), so
// each test sees the exact command bytes and road of every exchange and
// feeds back chosen answers and status words. The secure road reaches the
// same seam in mode 4 (CosSecureRoad.cpp).
#ifndef COS_SCRIPTED_TOKEN_H
#define COS_SCRIPTED_TOKEN_H

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "CosApdu.h"

namespace costest {

using Bytes = std::vector<u8>;

// "80 04 00" -> bytes.
Bytes Hex(const std::string& text);
Bytes Concat(std::initializer_list<Bytes> parts);
// bytes -> "80 04 00", so that a failed comparison shows the bytes.
std::string Spaced(const Bytes& bytes);

constexpr u32 kPlain = 0;
constexpr u32 kChannel = 4;
constexpr u32 kSlot = 3;

struct Exchange {
  u32 slot;
  u32 mode;
  Bytes command;
  bool withAnswer;  // an answer buffer was offered
};

struct Reply {
  Bytes data;
  u16 sw = 0x9000;
  // A transport that misreports: the length written back, whatever it copied.
  bool misreport = false;
  u32 reportedLength = 0;
};

inline Reply Ok(Bytes data = {}) { return Reply{std::move(data), 0x9000, false, 0}; }
inline Reply Sw(u16 sw) { return Reply{{}, sw, false, 0}; }

struct Script {
  std::deque<Reply> replies;
  std::vector<Exchange> sent;
  bool identitySet = false;
  u32 identity = 0;
  Bytes controlAnswer;
  u32 controlResult = 0;
};

Script& Token();

// A command a builder must send: its road and bytes (hex text or bytes).
struct ExpectedCommand {
  ExpectedCommand(u32 road, const char* hex) : mode(road), bytes(Hex(hex)) {}
  ExpectedCommand(u32 road, Bytes command) : mode(road), bytes(std::move(command)) {}
  u32 mode;
  Bytes bytes;
};

// One row of a builder table: the call, the token's answers, the commands
// it must send (none: nothing may be sent) and its result.
struct BuilderCase {
  const char* name;
  std::function<u32()> call;
  std::vector<Reply> replies;
  std::vector<ExpectedCommand> expect;
  u32 rv;
};

// Fresh script and no cached device information on the test slot.
class ScriptedTokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Places device information whose largest piece is maxPiece in the slot's
  // cache, as if 80 04 had been read.
  void SeedDeviceInfo(u16 maxPiece);
  const std::vector<Exchange>& Sent() const { return Token().sent; }
  void Queue(Reply reply) { Token().replies.push_back(std::move(reply)); }
  // Runs each row on a fresh log with its own answers, all of them used.
  void Run(const std::vector<BuilderCase>& cases);
};

}  // namespace costest

#endif
