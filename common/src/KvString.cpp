// String utilities: code pages through iconv, hexadecimal text, scanners,
// device-name ids, id tables, the program's directory and wildcard matching.
#include "KvString.h"

#include <errno.h>
#include <iconv.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "KvCore.h"

// Converts text between code pages and between bytes and hexadecimal digits, and offers small
// lookups and a wildcard matcher behind a C interface. The exported functions check their
// arguments and hand over to helpers in the unnamed namespace; narrow and wide variants share one
// template. Code page conversions meet in ConvertAndReturn, which runs iconv into a work buffer
// before it touches the caller's memory. Functions with a length pointer mostly follow a two-call
// pattern: a null output asks for the size, a second call fills the buffer. No state is kept
// between calls.
static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wide strings are converted as UTF-32LE, the host order");

namespace {

// As a length argument this means that the text ends at its NUL; elsewhere it serves as the
// largest value a u32 length can hold.
constexpr u32 kAnyLength = 0xFFFFFFFFu;

struct CodePageTag {
  u32 number;
  const char* iconvName;
};

// The last row is an ordinary entry and not an end mark: code page 0 selects UTF-8.
const CodePageTag gs_pblkCodePage[] = {
    {KV_CP_GB18030, "GB18030"},
    {KV_CP_BIG5, "CP950"},
    {KV_CP_UTF8, "UTF-8"},
    {0, "UTF-8"},
};

// Gives null for an unlisted code page, which the exported converters turn into
// KV_ERR_BAD_ARGUMENT.
const char* GetCodePageName(u32 codePage) {
  for (const CodePageTag& entry : gs_pblkCodePage)
    if (entry.number == codePage) return entry.iconvName;
  return nullptr;
}

// One iconv pass over the whole input; a stop for any reason but a full output
// (invalid or truncated sequences, left-over input) is bad data.
u32 iconv_convert(const char* fromName, const char* toName, const void* in, size_t inLen,
                  void* out, size_t outCapacity, size_t* pOutUsed) {
  iconv_t cd = iconv_open(toName, fromName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return KV_ERR_BAD_ARGUMENT;
  // iconv takes a non-const input pointer but never writes through it.
  char* inPtr = const_cast<char*>(static_cast<const char*>(in));
  size_t inLeft = inLen;
  char* outPtr = static_cast<char*>(out);
  size_t outLeft = outCapacity;
  u32 rv = KV_OK;
  // After the input is used up, the second iconv call with null input flushes any shift state the
  // target encoding still holds. The error code is read before iconv_close, which may change
  // errno.
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
    rv = errno == E2BIG ? KV_ERR_BUFFER_TOO_SMALL : KV_ERR_FAILED;
  else if (inLeft != 0)
    rv = KV_ERR_FAILED;
  else if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
    rv = errno == E2BIG ? KV_ERR_BUFFER_TOO_SMALL : KV_ERR_FAILED;
  iconv_close(cd);
  *pOutUsed = outCapacity - outLeft;
  return rv;
}

// Converts a NUL-terminated input (inBytes counts the NUL) and hands the result
// out in units of unitSize by the output-buffer rule, with the caller's estimate
// of the largest result. A work buffer of the estimate's size keeps a short
// output untouched.
u32 ConvertAndReturn(const char* fromName, const char* toName, const void* in, size_t inBytes,
                     u64 estimate, u32 unitSize, void* out, u32* pLen) {
  // The estimate counts output units and is reported through a u32, so a larger one cannot be
  // expressed.
  if (estimate > 0xFFFFFFFFu) return KV_ERR_BAD_LENGTH;
  // A size query answers with the estimate, not the exact length: three wide characters going to
  // UTF-8 report (3 + 1) * 4 = 16 even if the text needs 4 bytes.
  if (!out) {
    *pLen = static_cast<u32>(estimate);
    return KV_OK;
  }
  std::vector<u8> work(static_cast<size_t>(estimate) * unitSize);
  size_t used = 0;
  u32 rv = iconv_convert(fromName, toName, in, inBytes, work.data(), work.size(), &used);
  const u32 units = static_cast<u32>(used / unitSize);
  // On input *pLen is the caller's capacity in units, including the NUL that was converted along
  // with the text. When it is too small the estimate goes back, so a retry with that size is sure
  // to fit.
  if (rv == KV_OK && units > *pLen) rv = KV_ERR_BUFFER_TOO_SMALL;
  if (rv == KV_ERR_BUFFER_TOO_SMALL) *pLen = static_cast<u32>(estimate);
  if (rv == KV_OK) {
    std::memcpy(out, work.data(), used);
    *pLen = units;
  }
  KvMemSafeClear(work.data(), static_cast<u32>(work.size()));  // texts may be PINs
  return rv;
}

// Takes the full unit as a u32, so a wide character whose low byte happens to look like a digit is
// still refused with -1.
int HexValue(u32 c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Widens through the unsigned type of the same size: where char is signed, byte 0xE9 becomes 233
// and not 0xFFFFFFE9.
template <typename C>
u32 UnitOf(C c) {
  return static_cast<u32>(static_cast<std::make_unsigned_t<C>>(c));
}

template <typename C>
size_t TextLength(const C* s) {
  return std::char_traits<C>::length(s);
}

// Needs room for 2 * n + 1 units. Callers keep n below kAnyLength / 2, so the u32 index 2 * i
// cannot wrap; with n of 0 just the NUL is written.
template <typename C>
void WriteHexDigits(const u8* bytes, u32 n, C* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < n; ++i) {
    out[2 * i] = static_cast<C>(kDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<C>(kDigits[bytes[i] & 0x0F]);
  }
  out[2 * static_cast<size_t>(n)] = 0;
}

// Strict parser: an odd length or a non-hex character fails. pOutLen is purely an output here, so
// out must have room for len / 2 bytes.
template <typename C>
u32 AscToHex(const C* text, u32 len, u8* out, u32* pOutLen) {
  if (!text || len == 0 || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  // An explicit length of 0 was refused above, but an empty text measured here passes and yields
  // zero bytes with KV_OK.
  if (len == kAnyLength) {
    const size_t n = TextLength(text);
    if (n >= kAnyLength) return KV_ERR_BAD_LENGTH;
    len = static_cast<u32>(n);
  }
  if (len % 2 != 0) return KV_ERR_FAILED;
  if (!out) {
    *pOutLen = len / 2;
    return KV_OK;
  }
  *pOutLen = 0;
  // *pOutLen grows with each stored byte, so after a failure it tells how many are valid: "41G0"
  // stores 0x41, reports 1 and returns KV_ERR_FAILED.
  for (u32 i = 0; i < len; i += 2) {
    const int high = HexValue(UnitOf(text[i]));
    const int low = HexValue(UnitOf(text[i + 1]));
    if (high < 0 || low < 0) return KV_ERR_FAILED;
    out[i / 2] = static_cast<u8>(high << 4 | low);
    *pOutLen = i / 2 + 1;
  }
  return KV_OK;
}

template <typename C>
u32 HexToAsc(const u8* bytes, u32 n, C* out, u32* pOutLen) {
  if (!bytes || n == 0 || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  // Keeps 2 * n + 1 within a u32.
  if (n >= kAnyLength / 2) return KV_ERR_BAD_LENGTH;
  const u32 need = 2 * n + 1;
  if (!out) {
    *pOutLen = need;
    return KV_OK;
  }
  // Capacity and result both count characters including the NUL: three bytes need 7.
  if (*pOutLen < need) {
    *pOutLen = need;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  WriteHexDigits(bytes, n, out);
  *pOutLen = need;
  return KV_OK;
}

// Checks characters, not parity: "ABC" gives 1 although AscToHex refuses its odd length. An empty
// text passed with kAnyLength also gives 1.
template <typename C>
u32 IsHexString(const C* text, u32 len) {
  if (!text || len == 0) return 0;
  const size_t n = len == kAnyLength ? TextLength(text) : len;
  for (size_t i = 0; i < n; ++i)
    if (HexValue(UnitOf(text[i])) < 0) return 0;
  return 1;
}

// Skips codes 1 to 32, so control characters go as well as blanks. The result points into the
// input, at its NUL if nothing else is left.
template <typename C>
const C* TrimLeft(const C* s) {
  if (!s) return nullptr;
  while (*s != 0 && UnitOf(*s) < 33) ++s;
  return s;
}

// The order of the text decides, not that of the set: in "banana" the set "na" finds the first
// 'a', at index 1.
template <typename C>
const C* FindOneOf(const C* s, const C* set) {
  if (!s || !set) return nullptr;
  for (; *s != 0; ++s)
    for (const C* m = set; *m != 0; ++m)
      if (*m == *s) return s;
  return nullptr;
}

template <typename C>
u32 OneLineLength(const C* s) {
  if (!s) return 0;
  u32 n = 0;
  while (s[n] != 0 && s[n] != '\r' && s[n] != '\n') ++n;
  return n;
}

// Four hex digits at pos, all inside the text.
bool ReadHexWord(const std::string& text, size_t pos, u32* value) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > text.size() || text.size() - pos < 4) return false;
  u32 v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const int digit = HexValue(static_cast<u8>(text[i]));
    if (digit < 0) return false;
    v = v << 4 | static_cast<u32>(digit);
  }
  *value = v;
  return true;
}

// Position of "<tag>XXXX" at or after from, with its four hex digits in value.
bool FindTaggedId(const std::string& text, const char* tag, size_t from, size_t* pos,
                  u32* value) {
  *pos = text.find(tag, from);
  // The fixed step of 4 requires a four-character tag. Just the first occurrence is tried: if its
  // digits are bad, a later good one is not looked for.
  return *pos != std::string::npos && ReadHexWord(text, *pos + 4, value);
}

// The bound lets a name fill its field without a NUL.
size_t EntryNameLength(const BlkIdNameTag& entry) {
  return strnlen(entry.name, sizeof entry.name);
}

// Wildcard matcher over counted texts.
class WildcardMatcher {
 public:
  explicit WildcardMatcher(bool ignoreCase) : ignoreCase_(ignoreCase) {}

  // Every element but a star consumes exactly one character, so trying the
  // rest of the pattern against each later suffix reduces to resuming behind
  // the last star one character further on: the answer of the suffix-by-suffix
  // search in O(pattern x text) steps instead of exponentially many.
  bool Match(const char* p, size_t pn, const char* t, size_t tn) const {
    // An empty pattern matches nothing but an empty text.
    if (pn == 0) return tn == 0;
    size_t pi = 0;
    size_t ti = 0;
    bool starSeen = false;
    size_t resumePi = 0;  // the element behind the last star
    size_t resumeTi = 0;  // where the last star's try began
    // For "a*bc" against "abxbc", the star's try starts at index 1, fails at 'x', restarts at 2,
    // fails again, and matches "bc" from index 3.
    while (ti < tn) {
      if (pi < pn && p[pi] == '*') {
        while (pi < pn && p[pi] == '*') ++pi;
        if (pi == pn) return true;  // a final star takes the rest of the text
        starSeen = true;
        resumePi = pi;
        resumeTi = ti;
        continue;
      }
      // MatchOne advances its index even when the character does not match, so it works on a copy
      // and pi moves on success alone.
      size_t next = pi;
      if (pi < pn && MatchOne(p, pn, &next, t[ti])) {
        pi = next;
        ++ti;
        continue;
      }
      // Without a star there is no other way to line up the texts, so a mismatch or a used-up
      // pattern is final. With one, the star takes one more character and the elements behind it
      // start over.
      if (!starSeen) return false;
      pi = resumePi;
      ti = ++resumeTi;
    }
    while (pi < pn && p[pi] == '*') ++pi;  // text used up: only stars may remain
    return pi == pn;
  }

 private:
  // Folds ASCII letters only; bytes of multibyte characters compare as they are. Matching is
  // bytewise, so '?' takes one byte of such a character.
  u8 Fold(char c) const {
    const u8 u = static_cast<u8>(c);
    return ignoreCase_ && u >= 'A' && u <= 'Z' ? static_cast<u8>(u + ('a' - 'A')) : u;
  }

  // One pattern element (?, a class, an escaped or plain character) against c.
  bool MatchOne(const char* p, size_t pn, size_t* pi, char c) const {
    const char pc = p[*pi];
    if (pc == '?') {
      ++*pi;
      return true;
    }
    if (pc == '[') return MatchClass(p, pn, pi, c);
    char literal = pc;
    // A backslash makes the next character literal, so "\*" matches a star; as the last character
    // of the pattern it stands for itself.
    if (pc == '\\' && *pi + 1 < pn) {
      literal = p[*pi + 1];
      ++*pi;
    }
    ++*pi;
    return Fold(literal) == Fold(c);
  }

  // Runs on to the closing bracket even after a hit, because *pi must end up behind the whole
  // class. Without a bracket the rest of the pattern is the class. "[]" matches no character and
  // "[^]" matches any one.
  bool MatchClass(const char* p, size_t pn, size_t* pi, char c) const {
    size_t j = *pi + 1;
    const bool negate = j < pn && p[j] == '^';
    if (negate) ++j;
    const u8 folded = Fold(c);
    bool member = false;
    while (j < pn && p[j] != ']') {
      if (p[j] == '\\' && j + 1 < pn) {  // escaped member, compared exactly
        member = member || p[j + 1] == c;
        j += 2;
      } else if (j + 2 < pn && p[j + 1] == '-') {
        u8 low = Fold(p[j]);
        u8 high = Fold(p[j + 2]);
        // A range written backwards, such as z-a, covers the same characters as a-z.
        if (low > high) std::swap(low, high);
        member = member || (folded >= low && folded <= high);
        j += 3;
      } else {
        member = member || Fold(p[j]) == folded;
        ++j;
      }
    }
    *pi = j < pn ? j + 1 : j;
    return member != negate;
  }

  bool ignoreCase_;
};

}  // namespace

extern "C" {

u32 KvWideCharToMultiByte(const wchar_t* text, u32 codePage, char* out, u32* pLen) {
  const char* target = GetCodePageName(codePage);
  if (!text || text[0] == 0 || !target || !pLen) return KV_ERR_BAD_ARGUMENT;
  const size_t chars = TextLength(text);
  // Four bytes per character is the most these code pages use, and the extra one covers the NUL.
  // Naming the byte order in "UTF-32LE" keeps a byte-order mark out of the conversion.
  return ConvertAndReturn("UTF-32LE", target, text, (chars + 1) * sizeof(wchar_t),
                          (static_cast<u64>(chars) + 1) * 4, 1, out, pLen);
}

u32 KvMultiByteToWideChar(const char* text, u32 codePage, wchar_t* out, u32* pLen) {
  const char* source = GetCodePageName(codePage);
  if (!text || text[0] == 0 || !source || !pLen) return KV_ERR_BAD_ARGUMENT;
  const size_t bytes = TextLength(text);
  // Each source byte yields at most one wide character, so bytes + 1 units are enough.
  return ConvertAndReturn(source, "UTF-32LE", text, bytes + 1, static_cast<u64>(bytes) + 1,
                          sizeof(wchar_t), out, pLen);
}

u32 KvMultiByteToMultiByte(const char* text, u32 fromCodePage, u32 toCodePage, char* out,
                           u32* pLen) {
  const char* source = GetCodePageName(fromCodePage);
  const char* target = GetCodePageName(toCodePage);
  if (!text || text[0] == 0 || !source || !target || !pLen) return KV_ERR_BAD_ARGUMENT;
  const size_t bytes = TextLength(text);
  if (bytes >= kAnyLength) return KV_ERR_BAD_LENGTH;
  // Equal code pages skip iconv, so the bytes are passed on without a check that they are valid in
  // that code page.
  if (fromCodePage == toCodePage)
    return KvGetReturnData(text, static_cast<u32>(bytes + 1), out, pLen);
  return ConvertAndReturn(source, target, text, bytes + 1, (static_cast<u64>(bytes) + 1) * 4, 1,
                          out, pLen);
}

u32 KvAsc2HexEx(const char* text, u8* out, u32 capacity, u32* pWritten) {
  if (!text || !out) return KV_ERR_BAD_ARGUMENT;
  const size_t len = TextLength(text);
  // Rounds up for an odd last digit: "A1F" needs 2 bytes and becomes A1 F0. A bad character costs
  // just its own half, so "G1" becomes 01.
  const size_t need = (len + 1) / 2;
  if (need > capacity) {
    if (pWritten) *pWritten = need > kAnyLength ? kAnyLength : static_cast<u32>(need);
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  // Lenient: a non-hex character counts as 0, an odd last digit is a high half.
  for (size_t i = 0; i < len; i += 2) {
    const int high = HexValue(static_cast<u8>(text[i]));
    const int low = i + 1 < len ? HexValue(static_cast<u8>(text[i + 1])) : 0;
    out[i / 2] = static_cast<u8>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
  }
  if (pWritten) *pWritten = static_cast<u32>(need);
  return KV_OK;
}

// Has no capacity argument: out must hold half the text length, rounded up. A result of 0 stands
// for an empty text as well as for a refused call.
u32 KvAsc2Hex(const char* text, u8* out) {
  if (!text || !out) return 0;
  u32 written = 0;
  const size_t need = (TextLength(text) + 1) / 2;
  if (need > kAnyLength) return 0;
  (void)KvAsc2HexEx(text, out, static_cast<u32>(need), &written);
  return written;
}

u32 KvAscToHexA(const char* text, u32 len, u8* out, u32* pOutLen) {
  return AscToHex(text, len, out, pOutLen);
}

u32 KvAscToHexW(const wchar_t* text, u32 len, u8* out, u32* pOutLen) {
  return AscToHex(text, len, out, pOutLen);
}

u32 KvHex2AscEx(const u8* bytes, u32 n, char* out, u32 capacity, u32* pRequired) {
  // Null bytes are accepted when n is 0, and the result is then an empty string.
  if (!out || (!bytes && n != 0)) return KV_ERR_BAD_ARGUMENT;
  if (n >= kAnyLength / 2) return KV_ERR_BAD_LENGTH;
  const u32 need = 2 * n + 1;
  if (pRequired) *pRequired = need;
  if (capacity < need) return KV_ERR_BUFFER_TOO_SMALL;
  WriteHexDigits(bytes, n, out);
  return KV_OK;
}

// Returns the digit count without the NUL, though out must have room for it. 0 means failure or no
// input.
u32 KvHex2Asc(const u8* bytes, u32 n, char* out) {
  if (n >= kAnyLength / 2) return 0;
  return KvHex2AscEx(bytes, n, out, 2 * n + 1, nullptr) == KV_OK ? 2 * n : 0;
}

// Drops whole zero bytes, not single digits: 00 0A 10 gives "0A10". Input made up of zero bytes
// gives an empty string and 0.
u32 KvHex2AscNoZeroLeading(const u8* bytes, u32 n, char* out) {
  if (!bytes) return KvHex2Asc(bytes, n, out);
  u32 skip = 0;
  while (skip < n && bytes[skip] == 0) ++skip;
  return KvHex2Asc(bytes + skip, n - skip, out);
}

u32 KvHexToAscA(const u8* bytes, u32 n, char* out, u32* pOutLen) {
  return HexToAsc(bytes, n, out, pOutLen);
}

u32 KvHexToAscW(const u8* bytes, u32 n, wchar_t* out, u32* pOutLen) {
  return HexToAsc(bytes, n, out, pOutLen);
}

u32 KvIsHexrStringA(const char* text, u32 len) { return IsHexString(text, len); }

u32 KvIsHexStringW(const wchar_t* text, u32 len) { return IsHexString(text, len); }

const char* KvStrTrimLeftA(const char* s) { return TrimLeft(s); }

const wchar_t* KvStrTrimLeftW(const wchar_t* s) { return TrimLeft(s); }

const char* KvStrFindOneOfCharA(const char* s, const char* set) { return FindOneOf(s, set); }

const wchar_t* KvStrFindOneOfCharW(const wchar_t* s, const wchar_t* set) {
  return FindOneOf(s, set);
}

u32 KvStrGetOneLineLengthA(const char* s) { return OneLineLength(s); }

u32 KvStrGetOneLineLengthW(const wchar_t* s) { return OneLineLength(s); }

// Every read stays inside the name and both ids must be four hex digits: a
// short or malformed device path is refused rather than decoded from bytes
// that follow it.
u32 KvGetVidPidFromName(const char* name, u32* pVidPid) {
  if (!name || name[0] == 0 || !pVidPid) return 0;
  // Copies at most KV_MAX_PATH characters, so the lowercase search works on a bounded text and the
  // caller's name stays unchanged.
  std::string lower(name, strnlen(name, KV_MAX_PATH));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  size_t vidPos = 0;
  u32 vid = 0;
  if (!FindTaggedId(lower, "vid_", 0, &vidPos, &vid)) return 0;
  *pVidPid = vid;
  size_t pidPos = 0;
  u32 pid = 0;
  // The search starts behind the first tag and its four digits, so the second id has to follow the
  // first. "vid_1234&pid_5678" gives 0x12345678; if this step fails, 0 is returned but *pVidPid
  // already holds 0x1234.
  if (!FindTaggedId(lower, "pid_", vidPos + 8, &pidPos, &pid)) return 0;
  *pVidPid = vid << 16 | pid;
  return 1;
}

// An empty name ends the table and a null table counts as empty. The first of several equal ids
// wins, and the result points into the table.
const char* KvFindNameViaId(s32 id, const BlkIdNameTag* table) {
  for (; table && table->name[0] != 0; ++table)
    if (table->id == id) return table->name;
  return nullptr;
}

s32 KvFindIdViaName(const char* name, const BlkIdNameTag* table) {
  if (!name) return -1;
  const size_t len = TextLength(name);
  // Lengths must agree before the bytes are compared, so a prefix of an entry's name does not
  // match.
  for (; table && table->name[0] != 0; ++table)
    if (EntryNameLength(*table) == len && std::memcmp(table->name, name, len) == 0)
      return table->id;
  return -1;
}

// The table ends at the entry where both fields are -1; a single -1 is ordinary data. A stored
// value of -1 therefore looks the same to the caller as not found.
s32 KvFindValueViaId(s32 id, const BlkIdValueTag* table) {
  for (; table && !(table->id == -1 && table->value == -1); ++table)
    if (table->id == id) return table->value;
  return -1;
}

s32 KvFindIdViaValue(s32 value, const BlkIdValueTag* table) {
  for (; table && !(table->id == -1 && table->value == -1); ++table)
    if (table->value == value) return table->id;
  return -1;
}

u32 KvChar2Char(const char* src, char* out, u32* pLen) {
  if (!src) return KV_ERR_BAD_ARGUMENT;
  const size_t len = TextLength(src);
  if (len >= kAnyLength) return KV_ERR_BAD_LENGTH;
  return KvGetReturnString(src, static_cast<u32>(len), out, pLen);
}

u32 KvGetCurrentPathEx(char* out, u32 capacity) {
  if (!out) return KV_ERR_BAD_ARGUMENT;
  char path[KV_MAX_PATH];
  const ssize_t n = readlink("/proc/self/exe", path, KV_MAX_PATH - 1);
  // readlink cuts a long path silently and adds no NUL. A result that fills the whole limit may
  // have been cut, so it is refused.
  if (n < 0 || n >= static_cast<ssize_t>(KV_MAX_PATH - 1)) return KV_ERR_NO_MEMORY;
  const void* lastSlash = memrchr(path, '/', static_cast<size_t>(n));
  if (!lastSlash) return KV_ERR_NO_MEMORY;
  // Counts the slash, which stays in the result: "/opt/app/tool" gives "/opt/app/", 9 characters,
  // and needs a capacity of 10.
  const u32 dirLen = static_cast<u32>(static_cast<const char*>(lastSlash) - path) + 1;
  if (capacity < dirLen + 1) return KV_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, path, dirLen);
  out[dirLen] = '\0';
  return KV_OK;
}

// Requires a buffer of at least KV_MAX_PATH bytes, since that is the capacity it passes on.
u32 KvGetCurrentPath(char* out) { return KvGetCurrentPathEx(out, KV_MAX_PATH); }

u32 KvStrMatch(const char* pattern, const char* text, u32 ignoreCase) {
  if (!pattern || !text) return 0;
  return WildcardMatcher(ignoreCase != 0)
                 .Match(pattern, TextLength(pattern), text, TextLength(text))
             ? 1
             : 0;
}

// Neither text needs a NUL at its end, and a NUL inside the given lengths is matched like any
// other character.
u32 KvStrMatchLen(const char* pattern, u32 patternLen, const char* text, u32 textLen,
                  u32 ignoreCase) {
  if (!pattern || !text) return 0;
  return WildcardMatcher(ignoreCase != 0).Match(pattern, patternLen, text, textLen) ? 1 : 0;
}

}  // extern "C"
