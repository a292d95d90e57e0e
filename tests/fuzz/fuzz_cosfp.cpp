// Fuzz target: the fingerprint wait's answers. The input's first byte picks
// the status word of the token's answer to the wait command (0: 9000), the
// second the caller's answer capacity, the rest is the answer's data, fed
// through the scripted token of the command-layer suites (the device slot's
// transmit wrapped at link time) into the poll, the poll callback of the
// dialog's wait loop and the reader of a finished wait's answer. The pause
// after a rejected finger is the target's own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CosApdu.h"
#include "CosFpInternal.h"
#include "CosScriptedToken.h"

namespace {

constexpr u16 kStatusWords[] = {0x9000, 0x90F0, 0x90E1, 0x6FF8, 0x6FF9, 0x63CF,
                                0x63C0, 0x6A88, 0x90EA, 0x6FFA};

}  // namespace

extern "C" u32 __wrap_KvOsSleep(u32) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const u16 sw = kStatusWords[data[0] % (sizeof kStatusWords / sizeof kStatusWords[0])];
  const u32 capacity = data[1];
  const costest::Bytes answer(data + 2, data + size);
  costest::Script& token = costest::Token();
  for (int round = 0; round < 2; ++round) {
    token.replies.clear();
    token.sent.clear();
    token.replies.push_back(costest::Reply{sw == 0x9000 ? answer : costest::Bytes{}, sw, false, 0});
    // Spare answers for the cancel a bounded wait may send.
    token.replies.push_back(costest::Sw(0x6FF8));
    std::vector<u8> buffer(capacity + 1u, 0);
    u32 length = capacity;
    if (round == 0) {
      u32 state = 0;
      (void)CosFpPoll(costest::kSlot, &state, buffer.data(), &length);
    } else {
      u32 more = 0;
      (void)CosFpPollCallback(costest::kSlot, nullptr, reinterpret_cast<u64>(buffer.data()),
                              &length, &more);
    }
    if (length <= capacity) {
      BlkCosFpWaitAnswerTag parsed;
      (void)CosFpParseWaitAnswer(buffer.data(), length, &parsed);
    }
  }
  BlkCosFpWaitAnswerTag parsed;
  (void)CosFpParseWaitAnswer(data + 2, static_cast<u32>(size - 2), &parsed);
  return 0;
}
