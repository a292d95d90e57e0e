// The manager tool's suites on the binding fixture (fixture/MgrFixtureLibrary.c),
// a library loaded in place of the token library: the test loads it too, to
// set what its entries answer and read what they recorded. Every value starts
// at 0 in each test, and each test ends unbound.
#ifndef MGR_FIXTURE_H
#define MGR_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "KvTestSupport.h"
#include "SlotApi.h"

namespace mgrtest {

// The fixture's values, in its order.
enum FixtureValue : u32 {
  kListResult, kInitResult, kFinalResult, kRegisterResult,
  kInitCalls, kFinalCalls, kRegisterCalls, kListCalls,
  kLastIndex, kLastEnable, kLastFileId, kLastFinger,
  kPresentSlots, kUserPinOriginal, kValueCount
};

class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.ok());
    library_ = dlopen(KV_MGR_FIXTURE, RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    set_ = reinterpret_cast<void (*)(u32, u32)>(dlsym(library_, "MgrFixtureSet"));
    record_ = reinterpret_cast<u32 (*)(u32)>(dlsym(library_, "MgrFixtureRecord"));
    callback_ = reinterpret_cast<SlotDevEventCallback (*)(u32)>(dlsym(library_, "MgrFixtureCallback"));
    ASSERT_TRUE(set_ && record_ && callback_);
    for (u32 what = 0; what < kValueCount; ++what) set_(what, 0);
  }
  void TearDown() override {
    EXPECT_EQ(XSlotList(1, nullptr, nullptr), 0xE060001Du) << "a test left a binding";
    if (library_) dlclose(library_);
  }

  void Set(FixtureValue what, u32 value) { set_(what, value); }
  u32 Record(FixtureValue what) { return record_(what); }
  SlotDevEventCallback Callback(u32 index) { return callback_(index); }

  kvtest::PrivateRuntime runtime_;
  void* library_ = nullptr;
  void (*set_)(u32, u32) = nullptr;
  u32 (*record_)(u32) = nullptr;
  SlotDevEventCallback (*callback_)(u32) = nullptr;
};

}  // namespace mgrtest

#endif
