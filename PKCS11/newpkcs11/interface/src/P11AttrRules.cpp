// Per-class attribute rules: the defaults of each class and key type, the
// validation of a template in a mode, the required attributes and which
// attributes an application may read back.
#include <cstring>
#include <vector>

#include "P11TmplMem.h"

using p11::ReadBool;
using p11::ReadUlong;
using p11::Vendor;

namespace {

// Modes are single bits, so a rule can name several in one mask and test them with an AND. The
// value 63 sets the six lowest bits.
constexpr CK_ULONG kAnyMode = 63;
constexpr CK_ULONG kCreate = P11_TMPL_MODE_CREATE;
constexpr CK_ULONG kKeygen = P11_TMPL_MODE_KEYGEN;
constexpr CK_ULONG kCreateKeygen = P11_TMPL_MODE_CREATE | P11_TMPL_MODE_KEYGEN;
// The modes in which an object comes into being. P11_TMPL_MODE_MODIFY is left out, which is what
// makes attributes such as CKA_CLASS and CKA_KEY_TYPE fixed afterwards.
constexpr CK_ULONG kInitial =
    P11_TMPL_MODE_CREATE | P11_TMPL_MODE_KEYGEN | P11_TMPL_MODE_16 | P11_TMPL_MODE_UNWRAP;
constexpr CK_ULONG kKeygen16Unwrap = P11_TMPL_MODE_KEYGEN | P11_TMPL_MODE_16 | P11_TMPL_MODE_UNWRAP;
constexpr CK_ULONG kCreateKeygen16 = kCreateKeygen | P11_TMPL_MODE_16;

// Vendor-defined numbers are obtained by a call at run time and cannot be case labels, so the code
// below compares them with == outside its switches.
CK_ULONG KeySm2() { return Vendor(P11_VENDOR_WORD_CKK_SM2); }
CK_ULONG KeyVendor16() { return Vendor(P11_VENDOR_WORD_CKK_VENDOR16); }
CK_ULONG KeyVendor32() { return Vendor(P11_VENDOR_WORD_CKK_VENDOR32); }
CK_ULONG AttrSm2Curve() { return Vendor(P11_VENDOR_WORD_CKA_SM2_CURVE); }
CK_ULONG AttrSm2X() { return Vendor(P11_VENDOR_WORD_CKA_SM2_X); }
CK_ULONG AttrSm2Y() { return Vendor(P11_VENDOR_WORD_CKA_SM2_Y); }
CK_ULONG AttrSm2Private() { return Vendor(P11_VENDOR_WORD_CKA_SM2_PRIVATE); }
CK_ULONG AttrSm2KeyBits() { return Vendor(P11_VENDOR_WORD_CKA_SM2_KEY_BITS); }

bool IsKeyClass(CK_ULONG cls) {
  return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
}

// The common gate of P11TmplSetDefaults, P11TmplValidate and P11TmplCheckRequired. Data objects
// and certificates pass with any subtype; for keys, a type not listed here is refused before any
// rule is looked up.
bool SupportedSubtype(CK_ULONG cls, CK_ULONG sub) {
  switch (cls) {
    case CKO_DATA:
    case CKO_CERTIFICATE:
      return true;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      return sub == CKK_RSA || sub == CKK_EC || sub == KeySm2();
    case CKO_SECRET_KEY:
      return sub == CKK_GENERIC_SECRET || sub == CKK_DES || sub == CKK_DES2 || sub == CKK_DES3 ||
             sub == CKK_AES || sub == KeyVendor16() || sub == KeyVendor32();
    default:
      return false;
  }
}

// ---- Defaults ----
enum class DefaultKind { kEmpty, kFalse, kTrue, kNumber };
// The number counts only for kNumber; the other kinds carry 0 there and ignore it.
struct Default {
  CK_ATTRIBUTE_TYPE type;
  DefaultKind kind;
  CK_ULONG number;
};

// Builds the list from the general to the particular: four attributes for any object, then those
// of all keys, of the class and of the key type. P11TmplSetDefaults stores them in this order, so
// a type that is listed twice is handed over last with its more particular value.
std::vector<Default> DefaultsOf(CK_ULONG cls, CK_ULONG sub, P11TmplMode mode) {
  using K = DefaultKind;
  std::vector<Default> d = {{CKA_TOKEN, K::kFalse, 0},
                            {CKA_PRIVATE, K::kFalse, 0},
                            {CKA_MODIFIABLE, K::kTrue, 0},
                            {CKA_LABEL, K::kEmpty, 0}};
  auto add = [&d](std::initializer_list<Default> more) {
    for (const Default& one : more) d.push_back(one);
  };
  if (cls == CKO_DATA) {
    add({{CKA_CLASS, K::kNumber, CKO_DATA}, {CKA_APPLICATION, K::kEmpty, 0}, {CKA_VALUE, K::kEmpty, 0}});
    return d;
  }
  if (cls == CKO_CERTIFICATE) {
    if (sub == CKC_X_509) {
      add({{CKA_ID, K::kEmpty, 0},
           {CKA_ISSUER, K::kEmpty, 0},
           {CKA_SERIAL_NUMBER, K::kEmpty, 0},
           {CKA_CERTIFICATE_TYPE, K::kNumber, CKC_X_509}});
    }
    return d;
  }
  // CKO_HW_FEATURE, CKO_DOMAIN_PARAMETERS and CKO_VENDOR_DEFINED end here with just the four
  // common defaults.
  if (!IsKeyClass(cls)) return d;
  add({{CKA_ID, K::kEmpty, 0},
       {CKA_START_DATE, K::kEmpty, 0},
       {CKA_END_DATE, K::kEmpty, 0},
       {CKA_DERIVE, K::kFalse, 0},
       {CKA_LOCAL, K::kFalse, 0}});
  if (cls == CKO_PUBLIC_KEY) {
    add({{CKA_CLASS, K::kNumber, CKO_PUBLIC_KEY},
         {CKA_SUBJECT, K::kEmpty, 0},
         {CKA_ENCRYPT, K::kFalse, 0},
         {CKA_VERIFY, K::kTrue, 0},
         {CKA_VERIFY_RECOVER, K::kTrue, 0},
         {CKA_WRAP, K::kTrue, 0}});
  } else if (cls == CKO_PRIVATE_KEY) {
    add({{CKA_CLASS, K::kNumber, CKO_PRIVATE_KEY},
         {CKA_SUBJECT, K::kEmpty, 0},
         {CKA_SENSITIVE, K::kFalse, 0},
         {CKA_DECRYPT, K::kFalse, 0},
         {CKA_SIGN, K::kTrue, 0},
         {CKA_SIGN_RECOVER, K::kTrue, 0},
         {CKA_UNWRAP, K::kTrue, 0},
         {CKA_EXTRACTABLE, K::kTrue, 0},
         {CKA_NEVER_EXTRACTABLE, K::kFalse, 0},
         {CKA_ALWAYS_SENSITIVE, K::kFalse, 0}});
  } else {
    add({{CKA_CLASS, K::kNumber, CKO_SECRET_KEY},
         {CKA_SENSITIVE, K::kFalse, 0},
         {CKA_ENCRYPT, K::kTrue, 0},
         {CKA_DECRYPT, K::kTrue, 0},
         {CKA_SIGN, K::kTrue, 0},
         {CKA_VERIFY, K::kTrue, 0},
         {CKA_WRAP, K::kTrue, 0},
         {CKA_UNWRAP, K::kTrue, 0},
         {CKA_EXTRACTABLE, K::kTrue, 0},
         {CKA_NEVER_EXTRACTABLE, K::kFalse, 0},
         {CKA_ALWAYS_SENSITIVE, K::kFalse, 0}});
  }
  add({{CKA_KEY_TYPE, K::kNumber, sub}});
  if (cls == CKO_PUBLIC_KEY && sub == CKK_RSA) {
    if (mode == P11_TMPL_MODE_KEYGEN) add({{CKA_MODULUS_BITS, K::kNumber, 0}});
  } else if (cls == CKO_PRIVATE_KEY && sub == CKK_RSA) {
    // CKA_PRIVATE is already in the list as false; the entry added here makes true the last value
    // stored for an RSA private key. The EC and SM2 private keys below get no such second entry.
    add({{CKA_MODULUS, K::kEmpty, 0},
         {CKA_PUBLIC_EXPONENT, K::kEmpty, 0},
         {CKA_PRIVATE_EXPONENT, K::kEmpty, 0},
         {CKA_PRIVATE, K::kTrue, 0}});
  } else if (cls == CKO_PUBLIC_KEY && sub == CKK_EC) {
    add({{CKA_EC_PARAMS, K::kEmpty, 0}, {CKA_EC_POINT, K::kEmpty, 0}});
  } else if (cls == CKO_PRIVATE_KEY && sub == CKK_EC) {
    add({{CKA_EC_PARAMS, K::kEmpty, 0}, {CKA_VALUE, K::kEmpty, 0}});
  } else if (cls == CKO_PUBLIC_KEY && sub == KeySm2()) {
    // The key parts are listed for SM2 only in create mode, where the caller supplies them. In the
    // other modes the template gets no empty placeholder for them.
    if (mode == P11_TMPL_MODE_CREATE) add({{AttrSm2X(), K::kEmpty, 0}, {AttrSm2Y(), K::kEmpty, 0}});
  } else if (cls == CKO_PRIVATE_KEY && sub == KeySm2()) {
    if (mode == P11_TMPL_MODE_CREATE) add({{AttrSm2Private(), K::kEmpty, 0}});
  } else if (sub == CKK_GENERIC_SECRET) {
    // The class needs no test here: SupportedSubtype has already refused a public or private key
    // of this subtype.
    add({{CKA_VALUE, K::kEmpty, 0}, {CKA_VALUE_LEN, K::kNumber, 0}});
  } else if (cls == CKO_SECRET_KEY) {
    add({{CKA_VALUE, K::kEmpty, 0}});
  }
  return d;
}

// ---- Validation ----
enum class Check {
  // Any value passes, of any length, as long as the mode is one of the rule's modes.
  kNone,
  kNever,          // 0x10 in every mode
  kStrip,          // leading zero bytes removed
  kExactStrip,     // exactly param bytes (else 0x13), then stripped
  kExact,          // exactly param bytes (else 0x13)
  kAesValue,       // 16, 24 or 32 bytes
  kUlongEquals,    // an 8-byte value equal to param
  kModulusBits,    // 1024 to 4096, a multiple of 8
  kCertType,       // 0 or vendor-defined
  kTrueOutside,    // any value in the modes of param; elsewhere only true
  kFalseOutside,   // any value in the modes of param; elsewhere only false, false adds
                   // CKA_NEVER_EXTRACTABLE false
  kAesValueLen,    // initial with 16, 24 or 32, else 0x13; outside the initial modes 0xD1
  kFalseOnly,      // only false, else 0x13: true would be a promise the library does not keep
};

// The modes field is the mask in which the attribute may appear at all. What param means depends
// on the check: a byte count for kExact and kExactStrip, the expected number for kUlongEquals, a
// second mode mask for kTrueOutside and kFalseOutside.
struct Rule {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG modes;
  Check check;
  CK_ULONG param;
};

// These rules are searched before those of the class and of every key, so an entry here wins over
// a later one for the same type. A type that no list names falls through to P11TmplCheckBase.
std::vector<Rule> SubtypeRules(CK_ULONG cls, CK_ULONG sub) {
  using C = Check;
  if (cls == CKO_CERTIFICATE && sub == CKC_X_509) {
    return {{CKA_SUBJECT, kCreate, C::kNone, 0},
            {CKA_VALUE, kCreate, C::kNone, 0},
            {CKA_ISSUER, kAnyMode, C::kNone, 0},
            {CKA_SERIAL_NUMBER, kAnyMode, C::kNone, 0},
            {CKA_ID, kAnyMode, C::kNone, 0}};
  }
  // The masks keep the caller from supplying what the library generates: CKA_MODULUS is accepted
  // when a key is created from its parts, but in a key generation template it gives
  // CKR_ATTRIBUTE_READ_ONLY. CKA_MODULUS_BITS is the reverse.
  if (cls == CKO_PUBLIC_KEY && sub == CKK_RSA) {
    return {{CKA_MODULUS_BITS, kKeygen, C::kModulusBits, 0},
            {CKA_MODULUS, kCreate, C::kStrip, 0},
            {CKA_PUBLIC_EXPONENT, kCreateKeygen, C::kStrip, 0}};
  }
  if (cls == CKO_PRIVATE_KEY && sub == CKK_RSA) {
    // All parts in kRsaPartTypes are treated alike, and RequiredOfSubtype and P11KeyValueExport
    // walk the same table. A part added there is therefore accepted, required and exported
    // together.
    std::vector<Rule> r;
    for (CK_ATTRIBUTE_TYPE t : p11::kRsaPartTypes) {
      r.push_back({t, kCreate, C::kStrip, 0});
    }
    return r;
  }
  if (cls == CKO_PUBLIC_KEY && sub == CKK_EC) {
    return {{CKA_EC_PARAMS, kCreateKeygen, C::kNone, 0}, {CKA_EC_POINT, kCreate, C::kNone, 0}};
  }
  if (cls == CKO_PRIVATE_KEY && sub == CKK_EC) {
    return {{CKA_VALUE, kCreate, C::kStrip, 0}, {CKA_EC_PARAMS, kCreate, C::kNone, 0}};
  }
  if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && sub == KeySm2()) {
    std::vector<Rule> r = {{AttrSm2Curve(), kAnyMode, C::kNone, 0},
                           {AttrSm2KeyBits(), kAnyMode, C::kUlongEquals, 256},
                           {AttrSm2X(), kCreate, C::kExactStrip, 32},
                           {AttrSm2Y(), kCreate, C::kExactStrip, 32}};
    if (cls == CKO_PRIVATE_KEY) r.push_back({AttrSm2Private(), kCreate, C::kExactStrip, 32});
    return r;
  }
  if (cls != CKO_SECRET_KEY) return {};
  if (sub == CKK_GENERIC_SECRET) {
    return {{CKA_VALUE, kCreate, C::kNone, 0}, {CKA_VALUE_LEN, kKeygen16Unwrap, C::kNone, 0}};
  }
  // The length of a DES key follows from its type, 8 bytes or 16, so a CKA_VALUE_LEN is tolerated
  // only if it states that same number.
  if (sub == CKK_DES || sub == CKK_DES2) {
    CK_ULONG len = sub == CKK_DES ? 8 : 16;
    return {{CKA_VALUE, kCreate, C::kExact, len}, {CKA_VALUE_LEN, kInitial, C::kUlongEquals, len}};
  }
  if (sub == CKK_DES3) {
    return {{CKA_VALUE, kCreate, C::kExact, 24}, {CKA_VALUE_LEN, kInitial, C::kNone, 0}};
  }
  if (sub == CKK_AES) {
    // The kAnyMode here does not open CKA_VALUE_LEN to every mode: ApplyRule handles kAesValueLen
    // before it looks at the mask and refuses the later modes with a code of its own.
    return {{CKA_VALUE, kCreate, C::kAesValue, 0}, {CKA_VALUE_LEN, kAnyMode, C::kAesValueLen, 0}};
  }
  if (sub == KeyVendor16() || sub == KeyVendor32()) {
    CK_ULONG len = sub == KeyVendor16() ? 16 : 32;
    return {{CKA_VALUE, kCreate, C::kExact, len}, {CKA_VALUE_LEN, kInitial, C::kUlongEquals, len}};
  }
  return {};
}

std::vector<Rule> ClassRules(CK_ULONG cls) {
  using C = Check;
  switch (cls) {
    case CKO_DATA:
      return {{CKA_APPLICATION, kAnyMode, C::kNone, 0},
              {CKA_VALUE, kAnyMode, C::kNone, 0},
              {CKA_OBJECT_ID, kAnyMode, C::kNone, 0}};
    case CKO_CERTIFICATE:
      return {{CKA_CERTIFICATE_TYPE, kCreate, C::kCertType, 0}};
    case CKO_PUBLIC_KEY:
      return {{CKA_SUBJECT, kAnyMode, C::kNone, 0},
              {CKA_ENCRYPT, kAnyMode, C::kNone, 0},
              {CKA_WRAP, kAnyMode, C::kNone, 0},
              {CKA_VERIFY, kAnyMode, C::kNone, 0},
              {CKA_VERIFY_RECOVER, kAnyMode, C::kNone, 0}};
    case CKO_PRIVATE_KEY:
      return {{CKA_SUBJECT, kAnyMode, C::kNone, 0},
              {CKA_DECRYPT, kAnyMode, C::kNone, 0},
              {CKA_UNWRAP, kAnyMode, C::kNone, 0},
              {CKA_SIGN, kAnyMode, C::kNone, 0},
              {CKA_SIGN_RECOVER, kAnyMode, C::kNone, 0},
              {CKA_SENSITIVE, kAnyMode, C::kTrueOutside, kCreateKeygen},
              {CKA_EXTRACTABLE, kAnyMode, C::kFalseOutside, kCreateKeygen},
              {CKA_NEVER_EXTRACTABLE, kAnyMode, C::kNever, 0},
              {CKA_ALWAYS_SENSITIVE, kAnyMode, C::kNever, 0},
              {CKA_ALWAYS_AUTHENTICATE, kAnyMode, C::kFalseOnly, 0}};
    // Secret keys take kCreateKeygen16 for CKA_SENSITIVE and CKA_EXTRACTABLE where private keys
    // take kCreateKeygen. In P11_TMPL_MODE_16 a secret key may thus be given either value, while a
    // private key may only be made stricter.
    case CKO_SECRET_KEY:
      return {{CKA_ENCRYPT, kAnyMode, C::kNone, 0},
              {CKA_DECRYPT, kAnyMode, C::kNone, 0},
              {CKA_WRAP, kAnyMode, C::kNone, 0},
              {CKA_UNWRAP, kAnyMode, C::kNone, 0},
              {CKA_SIGN, kAnyMode, C::kNone, 0},
              {CKA_VERIFY, kAnyMode, C::kNone, 0},
              {CKA_SENSITIVE, kAnyMode, C::kTrueOutside, kCreateKeygen16},
              {CKA_EXTRACTABLE, kAnyMode, C::kFalseOutside, kCreateKeygen16},
              {CKA_NEVER_EXTRACTABLE, kAnyMode, C::kNever, 0},
              {CKA_ALWAYS_SENSITIVE, kAnyMode, C::kNever, 0}};
    default:
      return {};
  }
}

std::vector<Rule> EveryKeyRules() {
  using C = Check;
  return {{CKA_ID, kAnyMode, C::kNone, 0},
          {CKA_DERIVE, kAnyMode, C::kNone, 0},
          {CKA_START_DATE, kAnyMode, C::kNone, 0},
          {CKA_END_DATE, kAnyMode, C::kNone, 0},
          {CKA_KEY_TYPE, kInitial, C::kNone, 0},
          {CKA_LOCAL, kAnyMode, C::kNever, 0}};
}

// Judges one attribute and may change the template as it does so: the strip checks shorten the
// value in place, and kFalseOutside can add an attribute.
CK_RV ApplyRule(P11Template* tmpl, P11Attribute* a, const Rule& rule, P11TmplMode mode) {
  if (rule.check == Check::kAesValueLen) {
    // A length that no AES key has is a bad value (PKCS#11 names
    // CKR_ATTRIBUTE_VALUE_INVALID); outside the initial modes the length
    // does not belong in the template at all.
    if ((mode & kInitial) == 0) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG v;
    const bool ok = ReadUlong(a, &v) && (v == 16 || v == 24 || v == 32);
    return ok ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // An attribute that is known but not allowed in this mode is read-only. This differs from one
  // that no rule knows, which P11TmplCheckBase reports as CKR_TEMPLATE_INCONSISTENT.
  if (rule.check == Check::kNever || (mode & rule.modes) == 0) return CKR_ATTRIBUTE_READ_ONLY;
  CK_ULONG number = 0;
  CK_BBOOL flag = 0;
  switch (rule.check) {
    // Only kNone gets this far. The other two have returned above and are listed so that the
    // switch names each enumerator.
    case Check::kNone:
    case Check::kNever:
    case Check::kAesValueLen:
      return CKR_OK;
    case Check::kStrip:
      P11StripLeadingZeros(a);
      return CKR_OK;
    case Check::kExactStrip:
      // The length is tested before the zeros go. A 32-byte SM2 coordinate that starts with one
      // zero byte passes and is stored as 31 bytes; stripping first would make it fail.
      if (a->ulValueLen != rule.param) return CKR_ATTRIBUTE_VALUE_INVALID;
      P11StripLeadingZeros(a);
      return CKR_OK;
    case Check::kExact:
      return a->ulValueLen == rule.param ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::kAesValue:
      return a->ulValueLen == 16 || a->ulValueLen == 24 || a->ulValueLen == 32
                 ? CKR_OK
                 : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::kUlongEquals:
      return ReadUlong(a, &number) && number == rule.param ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::kFalseOnly:
      return ReadBool(a, &flag) && !flag ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::kModulusBits:
      // 2048 passes, while 2047 fails as no multiple of 8 and 512 as too small.
      return ReadUlong(a, &number) && number >= 1024 && number <= 4096 && number % 8 == 0
                 ? CKR_OK
                 : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::kCertType:
      return ReadUlong(a, &number) && (number == CKC_X_509 || number >= CKC_VENDOR_DEFINED)
                 ? CKR_OK
                 : CKR_ATTRIBUTE_VALUE_INVALID;
    case Check::kTrueOutside:
      if (!ReadBool(a, &flag)) return CKR_ATTRIBUTE_VALUE_INVALID;
      // Outside the modes of param the flag moves one way only. When a key is modified,
      // CKA_SENSITIVE may be set to true, but false gives CKR_ATTRIBUTE_READ_ONLY.
      return (mode & rule.param) != 0 || flag ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case Check::kFalseOutside:
      if (!ReadBool(a, &flag)) return CKR_ATTRIBUTE_VALUE_INVALID;
      // The mirror image of kTrueOutside: a later change may withdraw CKA_EXTRACTABLE but not
      // grant it.
      if ((mode & rule.param) == 0 && flag) return CKR_ATTRIBUTE_READ_ONLY;
      if (flag) return CKR_OK;
      // The caller may not set CKA_NEVER_EXTRACTABLE itself; a template
      // that does fails as it would when the walk reached it.
      if (P11TmplFind(tmpl, CKA_NEVER_EXTRACTABLE, nullptr)) return CKR_ATTRIBUTE_READ_ONLY;
      return p11::PutBool(tmpl, CKA_NEVER_EXTRACTABLE, CK_FALSE);
  }
  return CKR_OK;
}

// Returns the first match, or null if there is none. The pointer leads into the vector passed in,
// so that vector must outlive its use and must not grow meanwhile.
const Rule* FindRule(const std::vector<Rule>& rules, CK_ATTRIBUTE_TYPE type) {
  for (const Rule& r : rules) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// Tests presence only: an attribute with an empty value counts as there, so the required checks
// say nothing about content.
bool Has(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  return P11TmplFind(tmpl, type, nullptr) == CK_TRUE;
}

CK_RV RequireAll(const P11Template* tmpl, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
  for (CK_ATTRIBUTE_TYPE t : types) {
    if (!Has(tmpl, t)) return CKR_TEMPLATE_INCOMPLETE;
  }
  return CKR_OK;
}

// The required attributes of the class and subtype, before the checks of
// every key and of every class.
CK_RV RequiredOfSubtype(const P11Template* tmpl, CK_ULONG cls, CK_ULONG sub, P11TmplMode mode,
                        bool* runCommon) {
  *runCommon = true;
  const bool create = mode == P11_TMPL_MODE_CREATE;
  if (cls == CKO_CERTIFICATE && sub == CKC_X_509) return RequireAll(tmpl, {CKA_SUBJECT, CKA_VALUE});
  if (cls == CKO_PUBLIC_KEY && sub == CKK_RSA) {
    if (create) return RequireAll(tmpl, {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    if (mode == P11_TMPL_MODE_KEYGEN) return RequireAll(tmpl, {CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
    return CKR_OK;
  }
  if (cls == CKO_PRIVATE_KEY && sub == CKK_RSA) {
    if (!create) return CKR_OK;
    for (CK_ATTRIBUTE_TYPE t : p11::kRsaPartTypes) {
      if (!Has(tmpl, t)) return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
  }
  if (cls == CKO_PUBLIC_KEY && sub == CKK_EC) {
    if (create) return RequireAll(tmpl, {CKA_EC_PARAMS, CKA_EC_POINT});
    if (mode == P11_TMPL_MODE_KEYGEN) return RequireAll(tmpl, {CKA_EC_PARAMS});
    return CKR_OK;
  }
  if (cls == CKO_PRIVATE_KEY && sub == CKK_EC) {
    return create ? RequireAll(tmpl, {CKA_EC_PARAMS, CKA_VALUE}) : CKR_OK;
  }
  if (cls == CKO_PUBLIC_KEY && sub == KeySm2()) {
    return create ? RequireAll(tmpl, {AttrSm2X(), AttrSm2Y()}) : CKR_OK;
  }
  if (cls == CKO_PRIVATE_KEY && sub == KeySm2()) {
    return create ? RequireAll(tmpl, {AttrSm2Private()}) : CKR_OK;
  }
  if (cls == CKO_SECRET_KEY && sub == CKK_GENERIC_SECRET) {
    // A generic secret that is created gets its length from the value itself, so a caller who
    // states CKA_VALUE_LEN as well is refused.
    if (create) {
      if (!Has(tmpl, CKA_VALUE)) return CKR_TEMPLATE_INCOMPLETE;
      if (Has(tmpl, CKA_VALUE_LEN)) return CKR_ATTRIBUTE_READ_ONLY;
    }
    *runCommon = Has(tmpl, CKA_VALUE_LEN);
    return CKR_OK;
  }
  if (cls == CKO_SECRET_KEY) return create ? RequireAll(tmpl, {CKA_VALUE}) : CKR_OK;
  return CKR_OK;
}

// The attributes of a private key that hold secret numbers. CKA_VALUE is among them because it is
// the private number of an EC key. Modulus, public exponent and curve parameters are not listed
// and stay readable.
bool HiddenPrivatePart(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT: case CKA_PRIME_1: case CKA_PRIME_2: case CKA_EXPONENT_1:
    case CKA_EXPONENT_2: case CKA_COEFFICIENT: case CKA_VALUE:
      return true;
    default:
      return type == AttrSm2Private();
  }
}

}  // namespace

extern "C" {

// For a key the defaults include CKA_LOCAL, which P11TmplValidate refuses in any mode. The
// caller's template therefore has to be validated before these defaults are in it. A failure
// midway leaves the defaults stored so far.
CK_RV P11TmplSetDefaults(P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                         P11TmplMode mode) {
  if (tmpl == nullptr) return CKR_FUNCTION_FAILED;
  const bool commonOnly = objectClass == CKO_HW_FEATURE || objectClass == CKO_DOMAIN_PARAMETERS ||
                          objectClass == CKO_VENDOR_DEFINED;
  if (!commonOnly && !SupportedSubtype(objectClass, subtype)) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (const Default& d : DefaultsOf(objectClass, subtype, mode)) {
    // The flag lives only for this pass of the loop, which is enough because P11AttrNew copies the
    // bytes it is given.
    CK_BBOOL flag = d.kind == DefaultKind::kTrue ? CK_TRUE : CK_FALSE;
    P11Attribute* a = nullptr;
    switch (d.kind) {
      case DefaultKind::kEmpty:
        a = P11AttrNew(d.type, nullptr, 0);
        break;
      case DefaultKind::kFalse:
      case DefaultKind::kTrue:
        a = P11AttrNew(d.type, &flag, sizeof flag);
        break;
      case DefaultKind::kNumber:
        a = P11AttrNew(d.type, &d.number, sizeof d.number);
        break;
    }
    CK_RV rv = p11::TakeInto(tmpl, a);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The fallback for attributes that no rule list names. CKA_CLASS is fixed once the object exists;
// CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE are refused only in P11_TMPL_MODE_MODIFY.
CK_RV P11TmplCheckBase(const P11Attribute* attribute, P11TmplMode mode) {
  if (attribute == nullptr) return CKR_FUNCTION_FAILED;
  switch (attribute->type) {
    case CKA_CLASS:
      return (mode & kInitial) != 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
      return mode != P11_TMPL_MODE_MODIFY ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_LABEL:
    case CKA_VALUE:
      return CKR_OK;
    default:
      // Vendor-defined types are let through unchecked. Any other type is foreign to the object:
      // CKA_MODULUS in the template of an AES key ends here with CKR_TEMPLATE_INCONSISTENT.
      return attribute->type >= CKA_VENDOR_DEFINED ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
  }
}

// Stops at the first attribute that fails and returns its code, so the order of the list decides
// which error the caller sees. Values stripped before that point stay stripped.
CK_RV P11TmplValidate(P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                      P11TmplMode mode) {
  if (tmpl == nullptr) return CKR_FUNCTION_FAILED;
  if (!SupportedSubtype(objectClass, subtype)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The array keeps the lists alive for the whole walk, since the rule found for an attribute
  // points into one of them. Its order is the order of precedence.
  const std::vector<Rule> sets[] = {SubtypeRules(objectClass, subtype), ClassRules(objectClass),
                                    IsKeyClass(objectClass) ? EveryKeyRules() : std::vector<Rule>{}};
  // Rules may add a node at the head; the walk goes on from the node after
  // the one in hand.
  for (P11List* at = tmpl->head; at != nullptr;) {
    // The next node is fetched before the rule runs, and a node added at the head is not visited.
    // This lets the CKA_NEVER_EXTRACTABLE put in by kFalseOutside escape its own kNever rule. A
    // second validation of the same template would meet it and fail.
    P11List* next = at->next;
    auto* a = static_cast<P11Attribute*>(at->data);
    if (a == nullptr) return CKR_FUNCTION_FAILED;
    const Rule* rule = nullptr;
    for (const auto& set : sets) {
      if ((rule = FindRule(set, a->type)) != nullptr) break;
    }
    CK_RV rv = rule != nullptr ? ApplyRule(tmpl, a, *rule, mode) : P11TmplCheckBase(a, mode);
    if (rv != CKR_OK) return rv;
    at = next;
  }
  return CKR_OK;
}

CK_RV P11TmplCheckRequired(const P11Template* tmpl, CK_ULONG objectClass, CK_ULONG subtype,
                           P11TmplMode mode) {
  if (!SupportedSubtype(objectClass, subtype)) return CKR_ATTRIBUTE_VALUE_INVALID;
  bool runCommon = true;
  CK_RV rv = RequiredOfSubtype(tmpl, objectClass, subtype, mode, &runCommon);
  // runCommon is false only for a generic secret without CKA_VALUE_LEN; the check then ends here
  // with CKR_OK, and neither the key type nor P11TmplRequire is consulted.
  if (rv != CKR_OK || !runCommon) return rv;
  if (IsKeyClass(objectClass) && mode == P11_TMPL_MODE_CREATE && !Has(tmpl, CKA_KEY_TYPE)) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return P11TmplRequire(tmpl, mode);
}

// Fills in only what is missing, so stored attributes keep their values and a second call adds
// nothing more. Objects other than public and private keys, and templates whose class cannot be
// determined, are left alone with CKR_OK.
CK_RV P11TmplAddImplied(P11Template* tmpl) {
  CK_ULONG cls = 0, sub = 0;
  if (!P11TmplGetClass(tmpl, &cls, &sub) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))
    return CKR_OK;
  const auto missing = [tmpl](CK_ATTRIBUTE_TYPE type) { return !P11TmplFind(tmpl, type, nullptr); };
  // Reads a flag of the template and falls back to the given value if the attribute is absent or
  // cannot be read.
  const auto flag = [tmpl](CK_ATTRIBUTE_TYPE type, CK_BBOOL otherwise) {
    P11Attribute* a = nullptr;
    CK_BBOOL value = otherwise;
    return P11TmplFind(tmpl, type, &a) && ReadBool(a, &value) ? value : otherwise;
  };
  CK_RV rv = CKR_OK;
  // A pair of a container that the library did not make (the slot layer or
  // SKF generated it or took it in an envelope) has no stored attributes of
  // its own. None of its keys derives; CKA_LOCAL names keys of
  // C_GenerateKeyPair, which stores its own, and the container does not tell
  // a generated key from an imported one.
  if (missing(CKA_DERIVE)) rv = p11::PutBool(tmpl, CKA_DERIVE, CK_FALSE);
  if (rv == CKR_OK && missing(CKA_LOCAL)) rv = p11::PutBool(tmpl, CKA_LOCAL, CK_FALSE);
  P11Attribute* modulus = nullptr;
  if (rv == CKR_OK && cls == CKO_PUBLIC_KEY && sub == CKK_RSA && missing(CKA_MODULUS_BITS) &&
      P11TmplFind(tmpl, CKA_MODULUS, &modulus) && modulus->pValue != nullptr) {
    // The length of the number, as C_GenerateKeyPair would have been asked.
    const auto* bytes = static_cast<const CK_BYTE*>(modulus->pValue);
    CK_ULONG at = 0;
    while (at < modulus->ulValueLen && bytes[at] == 0) ++at;
    // A modulus of nothing but zeros has no bit length and gets no attribute. The test also
    // guarantees that the byte read below is not zero, without which the shifting loop would not
    // end.
    if (at < modulus->ulValueLen) {
      // For 257 bytes starting 00 C1, at is 1 and 256 * 8 gives 2048; the top bit of C1 is set, so
      // nothing is taken off. Were the first non-zero byte 1F, three shifts would bring the result
      // to 2045.
      CK_ULONG bits = (modulus->ulValueLen - at) * 8;
      for (unsigned top = bytes[at]; (top & 0x80) == 0; top <<= 1) --bits;
      rv = p11::TakeInto(tmpl, P11AttrNew(CKA_MODULUS_BITS, &bits, sizeof bits));
    }
  }
  if (rv != CKR_OK || cls != CKO_PRIVATE_KEY) return rv;
  // Such a private key never leaves the token, and its object has never
  // answered otherwise: sensitive and unextractable as long as it exists.
  if (missing(CKA_EXTRACTABLE)) rv = p11::PutBool(tmpl, CKA_EXTRACTABLE, CK_FALSE);
  // This has to follow the step for CKA_EXTRACTABLE, whose value it reads back and inverts: a key
  // that had neither attribute becomes unextractable and never extractable. An unreadable flag
  // counts as extractable, so the stronger claim is not made.
  if (rv == CKR_OK && missing(CKA_NEVER_EXTRACTABLE))
    rv = p11::PutBool(tmpl, CKA_NEVER_EXTRACTABLE, flag(CKA_EXTRACTABLE, CK_TRUE) ? CK_FALSE : CK_TRUE);
  // The present CKA_SENSITIVE is taken over as the history of the key; if it is absent or
  // unreadable, the answer is false.
  if (rv == CKR_OK && missing(CKA_ALWAYS_SENSITIVE))
    rv = p11::PutBool(tmpl, CKA_ALWAYS_SENSITIVE, flag(CKA_SENSITIVE, CK_FALSE));
  // A login opens every use of the key: no key asks for the PIN again.
  if (rv == CKR_OK && missing(CKA_ALWAYS_AUTHENTICATE))
    rv = p11::PutBool(tmpl, CKA_ALWAYS_AUTHENTICATE, CK_FALSE);
  return rv;
}

CK_BBOOL P11TmplAttrReadable(const P11Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  CK_ULONG cls = 0, sub = 0;
  P11TmplGetClass(tmpl, &cls, &sub);
  if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return CK_TRUE;
  // A key whose CKA_SENSITIVE is not readable as false counts as sensitive,
  // and one whose CKA_EXTRACTABLE reads false never leaves the token in the
  // clear either: its secret parts stay hidden, its label, identifier and
  // class do not.
  P11Attribute* sensitive = nullptr;
  P11Attribute* extractable = nullptr;
  CK_BBOOL flag = CK_TRUE;
  CK_BBOOL canLeave = CK_TRUE;
  // Only a readable false makes the key unextractable. If CKA_EXTRACTABLE is absent or unreadable,
  // CKA_SENSITIVE alone decides.
  const bool unextractable = P11TmplFind(tmpl, CKA_EXTRACTABLE, &extractable) &&
                             ReadBool(extractable, &canLeave) && !canLeave;
  // Everything is readable only if CKA_SENSITIVE reads false and the key is not unextractable. A
  // key with both flags false still has its secret parts hidden.
  if (!unextractable && P11TmplFind(tmpl, CKA_SENSITIVE, &sensitive) &&
      ReadBool(sensitive, &flag) && !flag) {
    return CK_TRUE;
  }
  // The only secret part of a secret key is CKA_VALUE; its length and flags may still be read.
  if (cls == CKO_SECRET_KEY) return type == CKA_VALUE ? CK_FALSE : CK_TRUE;
  return HiddenPrivatePart(type) ? CK_FALSE : CK_TRUE;
}

}  // extern "C"
