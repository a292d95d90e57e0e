// The PIN rules that the change-PIN and new-PIN dialogs apply to a new PIN:
// no run of six consecutive or six identical characters and, when the
// configuration asks for it, not only letters or only digits. Bytes are
// compared as signed 8-bit values.
#ifndef DIALOGSERVICE_CPINVALIDATER_H
#define DIALOGSERVICE_CPINVALIDATER_H

#include "CConfig.h"
#include "KvTypes.h"

enum EnValidateResult : u32 {
  VALIDATE_NO_PIN = 0,
  VALIDATE_ACCEPTED = 1,
  VALIDATE_CONSECUTIVE_CHARS = 2,
  VALIDATE_CONSECUTIVE_DIGITS = 3,
  VALIDATE_CONSECUTIVE_LETTERS = 4,
  VALIDATE_SAME_CHARS = 5,
  VALIDATE_SAME_DIGITS = 6,
  VALIDATE_SAME_LETTERS = 7,
  VALIDATE_SAME_AS_OLD = 10,
  VALIDATE_CONFIRM_DIFFERS = 11,
  VALIDATE_ONLY_ONE_KIND = 12,
};

// Switches of the user-interface group.
constexpr u32 kCfgOnlyOneKindAllowed = 0x00220005;  // 0: refuse only letters / only digits
constexpr u32 kCfgWeakPinAllowed = 0x00220008;      // change PIN: non-zero lets weak PINs pass

class CPinValidater {
 public:
  // The switch of the composition rule is read from the built-in table, or
  // from the table given (which must outlive the checker).
  CPinValidater();
  CPinValidater(const u8* table, u32 length);
  ~CPinValidater();

  EnValidateResult Validate(const char* pin);
  EnValidateResult Validate(const char* oldPin, const char* newPin, const char* confirm);

  bool AreThereConsecutiveChars(const char* text);
  bool AreThereAscendingConsecutiveCharsFromBegin(const char* text);
  bool AreThereDescendingConsecutiveCharsFromBegin(const char* text, int position);
  bool AreThereSameAdjacentChars(const char* text);
  bool AreThereSameAdjacentCharsFromBegin(const char* text);
  bool IsOnlyCharsOrNumbers(const char* text);
  bool IsOnlySpecialCharaters(const char* text);
  bool IsUnrepeatedCharsTooFew(const char* text);
  bool IsAscendingConsecutiveString(const char* text);
  // position > 0: the text lies at that position inside a longer text, whose
  // byte before it may be read.
  bool IsDescendingConsecutiveString(const char* text, int position);
  bool IsSameAdjacentString(const char* text);
  bool IsRedupConsecutiveString(const char* text, bool rising);
  bool AreThereRedupConsecutiveCharsFromBegin(const char* text, bool rising);
  bool AreThereRedupConsecutiveChars(const char* text);
  // 0 for null, else 1 strong, 2 medium, 3 weak.
  int CheckStrength(const char* text);

 private:
  int m_nRunLength;
  int m_nMinDistinct;
  const u8* m_table;
  u32 m_tableLength;
};

// Number of set bits among bits 0 to 3 of a class mask.
int HowManyTypes(u32 mask);

// The configuration text of a result (empty for 1, 8, 9, above 12, and for 12
// while switch 0x220005 is set); the body of both dialogs'
// ValidateResultToMsgString.
u32 PinRuleMessage(EnValidateResult result, char* buffer, s32 size, CConfig* config);

#endif
