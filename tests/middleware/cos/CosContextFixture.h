// A driver context on the scripted token's slot without a token behind it:
// device attribute 261 made as CosContextOpen makes it, pointing at a state
// in process memory, with one application open at a chosen index.
#ifndef COS_CONTEXT_FIXTURE_H
#define COS_CONTEXT_FIXTURE_H

#include <cstring>
#include <memory>

#include "CosContext.h"
#include "CosScriptedToken.h"
#include "KvDevSlot.h"

namespace costest {

// The context of the test slot, made as CosContextOpen makes it, over a
// fresh state in process memory.
inline void MakeContext(std::unique_ptr<BlkCosSharedStateTag>* state,
                        BlkCosDeviceContextTag** ctx) {
  state->reset(new BlkCosSharedStateTag());
  ASSERT_EQ(DevSlotSetAttr(kSlot, COS_ATTR_CONTEXT, nullptr, sizeof(BlkCosDeviceContextTag)), 0u);
  ASSERT_EQ(CosGetDeviceContext(kSlot, ctx), 0u);
  (*ctx)->u4SlotId = kSlot;
  (*ctx)->pState = state->get();
  (*ctx)->u4MappedSize = sizeof(BlkCosSharedStateTag);
}

// Application `name` open once in this process at `index`, known to the
// shared state at shared record `sharedIndex` with the token's id.
inline void OpenAppIn(BlkCosDeviceContextTag* ctx, BlkCosSharedStateTag* state, u32 index,
                      const char* name, u32 appId, u32 sharedIndex = 0) {
  BlkCosAppRecordTag& app = ctx->astApp[index];
  app.u4Index = index;
  std::strcpy(app.szName, name);
  app.u4OpenCount = 1;
  BlkCosSharedAppTag& shared = state->astApp[sharedIndex];
  shared.u4AppId = appId;
  std::strcpy(shared.szName, name);
  shared.u4OpenCount = 1;
}

class ContextTest : public ScriptedTokenTest {
 protected:
  void SetUp() override {
    ScriptedTokenTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeContext(&state_, &ctx_));
  }
  void TearDown() override {
    DevSlotSetAttr(kSlot, COS_ATTR_CONTEXT, nullptr, 0);
    ScriptedTokenTest::TearDown();
  }
  void OpenApp(u32 index, const char* name, u32 appId, u32 sharedIndex = 0) {
    OpenAppIn(ctx_, state_.get(), index, name, appId, sharedIndex);
  }

  std::unique_ptr<BlkCosSharedStateTag> state_;
  BlkCosDeviceContextTag* ctx_ = nullptr;
};

}  // namespace costest

#endif
