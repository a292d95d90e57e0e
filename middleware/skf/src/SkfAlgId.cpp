// GM/T 0006 algorithm identifiers to the system's own codes, the block-cipher
// check and the DEVINFO capability words: pure table look-ups.
#include <cstddef>
#include <cstring>

#include "SkfServices.h"

namespace {

constexpr u32 kModeMask = 0xFFu;
constexpr u32 kAlgPartMask = ~kModeMask;

struct AlgRow {
  u32 algPart;
  u32 code;
};

template <std::size_t N>
bool Find(const AlgRow (&rows)[N], u32 key, u32* code) {
  for (const AlgRow& row : rows) {
    if (row.algPart == key) {
      *code = row.code;
      return true;
    }
  }
  return false;
}

// Algorithm part of a symmetric id to SymmAlgId; part 0 covers the old
// GM/T 0006 ids 0x01 to 0xFF (two-key 3DES).
constexpr AlgRow SkfAlgMap[] = {
    {0x00000000, 2},   {0x00000100, 512}, {0x00000200, 256}, {0x00000400, 1024},
    {0x80000100, 1},   {0x80000200, 2},   {0x80000400, 4},   {0xF1000000, 1},
    {0xF2000000, 4},
};

// Mode byte to the chaining-mode code; the two variants differ in MAC only.
struct ModeRow {
  u32 modeByte;
  u32 mapAlgId;
  u32 symmAlgInfo;
};
constexpr ModeRow kModeRows[] = {
    {0x01, 0, 0}, {0x02, 1, 1}, {0x04, 2, 2}, {0x08, 8, 8}, {0x10, 4, 8},
};

u32 MapSymm(u32 algId, u32 ModeRow::*column, u32* pCipher, u32* pMode) {
  u32 cipher = 0;
  if (!Find(SkfAlgMap, algId & kAlgPartMask, &cipher)) return SKF_SAR_NOT_SUPPORTED;
  for (const ModeRow& row : kModeRows) {
    if (row.modeByte != (algId & kModeMask)) continue;
    if (pCipher) *pCipher = cipher;
    if (pMode) *pMode = row.*column;
    return KV_OK;
  }
  return SKF_SAR_NOT_SUPPORTED;
}

constexpr AlgRow kEnvSelectorRows[] = {
    {0x80000400, 1}, {0x80000200, 2}, {0x00000200, 3}, {0x00000100, 4},
    {0x80000800, 5}, {0x80001000, 6}, {0x80002000, 7}, {0x00000400, 8},
};
constexpr u32 kEnvSelectorCbc = 0x80000000u;

constexpr AlgRow kSignKeyRows[] = {{0x00010000, 1}, {0x00020200, 2}};
// Hash byte of a signature id to HashAlgId: SM3, SHA-1, SHA-256.
constexpr AlgRow kSignHashRows[] = {{0x01, 0x80000006}, {0x02, 0x80000002}, {0x04, 0x80000003}};

constexpr u32 kBlockCipherCodes[] = {1, 2, 4, 256, 512, 1024};

// Token capability bit to DEVINFO word, ORed over the bits set.
struct FlagRow {
  u32 bit;
  u32 value;
};

template <std::size_t N>
u32 OrFlags(const FlagRow (&rows)[N], u32 word) {
  u32 out = 0;
  for (const FlagRow& row : rows)
    if (word & 1u << row.bit) out |= row.value;
  return out;
}

// Cipher code bits (code << 8) to the SKF algorithm part with every mode flag.
constexpr FlagRow kSymCapRows[] = {
    {8, 0x8000011F},  {9, 0x8000021F},  {10, 0x8000041F},
    {16, 0x0000021F}, {17, 0x0000011F}, {18, 0x0000041F},
};
// A mode flag of the result survives only with its token bit; ECB always.
constexpr FlagRow kSymModeRows[] = {{0, 0x02}, {1, 0x04}, {3, 0x08}, {2, 0x10}};
constexpr u32 kSymModeFlags = 0x1Fu;
constexpr u32 kSymEcb = 0x01u;

constexpr FlagRow kAsymCapRows[] = {
    {0, 0x00010000}, {1, 0x00020300}, {2, 0x00020400}, {3, 0x00020800},
};
constexpr FlagRow kHashCapRows[] = {{1, 0x02}, {2, 0x04}, {3, 0x10}, {4, 0x20}, {5, 0x01}};

// Packed DEVINFO: Version to FirmwareVersion, eight u32 fields, Reserved.
constexpr u32 kDevInfoHeadSize = 198;
constexpr u32 kDevInfoWords = 8;
constexpr u32 kDevInfoReservedSize = 64;
constexpr u32 kAlignedWordsAt = 200;
static_assert(kDevInfoHeadSize + kDevInfoWords * 4 + kDevInfoReservedSize == SKF_DEVINFO_SIZE);
static_assert(kAlignedWordsAt + kDevInfoWords * 4 + kDevInfoReservedSize ==
              SKF_DEVINFO_ALIGNED_SIZE);

}  // namespace

extern "C" {

u32 SkfMapAlgId(u32 algId, u32* pCipher, u32* pMode) {
  return MapSymm(algId, &ModeRow::mapAlgId, pCipher, pMode);
}

u32 SkfSymmAlgInfo(u32 algId, u32* pCipher, u32* pMode) {
  return MapSymm(algId, &ModeRow::symmAlgInfo, pCipher, pMode);
}

u32 SkfEnvSelectorMap(u32 algId, u32* pSelector) {
  u32 selector = 0;
  if (!Find(kEnvSelectorRows, algId & kAlgPartMask, &selector)) return SKF_SAR_NOT_SUPPORTED;
  switch (algId & kModeMask) {
    case 0x01:
      break;
    case 0x02:
      selector |= kEnvSelectorCbc;
      break;
    default:
      return SKF_SAR_NOT_SUPPORTED;
  }
  if (pSelector) *pSelector = selector;
  return KV_OK;
}

u32 SkfSignAlgMap(u32 algId, u32* pKeyType, u32* pHashAlgId) {
  u32 keyType = 0;
  u32 hash = 0;
  if (!Find(kSignKeyRows, algId & kAlgPartMask, &keyType) ||
      !Find(kSignHashRows, algId & kModeMask, &hash))
    return SKF_SAR_NOT_SUPPORTED;
  if (pKeyType) *pKeyType = keyType;
  if (pHashAlgId) *pHashAlgId = hash;
  return KV_OK;
}

u32 SkfCipherCodeCheck(u32 cipher, u32* pOut) {
  for (const u32 code : kBlockCipherCodes) {
    if (code != cipher) continue;
    if (pOut) *pOut = cipher;
    return KV_OK;
  }
  return SKF_SAR_NOT_SUPPORTED;
}

u32 SkfDevInfoFlags(u32 tokenWord) {
  const u32 algorithms = OrFlags(kSymCapRows, tokenWord);
  const u32 keptModes = kSymEcb | OrFlags(kSymModeRows, tokenWord);
  return (algorithms & ~kSymModeFlags) | (algorithms & keptModes);
}

u32 SkfDevInfoAsymFlags(u32 tokenWord) { return OrFlags(kAsymCapRows, tokenWord); }

u32 SkfDevInfoHashFlags(u32 tokenWord) { return OrFlags(kHashCapRows, tokenWord); }

u32 SkfDevInfoAlign(const u8* pPacked, u8* pAligned) {
  if (!pPacked || !pAligned) return SKF_SAR_INVALID_PARAM;
  u8 aligned[SKF_DEVINFO_ALIGNED_SIZE] = {};
  std::memcpy(aligned, pPacked, kDevInfoHeadSize);
  // Two zero bytes move the u32 fields and Reserved to a 4-byte boundary.
  std::memcpy(aligned + kAlignedWordsAt, pPacked + kDevInfoHeadSize,
              kDevInfoWords * 4 + kDevInfoReservedSize);
  std::memcpy(pAligned, aligned, sizeof aligned);
  return KV_OK;
}

}  // extern "C"
