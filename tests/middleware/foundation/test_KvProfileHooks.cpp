// The hook table: 79 words, the five size words, and every entry null or set
// to this build's body exactly as the table of this build lists it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "KvP11Hooks.h"
#include "KvProfileHooks.h"
#include "KvSkfHooks.h"
#include "KvSlotHooks.h"

namespace {

// Checks the profile's hook table in two ways: as raw 64-bit words against a list of expected
// values, and by calling some entries as its users do. Function addresses are converted to u64
// here so that they can stand beside the size words in one map. The word check catches an entry
// that is shifted, missing or filled by mistake; the calls show that entries answer through their
// declared types.
template <typename F>
u64 Address(F* function) {
  return reinterpret_cast<u64>(reinterpret_cast<void*>(function));
}

TEST(KvProfileHooks, SizeAndWords) {
  static_assert(sizeof(g_stProfileHooks) == 632, "79 words");
  u64 words[KV_PROFILE_HOOK_WORDS];
  // Copying gives a plain word view of a structure that mixes sizes and function pointers. Each
  // size word counts its own group in bytes and so leads to the next: 0x28 is 5 words, so the
  // second group starts at index 5, and its 0x68 is 13 words, which leads to 18.
  std::memcpy(words, &g_stProfileHooks, sizeof words);

  // Index -> expected word; every index not listed must be null.
  const std::map<u32, u64> expected = {
      {0, 0x28}, {1, Address(LoadConfig)}, {3, Address(CosGetFunctionList)},
      {5, 0x68}, {6, Address(CosExtTransmit)}, {7, Address(CosExtGetSerialNumber)},
      {8, Address(CosExtGenRand)}, {9, Address(CosExtPinToBlock)},
      {10, Address(CosExtVerifyPinCmd)}, {11, Address(CosExtChangePinCmd)},
      {12, Address(CosExtInitToken)}, {13, Address(CosExtGetLabel)},
      {14, Address(CosExtGetAppCreateParams)}, {15, Address(CosExtGetConfigValue)},
      {16, Address(CosExtUiRequest)}, {17, Address(CosExtGetDeviceInfo)},
      {18, 0xC8}, {19, Address(P11HookMakeKeyId)}, {20, Address(P11HookKeyProtectMode)},
      {21, Address(P11HookConfirmDecrypt)}, {22, Address(P11HookConfirmUse)},
      {23, Address(P11HookConfirmSign)}, {25, Address(P11HookInitToken)},
      {26, Address(P11HookFindKeyContainer)}, {27, Address(P11HookSelectContainer)},
      {28, Address(P11HookMatchContainer)}, {30, Address(P11HookMatchAttributes)},
      {38, Address(P11HookLogin)}, {39, Address(P11HookImportEnvelope)},
      {40, Address(P11HookSignHash)},
      {43, 0x70}, {44, Address(SkfHookKeyProtectMode)}, {45, Address(SkfHookAutoVerifyPin)},
      {46, Address(SkfHookAutoVerifyPin)}, {47, Address(SkfHookCachePinVerify)},
      {48, Address(SkfHookMapError)}, {55, Address(SkfHookImportSessionKey)},
      {57, 0xB0}, {62, Address(SlotHookCntCreate)}, {65, Address(SlotHookCntWriteCert)},
      {66, Address(SlotHookParseSignData)}, {69, Address(SlotHookGetConfirmPolicy)},
      {70, Address(SlotHookConfirmPolicy2)}, {71, Address(SlotHookUiVerifyPin)},
      {72, Address(SlotHookUiChangePin)}, {74, Address(SlotHookSignLength)},
      {76, Address(SlotHookPreCheck)}, {77, Address(SlotHookInitFlags)}};
  for (u32 i = 0; i < KV_PROFILE_HOOK_WORDS; ++i) {
    SCOPED_TRACE(i);
    const auto it = expected.find(i);
    // An index missing from the map expects 0, so a newly filled hook fails here until it is
    // listed.
    EXPECT_EQ(words[i], it == expected.end() ? 0u : it->second);
  }
  // The size words add up to the whole table.
  EXPECT_EQ(words[0] + words[5] + words[18] + words[43] + words[57], 632u);
}

TEST(KvProfileHooks, CallersReachTheBodiesThroughTheTable) {
  BlkProfileTag* profile = nullptr;
  ASSERT_EQ(g_stProfileHooks.stCosDriver.pfnLoadConfig(&profile), 0u);
  EXPECT_NE(profile, nullptr);

  EXPECT_EQ(g_stProfileHooks.stSlot.pfnSlotHookPreCheck(1u, 2u, "any"), 0u);
  // Starts at 1 so that the 0 expected below proves that the hook wrote it.
  u32 noUi = 1;
  EXPECT_EQ(g_stProfileHooks.stSlot.pfnSlotHookInitFlags(&noUi), 0u);
  EXPECT_EQ(noUi, 0u);
  u32 sar = 0;
  // The return value 1 reports that a mapping was made; the mapped code itself comes back through
  // the last argument.
  EXPECT_EQ(g_stProfileHooks.stSkf.pfnSkfHookMapError("KvSKF_VerifyPIN", 0xE060300Du, &sar), 1u);
  EXPECT_EQ(sar, 0x0A00002Du);
}

}  // namespace
