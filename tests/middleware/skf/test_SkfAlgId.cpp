// GM/T 0006 identifier maps, the block-cipher check, the DEVINFO capability
// words, the aligned DEVINFO against GM/T 0016's DEVINFO written here, and the
// cached-PIN check through the build's hook.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "SkfServices.h"
#include "SlotFunListTestSeam.h"
#include "XSlot.h"

namespace {

constexpr u32 kUnsupported = 0x0A000003;
constexpr u32 kUntouched = 0xDEADBEEF;

struct SymmCase {
  u32 algId;
  u32 result;
  u32 cipher = 0;
  u32 mapMode = 0;   // SkfMapAlgId
  u32 infoMode = 0;  // SkfSymmAlgInfo
};

// GM/T 0006: SM1 0x101.., SSF33 0x201.., SM4 0x401..; the 0x8000xxxx and
// 0xF?000000 families are this system's DES and 3DES ids; ids 0x01 to 0xFF
// are the old two-key 3DES ones.
const SymmCase kSymmCases[] = {
    {0x00000401, 0, 1024, 0, 0},  // SM4 ECB
    {0x00000402, 0, 1024, 1, 1},  // SM4 CBC
    {0x00000404, 0, 1024, 2, 2},  // SM4 CFB
    {0x00000408, 0, 1024, 8, 8},  // SM4 OFB
    {0x00000410, 0, 1024, 4, 8},  // SM4 MAC
    {0x00000101, 0, 512, 0, 0},   {0x00000110, 0, 512, 4, 8}, {0x00000202, 0, 256, 1, 1},
    {0x00000002, 0, 2, 1, 1},     {0x00000001, 0, 2, 0, 0},   {0x80000101, 0, 1, 0, 0},
    {0x80000202, 0, 2, 1, 1},     {0x80000408, 0, 4, 8, 8},   {0xF1000001, 0, 1, 0, 0},
    {0xF2000010, 0, 4, 4, 8},
    // Two mode bits, no mode bit, an unknown mode byte, unknown algorithm parts.
    {0x00000106, kUnsupported},   {0x00000400, kUnsupported}, {0x00000000, kUnsupported},
    {0x00000420, kUnsupported},   {0x000004FF, kUnsupported}, {0xF0000001, kUnsupported},
    {0x00000301, kUnsupported},   {0x80000801, kUnsupported}, {0x00010001, kUnsupported},
    {0xFFFFFF01, kUnsupported},
};

TEST(SkfAlgId, SymmetricIdsBothVariants) {
  for (const SymmCase& c : kSymmCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algId);
    using Fn = u32 (*)(u32, u32*, u32*);
    const std::pair<Fn, u32> variants[] = {{SkfMapAlgId, c.mapMode}, {SkfSymmAlgInfo, c.infoMode}};
    for (const auto& [fn, mode] : variants) {
      u32 cipher = kUntouched, gotMode = kUntouched;
      ASSERT_EQ(fn(c.algId, &cipher, &gotMode), c.result);
      EXPECT_EQ(cipher, c.result ? kUntouched : c.cipher);
      EXPECT_EQ(gotMode, c.result ? kUntouched : mode);
      // Either output may be null.
      EXPECT_EQ(fn(c.algId, nullptr, &gotMode), c.result);
      EXPECT_EQ(fn(c.algId, &cipher, nullptr), c.result);
    }
  }
}

TEST(SkfAlgId, EnvelopeSelectors) {
  const struct {
    u32 algId, result, selector = 0;
  } cases[] = {
      {0x80000401, 0, 1},          {0x80000201, 0, 2},          {0x00000201, 0, 3},
      {0x00000101, 0, 4},          {0x80000801, 0, 5},          {0x80001001, 0, 6},
      {0x80002001, 0, 7},          {0x00000401, 0, 8},          {0x00000402, 0, 0x80000008},
      {0x80000102, kUnsupported},  // DES is no envelope algorithm
      {0x00000004, kUnsupported},  // algorithm part 0, unlike SkfAlgMap
      {0x00000001, kUnsupported},  {0x00000404, kUnsupported}, {0x00000410, kUnsupported},
      {0x00000400, kUnsupported},  {0x00000403, kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algId);
    u32 selector = kUntouched;
    ASSERT_EQ(SkfEnvSelectorMap(c.algId, &selector), c.result);
    EXPECT_EQ(selector, c.result ? kUntouched : c.selector);
    EXPECT_EQ(SkfEnvSelectorMap(c.algId, nullptr), c.result);
  }
}

TEST(SkfAlgId, SignatureIds) {
  const struct {
    u32 algId, result, keyType = 0, hash = 0;
  } cases[] = {
      {0x00010001, 0, 1, 0x80000006},          {0x00010002, 0, 1, 0x80000002},
      {0x00010004, 0, 1, 0x80000003},          {0x00020201, 0, 2, 0x80000006},
      {0x00020202, 0, 2, 0x80000002},  // allowed by the map, refused by the signing body
      {0x00020204, 0, 2, 0x80000003},          {0x00010000, kUnsupported},
      {0x00010008, kUnsupported},              {0x00010003, kUnsupported},
      {0x00020101, kUnsupported},  // SM2 encryption id
      {0x00020301, kUnsupported},              {0x00000401, kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algId);
    u32 keyType = kUntouched, hash = kUntouched;
    ASSERT_EQ(SkfSignAlgMap(c.algId, &keyType, &hash), c.result);
    EXPECT_EQ(keyType, c.result ? kUntouched : c.keyType);
    EXPECT_EQ(hash, c.result ? kUntouched : c.hash);
    EXPECT_EQ(SkfSignAlgMap(c.algId, nullptr, nullptr), c.result);
  }
}

TEST(SkfAlgId, BlockCipherCodes) {
  for (u32 code : {1u, 2u, 4u, 256u, 512u, 1024u}) {
    u32 out = kUntouched;
    EXPECT_EQ(SkfCipherCodeCheck(code, &out), 0u);
    EXPECT_EQ(out, code);
    EXPECT_EQ(SkfCipherCodeCheck(code, nullptr), 0u);
  }
  for (u32 code : {0u, 3u, 8u, 128u, 2048u, 0x80000006u, 0xFFFFFFFFu}) {
    u32 out = kUntouched;
    EXPECT_EQ(SkfCipherCodeCheck(code, &out), kUnsupported) << code;
    EXPECT_EQ(out, kUntouched);
  }
}

TEST(SkfDevInfoWords, Symmetric) {
  const struct {
    u32 word, flags;
  } cases[] = {
      {1u << 18, 0x00000401},                  // SM4, ECB only
      {1u << 18 | 0xF, 0x0000041F},            // every mode
      {1u << 8 | 0x1, 0x80000103},             // DES, ECB and CBC
      {1u << 9 | 0x2, 0x80000205},             // two-key 3DES, CFB
      {1u << 10 | 0x8, 0x80000409},            // three-key 3DES, OFB
      {1u << 16 | 0x4, 0x00000211},            // SSF33, MAC
      {1u << 17 | 0x5, 0x00000113},            // SM1, CBC and MAC
      {1u << 17 | 1u << 18 | 0x3, 0x00000507}, // SM1 and SM4 ORed
      {0xF, 0}, {0, 0},                        // no algorithm
      {1u << 11 | 1u << 12 | 0xF0, 0},         // bits without a meaning
  };
  for (const auto& c : cases) EXPECT_EQ(SkfDevInfoFlags(c.word), c.flags) << std::hex << c.word;
}

TEST(SkfDevInfoWords, AsymmetricAndHash) {
  EXPECT_EQ(SkfDevInfoAsymFlags(0x1), 0x00010000u);
  EXPECT_EQ(SkfDevInfoAsymFlags(0x2), 0x00020300u);
  EXPECT_EQ(SkfDevInfoAsymFlags(0x4), 0x00020400u);
  EXPECT_EQ(SkfDevInfoAsymFlags(0x8), 0x00020800u);
  EXPECT_EQ(SkfDevInfoAsymFlags(0xF), 0x00030F00u | 0x00010000u);
  EXPECT_EQ(SkfDevInfoAsymFlags(0xF0), 0u);
  EXPECT_EQ(SkfDevInfoHashFlags(0x22), 0x03u);
  EXPECT_EQ(SkfDevInfoHashFlags(0x02), 0x02u);
  EXPECT_EQ(SkfDevInfoHashFlags(0x04), 0x04u);
  EXPECT_EQ(SkfDevInfoHashFlags(0x08), 0x10u);
  EXPECT_EQ(SkfDevInfoHashFlags(0x10), 0x20u);
  EXPECT_EQ(SkfDevInfoHashFlags(0x3E), 0x37u);
  EXPECT_EQ(SkfDevInfoHashFlags(0xFFFFFFC1u), 0u);  // bit 0 and the upper bytes mean nothing
}

// GM/T 0016 DEVINFO as the standard's header lays it out (packed), and the
// same fields with natural alignment.
struct Version {
  u8 major, minor;
};
#define KV_DEVINFO_FIELDS                                                                  \
  Version Version_;                                                                        \
  char Manufacturer[64];                                                                   \
  char Issuer[64];                                                                         \
  char Label[32];                                                                          \
  char SerialNumber[32];                                                                   \
  struct Version HWVersion;                                                                \
  struct Version FirmwareVersion;                                                          \
  u32 AlgSymCap, AlgAsymCap, AlgHashCap, DevAuthAlgId, TotalSpace, FreeSpace,              \
      MaxECCBufferSize, MaxBufferSize;                                                     \
  u8 Reserved[64];
#pragma pack(push, 1)
struct DEVINFO {
  KV_DEVINFO_FIELDS
};
#pragma pack(pop)
struct DEVINFO_ALIGNED {
  KV_DEVINFO_FIELDS
};
#undef KV_DEVINFO_FIELDS
static_assert(sizeof(DEVINFO) == SKF_DEVINFO_SIZE);
static_assert(offsetof(DEVINFO, AlgSymCap) == 198);
static_assert(offsetof(DEVINFO, MaxECCBufferSize) == 222);
static_assert(offsetof(DEVINFO, Reserved) == 230);
static_assert(sizeof(DEVINFO_ALIGNED) == SKF_DEVINFO_ALIGNED_SIZE);
static_assert(offsetof(DEVINFO_ALIGNED, AlgSymCap) == 200);
static_assert(offsetof(DEVINFO_ALIGNED, MaxBufferSize) == 228);
static_assert(offsetof(DEVINFO_ALIGNED, Reserved) == 232);

TEST(SkfDevInfo, AlignedRecordHoldsEveryField) {
  DEVINFO packed;
  std::memset(&packed, 0, sizeof packed);
  packed.Version_ = {2, 0};
  std::strcpy(packed.Manufacturer, "Maker of the token, sixty-three characters long at most......");
  std::strcpy(packed.Issuer, "Issuer");
  std::memset(packed.Label, 'L', sizeof packed.Label);  // no NUL: a full field
  std::strcpy(packed.SerialNumber, "0123456789ABCDEF");
  packed.HWVersion = {1, 7};
  packed.FirmwareVersion = {3, 9};
  const u32 words[8] = {0x0000041F, 0x00030F00, 0x37, 0x00000401, 0x10000, 0x8000, 0x7A0, 0x800};
  std::memcpy(&packed.AlgSymCap, words, sizeof words);
  for (u32 i = 0; i < 64; ++i) packed.Reserved[i] = static_cast<u8>(0xA0 + i);

  DEVINFO_ALIGNED expected;
  std::memset(&expected, 0, sizeof expected);
  expected.Version_ = packed.Version_;
  std::memcpy(expected.Manufacturer, packed.Manufacturer, 64);
  std::memcpy(expected.Issuer, packed.Issuer, 64);
  std::memcpy(expected.Label, packed.Label, 32);
  std::memcpy(expected.SerialNumber, packed.SerialNumber, 32);
  expected.HWVersion = packed.HWVersion;
  expected.FirmwareVersion = packed.FirmwareVersion;
  expected.AlgSymCap = words[0];
  expected.AlgAsymCap = words[1];
  expected.AlgHashCap = words[2];
  expected.DevAuthAlgId = words[3];
  expected.TotalSpace = words[4];
  expected.FreeSpace = words[5];
  expected.MaxECCBufferSize = words[6];
  expected.MaxBufferSize = words[7];
  std::memcpy(expected.Reserved, packed.Reserved, 64);

  // Exact-size buffers: nothing is read or written past either record.
  std::vector<u8> in(reinterpret_cast<const u8*>(&packed),
                     reinterpret_cast<const u8*>(&packed) + sizeof packed);
  std::vector<u8> out(SKF_DEVINFO_ALIGNED_SIZE, 0xEE);
  ASSERT_EQ(SkfDevInfoAlign(in.data(), out.data()), 0u);
  EXPECT_EQ(std::memcmp(out.data(), &expected, sizeof expected), 0);
  EXPECT_EQ(out[198], 0u);
  EXPECT_EQ(out[199], 0u);
  EXPECT_EQ(SkfDevInfoAlign(nullptr, out.data()), 0x0A000006u);
  EXPECT_EQ(SkfDevInfoAlign(in.data(), nullptr), 0x0A000006u);
}

// The cached-PIN check hands its arguments to the build's hook, which asks
// the slot layer to verify from the PIN cache with the user PIN.
std::vector<std::pair<u32, u32>> g_cacheCalls;
u32 g_cacheResult = 0;
u32 LibStep() { return 0; }
u32 CachePinVerifyEx(u32 handle, u32 flags) {
  g_cacheCalls.push_back({handle, flags});
  return g_cacheResult;
}

TEST(SkfVerifyCachedPin, GoesThroughTheHookToTheSlotLayer) {
  kvtest::ClearSlotEntries();
  kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&LibStep);
  kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&LibStep);
  kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCachePinVerifyEx>(&CachePinVerifyEx);
  ASSERT_EQ(XSlotLibInit(), 0u);
  const struct {
    u32 slotId, slotHandle, opCode, result;
  } cases[] = {
      {2, 0x00040002, SKF_PIN_OP_SIGN, 0},
      {5, 0x00010105, SKF_PIN_OP_DECRYPT, 0xE060300D},  // nothing cached
      {0, 0x00000100, SKF_PIN_OP_IMPORT_ENVELOPE, 0xE06163C3},
  };
  for (const auto& c : cases) {
    g_cacheCalls.clear();
    g_cacheResult = c.result;
    EXPECT_EQ(SkfVerifyCachedPin(c.slotId, c.slotHandle, c.opCode), c.result);
    EXPECT_EQ(g_cacheCalls, (std::vector<std::pair<u32, u32>>{{c.slotHandle, 1}}));
  }
  XSlotLibFinal();
  kvtest::ClearSlotEntries();
}

}  // namespace
