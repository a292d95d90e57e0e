// The PIN rules.
#include "CPinValidater.h"

#include <cstring>

#include "KvConfigProjZARNQel.h"
#include "KvCore.h"

namespace {

// Bytes compare as signed 8-bit numbers: 0x7F followed by 0x80 is no run.
int At(const char* text, size_t i) { return static_cast<int8_t>(text[i]); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }

// A step past the end of a range continues a rising run: "789012" rises throughout because 9 to 0
// counts as a step.
bool RisingWrap(char previous, char current) {
  return (previous == '9' && current == '0') || (previous == 'z' && current == 'a') ||
         (previous == 'Z' && current == 'A');
}
// The mirror of RisingWrap: "210987" falls throughout because 0 to 9 counts as a step.
bool FallingWrap(char previous, char current) {
  return (previous == '0' && current == '9') || (previous == 'a' && current == 'z') ||
         (previous == 'A' && current == 'Z');
}

// Pairs of equal characters, each pair one above (rising) or one below the
// one before: the text less the pattern 0,0,1,1,.. (or ..,1,1,0,0) is one
// value throughout, in 8-bit arithmetic.
bool MatchesPairs(const char* text, size_t pairs, bool rising) {
  u8 base = 0;
  for (size_t k = 0; k < 2 * pairs; ++k) {
    // For three pairs the steps are 0,0,1,1,2,2 rising and 2,2,1,1,0,0 falling. "aabbcc" rising
    // and "ccbbaa" falling both reduce to 'a' in each place, so they match.
    const size_t step = rising ? k / 2 : pairs - 1 - k / 2;
    const u8 value = static_cast<u8>(static_cast<u8>(text[k]) - static_cast<u8>(step));
    if (k == 0)
      base = value;
    else if (value != base)
      return false;
  }
  return true;
}

}  // namespace

CPinValidater::CPinValidater() : CPinValidater(KvConfigData(), KvConfigDataLen()) {}

// The table pointer is kept and parsed anew by each Validate(pin), so the table must outlive the
// validator.
CPinValidater::CPinValidater(const u8* table, u32 length)
    : m_nRunLength(6), m_nMinDistinct(3), m_table(table), m_tableLength(length) {}

CPinValidater::~CPinValidater() = default;

EnValidateResult CPinValidater::Validate(const char* pin) {
  if (!pin) return VALIDATE_NO_PIN;
  CConfig config(m_table, m_tableLength);
  // A missing item reads as 1, which leaves this rule off; a stored 0 turns it on. An empty PIN
  // counts as one kind here, while the two run checks below find nothing in it.
  if (config.GetU4(kCfgOnlyOneKindAllowed, 1u) == 0 && IsOnlyCharsOrNumbers(pin))
    return VALIDATE_ONLY_ONE_KIND;
  if (AreThereConsecutiveChars(pin)) return VALIDATE_CONSECUTIVE_CHARS;
  if (AreThereSameAdjacentChars(pin)) return VALIDATE_SAME_CHARS;
  return VALIDATE_ACCEPTED;
}

// The order decides which message the user sees: a mistyped confirmation is reported before a new
// PIN equal to the old one, and the content rules come last. Both comparisons are exact, byte for
// byte.
EnValidateResult CPinValidater::Validate(const char* oldPin, const char* newPin,
                                         const char* confirm) {
  if (!oldPin || !newPin || !confirm) return VALIDATE_NO_PIN;
  if (std::strcmp(confirm, newPin) != 0) return VALIDATE_CONFIRM_DIFFERS;
  if (std::strcmp(oldPin, newPin) == 0) return VALIDATE_SAME_AS_OLD;
  return Validate(newPin);
}

bool CPinValidater::AreThereConsecutiveChars(const char* text) {
  if (!text || !text[0]) return false;
  const size_t length = std::strlen(text);
  // Each position is tried as the start of a run, so "xx123456" is caught at p = 2. Tails shorter
  // than the run length are turned down by the helpers.
  for (size_t p = 0; p < length; ++p) {
    if (AreThereAscendingConsecutiveCharsFromBegin(text + p) ||
        AreThereDescendingConsecutiveCharsFromBegin(text + p, static_cast<int>(p)))
      return true;
  }
  return false;
}

bool CPinValidater::AreThereAscendingConsecutiveCharsFromBegin(const char* text) {
  // The length test keeps the loop below inside the text, since it reads m_nRunLength bytes
  // without looking for the NUL.
  if (!text || std::strlen(text) < static_cast<size_t>(m_nRunLength)) return false;
  if (m_nRunLength < 2) return true;
  // Six characters need five good steps. What follows the run does not matter: "123456x" matches
  // as well.
  for (size_t i = 1; i < static_cast<size_t>(m_nRunLength); ++i)
    if (At(text, i) != At(text, i - 1) + 1 && !RisingWrap(text[i - 1], text[i])) return false;
  return true;
}

// Works like the ascending check with steps of minus one. The second parameter is unnamed and has
// no effect on the result.
bool CPinValidater::AreThereDescendingConsecutiveCharsFromBegin(const char* text, int) {
  if (!text || std::strlen(text) < static_cast<size_t>(m_nRunLength)) return false;
  if (m_nRunLength < 2) return true;
  for (size_t i = 1; i < static_cast<size_t>(m_nRunLength); ++i)
    if (At(text, i) != At(text, i - 1) - 1 && !FallingWrap(text[i - 1], text[i])) return false;
  return true;
}

bool CPinValidater::AreThereSameAdjacentChars(const char* text) {
  if (!text || !text[0]) return false;
  for (const char* p = text; *p; ++p)
    if (AreThereSameAdjacentCharsFromBegin(p)) return true;
  return false;
}

// Compares the first m_nRunLength bytes with the first one: with a run length of 6, "aaaaaa1"
// matches and "aaaaa1" does not.
bool CPinValidater::AreThereSameAdjacentCharsFromBegin(const char* text) {
  if (!text || std::strlen(text) < static_cast<size_t>(m_nRunLength)) return false;
  if (m_nRunLength < 2) return true;
  for (size_t i = 1; i < static_cast<size_t>(m_nRunLength); ++i)
    if (text[i] != text[0]) return false;
  return true;
}

bool CPinValidater::IsOnlyCharsOrNumbers(const char* text) {
  if (!text) return false;
  // Both flags start true and can only be cleared, so "abc" stays all letters, "ab1" clears both,
  // and an empty text returns true.
  bool allLetters = true, allDigits = true;
  for (const char* p = text; *p; ++p) {
    allLetters = allLetters && IsLetter(*p);
    allDigits = allDigits && IsDigit(*p);
  }
  return allLetters || allDigits;
}

// True as long as no ASCII letter or digit turns up; bytes above 0x7F count as special, and an
// empty text returns true.
bool CPinValidater::IsOnlySpecialCharaters(const char* text) {
  if (!text) return false;
  for (const char* p = text; *p; ++p)
    if (IsDigit(*p) || IsLetter(*p)) return false;
  return true;
}

bool CPinValidater::IsUnrepeatedCharsTooFew(const char* text) {
  if (!text) return false;
  bool seen[256] = {};
  int distinct = 0;
  for (const char* p = text; *p; ++p) {
    // The cast to u8 keeps the index within 0 to 255 where char is signed.
    bool& mark = seen[static_cast<u8>(*p)];
    if (!mark) ++distinct;
    mark = true;
  }
  // With a minimum of 3, "aabb" has two distinct bytes and is too few; "aabc" has three and is
  // enough.
  return distinct < m_nMinDistinct;
}

// Unlike the FromBegin check, the whole text must be one run. Just the last step may wrap from 9
// to 0: "567890" matches, "789012" does not.
bool CPinValidater::IsAscendingConsecutiveString(const char* text) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  if (length < static_cast<size_t>(m_nRunLength)) return false;
  if (length < 2) return true;
  for (size_t i = 1; i < length; ++i) {
    if (i == length - 1 && text[i - 1] == '9' && text[i] == '0') break;
    if (At(text, i) != At(text, 0) + static_cast<int>(i)) return false;
  }
  return true;
}

// The whole text must fall from its first byte, byte i lying i below it, as in "654321".
bool CPinValidater::IsDescendingConsecutiveString(const char* text, int position) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  if (length < static_cast<size_t>(m_nRunLength)) return false;
  if (length < 2) return true;
  // The byte before the text is read only when the caller says there is one.
  const bool wrapsBefore = position > 0 && text[0] == '9' && text[1] == '8' && text[-1] == '0';
  for (size_t i = 1; i < length; ++i) {
    if (i == length - 1 && wrapsBefore) break;
    if (At(text, i) != At(text, 0) - static_cast<int>(i)) return false;
  }
  return true;
}

// The whole text must repeat its first byte, where AreThereSameAdjacentChars is content with a run
// inside it.
bool CPinValidater::IsSameAdjacentString(const char* text) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  if (length < static_cast<size_t>(m_nRunLength)) return false;
  if (length < 2) return true;
  for (size_t i = 1; i < length; ++i)
    if (text[i] != text[0]) return false;
  return true;
}

bool CPinValidater::IsRedupConsecutiveString(const char* text, bool rising) {
  if (!text) return false;
  // A copy of at most 32 bytes: a longer text is judged by its first 32.
  char copy[33] = {};
  size_t length = strnlen(text, 32);
  std::memcpy(copy, text, length);
  // An odd text gets 0x01 as its last partner, so "aabbc" is compared as three pairs and fails at
  // the last one. The index stays within the copy because an odd length is at most 31.
  if (length % 2 == 1) copy[length++] = 0x01;
  const bool match =
      length >= static_cast<size_t>(m_nRunLength) && MatchesPairs(copy, length / 2, rising);
  // The copy holds PIN characters, so it is wiped before the stack is reused.
  KvMemSafeClear(copy, sizeof copy);
  return match;
}

bool CPinValidater::AreThereRedupConsecutiveCharsFromBegin(const char* text, bool rising) {
  if (!text || std::strlen(text) < static_cast<size_t>(m_nRunLength)) return false;
  // Halving rounds down: a run length of 6 gives three pairs, and 7 would also compare just six
  // bytes.
  const size_t pairs = static_cast<size_t>(m_nRunLength / 2);
  if (2 * pairs < 2) return true;
  return MatchesPairs(text, pairs, rising);
}

bool CPinValidater::AreThereRedupConsecutiveChars(const char* text) {
  if (!text || !text[0]) return false;
  for (const char* p = text; *p; ++p)
    if (AreThereRedupConsecutiveCharsFromBegin(p, true) ||
        AreThereRedupConsecutiveCharsFromBegin(p, false))
      return true;
  return false;
}

// A higher number means a weaker PIN: 3 for a consecutive run or a single kind of character, 2 for
// two kinds, 1 for three or four. A null text gives 0.
int CPinValidater::CheckStrength(const char* text) {
  if (!text) return 0;
  if (AreThereConsecutiveChars(text)) return 3;
  // One bit for each kind: "ab12" sets 4 and 1, mask 5, which counts as two kinds and returns 2.
  u32 mask = 0;
  for (const char* p = text; *p; ++p) {
    if (IsDigit(*p))
      mask |= 1;
    else if (IsUpper(*p))
      mask |= 2;
    else if (IsLower(*p))
      mask |= 4;
    else
      mask |= 8;
  }
  switch (HowManyTypes(mask)) {
    case 1:
      return 3;
    case 2:
      return 2;
    default:
      return 1;
  }
}

// Counts the low four bits, the ones CheckStrength sets; higher bits are ignored.
int HowManyTypes(u32 mask) {
  int count = 0;
  for (u32 bit = 0; bit < 4; ++bit) count += (mask >> bit) & 1u;
  return count;
}

u32 PinRuleMessage(EnValidateResult result, char* buffer, s32 size, CConfig* config) {
  if (!buffer || size <= 0) return KV_ERR_BAD_ARGUMENT;
  // Emptied first, so a result without a message returns 0 with an empty text rather than old
  // buffer content.
  buffer[0] = '\0';
  u32 id = 0;
  switch (result) {
    case VALIDATE_NO_PIN: id = 0x00210089; break;
    case VALIDATE_CONSECUTIVE_CHARS: id = 0x0021008A; break;
    case VALIDATE_CONSECUTIVE_DIGITS: id = 0x0021008B; break;
    case VALIDATE_CONSECUTIVE_LETTERS: id = 0x0021008C; break;
    case VALIDATE_SAME_CHARS: id = 0x0021008D; break;
    case VALIDATE_SAME_DIGITS: id = 0x0021008E; break;
    case VALIDATE_SAME_LETTERS: id = 0x0021008F; break;
    case VALIDATE_SAME_AS_OLD: id = 0x00210092; break;
    case VALIDATE_CONFIRM_DIFFERS: id = 0x00210093; break;
    case VALIDATE_ONLY_ONE_KIND:
      // A missing item reads as 0 here, unlike in Validate, so the text is withheld only when the
      // item holds another value.
      if (config && config->GetU4(kCfgOnlyOneKindAllowed, 0u) == 0) id = 0x00210091;
      break;
    default: break;
  }
  if (id == 0 || !config) return 0;
  return config->GetString(id, buffer, static_cast<u32>(size));
}
