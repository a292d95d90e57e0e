// The SKF hook bodies over container information that the real driver filled
// from the virtual token: the key protection mode by the container name's
// prefix, and the session-key import that converts a GM/T 0016 cipher blob
// for an SM2 container only. The slot list's container-information entry
// hands the hooks the driver's own record. The PKCS#11 hook's protection
// mode asks the slot layer's key-use check first, which answers from the
// slot layer's token: it runs over the driver's record on the real slot
// layer (foundation test_KvP11Hooks, ProtectionModeByTheNameTheDriverFilled).
#include <cstring>
#include <string>

#include "CosCntTestUtil.h"
#include "KvSkfHooks.h"
#include "SlotFunListTestSeam.h"
#include "XSlot.h"

using namespace costoken;
using vtcos::Bytes;

namespace {

// The container the slot list's entry reads (the hooks pass the slot
// layer's handle, which the test maps to it).
u32 g_appIndex = 0;
u32 g_cntId = 0;
u32 g_nameRule = 1;

u32 LibStep() { return 0; }
u32 DriverCntInfo(u32, void* info) { return CosCntGetInfo(kSlotId, g_appIndex, g_cntId, info); }
u32 NameRuleParam(u32, u32 paramId, u8* buffer, u32* length, u32) {
  if (paramId != 0 || *length < 512) return 0xE060300C;
  std::memset(buffer, 0, 512);
  std::memcpy(buffer + 5, &g_nameRule, 4);
  *length = 512;
  return 0;
}

class CntHooksOnTokenTest : public CntTokenTest {
 protected:
  void SetUp() override {
    CntTokenTest::SetUp();
    if (HasFatalFailure()) return;
    g_appIndex = index_;
    kvtest::ClearSlotEntries();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&LibStep);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&LibStep);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntGetInfo>(&DriverCntInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetParamEx>(&NameRuleParam);
    ASSERT_EQ(XSlotLibInit(), 0u);
    bound_ = true;
  }
  void TearDown() override {
    if (bound_) XSlotLibFinal();
    kvtest::ClearSlotEntries();
    CntTokenTest::TearDown();
  }
  bool bound_ = false;
};

TEST_F(CntHooksOnTokenTest, ProtectionModeByTheNameTheDriverFilled) {
  struct Case {
    const char* name;
    u32 skfUsage2;
  };
  const Case cases[] = {{"@1keys", 5}, {"@2keys", 6}, {"@3keys", 7}, {"plain", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cntId = Create(c.name);
    u32 mode = 0;
    ASSERT_EQ(SkfHookKeyProtectMode(kSlotId, 0, 0x00010101, 0, 2, 0, &mode), 0u);
    EXPECT_EQ(mode, c.skfUsage2);
  }
}

TEST_F(CntHooksOnTokenTest, SessionKeyBlobConvertedForAnSm2ContainerOnly) {
  // A GM/T 0016 cipher blob: X and Y right-aligned in 64 bytes, the hash,
  // the cipher length (host order) and the cipher.
  Bytes x(32, 0x11), y(32, 0x22), hash(32, 0x33), cipher(16, 0x44);
  Bytes blob(64 + 64 + 32 + 4, 0);
  std::copy(x.begin(), x.end(), blob.begin() + 32);
  std::copy(y.begin(), y.end(), blob.begin() + 96);
  std::copy(hash.begin(), hash.end(), blob.begin() + 128);
  const u32 length = static_cast<u32>(cipher.size());
  std::memcpy(blob.data() + 160, &length, 4);
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  const Bytes raw = vtcos::Cat(vtcos::Cat(vtcos::Cat(x, y), hash), cipher);

  const u32 sm2 = Create("SESSSM2");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, sm2, 2, 2, 256), 0u);
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, sm2, 1, 2, 256), 0u);
  const u32 rsa = Create("SESSRSA");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, rsa, 2, 1, 1024), 0u);
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, rsa, 1, 1, 1024), 0u);
  struct Case {
    u32 cnt;
    u32 kind;  // 2: the signature key's word, else the exchange key's
    bool converted;
  };
  const Case cases[] = {{sm2, 2, true}, {sm2, 1, true}, {rsa, 2, false}, {rsa, 1, false}};
  for (const Case& c : cases) {
    g_cntId = c.cnt;
    const u32 record[4] = {1, 2, 3, c.kind};
    u8* out = nullptr;
    u32 outLen = 0;
    ASSERT_EQ(SkfHookImportSessionKey(kSlotId, 0, 0x00010101, record, blob.data(),
                                      static_cast<u32>(blob.size()), &out, &outLen),
              0u);
    EXPECT_EQ(Bytes(out, out + outLen), c.converted ? raw : blob) << c.cnt << ' ' << c.kind;
    KvMemFree(reinterpret_cast<void**>(&out));
  }
}

}  // namespace
