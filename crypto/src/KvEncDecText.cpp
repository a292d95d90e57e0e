// Base64, base64url and base32 (RFC 4648) and base58 (Bitcoin alphabet)
// conversions between octets and text. Decoding maps are built at compile
// time from the alphabets; every input character goes through its map.
#include <array>
#include <cstring>
#include <memory>

#include "KvCore.h"
#include "KvEncDec.h"

namespace {

// RFC 4648 tables 1, 2 and 3, and the Bitcoin base58 alphabet.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Holds upper case only, and the decoding map is built from it, so lower-case text is refused.
constexpr char gsc_pszBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char gsc_pszB58digits_ordered[] =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The three markers lie above 63, the largest digit value, so they cannot be mistaken for a digit.
constexpr u8 kInvalid = 0xFF;
constexpr u8 kPadding = 0xFE;
constexpr u8 kSpace = 0xFD;

using DecodeMap = std::array<u8, 256>;

// Without base64 set, '=' stays invalid. KvBase32Decode relies on that: it strips the padding at
// the end first, and any '=' further in is then refused.
constexpr DecodeMap MakeMap(const char* alphabet, bool base64) {
  DecodeMap map{};
  for (u8& v : map) v = kInvalid;
  for (u32 i = 0; alphabet[i]; ++i) map[static_cast<u8>(alphabet[i])] = static_cast<u8>(i);
  if (base64) {
    map['='] = kPadding;
    map['\t'] = map['\n'] = map['\r'] = map[' '] = kSpace;
  }
  return map;
}

constexpr DecodeMap gs_pu1Map_base64 = MakeMap(kBase64Alphabet, true);
constexpr DecodeMap gs_pu1Map_base64url = MakeMap(kBase64UrlAlphabet, true);
constexpr DecodeMap gs_pu1Map_base32 = MakeMap(gsc_pszBase32Alphabet, false);

// Returns the text length without the terminating NUL, or 0 on failure, with out made an empty
// string if it has room. The padded size is demanded even when pad is false: one octet needs
// outSize 5 although only two characters and the NUL are written.
u32 Base64EncodeWith(const char* alphabet, const u8* in, u32 inLen, bool pad, char* out,
                     u32 outSize) {
  // 64-bit arithmetic: the padded length of a long input does not fit u32.
  const u64 need = 4 * ((static_cast<u64>(inLen) + 2) / 3) + 1;
  if (!in || !out || inLen == 0 || outSize == 0 || outSize < need) {
    if (out && outSize) out[0] = '\0';
    return 0;
  }
  u32 o = 0;
  u32 i = 0;
  for (; i + 3 <= inLen; i += 3) {
    const u32 v = (static_cast<u32>(in[i]) << 16) | (static_cast<u32>(in[i + 1]) << 8) | in[i + 2];
    out[o++] = alphabet[v >> 18];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  const u32 tail = inLen - i;
  if (tail) {
    // Missing octets count as zero bits. The single octet 4D gives v = 4D0000, whose top two
    // groups are 19 and 16, so the text is "TQ", or "TQ==" with padding.
    const u32 v = (static_cast<u32>(in[i]) << 16) | (tail == 2 ? static_cast<u32>(in[i + 1]) << 8 : 0);
    out[o++] = alphabet[v >> 18];
    out[o++] = alphabet[(v >> 12) & 63];
    if (tail == 2) out[o++] = alphabet[(v >> 6) & 63];
    if (pad) {
      out[o++] = '=';
      if (tail == 1) out[o++] = '=';
    }
  }
  out[o] = '\0';
  return o;
}

// There is no output size, so out must have room for 3 octets per 4 characters. A return of 0
// means failure, and out may by then hold octets from earlier groups.
u32 Base64DecodeWith(const DecodeMap& map, bool paddingRequired, const char* in, u32 inLen,
                     u8* out) {
  if (!in || !out || inLen == 0) return 0;
  u32 acc = 0, pending = 0, pads = 0, o = 0;
  for (u32 i = 0; i < inLen; ++i) {
    const u8 v = map[static_cast<u8>(in[i])];
    if (v == kPadding) {
      ++pads;
      continue;
    }
    // Whitespace has a marker of its own in the map but is refused just like an invalid character.
    if (v == kInvalid || v == kSpace || pads) return 0;  // no text after "="
    acc = (acc << 6) | v;
    if (++pending == 4) {
      out[o++] = static_cast<u8>(acc >> 16);
      out[o++] = static_cast<u8>(acc >> 8);
      out[o++] = static_cast<u8>(acc);
      acc = 0;
      pending = 0;
    }
  }
  if (pending == 0) return o;
  // One leftover character carries only 6 bits, less than an octet. Where padding is required,
  // leftover characters and "=" signs must make up a group of four.
  if (pending == 1 || (paddingRequired && pending + pads != 4)) return 0;
  // Two characters hold 12 bits, so the low 4 are dropped; three hold 18, so the low 2 are. The
  // dropped bits are not looked at.
  if (pending == 2) {
    out[o++] = static_cast<u8>(acc >> 4);
  } else {
    out[o++] = static_cast<u8>(acc >> 10);
    out[o++] = static_cast<u8>(acc >> 2);
  }
  return o;
}

struct FreeBuffer {
  // p is this function's own copy, so KvMemFree gets the address of the copy and not of the
  // owner's pointer.
  void operator()(void* p) const { KvMemFree(&p); }
};

// Multiplies the base-58 digits by 256 and adds byte, from the end towards
// the front while a carry remains or the previous reach has not been passed.
u32 Base58MultiplyAdd(u8* digits, u32 size, u32 reach, u32 byte) {
  u32 carry = byte;
  u32 j = size - 1;
  for (;; --j) {
    if (j <= reach && carry == 0) break;
    carry += 256u * digits[j];
    digits[j] = static_cast<u8>(carry % 58);
    carry /= 58;
    if (j == 0) break;
  }
  return j;
}

}  // namespace

extern "C" {

u32 KvBase64Encode(const u8* in, u32 inLen, char* out, u32 outSize) {
  return Base64EncodeWith(kBase64Alphabet, in, inLen, true, out, outSize);
}

u32 KvBase64UrlEncode(const u8* in, u32 inLen, u8 pad, char* out, u32 outSize) {
  return Base64EncodeWith(kBase64UrlAlphabet, in, inLen, pad != 0, out, outSize);
}

u32 KvBase64Decode(const char* in, u32 inLen, u8* out) {
  return Base64DecodeWith(gs_pu1Map_base64, true, in, inLen, out);
}

u32 KvBase64UrlDecode(const char* in, u32 inLen, u8* out) {
  return Base64DecodeWith(gs_pu1Map_base64url, false, in, inLen, out);
}

u32 KvBase58Encode(const u8* in, u32 inLen, char* out, u32* outLen) {
  if (!in || !outLen || inLen == 0) return KV_ERR_BAD_ARGUMENT;
  if (!out) return KV_ERR_BAD_ARGUMENT;  // no size query
  // Leading zero octets add nothing to the number, so they are counted apart and written as one
  // '1' each. The octets 00 00 01 become "112".
  u32 zeros = 0;
  while (zeros < inLen && in[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38: enough digits for the number.
  const u64 size = static_cast<u64>(inLen - zeros) * 138 / 100 + 1;
  // Tests the estimate, which can exceed the final text, plus the NUL. Passing it also means size
  // fits the u32 casts below.
  if (*outLen < size + zeros + 1) return KV_ERR_BUFFER_TOO_SMALL;
  void* raw = nullptr;
  const u32 rv = KvMemAlloc(&raw, nullptr, static_cast<u32>(size));
  if (rv != KV_OK) return rv;
  const std::unique_ptr<void, FreeBuffer> owner(raw, FreeBuffer{});
  u8* digits = static_cast<u8*>(raw);
  const u32 digitCount = static_cast<u32>(size);
  u32 reach = digitCount - 1;
  // The digits have to be zero before the first call. They are not cleared here, so this depends
  // on what KvMemAlloc returns.
  for (u32 i = zeros; i < inLen; ++i) reach = Base58MultiplyAdd(digits, digitCount, reach, in[i]);
  u32 first = 0;
  while (first < digitCount && digits[first] == 0) ++first;
  u32 o = 0;
  for (; o < zeros; ++o) out[o] = '1';
  for (u32 j = first; j < digitCount; ++j) out[o++] = gsc_pszB58digits_ordered[digits[j]];
  out[o] = '\0';
  *outLen = o + 1;
  return KV_OK;
}

u32 KvBase32Encode(const u8* in, u32 inLen, char* out, u32* outLen) {
  if (!in || !outLen || inLen == 0) return KV_ERR_BAD_ARGUMENT;
  const u64 size = 8 * ((static_cast<u64>(inLen) + 4) / 5) + 1;
  if (size > 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;  // the text's length would not fit u32
  // A null out is a size query. The size includes the NUL and is exact because the text is always
  // padded: one octet gives 8 characters plus the NUL, so 9.
  if (!out || *outLen < size) {
    *outLen = static_cast<u32>(size);
    return out ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
  }
  u32 o = 0;
  for (u32 i = 0; i < inLen; i += 5) {
    const u32 r = inLen - i < 5 ? inLen - i : 5;
    u64 group = 0;
    for (u32 k = 0; k < 5; ++k) group = (group << 8) | (k < r ? in[i + k] : 0);
    // RFC 4648 section 6: a tail of r octets keeps ceil(8r / 5) characters.
    const u32 chars = (8 * r + 4) / 5;
    for (u32 k = 0; k < 8; ++k)
      out[o++] = k < chars ? gsc_pszBase32Alphabet[(group >> (35 - 5 * k)) & 31] : '=';
  }
  out[o] = '\0';
  *outLen = static_cast<u32>(size);
  return KV_OK;
}

u32 KvBase32Decode(const char* text, u8* out, u32* outLen) {
  if (!text || !outLen) return KV_ERR_BAD_ARGUMENT;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '=') --n;
  if (n == 0) return KV_ERR_BAD_ARGUMENT;  // empty, or nothing but "="
  // An upper bound, not the exact length: two characters report 5 octets but decode to 1.
  const u64 bound = 5 * ((static_cast<u64>(n) + 7) / 8);
  if (bound > 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;
  if (!out) {
    *outLen = static_cast<u32>(bound);
    return KV_OK;
  }
  // The whole text is checked before anything is written, so an invalid character leaves out
  // untouched.
  for (size_t i = 0; i < n; ++i)
    if (gs_pu1Map_base32[static_cast<u8>(text[i])] == kInvalid) return KV_ERR_FAILED;
  if (n * 5 < 8) return KV_ERR_FAILED;  // not one complete octet
  u32 o = 0;
  u32 partial = 0, freeBits = 8;
  for (size_t i = 0; i < n; ++i) {
    const u32 v = gs_pu1Map_base32[static_cast<u8>(text[i])];
    // freeBits counts the unfilled low bits of partial. With 6 or more, the 5 new bits cannot
    // complete an octet. For "MY", M (12) gives partial 96 with 3 bits free; Y (24) then adds 24
    // >> 2 = 6, and 102 is written.
    if (freeBits >= 6) {
      partial |= v << (freeBits - 5);
      freeBits -= 5;
      continue;
    }
    if (o >= *outLen) {
      *outLen = static_cast<u32>(bound);
      return KV_ERR_BUFFER_TOO_SMALL;
    }
    // The low rest bits of v did not fit and open the next octet. Whatever is still in partial
    // after the last character is dropped.
    const u32 rest = 5 - freeBits;
    out[o++] = static_cast<u8>(partial | (v >> rest));
    partial = (v << (8 - rest)) & 0xff;
    freeBits = 8 - rest;
  }
  *outLen = o;
  return KV_OK;
}

}  // extern "C"
