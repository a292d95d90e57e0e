// Fixture of the PKCS#11 and SKF hook suites whose bodies reach containers,
// hash objects and token parameters through the slot function list: the list
// bound to scripted entries, whose handlers answer from one script and
// record what the hook bodies hand to the slot layer, so that each case lays
// out the containers, data types and parameters it needs without a token.
// The token information those bodies read beside them answers from the same
// script. The PIN and login hooks run on the real slot layer
// (ipc_KvPinHooks).
#ifndef KV_HOOK_SLOT_SCRIPT_H
#define KV_HOOK_SLOT_SCRIPT_H

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "KvProfile.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"
#include "XSlot.h"

namespace hooktest {

using Bytes = std::vector<u8>;

// Records of the slot layer as the token hands them out: token parameter 0
// (512 bytes, name rule word at byte 5) and the container information
// (132 bytes as the driver fills it: name from byte 0, the elliptic-curve
// flags of the two keys at 80 and 108).
constexpr u32 kParam0Size = 512;
constexpr u32 kParam0RuleAt = 5;
constexpr u32 kCntInfoSize = 132;
constexpr u32 kCntNameAt = 0;

struct EnvImport {
  u32 cntHandle, keySpec, unwrapKeySpec;
  u32 selector, keyKind;
  Bytes wrapped, encrypted;
  bool hasKey;
  BlkAsymKeyTag key;
};

struct SlotScript {
  u32 tokenInfoResult = 0;
  BlkTokenInfoTag tokenInfo{};
  u32 dataTypeResult = 0;
  u32 dataType = 1;
  u32 paramResult = 0;
  u32 nameRule = 0;
  u32 cntInfoResult = 0;
  std::string containerName;
  std::array<u32, 2> cntWords{};  // at byte 80 and 108
  std::vector<u32> cntInfoHandles;
  u32 signResult = 0;
  u32 signLength = 64;
  std::vector<bool> signWithBuffer;
  u32 importResult = 0;
  std::vector<EnvImport> imports;
  u32 listResult = 0;
  std::vector<u32> containers;
  std::vector<u32> deleted;
};

// The build profile the hook bodies read (through the table's LoadConfig).
inline const BlkProfileTag& Profile() {
  BlkProfileTag* profile = nullptr;
  EXPECT_EQ(LoadConfig(&profile), 0u);
  return *profile;
}

inline SlotScript& Slot() {
  static SlotScript script;
  return script;
}

inline u32 LibStep() { return 0; }

inline u32 GetTokenInfo(u32, BlkTokenInfoTag* info) {
  if (Slot().tokenInfoResult) return Slot().tokenInfoResult;
  // The size and version the stub preset stay.
  std::memcpy(reinterpret_cast<u8*>(info) + 8, reinterpret_cast<const u8*>(&Slot().tokenInfo) + 8,
              sizeof *info - 8);
  return 0;
}
inline u32 HashGetDataType(u32, u32* dataType) {
  if (Slot().dataTypeResult) return Slot().dataTypeResult;
  *dataType = Slot().dataType;
  return 0;
}
inline u32 GetParamEx(u32, u32 paramId, u8* buffer, u32* length, u32) {
  if (Slot().paramResult) return Slot().paramResult;
  if (paramId != 0 || *length < kParam0Size) return 0xE060300C;
  std::memset(buffer, 0, kParam0Size);
  std::memcpy(buffer + kParam0RuleAt, &Slot().nameRule, 4);
  *length = kParam0Size;
  return 0;
}
inline u32 CntGetInfo(u32 cntHandle, void* info) {
  Slot().cntInfoHandles.push_back(cntHandle);
  if (Slot().cntInfoResult) return Slot().cntInfoResult;
  u8* record = static_cast<u8*>(info);
  std::memset(record, 0, kCntInfoSize);
  std::strncpy(reinterpret_cast<char*>(record + kCntNameAt),
               Slot().containerName.c_str(), 63);
  std::memcpy(record + 80, &Slot().cntWords[0], 4);
  std::memcpy(record + 108, &Slot().cntWords[1], 4);
  return 0;
}
inline u32 CntSignHash(u32, u32, u32, u8* signature, u32* length) {
  Slot().signWithBuffer.push_back(signature != nullptr);
  if (Slot().signResult) return Slot().signResult;
  if (signature) std::memset(signature, 0x5A, Slot().signLength);
  *length = Slot().signLength;
  return 0;
}
inline u32 EnvImportAsymKey2(u32 cntHandle, u32 keySpec, u32 unwrapKeySpec,
                             const BlkEnvKeyParamTag* env, const BlkAsymKeyTag* key) {
  EnvImport rec{cntHandle, keySpec, unwrapKeySpec, env->u4Selector, env->u4KeyKind,
                Bytes(env->pWrappedKey, env->pWrappedKey + env->u4WrappedKeyLen),
                Bytes(env->pEncryptedKey, env->pEncryptedKey + env->u4EncryptedKeyLen),
                key != nullptr, {}};
  if (key) rec.key = *key;
  Slot().imports.push_back(rec);
  return Slot().importResult;
}
inline u32 CntList(u32, u32* handles, u32* count) {
  if (Slot().listResult) return Slot().listResult;
  const u32 n = static_cast<u32>(Slot().containers.size());
  for (u32 i = 0; i < n && i < *count; ++i) handles[i] = Slot().containers[i];
  *count = n;
  return 0;
}
inline u32 CntDelete(u32 cntHandle, u32 what) {
  EXPECT_EQ(what, 51u);
  Slot().deleted.push_back(cntHandle);
  return 0;
}
// Binds the slot function list to the handlers above for each test.
class BoundSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    Slot() = SlotScript();
    kvtest::ClearSlotEntries();
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&LibStep);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&LibStep);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&GetTokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotHashGetDataType>(&HashGetDataType);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetParamEx>(&GetParamEx);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntGetInfo>(&CntGetInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntSignHash>(&CntSignHash);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntEnvImportAsymKey2>(&EnvImportAsymKey2);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntList>(&CntList);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntDelete>(&CntDelete);
    ASSERT_EQ(XSlotLibInit(), 0u);
  }
  void TearDown() override {
    XSlotLibFinal();
    kvtest::ClearSlotEntries();
  }
};

}  // namespace hooktest

#endif
