// What the card-OS fuzz targets over the scripted token share: the input's
// token answers queued on the script, and the driver's context on the
// scripted slot with application "APP" (index 2, id 0x0101) open in this
// process and known to the shared state, and container "C0" (handle 0x8000)
// known to this process; the shared record of "C0" is what the input lays
// over it.
#ifndef COS_FUZZ_CONTEXT_H
#define COS_FUZZ_CONTEXT_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CosContext.h"
#include "CosScriptedToken.h"
#include "KvDevSlot.h"
#include "KvFuzzInput.h"

namespace kvfuzz {

constexpr u32 kCosAppIndex = 2;
constexpr u32 kCosAppId = 0x0101;
constexpr u32 kCosCnt = 0x8000;

// Answers one after the other, each a status byte (0: 9000; other values
// pick a status word), a big-endian u16 length and the data; then spare
// answers of 6F00.
inline void ScriptCosAnswers(Reader& in) {
  // 6985 among them: an application not open, which opens them again.
  static constexpr u32 kStatusWords[] = {0x6A88, 0x6A94, 0x6E02, 0x6A93,
                                         0x6982, 0x6A80, 0x6D00, 0x6985};
  constexpr u32 kSpareAnswers = 24;
  costest::Script& token = costest::Token();
  while (!in.Empty()) {
    const u8 status = in.Byte();
    costest::Reply reply = costest::Ok(in.Take(in.Be16()));
    constexpr u32 kWords = sizeof kStatusWords / sizeof kStatusWords[0];
    if (status != 0) reply.sw = static_cast<u16>(kStatusWords[status % kWords]);
    token.replies.push_back(std::move(reply));
  }
  for (u32 i = 0; i < kSpareAnswers; ++i) token.replies.push_back(costest::Sw(0x6F00));
}

struct CosContext {
  explicit CosContext(const std::vector<u8>& record) : state(new BlkCosSharedStateTag()) {
    const u32 slot = costest::kSlot;
    if (DevSlotSetAttr(slot, COS_ATTR_CONTEXT, nullptr, sizeof(BlkCosDeviceContextTag)) != KV_OK ||
        CosGetDeviceContext(slot, &ctx) != KV_OK)
      std::abort();
    ctx->u4SlotId = slot;
    ctx->pState = state.get();
    ctx->u4MappedSize = sizeof(BlkCosSharedStateTag);
    if (CosCreateContextLists(ctx) != KV_OK) std::abort();
    BlkCosAppRecordTag& app = ctx->astApp[kCosAppIndex];
    app.u4Index = kCosAppIndex;
    std::strcpy(app.szName, "APP");
    app.u4OpenCount = 1;
    BlkCosSharedAppTag& shared = state->astApp[0];
    shared.u4AppId = kCosAppId;
    std::strcpy(shared.szName, "APP");
    shared.u4OpenCount = 1;
    BlkCosCntRecordTag& cnt = ctx->astCnt[0];
    cnt.u4Id = kCosCnt;
    std::strcpy(cnt.szName, "C0");
    std::strcpy(cnt.szAppName, "APP");
    BlkCosSharedCntTag& sharedCnt = state->astCnt[0];
    sharedCnt.u4AppId = kCosAppId;
    std::strcpy(sharedCnt.szName, "C0");
    if (!record.empty())
      std::memcpy(&sharedCnt, record.data(),
                  record.size() < sizeof sharedCnt ? record.size() : sizeof sharedCnt);
  }
  ~CosContext() {
    if (CosContextClose(ctx, 1) != KV_OK) std::abort();
    DevSlotSetAttr(costest::kSlot, COS_ATTR_CONTEXT, nullptr, 0);
  }
  CosContext(const CosContext&) = delete;
  CosContext& operator=(const CosContext&) = delete;

  std::unique_ptr<BlkCosSharedStateTag> state;
  BlkCosDeviceContextTag* ctx = nullptr;
};

// The operations an input asks for (1 to 8 bytes) and their parameter byte.
struct CosOperations {
  explicit CosOperations(Reader& in) {
    const u32 count = (in.Byte() & 7) + 1;
    for (u32 i = 0; i < count; ++i) list.push_back(in.Byte());
    parameter = in.Byte();
  }
  std::vector<u8> list;
  u8 parameter = 0;
};

// One run over the scripted token: the token's script and the slot's device
// information start and end empty, the input's remaining bytes are the
// token's answers, and the context lays the given shared container record.
class CosScriptedRun {
 public:
  CosScriptedRun(Reader& in, const std::vector<u8>& record) : context(record) {
    ScriptCosAnswers(in);
  }

 private:
  struct Cleared {
    Cleared() { Clear(); }
    ~Cleared() { Clear(); }
    static void Clear() {
      costest::Token() = costest::Script();
      DevSlotSetAttr(costest::kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0);
    }
  } cleared_;

 public:
  CosContext context;
};

// What a read hands out lies inside the buffer it was given.
inline void CheckLength(u32 rv, u32 length, u32 capacity) {
  if (rv == KV_OK && length > capacity) std::abort();
}

}  // namespace kvfuzz

#endif
