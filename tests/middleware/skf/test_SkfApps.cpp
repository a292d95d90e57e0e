// Applications, PINs and containers of the SKF interface inside one process,
// on the virtual token: the token's own counters and command log are the
// reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "SkfFixture.h"
#include "SlotFunList.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"

namespace {

using skftest::Arg;
using skftest::Handle;
using skftest::Known;
using skftest::SkfTest;

// The retry counts of the two PINs differ, 5 and 8, so a mix-up of the two would show where a test
// expects kUserTries.
constexpr char kSoPin[] = "so-pin-1234";
constexpr char kUserPin[] = "user-pin-1234";
constexpr u32 kUserTries = 5;
constexpr u32 kSoTries = 8;

// Gives each test a plugged token and a connected device. Applications are made by the tests
// themselves, as several of them close the application or pull the token.
class SkfApps : public SkfTest {
 protected:
  // The slot number from plugging is what Connect needs, so the order is fixed. The device number
  // is kept apart from it, because the bench unplugs by that number.
  void SetUp() override {
    SkfTest::SetUp();
    slot_ = PlugToken(1, &device_);
    dev_ = Connect(slot_);
  }
  // A new application with every right, open.
  SkfHandle CreateApp(const char* name, u32 rights = 0xFF) {
    // A failure is recorded but does not stop the test, so the handle returned may then be that of
    // a null argument.
    SkfHandleArg app = nullptr;
    EXPECT_EQ(KvSKF_CreateApplication(Arg(dev_), name, kSoPin, kSoTries, kUserPin, kUserTries,
                                      rights, &app),
              SAR_OK);
    return Handle(app);
  }
  u32 slot_ = 0;
  uint32_t device_ = 0;
  SkfHandle dev_ = 0;
};

// Follows one application through its life: containers need a verified user PIN, each opening
// gives a handle of its own, and closing the application ends the handles below it.
TEST_F(SkfApps, CreateVerifyAndContainers) {
  const SkfHandle app = CreateApp("APP1");
  ASSERT_EQ(SKF_HANDLE_KIND(app), SKF_KIND_APP);
  // The start value is one that no count here can have, so the later check for 5 shows that the
  // call wrote it.
  u32 tries = 0xDEAD;
  SkfHandleArg cnt = nullptr;
  EXPECT_NE(KvSKF_CreateContainer(Arg(app), "C1", &cnt), SAR_OK) << "no verified PIN";
  ASSERT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, &tries), SAR_OK);
  EXPECT_EQ(tries, kUserTries);
  ASSERT_EQ(KvSKF_CreateContainer(Arg(app), "C1", &cnt), SAR_OK);
  const SkfHandle c1 = Handle(cnt);
  EXPECT_EQ(SKF_HANDLE_KIND(c1), SKF_KIND_CONTAINER);
  SkfHandleArg again = nullptr;
  // A second opening gives a different handle to the same container. Closing it ends that handle
  // only; c1 is still in use until the application is closed.
  ASSERT_EQ(KvSKF_OpenContainer(Arg(app), "C1", &again), SAR_OK);
  EXPECT_NE(Handle(again), c1);
  EXPECT_EQ(KvSKF_CloseContainer(again), SAR_OK);
  EXPECT_FALSE(Known(Handle(again)));
  EXPECT_EQ(KvSKF_CloseContainer(Arg(app)), SAR_INVALIDHANDLEERR) << "an application handle";

  // Closing the application closes its containers.
  EXPECT_EQ(KvSKF_CloseApplication(Arg(app)), SAR_OK);
  EXPECT_FALSE(Known(app));
  EXPECT_FALSE(Known(c1));
  // Only the handles were closed. The application and its container are still on the token and
  // open again by name.
  SkfHandleArg opened = nullptr;
  ASSERT_EQ(KvSKF_OpenApplication(Arg(dev_), "APP1", &opened), SAR_OK);
  EXPECT_EQ(KvSKF_OpenContainer(opened, "C1", &cnt), SAR_OK);
  EXPECT_EQ(KvSKF_CloseApplication(opened), SAR_OK);
}

// Each call here has a single bad argument, or a handle of the wrong kind, next to usable ones, so
// the result points at that argument.
TEST_F(SkfApps, ArgumentsRefusedBeforeTheToken) {
  const SkfHandle app = CreateApp("ARGS");
  u32 tries = 0;
  ASSERT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, &tries), SAR_OK);
  SkfHandleArg cnt = nullptr;
  ASSERT_EQ(KvSKF_CreateContainer(Arg(app), "K", &cnt), SAR_OK);
  // One character above the limit: names of 32 characters are accepted, 33 are not.
  const std::string name33(33, 'a');
  SkfHandleArg out = nullptr;
  EXPECT_EQ(KvSKF_OpenApplication(Arg(dev_), name33.c_str(), &out), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_OpenApplication(Arg(dev_), "ARGS", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_CreateApplication(Arg(dev_), name33.c_str(), kSoPin, 8, kUserPin, 5, 0xFF,
                                    &out),
            SAR_INVALIDPARAMERR);
  // The length pointer is required even when no list buffer is given.
  EXPECT_EQ(KvSKF_EnumApplication(Arg(dev_), nullptr, nullptr), SAR_INVALIDPARAMERR);

  // Handles of the wrong kind.
  EXPECT_EQ(KvSKF_VerifyPIN(cnt, 1, kUserPin, &tries), SAR_INVALIDHANDLEERR);
  // These handles are all live. They are refused for their kind alone, such as a device handle
  // where an application is wanted.
  EXPECT_EQ(KvSKF_CloseApplication(Arg(dev_)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(KvSKF_OpenApplication(Arg(app), "ARGS", &out), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(KvSKF_CreateFile(cnt, "f", 1, 0xFF, 0xFF), SAR_INVALIDHANDLEERR);
  u32 type = 0;
  EXPECT_EQ(KvSKF_GetContainerType(Arg(app), &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(KvSKF_GetContainerType(cnt, nullptr), SAR_INVALIDPARAMERR);

  // PIN information: every output is needed; the BOOL is written whole.
  u32 max = 0, left = 0;
  // With all bits set at the start, a partial write would show: a single byte 1 on a little-endian
  // machine would leave 0xFFFFFF01 and not 1. The refused calls must leave the -1 as it is.
  SkfBool isDefault = -1;
  EXPECT_EQ(KvSKF_GetPINInfo(Arg(app), 1, nullptr, &left, &isDefault), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_GetPINInfo(Arg(app), 1, &max, nullptr, &isDefault), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_GetPINInfo(Arg(app), 1, &max, &left, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(isDefault, -1);
  // Only the types 0 for the administrator and 1 for the user exist; 3 is refused with a result of
  // its own, not as a bad parameter.
  EXPECT_EQ(KvSKF_GetPINInfo(Arg(app), 3, &max, &left, &isDefault), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(KvSKF_GetPINInfo(Arg(app), 1, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 1);
  EXPECT_EQ(max, kUserTries);

  // A count is written only with the results that carry one.
  tries = 77;
  EXPECT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_ChangePIN(Arg(app), 2, kUserPin, "x2345678", &tries), SAR_USER_TYPE_INVALID);
  EXPECT_EQ(KvSKF_UnblockPIN(Arg(app), kSoPin, nullptr, &tries), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_UnblockPIN(Arg(app), kSoPin, "x2345678", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(tries, 77u);

  // Files and containers.
  u8 buf[8];
  u32 len = 8;
  EXPECT_EQ(KvSKF_ReadFile(Arg(app), "f", 0, 8, buf, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_ReadFile(Arg(app), "f", 0, 8, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_WriteFile(Arg(app), "f", 0, nullptr, 8), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_GetFileInfo(Arg(app), "f", nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_DeleteFile(Arg(app), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_EnumFiles(Arg(app), nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_EnumContainer(Arg(app), nullptr, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_DeleteContainer(Arg(app), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_OpenContainer(Arg(app), "K", nullptr), SAR_INVALIDPARAMERR);
  // A missing certificate and one of length 0 are both refused, even though the container handle
  // is good.
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 1, nullptr, 10), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 1, buf, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_ExportCertificate(cnt, 1, buf, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(KvSKF_CloseApplication(Arg(app)), SAR_OK);
}

// The slot-layer container handle of a container handle.
u32 SlotContainer(SkfHandleArg cnt) {
  // Resolving a handle also hands out a lock token, which must be given back whether or not a
  // record was found. The slot handle is copied while the lock is held, since the record must not
  // be read after the unlock. The result is 0 if there is no record.
  SkfLockToken token = 0;
  void* rec = nullptr;
  EXPECT_EQ(SkfResolveObject(Handle(cnt), 0, &rec, &token), 0u);
  const u32 slotCnt = rec ? static_cast<SkfCntRec*>(rec)->u4SlotCnt : 0;
  EXPECT_EQ(SkfDevUnlock(&token), 0u);
  return slotCnt;
}

// The type depends on the algorithm and not on the use of the pair: an exchange pair and a
// signature pair of SM2 both give 2, those of RSA both give 1. An empty container gives 0.
TEST_F(SkfApps, ContainerTypeFollowsTheKeyPairs) {
  const SkfHandle app = CreateApp("TYPES");
  u32 tries = 0;
  ASSERT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, &tries), SAR_OK);
  struct Case {
    const char* name;
    u32 keySpec, algorithm, bits, type;
  } cases[] = {
      {"SM2X", 1, 2, 256, 2},    // an SM2 exchange pair only
      {"SM2S", 2, 2, 256, 2},    // an SM2 signature pair
      {"RSAX", 1, 1, 1024, 1},   // an RSA exchange pair only
      {"RSAS", 2, 1, 1024, 1},   // an RSA signature pair
  };
  for (const Case& c : cases) {
    SkfHandleArg cnt = nullptr;
    ASSERT_EQ(KvSKF_CreateContainer(Arg(app), c.name, &cnt), SAR_OK);
    u32 type = 9;
    EXPECT_EQ(KvSKF_GetContainerType(cnt, &type), SAR_OK);
    EXPECT_EQ(type, 0u) << c.name;
    // The key pair is made directly in the slot layer, below the SKF interface. The container
    // handle was opened before that and must still report the new type, so the type cannot be
    // fixed at opening.
    ASSERT_EQ(SlotCntGenKey(SlotContainer(cnt), c.keySpec, c.algorithm, c.bits, 0), 0u) << c.name;
    EXPECT_EQ(KvSKF_GetContainerType(cnt, &type), SAR_OK);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(KvSKF_CloseContainer(cnt), SAR_OK);
  }
  EXPECT_EQ(KvSKF_CloseApplication(Arg(app)), SAR_OK);
}

// A pulled token (not plugged in again) has no slot lock to take: its
// containers still close without it; the application answers the failure
// and stays open, as it needs the token to close.
TEST_F(SkfApps, ContainersOfAPulledTokenStillClose) {
  // Two handles to one container are opened, so that one can be closed while the other shows what
  // the failed closing of the application leaves behind.
  const SkfHandle app = CreateApp("PULLED");
  u32 tries = 0;
  ASSERT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, &tries), SAR_OK);
  SkfHandleArg cnt = nullptr;
  ASSERT_EQ(KvSKF_CreateContainer(Arg(app), "P1", &cnt), SAR_OK);
  SkfHandleArg again = nullptr;
  ASSERT_EQ(KvSKF_OpenContainer(Arg(app), "P1", &again), SAR_OK);
  // The name is fetched while the token is still plugged; the wait below needs it after the token
  // is gone.
  const std::string name = skftest::DeviceName(slot_);
  ASSERT_EQ(bench_.Unplug(device_), 0);
  // The removal is noticed only after some time. Without the wait the next calls could still find
  // the token present. The 9 is neither state, so only a real answer of 0 ends the wait.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    u32 state = 9;
    return KvSKF_GetDevState(name.c_str(), &state) == SAR_OK && state == 0;
  }));
  u32 type = 9;
  EXPECT_NE(KvSKF_GetContainerType(cnt, &type), SAR_OK);
  EXPECT_EQ(type, 9u);
  EXPECT_EQ(KvSKF_CloseContainer(cnt), SAR_OK);
  EXPECT_FALSE(Known(Handle(cnt)));
  // The handle is gone after the first close, so a second one finds nothing and is refused.
  EXPECT_EQ(KvSKF_CloseContainer(cnt), SAR_INVALIDHANDLEERR);
  EXPECT_NE(KvSKF_CloseApplication(Arg(app)), SAR_OK);
  // The failed close must leave the application handle and the remaining container handle known.
  // That container can then still be closed by itself.
  EXPECT_TRUE(Known(app));
  EXPECT_TRUE(Known(Handle(again))) << "a container closes only by its own handle";
  EXPECT_EQ(KvSKF_CloseContainer(again), SAR_OK);
}

// The slot layer's application and PIN operations, counted through the
// function list's seam and passed on.
u32 g_appCalls = 0;
// This and the four functions below have the signature of the slot entry they stand in for, add
// one to the shared counter and pass their arguments on unchanged. The operations still take
// effect on the token, so the tests can go on working with it.
u32 CountedAppCreate(u32 slot, const char* name, const u8* so, u32 soLen, u32 soTries,
                     const u8* user, u32 userLen, u32 userTries, u32 rights, u32* app) {
  ++g_appCalls;
  return SlotAppCreate(slot, name, so, soLen, soTries, user, userLen, userTries, rights, app);
}
u32 CountedAppOpen(u32 slot, const char* name, u32* app) {
  ++g_appCalls;
  return SlotAppOpen(slot, name, app);
}
// The slot layer takes a PIN as bytes with a length. The null or empty PIN of the SKF call must
// therefore be caught above this point.
u32 CountedVerify(u32 app, u32 type, const u8* pin, u32 length) {
  ++g_appCalls;
  return SlotVerifyPin(app, type, pin, length);
}
u32 CountedChange(u32 app, u32 type, const u8* oldPin, u32 oldLength, const u8* newPin,
                  u32 newLength) {
  ++g_appCalls;
  return SlotChangePin(app, type, oldPin, oldLength, newPin, newLength);
}
u32 CountedUnblock(u32 app, const u8* so, u32 soLength, const u8* user, u32 userLength) {
  ++g_appCalls;
  return SlotUnblockPin(app, so, soLength, user, userLength);
}

// Runs the same setup with the five application and PIN entries of the slot layer replaced by the
// counting ones. Operations without a counting function leave the counter alone.
class SkfAppSlotCalls : public SkfApps {
 protected:
  // Leftover entries are removed first, and the counting ones are in place before the base class
  // plugs the token and connects.
  void SetUp() override {
    kvtest::ClearSlotEntries();
    g_appCalls = 0;
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotAppCreate>(&CountedAppCreate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotAppOpen>(&CountedAppOpen);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotVerifyPin>(&CountedVerify);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotChangePin>(&CountedChange);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotUnblockPin>(&CountedUnblock);
    SkfApps::SetUp();
  }
  // The entries outlive the test object, so they are cleared for the next test, but only after the
  // base class has finished with them.
  void TearDown() override {
    SkfApps::TearDown();
    kvtest::ClearSlotEntries();
  }
};

// A missing or empty PIN never reaches the slot layer, which takes a null
// PIN to verify as "forget the cached PIN" and answers success.
TEST_F(SkfAppSlotCalls, MissingOrEmptyPinsNeverReachTheSlotLayer) {
  // Creating this application already counts as a call, which is why each round below starts the
  // counter at 0 again.
  const SkfHandle app = CreateApp("NOPIN");
  SkfHandleArg out = nullptr;
  // The cast gives both list elements the type const char*; a plain nullptr next to a string would
  // leave the list without a common type.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    const std::string shown = none ? "empty" : "null";
    g_appCalls = 0;
    u32 tries = 77;
    EXPECT_EQ(KvSKF_CreateApplication(Arg(dev_), "NOPIN2", none, kSoTries, kUserPin, kUserTries,
                                      0xFF, &out),
              SAR_INVALIDPARAMERR)
        << shown;
    EXPECT_EQ(KvSKF_CreateApplication(Arg(dev_), "NOPIN2", kSoPin, kSoTries, none, kUserTries,
                                      0xFF, &out),
              SAR_INVALIDPARAMERR)
        << shown;
    EXPECT_EQ(KvSKF_VerifyPIN(Arg(app), 1, none, &tries), SAR_INVALIDPARAMERR) << shown;
    // Type 0 is the administrator PIN, for which the same rule holds.
    EXPECT_EQ(KvSKF_VerifyPIN(Arg(app), 0, none, &tries), SAR_INVALIDPARAMERR) << shown;
    EXPECT_EQ(KvSKF_ChangePIN(Arg(app), 1, none, "New-Pin-1", &tries), SAR_INVALIDPARAMERR)
        << shown;
    EXPECT_EQ(KvSKF_ChangePIN(Arg(app), 1, kUserPin, none, &tries), SAR_INVALIDPARAMERR) << shown;
    EXPECT_EQ(KvSKF_UnblockPIN(Arg(app), none, "New-Pin-1", &tries), SAR_INVALIDPARAMERR) << shown;
    EXPECT_EQ(KvSKF_UnblockPIN(Arg(app), kSoPin, none, &tries), SAR_INVALIDPARAMERR) << shown;
    // One check covers all eight calls of the round: a single one that got through would make the
    // counter 1 or more.
    EXPECT_EQ(g_appCalls, 0u) << shown;
    EXPECT_EQ(tries, 77u) << shown;
  }
  u32 max = 0, left = 0;
  SkfBool isDefault = 0;
  EXPECT_EQ(KvSKF_GetPINInfo(Arg(app), 1, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(isDefault, 1) << "the user PIN was not changed";
  u32 tries = 0;
  EXPECT_EQ(KvSKF_VerifyPIN(Arg(app), 1, kUserPin, &tries), SAR_OK);
  // The last round left the counter at 0, and reading the PIN information does not count, so the
  // one call is this verification. It also shows that the counter works, which gives the zeros
  // above their meaning.
  EXPECT_EQ(g_appCalls, 1u);
  EXPECT_EQ(KvSKF_CloseApplication(Arg(app)), SAR_OK);
}

// Tries lengths from just above the limit to far beyond it, for creating and for opening, and then
// the longest name that is allowed.
TEST_F(SkfAppSlotCalls, LongNamesNeverReachTheSlotLayer) {
  SkfHandleArg out = nullptr;
  for (const size_t length : {33, 40, 200}) {
    const std::string name(length, 'L');
    g_appCalls = 0;
    EXPECT_EQ(KvSKF_CreateApplication(Arg(dev_), name.c_str(), kSoPin, kSoTries, kUserPin,
                                      kUserTries, 0xFF, &out),
              SAR_INVALIDPARAMERR)
        << length;
    EXPECT_EQ(KvSKF_OpenApplication(Arg(dev_), name.c_str(), &out), SAR_INVALIDPARAMERR) << length;
    EXPECT_EQ(g_appCalls, 0u) << length;
  }
  const std::string name32(32, 'L');
  const SkfHandle app = CreateApp(name32.c_str());
  SkfHandleArg again = nullptr;
  EXPECT_EQ(KvSKF_OpenApplication(Arg(dev_), name32.c_str(), &again), SAR_OK);
  // One creation and one opening since the last reset make 2. Both went through with 32
  // characters.
  EXPECT_EQ(g_appCalls, 2u);
  // Each opening of the application has its own handle, and each is closed by itself.
  EXPECT_EQ(KvSKF_CloseApplication(again), SAR_OK);
  EXPECT_EQ(KvSKF_CloseApplication(Arg(app)), SAR_OK);
}

}  // namespace
