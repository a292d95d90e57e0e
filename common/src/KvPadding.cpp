// Block padding: one table of schemes, each with its padded length, its fill
// and the location of the data inside a padded block.
#include "KvPadding.h"

#include <cstring>

#include "KvCore.h"

namespace {

// RFC 8017 sections 7.2.2 and 9.2: the padding string of an encryption or
// signature block is at least eight octets; a shorter one is not PKCS#1.
constexpr u32 kPkcs1MinFiller = 8;
constexpr u32 kPkcs1Overhead = 3;  // 00, block type, 00

u32 ZeroLength(u32 inLen, u32 blockLen, u32* padded) {
  if (inLen > blockLen) return KV_ERR_BAD_ARGUMENT;
  *padded = blockLen;
  return KV_OK;
}

u32 BlockTypeLength(u32 inLen, u32 blockLen, u32* padded) {
  if (inLen < 1 || blockLen < 4 || inLen > blockLen - kPkcs1Overhead) return KV_ERR_BAD_ARGUMENT;
  *padded = blockLen;
  return KV_OK;
}

u32 CheckedSum(u32 inLen, u32 n, u32* padded) {
  const u64 total = static_cast<u64>(inLen) + n;
  if (total > 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;
  *padded = static_cast<u32>(total);
  return KV_OK;
}

u32 Pkcs5PadCount(u32 inLen, u32 blockLen) { return blockLen - inLen % blockLen; }

u32 Pkcs5Length(u32 inLen, u32 blockLen, u32* padded) {
  if (blockLen > 256) return KV_ERR_BAD_ARGUMENT;
  return CheckedSum(inLen, Pkcs5PadCount(inLen, blockLen), padded);
}

// A non-empty block-aligned input gets nothing; an empty one becomes a block.
u32 IsoPadCount(u32 inLen, u32 blockLen) {
  const u32 rest = inLen % blockLen;
  if (rest != 0) return blockLen - rest;
  return inLen ? 0 : blockLen;
}

u32 IsoLength(u32 inLen, u32 blockLen, u32* padded) {
  return CheckedSum(inLen, IsoPadCount(inLen, blockLen), padded);
}

void MoveData(u8* out, u32 at, const u8* in, u32 inLen) {
  if (inLen && out + at != in) std::memmove(out + at, in, inLen);
}

u32 ZeroFill(const u8* in, u32 inLen, u32, u32 blockLen, u8* out) {
  MoveData(out, blockLen - inLen, in, inLen);
  std::memset(out, 0, blockLen - inLen);
  return KV_OK;
}

u32 BlockTypeFill(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out) {
  const u32 fillerLen = blockLen - inLen - kPkcs1Overhead;
  MoveData(out, blockLen - inLen, in, inLen);
  out[0] = 0x00;
  out[1] = static_cast<u8>(scheme);
  out[blockLen - inLen - 1] = 0x00;
  u8* filler = out + 2;
  if (scheme != KV_PAD_PKCS1_TYPE2) {
    std::memset(filler, 0xFF, fillerLen);
    return KV_OK;
  }
  // The generator reports no status here: a filler left with a zero byte means
  // it failed, and the block must not be used.
  std::memset(filler, 0, fillerLen);
  KvGetRandNoZero(filler, fillerLen);
  if (fillerLen && std::memchr(filler, 0, fillerLen)) {
    KvMemSafeClear(out, blockLen);
    return KV_ERR_RAND_NOT_SEEDED;
  }
  return KV_OK;
}

u32 Pkcs5Fill(const u8* in, u32 inLen, u32, u32 blockLen, u8* out) {
  const u32 n = Pkcs5PadCount(inLen, blockLen);
  MoveData(out, 0, in, inLen);
  std::memset(out + inLen, static_cast<u8>(n & 0xFF), n);
  return KV_OK;
}

u32 IsoFill(const u8* in, u32 inLen, u32, u32 blockLen, u8* out) {
  const u32 n = IsoPadCount(inLen, blockLen);
  MoveData(out, 0, in, inLen);
  if (n) {
    out[inLen] = 0x80;
    std::memset(out + inLen + 1, 0, n - 1);
  }
  return KV_OK;
}

// Where the data lies inside a padded input.
struct DataRange {
  u32 offset;
  u32 len;
};

u32 ZeroLocate(const u8* in, u32 inLen, u32, u32 blockLen, DataRange* range) {
  if (inLen != blockLen) return KV_ERR_BAD_ARGUMENT;
  u32 skip = 0;
  while (skip < inLen && in[skip] == 0) ++skip;
  *range = {skip, inLen - skip};
  return KV_OK;
}

// All ones when a equals b, else zero; no branch on the values.
u32 CtEqual(u32 a, u32 b) {
  const u32 x = a ^ b;
  return static_cast<u32>((static_cast<u64>(x) - 1) >> 32);
}

// All ones when a < b, else zero.
u32 CtLess(u32 a, u32 b) {
  return 0u - static_cast<u32>((static_cast<u64>(a) - static_cast<u64>(b)) >> 63);
}

// Block type 2 opens decrypted secrets: every byte of the block is read and
// the checks are folded without branches, so the time taken and the answer
// (one code for every malformed block) tell nothing of where it went wrong.
u32 Type2Locate(const u8* in, u32 inLen, DataRange* range) {
  u32 good = CtEqual(in[0], 0x00) & CtEqual(in[1], KV_PAD_PKCS1_TYPE2);
  u32 found = 0;  // all ones once the separator was seen
  u32 at = 0;     // the separator's index
  // The separator is followed by at least one byte of data.
  for (u32 i = 2; i < inLen - 1; ++i) {
    const u32 zero = CtEqual(in[i], 0x00);
    const u32 first = zero & ~found;
    at |= i & first;
    found |= zero;
  }
  good &= found;
  // At least eight filler bytes: the separator lies at index 10 or later.
  good &= ~CtLess(at, kPkcs1MinFiller + 2);
  if (!good) return KV_ERR_FAILED;
  *range = {at + 1, inLen - 1 - at};
  return KV_OK;
}

u32 BlockTypeLocate(const u8* in, u32 inLen, u32 scheme, u32 blockLen, DataRange* range) {
  if (inLen != blockLen || inLen < 4) return KV_ERR_BAD_ARGUMENT;
  if (scheme == KV_PAD_PKCS1_TYPE2) return Type2Locate(in, inLen, range);
  if (in[0] != 0x00 || in[1] != scheme) return KV_ERR_FAILED;
  u32 at = 2;
  while (at < inLen - 2 && in[at] == 0xFF) ++at;
  if (in[at] != 0x00) return KV_ERR_FAILED;
  if (scheme != KV_PAD_TYPE9 && at - 2 < kPkcs1MinFiller) return KV_ERR_FAILED;
  *range = {at + 1, inLen - 1 - at};
  return KV_OK;
}

u32 Pkcs5Locate(const u8* in, u32 inLen, u32, u32 blockLen, DataRange* range) {
  if (inLen % blockLen != 0) return KV_ERR_BAD_ARGUMENT;
  const u32 pad = in[inLen - 1];
  if (pad == 0 || pad > inLen || pad > blockLen) return KV_ERR_FAILED;
  for (u32 i = inLen - pad; i < inLen; ++i)
    if (in[i] != pad) return KV_ERR_FAILED;
  *range = {0, inLen - pad};
  return KV_OK;
}

u32 IsoLocate(const u8* in, u32 inLen, u32, u32 blockLen, DataRange* range) {
  if (inLen % blockLen != 0) return KV_ERR_BAD_ARGUMENT;
  u32 zeros = 0;
  while (zeros < inLen && in[inLen - 1 - zeros] == 0) ++zeros;
  if (zeros > blockLen || zeros == inLen) return KV_ERR_FAILED;
  const u32 marker = inLen - 1 - zeros;
  *range = {0, in[marker] == 0x80 ? marker : inLen};
  return KV_OK;
}

struct PaddingSchemeTag {
  u32 scheme;
  u32 (*paddedLength)(u32 inLen, u32 blockLen, u32* padded);
  u32 (*fill)(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out);
  u32 (*locate)(const u8* in, u32 inLen, u32 scheme, u32 blockLen, DataRange* range);
};

const PaddingSchemeTag kSchemes[] = {
    {KV_PAD_ZERO, ZeroLength, ZeroFill, ZeroLocate},
    {KV_PAD_PKCS1_TYPE1, BlockTypeLength, BlockTypeFill, BlockTypeLocate},
    {KV_PAD_PKCS1_TYPE2, BlockTypeLength, BlockTypeFill, BlockTypeLocate},
    {KV_PAD_TYPE9, BlockTypeLength, BlockTypeFill, BlockTypeLocate},
    {KV_PAD_PKCS5, Pkcs5Length, Pkcs5Fill, Pkcs5Locate},
    {KV_PAD_ISO7816, IsoLength, IsoFill, IsoLocate},
};

const PaddingSchemeTag* FindScheme(u32 scheme) {
  for (const PaddingSchemeTag& entry : kSchemes)
    if (entry.scheme == scheme) return &entry;
  return nullptr;
}

// Common checks of adding; yields the scheme and the padded length.
u32 CheckAdd(const u8* in, u32 inLen, u32 scheme, u32 blockLen,
             const PaddingSchemeTag** pEntry, u32* padded) {
  *pEntry = FindScheme(scheme);
  if (!*pEntry || blockLen == 0 || (!in && inLen != 0)) return KV_ERR_BAD_ARGUMENT;
  return (*pEntry)->paddedLength(inLen, blockLen, padded);
}

}  // namespace

extern "C" {

u32 KvPaddingEx(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out, u32 outCapacity,
                u32* pOutLen) {
  const PaddingSchemeTag* entry = nullptr;
  u32 padded = 0;
  u32 rv = CheckAdd(in, inLen, scheme, blockLen, &entry, &padded);
  if (rv != KV_OK) return rv;
  if (pOutLen) *pOutLen = padded;
  if (!out) return KV_OK;
  if (outCapacity < padded) return KV_ERR_BUFFER_TOO_SMALL;
  return entry->fill(in, inLen, scheme, blockLen, out);
}

u32 KvPadding(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out, u32* pOutLen) {
  const PaddingSchemeTag* entry = nullptr;
  u32 padded = 0;
  const u32 rv = CheckAdd(in, inLen, scheme, blockLen, &entry, &padded);
  if (rv != KV_OK) return rv;
  return KvPaddingEx(in, inLen, scheme, blockLen, out, padded, pOutLen);
}

u32 KvPaddingRemoveEx(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out,
                      u32 outCapacity, u32* pOutLen) {
  const PaddingSchemeTag* entry = FindScheme(scheme);
  if (!entry || !in || inLen == 0 || blockLen == 0) return KV_ERR_BAD_ARGUMENT;
  if (scheme == KV_PAD_ISO7816 && !pOutLen) return KV_ERR_BAD_ARGUMENT;
  DataRange range{};
  const u32 rv = entry->locate(in, inLen, scheme, blockLen, &range);
  if (rv != KV_OK) return rv;
  if (pOutLen) *pOutLen = range.len;
  if (!out) return KV_OK;
  if (outCapacity < range.len) return KV_ERR_BUFFER_TOO_SMALL;
  if (range.len) std::memmove(out, in + range.offset, range.len);
  return KV_OK;
}

u32 KvPaddingRemove(const u8* in, u32 inLen, u32 scheme, u32 blockLen, u8* out, u32* pOutLen) {
  // Scheme 128 reads *pOutLen as the capacity; the others have room for any
  // result, which is never longer than the input.
  const u32 capacity = scheme == KV_PAD_ISO7816 ? (pOutLen ? *pOutLen : 0) : inLen;
  return KvPaddingRemoveEx(in, inLen, scheme, blockLen, out, capacity, pOutLen);
}

}  // extern "C"
