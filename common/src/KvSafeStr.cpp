// Bounded strings and memory. Case folding is the POSIX locale's (ASCII only),
// whatever locale a program has set.
#include "KvSafeStr.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "KvCore.h"

namespace {

// A null string has length 0, so callers need no check of their own. The terminator is not
// counted.
template <typename Char>
u32 Length(const Char* s) {
  u32 n = 0;
  if (s)
    while (s[n] != 0) ++n;
  return n;
}

// Never reads past max characters, so the buffer need not be terminated. A result equal to max
// means no terminator was found within it.
template <typename Char>
u32 BoundedLength(const Char* s, u32 max) {
  u32 n = 0;
  if (s)
    while (n < max && s[n] != 0) ++n;
  return n;
}

// Capacity counts characters, including the terminator. Text that does not fit is cut, still
// terminated, and reported as 0: "hello" into capacity 4 leaves "hel".
template <typename Char>
u32 Copy(Char* dst, u32 capacity, const Char* src) {
  // These refusals leave dst untouched, unlike a truncation.
  if (!dst || capacity == 0 || !src) return 0;
  const u32 length = Length(src);
  const u32 fit = length < capacity - 1 ? length : capacity - 1;
  // memmove, because src may overlap dst; its length was measured before anything is written.
  std::memmove(dst, src, static_cast<size_t>(fit) * sizeof(Char));
  dst[fit] = 0;
  return fit == length ? 1 : 0;
}

template <typename Char>
u32 Concatenate(Char* dst, u32 capacity, const Char* src) {
  if (!dst || capacity == 0 || !src) return 0;
  // Appending nothing succeeds before dst is scanned, even if dst has no terminator.
  if (src[0] == 0) return 1;
  const u32 used = BoundedLength(dst, capacity);
  // No terminator within capacity means there is no end to append at, so dst is left as it is.
  if (used >= capacity) return 0;
  // At least one character of room remains here. With capacity 6, "abc" plus "def" becomes "abcde"
  // and the result is 0.
  return Copy(dst + used, capacity - used, src);
}

inline int FoldUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
inline int FoldLower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Neither pointer may be null; the exported callers substitute an empty string. Unit is unsigned
// char for narrow text, so bytes above 127 rank after ASCII instead of turning negative.
template <typename Char, typename Unit>
s32 CompareIgnoringCase(const Char* a, const Char* b) {
  for (;; ++a, ++b) {
    const int ca = FoldLower(static_cast<int>(static_cast<Unit>(*a)));
    const int cb = FoldLower(static_cast<int>(static_cast<Unit>(*b)));
    // Tested before the end check, so a shorter string's terminator differs from the other's
    // character and stops the loop before either is overrun.
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// Only characters -128..255 go through the byte table; others stay.
template <int (*Fold)(int)>
wchar_t* FoldWide(wchar_t* s, u32 n) {
  if (!s) return s;
  for (u32 i = 0; i < n && s[i] != 0; ++i)
    if (s[i] >= -128 && s[i] <= 255) s[i] = static_cast<wchar_t>(Fold(static_cast<int>(s[i])));
  return s;
}

template <int (*Fold)(int)>
char* FoldNarrow(char* s, u32 n) {
  if (!s) return s;
  for (u32 i = 0; i < n && s[i] != 0; ++i)
    s[i] = static_cast<char>(Fold(static_cast<unsigned char>(s[i])));
  return s;
}

// Byte counts of wide units for the byte forms. Counts whose bytes do not fit
// 32 bits saturate: a capacity to the largest whole number of units (it only
// under-states the buffer), a length to a value above every such capacity, so
// it takes the byte form's "too long" path instead of wrapping to a short copy.
constexpr u32 kWideUnit = sizeof(wchar_t);
constexpr u32 kMaxWideUnits = 0xFFFFFFFFu / kWideUnit;

inline u32 WideCapacityBytes(u32 units) {
  // With a 4-byte wchar_t, 0x40000000 units would wrap to 0 bytes; they become 0xFFFFFFFC instead.
  return units > kMaxWideUnits ? kMaxWideUnits * kWideUnit : units * kWideUnit;
}

inline u32 WideLengthBytes(u32 units) {
  return units > kMaxWideUnits ? 0xFFFFFFFFu : units * kWideUnit;
}

template <bool kIgnoreCase>
s32 CompareBytes(const void* a, u32 aLen, const void* b, u32 bLen) {
  // A null pointer or zero length counts as an empty block, equal to another empty one and below
  // anything else.
  if (!a || aLen == 0) return (!b || bLen == 0) ? 0 : -1;
  if (!b || bLen == 0) return 1;
  const u8* pa = static_cast<const u8*>(a);
  const u8* pb = static_cast<const u8*>(b);
  const u32 shorter = aLen < bLen ? aLen : bLen;
  for (u32 i = 0; i < shorter; ++i) {
    if (pa[i] == pb[i]) continue;
    if (kIgnoreCase && FoldUpper(pa[i]) == FoldUpper(pb[i])) continue;
    return static_cast<s32>(pa[i]) - static_cast<s32>(pb[i]);
  }
  // With an equal common part the lengths decide: 3 against 5 wraps in u32 and converts back to
  // -2.
  return static_cast<s32>(aLen - bLen);
}

}  // namespace

extern "C" {

u32 KvStrCopy(char* dst, u32 capacity, const char* src) { return Copy(dst, capacity, src); }
u32 KvWcsCopy(wchar_t* dst, u32 capacity, const wchar_t* src) { return Copy(dst, capacity, src); }
u32 KvStrCat(char* dst, u32 capacity, const char* src) { return Concatenate(dst, capacity, src); }
u32 KvWcsCat(wchar_t* dst, u32 capacity, const wchar_t* src) {
  return Concatenate(dst, capacity, src);
}

u32 KvStrVPrintf(char* dst, u32 capacity, const char* format, va_list args) {
  if (!dst || capacity == 0 || !format) return 0;
  const int n = std::vsnprintf(dst, capacity, format, args);
  // vsnprintf returns the full length the text needs, without the terminator, so n equal to
  // capacity is already a truncation: "abcd" into capacity 4 leaves "abc".
  if (n < 0 || static_cast<u32>(n) >= capacity) {
    dst[capacity - 1] = '\0';
    return 0;
  }
  return 1;
}

u32 KvStrPrintf(char* dst, u32 capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const u32 ok = KvStrVPrintf(dst, capacity, format, args);
  va_end(args);
  return ok;
}

u32 KvWcsVPrintf(wchar_t* dst, u32 capacity, const wchar_t* format, va_list args) {
  if (!dst || capacity == 0 || !format) return 0;
  // vswprintf answers -1 when the text does not fit, like any other failure.
  const int n = std::vswprintf(dst, capacity, format, args);
  if (n < 0 || static_cast<u32>(n) >= capacity) {
    // Leaves a bounded string after a failure, whatever vswprintf had written by then.
    dst[capacity - 1] = L'\0';
    return 0;
  }
  return 1;
}

u32 KvWcsPrintf(wchar_t* dst, u32 capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const u32 ok = KvWcsVPrintf(dst, capacity, format, args);
  va_end(args);
  return ok;
}

u32 KvMemCopy(void* dst, u32 capacity, const void* src, u32 n) {
  return KvMemCpy(dst, capacity, src, n) == KV_OK ? 1 : 0;
}

u32 KvWMemCopy(wchar_t* dst, u32 capacity, const wchar_t* src, u32 n) {
  // Both counts are in wide characters and are converted to bytes for the byte form.
  return KvMemCopy(dst, WideCapacityBytes(capacity), src, WideLengthBytes(n));
}

u32 KvMemMove(void* dst, u32 capacity, const void* src, u32 n) {
  // Zero bytes succeed before the pointers are checked, so null ones are accepted here.
  if (n == 0) return 1;
  // Too long a move is refused whole; nothing is copied in part.
  if (!dst || !src || n > capacity) return 0;
  std::memmove(dst, src, n);
  return 1;
}

u32 KvWMemMove(wchar_t* dst, u32 capacity, const wchar_t* src, u32 n) {
  return KvMemMove(dst, WideCapacityBytes(capacity), src, WideLengthBytes(n));
}

// Null compares as an empty string, so null and "" are equal.
s32 KvStrCmp(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

s32 KvWcsCmp(const wchar_t* a, const wchar_t* b) {
  return std::wcscmp(a ? a : L"", b ? b : L"");
}

s32 KvStrICmp(const char* a, const char* b) {
  return CompareIgnoringCase<char, unsigned char>(a ? a : "", b ? b : "");
}

s32 KvWcsICmp(const wchar_t* a, const wchar_t* b) {
  return CompareIgnoringCase<wchar_t, wchar_t>(a ? a : L"", b ? b : L"");
}

// Lengths are in bytes, and a zero byte does not end the comparison.
s32 KvMemCmp(const void* a, u32 aLen, const void* b, u32 bLen) {
  return CompareBytes<false>(a, aLen, b, bLen);
}

s32 KvMemICmp(const void* a, u32 aLen, const void* b, u32 bLen) {
  return CompareBytes<true>(a, aLen, b, bLen);
}

// The four case functions change s in place, stop at n characters or the terminator, and return s,
// null included.
char* KvStrLower(char* s, u32 n) { return FoldNarrow<FoldLower>(s, n); }
char* KvStrUpper(char* s, u32 n) { return FoldNarrow<FoldUpper>(s, n); }
wchar_t* KvWcsLower(wchar_t* s, u32 n) { return FoldWide<FoldLower>(s, n); }
wchar_t* KvWcsUpper(wchar_t* s, u32 n) { return FoldWide<FoldUpper>(s, n); }

char* KvStrTok(char* s, const char* delimiters, char** savePtr) {
  if (!savePtr || !delimiters) return nullptr;
  // A null s continues from *savePtr, so with both null there is no position to continue from.
  if (!s && !*savePtr) return nullptr;
  // strtok_r overwrites delimiters in s with terminators and keeps its position only in *savePtr,
  // so scans with separate pointers can interleave.
  return strtok_r(s, delimiters, savePtr);
}

u32 KvStrlen(const char* s) { return Length(s); }
u32 KvWcslen(const wchar_t* s) { return Length(s); }
u32 KvStrnlen(const char* s, u32 max) { return BoundedLength(s, max); }
u32 KvWcsnlen(const wchar_t* s, u32 max) { return BoundedLength(s, max); }

}  // extern "C"
