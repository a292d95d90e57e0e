// The scripted token of the command-layer suites (see CosScriptedToken.h).
#include "CosScriptedToken.h"

#include <cstring>
#include <sstream>

#include "KvDevSlot.h"

// The device layer's functions have C++ linkage: the wrappers carry the
// wrapped names of their mangled symbols.
u32 RealDevSlotGetAttr(u32 slot, u32 id, void* out, u32* length)
    __asm__("__real__Z14DevSlotGetAttrjjPvPj");
// The label spells out the parameter types and the length of the name, 15 for DevSlotTransmit. A
// changed signature needs a changed label, or the linker no longer joins the two.
u32 WrapDevSlotTransmit(u32 slot, u32 mode, const u8* command, u32 commandLength, u8* answer,
                        u32* answerLength) __asm__("__wrap__Z15DevSlotTransmitjjPKhjPhPj");
u32 WrapDevSlotControl(u32 slot, u8* answer, u32* answerLength)
    __asm__("__wrap__Z14DevSlotControljPhPj");
u32 WrapDevSlotGetAttr(u32 slot, u32 id, void* out, u32* length)
    __asm__("__wrap__Z14DevSlotGetAttrjjPvPj");

// Mirrors DevSlotTransmit: the capacity is *answerLength on entry, the
// answer length on success; a status word other than 9000 comes back as
// 0xE0610000 + SW with no answer; an answer beyond the capacity 0xE0600005.
u32 WrapDevSlotTransmit(u32 slot, u32 mode, const u8* command, u32 commandLength, u8* answer,
                           u32* answerLength) {
  auto& token = costest::Token();
  // Logged before the script is looked at, so a command without an answer still appears in Sent().
  token.sent.push_back({slot, mode, costest::Bytes(command, command + commandLength),
                        answer != nullptr});
  if (token.replies.empty()) {
    ADD_FAILURE() << "command without a scripted answer";
    if (answerLength) *answerLength = 0;
    // The failure is already recorded; an error status lets the builder return through its own
    // error path instead of reading from an empty queue.
    return COS_SW_BASE | 0x6F00u;
  }
  const costest::Reply reply = token.replies.front();
  token.replies.pop_front();
  // The capacity must be read before the next line clears the length, which then stays 0 on the
  // error returns below.
  const u32 capacity = answer && answerLength ? *answerLength : 0;
  if (answerLength) *answerLength = 0;
  if (reply.sw != 0x9000) return COS_SW_BASE | reply.sw;
  const u32 size = static_cast<u32>(reply.data.size());
  // Ahead of the checks on the buffer, so that a wrong length gets through. With 4 bytes of data,
  // room for 2 and a reported length of 100, 2 bytes are copied and 100 is written back.
  if (reply.misreport) {
    const u32 copied = size < capacity ? size : capacity;
    if (answer && copied) std::memcpy(answer, reply.data.data(), copied);
    if (answerLength) *answerLength = reply.reportedLength;
    return 0;
  }
  if (!answer) return 0;  // the exchange drops data nobody asked for
  // The answer has left the queue by now, so a retry with a larger buffer needs another scripted
  // one.
  if (size > capacity) return 0xE0600005u;
  if (size) std::memcpy(answer, reply.data.data(), size);
  if (answerLength) *answerLength = size;
  return 0;
}

// Neither logged nor used up: each call gets the same answer until the test changes it. The caller
// must pass a length.
u32 WrapDevSlotControl(u32, u8* answer, u32* answerLength) {
  auto& token = costest::Token();
  if (token.controlResult) return token.controlResult;
  const u32 size = static_cast<u32>(token.controlAnswer.size());
  if (size > *answerLength) return 0xE0600005u;
  if (size) std::memcpy(answer, token.controlAnswer.data(), size);
  *answerLength = size;
  return 0;
}

u32 WrapDevSlotGetAttr(u32 slot, u32 id, void* out, u32* length) {
  auto& token = costest::Token();
  // Other attributes, other slots and an identity that was not set go to the real store, where the
  // fixtures place their records.
  if (id == KV_DEV_ATTR_IDENTITY && token.identitySet && slot == costest::kSlot) {
    if (!out || !length || *length < 4) return 0xE0600007u;
    std::memcpy(out, &token.identity, 4);
    *length = 4;
    return 0;
  }
  return RealDevSlotGetAttr(slot, id, out, length);
}

namespace costest {

Script& Token() {
  // One script for the whole program, since the wrappers are free functions and cannot reach the
  // fixture.
  static Script script;
  return script;
}

// Bytes need white space between them: "8004" would be read as one number and cut to 04.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string Spaced(const Bytes& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (const u8 b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A derived fixture calls this before its own set-up, because the whole script is replaced here.
void ScriptedTokenTest::SetUp() {
  Token() = Script();
  DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0);
}

void ScriptedTokenTest::TearDown() {
  // Catches code that sent fewer commands than the test scripted.
  EXPECT_TRUE(Token().replies.empty()) << "scripted answers left unused";
  DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0);
}

void ScriptedTokenTest::Run(const std::vector<BuilderCase>& cases) {
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the log and the answers start afresh; identity, control answer and cached device
    // information carry over from row to row.
    Token().sent.clear();
    Token().replies.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(c.call(), c.rv);
    // Ends the whole run, not just the row, as the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(Sent().size(), c.expect.size());
    for (size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(Spaced(Sent()[i].command), Spaced(c.expect[i].bytes)) << "command " << i;
      EXPECT_EQ(Sent()[i].mode, c.expect[i].mode) << "command " << i;
      EXPECT_EQ(Sent()[i].slot, kSlot);
    }
    EXPECT_TRUE(Token().replies.empty());
  }
}

void ScriptedTokenTest::SeedDeviceInfo(u16 maxPiece) {
  BlkCosDeviceInfoTag info{};
  info.u2MaxPiece = maxPiece;
  // A failed assertion leaves only this helper; the calling test goes on unless it checks for it.
  ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, &info, sizeof info), 0u);
}

}  // namespace costest
