// Class rules: defaults in their order, validation in each mode, required
// attributes, readability, and the key values for wrapping and unwrapping.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "P11Der.h"
#include "P11TmplTestUtil.h"

using p11test::Array;
using p11test::NewTmpl;
using p11test::TmplOf;
using p11test::Types;
using p11test::UlongOf;
using p11test::ValueOf;
using p11test::VendorWord;

namespace {

// Pins the attribute rules by return code and by the template left behind. In the table tests a
// row fills an Array, TmplOf turns it into a template, and one library call runs on it; the row's
// name is printed when it fails. The vendor types below are looked up once, at start-up, and then
// used in rows like the standard CKK_ and CKA_ constants. Templates list their newest attribute
// first, so expected type lists read backwards from the order of adding, and front() is the
// attribute added last.
const CK_ULONG kSm2 = VendorWord(P11_VENDOR_WORD_CKK_SM2);
const CK_ULONG kSm2X = VendorWord(P11_VENDOR_WORD_CKA_SM2_X);
const CK_ULONG kSm2Y = VendorWord(P11_VENDOR_WORD_CKA_SM2_Y);
const CK_ULONG kSm2Private = VendorWord(P11_VENDOR_WORD_CKA_SM2_PRIVATE);
const CK_ULONG kSm2Bits = VendorWord(P11_VENDOR_WORD_CKA_SM2_KEY_BITS);
const CK_ULONG kVendor16 = VendorWord(P11_VENDOR_WORD_CKK_VENDOR16);
const CK_ULONG kVendor32 = VendorWord(P11_VENDOR_WORD_CKK_VENDOR32);

// Makes a value of n bytes, 0x5A except for the first. The default first byte is not zero, so
// stripping leaves the value whole; passing 0x00 gives exactly one leading zero. The size check
// keeps an empty value from being written to.
std::vector<CK_BYTE> Bytes(size_t n, CK_BYTE first = 0x11) {
  std::vector<CK_BYTE> v(n, 0x5A);
  if (n != 0) v[0] = first;
  return v;
}

// The whole list is compared, so a default that is added, lost, doubled or moved fails the test.
// CKA_TOKEN is added first and so stands last.
TEST(P11AttrDefaults, KeyDefaultsComeInTheirOrder) {
  auto t = NewTmpl();
  ASSERT_EQ(P11TmplSetDefaults(t.get(), CKO_PUBLIC_KEY, CKK_RSA, P11_TMPL_MODE_KEYGEN), CKR_OK);
  // Newest first: key type defaults, then the public key's, every key's, common.
  const std::vector<CK_ATTRIBUTE_TYPE> expected = {
      CKA_MODULUS_BITS, CKA_KEY_TYPE, CKA_WRAP, CKA_VERIFY_RECOVER, CKA_VERIFY, CKA_ENCRYPT,
      CKA_SUBJECT, CKA_CLASS, CKA_LOCAL, CKA_DERIVE, CKA_END_DATE, CKA_START_DATE, CKA_ID,
      CKA_LABEL, CKA_MODIFIABLE, CKA_PRIVATE, CKA_TOKEN};
  EXPECT_EQ(Types(t.get()), expected);
  EXPECT_EQ(UlongOf(t.get(), CKA_CLASS), CKO_PUBLIC_KEY);
  // The usage flags do not share one default: a public key may verify by default but not encrypt.
  EXPECT_EQ(ValueOf(t.get(), CKA_VERIFY), (std::vector<CK_BYTE>{1}));
  EXPECT_EQ(ValueOf(t.get(), CKA_ENCRYPT), (std::vector<CK_BYTE>{0}));
}

TEST(P11AttrDefaults, LaterDefaultReplacesAnEarlierOne) {
  auto t = NewTmpl();
  ASSERT_EQ(P11TmplSetDefaults(t.get(), CKO_PRIVATE_KEY, CKK_RSA, P11_TMPL_MODE_CREATE), CKR_OK);
  EXPECT_EQ(ValueOf(t.get(), CKA_PRIVATE), (std::vector<CK_BYTE>{1}));
  // A replaced default moves to the front, as if newly added, instead of keeping its old place in
  // the list.
  EXPECT_EQ(Types(t.get()).front(), CKA_PRIVATE);
  auto sm2 = NewTmpl();
  ASSERT_EQ(P11TmplSetDefaults(sm2.get(), CKO_PRIVATE_KEY, kSm2, P11_TMPL_MODE_CREATE), CKR_OK);
  // An SM2 private key differs from an RSA one here: its CKA_PRIVATE default ends up false.
  EXPECT_EQ(ValueOf(sm2.get(), CKA_PRIVATE), (std::vector<CK_BYTE>{0}));
  EXPECT_TRUE(P11TmplFind(sm2.get(), kSm2Private, nullptr));
}

TEST(P11AttrDefaults, ClassesAndSubtypes) {
  // count is the size of the whole template afterwards. Rows with 4 get only the common defaults;
  // a refused class or subtype must leave the template empty, so the check comes before the first
  // default is added.
  struct Case {
    CK_ULONG cls, sub;
    CK_RV rv;
    size_t count;
  } cases[] = {
      {CKO_DATA, 0, CKR_OK, 7},
      {CKO_CERTIFICATE, CKC_X_509, CKR_OK, 8},
      {CKO_CERTIFICATE, 0x80000001, CKR_OK, 4},
      {CKO_HW_FEATURE, 0, CKR_OK, 4},
      {CKO_VENDOR_DEFINED, 0, CKR_OK, 4},
      {CKO_MECHANISM, 0, 0x13, 0},
      {CKO_SECRET_KEY, CKK_DES, CKR_OK, 22},
      {CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKR_OK, 23},
      {CKO_SECRET_KEY, CKK_RC4, 0x13, 0},
      {CKO_PUBLIC_KEY, CKK_DSA, 0x13, 0},
  };
  for (const Case& c : cases) {
    auto t = NewTmpl();
    EXPECT_EQ(P11TmplSetDefaults(t.get(), c.cls, c.sub, P11_TMPL_MODE_CREATE), c.rv) << c.cls;
    EXPECT_EQ(Types(t.get()).size(), c.count) << c.cls << " " << c.sub;
  }
}

// One row of the validation table. Class and subtype are passed to the validator as arguments, so
// fill adds only the attributes under test and need not add CKA_CLASS or CKA_KEY_TYPE.
struct ValidateCase {
  const char* name;
  CK_ULONG cls, sub;
  P11TmplMode mode;
  std::function<void(Array&)> fill;
  CK_RV expected;
};

// Builds the row's template and validates it. Validation can change the template (strip zeros, add
// an attribute), so a test that wants to see the result passes keep and receives the template,
// whatever the return code was.
CK_RV Validate(const ValidateCase& c, p11test::Tmpl* keep = nullptr) {
  Array a;
  c.fill(a);
  auto t = TmplOf(a);
  CK_RV rv = P11TmplValidate(t.get(), c.cls, c.sub, c.mode);
  if (keep != nullptr) *keep = std::move(t);
  return rv;
}

// The same attribute appears under several modes and classes because the answer depends on all
// three. CKA_VALUE_LEN of 16 passes for DES2 in unwrap, but is a bad value for DES in key
// generation and may not be given for a generic secret in create.
TEST(P11AttrValidate, Table) {
  const P11TmplMode create = P11_TMPL_MODE_CREATE, keygen = P11_TMPL_MODE_KEYGEN,
                    modify = P11_TMPL_MODE_MODIFY, copy = P11_TMPL_MODE_COPY,
                    unwrap = P11_TMPL_MODE_UNWRAP, mode16 = P11_TMPL_MODE_16;
  // The rows tell three refusals apart. 0x10 means the attribute may not be set this way in this
  // mode, such as CKA_SENSITIVE going back to false in modify. 0x13 means a bad value or subtype,
  // such as 2047 modulus bits. 0xD1 means the attribute does not fit this class or mode, such as
  // CKA_SIGN_RECOVER on a secret key. Changing a rule's order of checks can swap one code for
  // another.
  const ValidateCase cases[] = {
      {"sensitive secret key false->true in modify", CKO_SECRET_KEY, CKK_AES, modify,
       [](Array& a) { a.Bool(CKA_SENSITIVE, true); }, CKR_OK},
      {"sensitive secret key true->false in modify", CKO_SECRET_KEY, CKK_AES, modify,
       [](Array& a) { a.Bool(CKA_SENSITIVE, false); }, 0x10},
      {"secret key sensitive false in mode 16", CKO_SECRET_KEY, CKK_AES, mode16,
       [](Array& a) { a.Bool(CKA_SENSITIVE, false); }, CKR_OK},
      {"private key sensitive false in mode 16", CKO_PRIVATE_KEY, CKK_RSA, mode16,
       [](Array& a) { a.Bool(CKA_SENSITIVE, false); }, 0x10},
      {"extractable true in copy", CKO_SECRET_KEY, CKK_DES, copy,
       [](Array& a) { a.Bool(CKA_EXTRACTABLE, true); }, 0x10},
      {"modulus bits 1000", CKO_PUBLIC_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 1000); }, 0x13},
      {"modulus bits 4104", CKO_PUBLIC_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 4104); }, 0x13},
      {"modulus bits 2048", CKO_PUBLIC_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 2048); }, CKR_OK},
      {"modulus bits 2047", CKO_PUBLIC_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 2047); }, 0x13},
      {"modulus bits in create", CKO_PUBLIC_KEY, CKK_RSA, create,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 2048); }, 0x10},
      {"modulus bits on a private key", CKO_PRIVATE_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 2048); }, 0xD1},
      {"certificate type 1", CKO_CERTIFICATE, CKC_X_509, create,
       [](Array& a) { a.Ulong(CKA_CERTIFICATE_TYPE, 1); }, 0x13},
      {"certificate type 0x80000001", CKO_CERTIFICATE, 0x80000001, create,
       [](Array& a) { a.Ulong(CKA_CERTIFICATE_TYPE, 0x80000001); }, CKR_OK},
      {"X.509 subject in modify", CKO_CERTIFICATE, CKC_X_509, modify,
       [](Array& a) { a.Bytes(CKA_SUBJECT, {0x30, 0}); }, 0x10},
      {"other certificate: subject is not claimed", CKO_CERTIFICATE, 5, create,
       [](Array& a) { a.Bytes(CKA_SUBJECT, {0x30, 0}); }, 0xD1},
      {"SM2 X of 31 bytes", CKO_PUBLIC_KEY, kSm2, create,
       [](Array& a) { a.Bytes(kSm2X, Bytes(31)); }, 0x13},
      {"SM2 key size 256", CKO_PRIVATE_KEY, kSm2, modify,
       [](Array& a) { a.Ulong(kSm2Bits, 256); }, CKR_OK},
      {"SM2 key size 192", CKO_PUBLIC_KEY, kSm2, create,
       [](Array& a) { a.Ulong(kSm2Bits, 192); }, 0x13},
      {"SM2 private value on a public key", CKO_PUBLIC_KEY, kSm2, create,
       [](Array& a) { a.Bytes(kSm2Private, Bytes(32)); }, 0xD1},
      {"DES value of 7", CKO_SECRET_KEY, CKK_DES, create,
       [](Array& a) { a.Bytes(CKA_VALUE, Bytes(7)); }, 0x13},
      {"DES2 value length 16", CKO_SECRET_KEY, CKK_DES2, unwrap,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 16); }, CKR_OK},
      {"DES value length 16", CKO_SECRET_KEY, CKK_DES, keygen,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 16); }, 0x13},
      {"DES3 value length in modify", CKO_SECRET_KEY, CKK_DES3, modify,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 24); }, 0x10},
      {"AES value length 20", CKO_SECRET_KEY, CKK_AES, keygen,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 20); }, 0x13},
      {"AES value length 32 in copy", CKO_SECRET_KEY, CKK_AES, copy,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 32); }, 0xD1},
      {"AES value of 24", CKO_SECRET_KEY, CKK_AES, create,
       [](Array& a) { a.Bytes(CKA_VALUE, Bytes(24)); }, CKR_OK},
      {"vendor16 value of 32", CKO_SECRET_KEY, kVendor16, create,
       [](Array& a) { a.Bytes(CKA_VALUE, Bytes(32)); }, 0x13},
      {"vendor32 value of 32", CKO_SECRET_KEY, kVendor32, create,
       [](Array& a) { a.Bytes(CKA_VALUE, Bytes(32)); }, CKR_OK},
      {"generic value length in create", CKO_SECRET_KEY, CKK_GENERIC_SECRET, create,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 16); }, 0x10},
      {"local never", CKO_PUBLIC_KEY, CKK_EC, create, [](Array& a) { a.Bool(CKA_LOCAL, false); },
       0x10},
      {"class in copy", CKO_DATA, 0, copy, [](Array& a) { a.Ulong(CKA_CLASS, CKO_DATA); }, 0x10},
      {"token in modify", CKO_DATA, 0, modify, [](Array& a) { a.Bool(CKA_TOKEN, true); }, 0x10},
      {"sensitive on a public key", CKO_PUBLIC_KEY, CKK_RSA, create,
       [](Array& a) { a.Bool(CKA_SENSITIVE, true); }, 0xD1},
      {"sign recover on a secret key", CKO_SECRET_KEY, CKK_AES, create,
       [](Array& a) { a.Bool(CKA_SIGN_RECOVER, true); }, 0xD1},
      {"vendor-defined attribute", CKO_DATA, 0, modify,
       [](Array& a) { a.Bytes(0x80001234, {1}); }, CKR_OK},
      {"always authenticate false on a private key", CKO_PRIVATE_KEY, CKK_RSA, create,
       [](Array& a) { a.Bool(CKA_ALWAYS_AUTHENTICATE, false); }, CKR_OK},
      {"always authenticate false in modify", CKO_PRIVATE_KEY, kSm2, modify,
       [](Array& a) { a.Bool(CKA_ALWAYS_AUTHENTICATE, false); }, CKR_OK},
      {"always authenticate true in key generation", CKO_PRIVATE_KEY, kSm2, keygen,
       [](Array& a) { a.Bool(CKA_ALWAYS_AUTHENTICATE, true); }, 0x13},
      {"always authenticate true in copy", CKO_PRIVATE_KEY, CKK_RSA, copy,
       [](Array& a) { a.Bool(CKA_ALWAYS_AUTHENTICATE, true); }, 0x13},
      {"always authenticate on a public key", CKO_PUBLIC_KEY, CKK_RSA, create,
       [](Array& a) { a.Bool(CKA_ALWAYS_AUTHENTICATE, false); }, 0xD1},
      {"always authenticate on a secret key", CKO_SECRET_KEY, CKK_AES, create,
       [](Array& a) { a.Bool(CKA_ALWAYS_AUTHENTICATE, false); }, 0xD1},
      {"first failing attribute decides", CKO_SECRET_KEY, CKK_AES, create,
       [](Array& a) { a.Bool(CKA_SIGN_RECOVER, true).Bool(CKA_LOCAL, true); }, 0x10},
      {"unsupported subtype", CKO_SECRET_KEY, CKK_RC4, create, [](Array&) {}, 0x13},
  };
  // The row "first failing attribute decides" fixes the direction of the walk: CKA_SIGN_RECOVER
  // alone gives 0xD1, yet the later added CKA_LOCAL wins with 0x10, so validation starts at the
  // newest attribute. The last row has an empty template and still fails, so the subtype is
  // checked even when there is no attribute to look at.
  for (const ValidateCase& c : cases) EXPECT_EQ(Validate(c), c.expected) << c.name;
}

// A private key read from the token without CKA_ALWAYS_AUTHENTICATE gets it
// as false; a value it has stays, and other classes get nothing.
TEST(P11AttrImplied, PrivateKeysAlwaysCarryAlwaysAuthenticate) {
  Array bare;
  bare.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA);
  auto t = TmplOf(bare);
  ASSERT_EQ(P11TmplAddImplied(t.get()), CKR_OK);
  EXPECT_EQ(ValueOf(t.get(), CKA_ALWAYS_AUTHENTICATE), (std::vector<CK_BYTE>{CK_FALSE}));
  // A second run must find everything present and add nothing, so calling it again on the same
  // template does not pile up duplicates.
  const size_t count = Types(t.get()).size();
  ASSERT_EQ(P11TmplAddImplied(t.get()), CKR_OK);
  EXPECT_EQ(Types(t.get()).size(), count);
  for (const CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_SECRET_KEY, CKO_CERTIFICATE, CKO_DATA}) {
    Array other;
    other.Ulong(CKA_CLASS, cls);
    auto o = TmplOf(other);
    ASSERT_EQ(P11TmplAddImplied(o.get()), CKR_OK);
    // Only this one attribute is checked, not the count, because a public key does get other
    // implied attributes, as the next test shows.
    EXPECT_FALSE(P11TmplFind(o.get(), CKA_ALWAYS_AUTHENTICATE, nullptr)) << cls;
  }
}

// Keys of a container without attributes of their own (as the container's
// answer builds them) get the attributes their class defines that the answer
// lacks: the modulus's length in bits (leading zeros and the top byte's
// unused bits not counted), no derivation, not known to be generated here,
// and for a private key the protection it has always had. What a key has
// stays as it is.
TEST(P11AttrImplied, ContainerKeysAnswerWhatTheirClassDefines) {
  const std::vector<CK_BYTE> no = {CK_FALSE}, yes = {CK_TRUE};
  // Each modulus comes with the bit length expected for it. In the last one the leading zero byte
  // is dropped, then 0x01 counts one bit and the byte after it eight, giving 9. The first two have
  // their top bit set, so 128 and 256 bytes give the full 1024 and 2048.
  const struct {
    std::vector<CK_BYTE> modulus;
    CK_ULONG bits;
  } moduli[] = {{Bytes(128, 0xC1), 1024}, {Bytes(256, 0x80), 2048}, {Bytes(129, 0x00), 1024},
                {{0x00, 0x01, 0x00}, 9}};
  for (const auto& m : moduli) {
    std::vector<CK_BYTE> modulus = m.modulus;
    // Behind the leading zero the filler would be 0x5A, whose top bit is clear, and the length
    // would be 1023. 0x9F sets that bit, so the remaining 128 bytes count as 1024.
    if (modulus.size() == 129) modulus[1] = 0x9F;
    Array pub;
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_MODULUS, modulus);
    auto t = TmplOf(pub);
    ASSERT_EQ(P11TmplAddImplied(t.get()), CKR_OK);
    EXPECT_EQ(UlongOf(t.get(), CKA_MODULUS_BITS), m.bits) << modulus.size();
    EXPECT_EQ(ValueOf(t.get(), CKA_DERIVE), no);
    EXPECT_EQ(ValueOf(t.get(), CKA_LOCAL), no);
    // The protection flags are implied for private keys only; a public key must not gain them.
    EXPECT_FALSE(P11TmplFind(t.get(), CKA_EXTRACTABLE, nullptr));
  }
  // An SM2 public key has no modulus; a stored length and stored flags stay.
  Array sm2;
  sm2.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, kSm2);
  auto s = TmplOf(sm2);
  ASSERT_EQ(P11TmplAddImplied(s.get()), CKR_OK);
  // The length is derived from CKA_MODULUS, so without a modulus there is nothing to derive and
  // the attribute stays absent rather than becoming zero.
  EXPECT_FALSE(P11TmplFind(s.get(), CKA_MODULUS_BITS, nullptr));
  EXPECT_EQ(ValueOf(s.get(), CKA_LOCAL), no);
  Array stored;
  // The stored length is wrong on purpose: this modulus has 1024 bits, so an answer of 1000 proves
  // that the stored value was not computed anew.
  stored.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bytes(CKA_MODULUS, Bytes(128, 0xC1)).Ulong(CKA_MODULUS_BITS, 1000).Bool(CKA_LOCAL, true);
  auto kept = TmplOf(stored);
  ASSERT_EQ(P11TmplAddImplied(kept.get()), CKR_OK);
  EXPECT_EQ(UlongOf(kept.get(), CKA_MODULUS_BITS), 1000u);
  EXPECT_EQ(ValueOf(kept.get(), CKA_LOCAL), yes);

  // The container's private key: sensitive, never extractable.
  Array priv;
  // Only CKA_SENSITIVE is given. The missing CKA_EXTRACTABLE becomes false, and the two history
  // flags then follow from the pair: always sensitive and never extractable are both true.
  priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_SENSITIVE, true);
  auto p = TmplOf(priv);
  ASSERT_EQ(P11TmplAddImplied(p.get()), CKR_OK);
  EXPECT_EQ(ValueOf(p.get(), CKA_DERIVE), no);
  EXPECT_EQ(ValueOf(p.get(), CKA_LOCAL), no);
  EXPECT_EQ(ValueOf(p.get(), CKA_EXTRACTABLE), no);
  EXPECT_EQ(ValueOf(p.get(), CKA_NEVER_EXTRACTABLE), yes);
  EXPECT_EQ(ValueOf(p.get(), CKA_ALWAYS_SENSITIVE), yes);
  EXPECT_EQ(ValueOf(p.get(), CKA_ALWAYS_AUTHENTICATE), no);
  // Validation refuses CKA_MODULUS_BITS on a private key with 0xD1, and here it is not implied for
  // one either.
  EXPECT_FALSE(P11TmplFind(p.get(), CKA_MODULUS_BITS, nullptr));
  // One whose flags were stored keeps them, and what follows from them
  // follows its own.
  Array open;
  // The opposite case: extractable true makes never extractable false, and sensitive false makes
  // always sensitive false. Implying fixed values instead of deriving them would pass the case
  // above and fail here.
  open.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_SENSITIVE, false)
      .Bool(CKA_EXTRACTABLE, true).Bool(CKA_LOCAL, true);
  auto o = TmplOf(open);
  ASSERT_EQ(P11TmplAddImplied(o.get()), CKR_OK);
  EXPECT_EQ(ValueOf(o.get(), CKA_EXTRACTABLE), yes);
  EXPECT_EQ(ValueOf(o.get(), CKA_LOCAL), yes);
  EXPECT_EQ(ValueOf(o.get(), CKA_NEVER_EXTRACTABLE), no);
  EXPECT_EQ(ValueOf(o.get(), CKA_ALWAYS_SENSITIVE), no);
  // Secret keys, certificates and data objects get nothing.
  for (const CK_ULONG cls : {CKO_SECRET_KEY, CKO_CERTIFICATE, CKO_DATA}) {
    Array other;
    other.Ulong(CKA_CLASS, cls);
    auto t = TmplOf(other);
    // Comparing the number of attributes before and after catches any addition, not just the ones
    // this test knows by name.
    const size_t count = Types(t.get()).size();
    ASSERT_EQ(P11TmplAddImplied(t.get()), CKR_OK);
    EXPECT_EQ(Types(t.get()).size(), count) << cls;
  }
}

TEST(P11AttrValidate, LeadingZerosAreStripped) {
  p11test::Tmpl t;
  // A big integer with a sign byte in front: 129 bytes, of which 0x00 goes and 0xC3 becomes the
  // first of the 128 that stay.
  std::vector<CK_BYTE> modulus = Bytes(129, 0x00);
  modulus[1] = 0xC3;
  ASSERT_EQ(Validate({"", CKO_PUBLIC_KEY, CKK_RSA, P11_TMPL_MODE_CREATE,
                      [&](Array& a) { a.Bytes(CKA_MODULUS, modulus); }, 0},
                     &t),
            CKR_OK);
  EXPECT_EQ(ValueOf(t.get(), CKA_MODULUS).size(), 128u);
  EXPECT_EQ(ValueOf(t.get(), CKA_MODULUS)[0], 0xC3);

  std::vector<CK_BYTE> x = Bytes(32, 0x00);
  ASSERT_EQ(Validate({"", CKO_PUBLIC_KEY, kSm2, P11_TMPL_MODE_CREATE,
                      [&](Array& a) { a.Bytes(kSm2X, x); }, 0},
                     &t),
            CKR_OK);
  // The table refuses an X given as 31 bytes, while 32 bytes with a leading zero pass and are
  // stored as 31. The length must therefore be checked before the zeros are stripped; the other
  // order would refuse valid keys.
  EXPECT_EQ(ValueOf(t.get(), kSm2X).size(), 31u);
}

TEST(P11AttrValidate, ExtractableFalseAddsNeverExtractable) {
  p11test::Tmpl t;
  ASSERT_EQ(Validate({"", CKO_SECRET_KEY, CKK_AES, P11_TMPL_MODE_MODIFY,
                      [](Array& a) { a.Text(CKA_LABEL, "k").Bool(CKA_EXTRACTABLE, false); }, 0},
                     &t),
            CKR_OK);
  // The label and CKA_EXTRACTABLE come from the caller, so an attribute in front of them was added
  // by the validation itself.
  EXPECT_EQ(Types(t.get()).front(), CKA_NEVER_EXTRACTABLE);
  // The added flag is false: turning extraction off now does not claim that the key could never be
  // extracted before.
  EXPECT_EQ(ValueOf(t.get(), CKA_NEVER_EXTRACTABLE), (std::vector<CK_BYTE>{0}));
  // A caller's own CKA_NEVER_EXTRACTABLE is refused whichever comes first.
  EXPECT_EQ(Validate({"", CKO_PRIVATE_KEY, CKK_RSA, P11_TMPL_MODE_CREATE,
                      [](Array& a) {
                        // CKA_EXTRACTABLE is added last and so is validated first. The flag that
                        // it brings in must not hide or replace the caller's own, which still has
                        // to be refused.
                        a.Bool(CKA_NEVER_EXTRACTABLE, true).Bool(CKA_EXTRACTABLE, false);
                      },
                      0}),
            0x10);
}

// A row for P11TmplCheckRequired, which looks for what is missing; ValidateCase covers what is
// present but wrong.
struct RequiredCase {
  const char* name;
  CK_ULONG cls, sub;
  P11TmplMode mode;
  std::function<void(Array&)> fill;
  CK_RV expected;
};

TEST(P11AttrRequired, Table) {
  const P11TmplMode create = P11_TMPL_MODE_CREATE, keygen = P11_TMPL_MODE_KEYGEN;
  // The complete certificate that the next rows are measured against: each of them drops one part
  // and expects 0xD0.
  auto x509 = [](Array& a) {
    a.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bytes(CKA_SUBJECT, {0x30, 0}).Bytes(CKA_VALUE, {0x30, 0});
  };
  // 0xD0 reports a missing attribute, and what counts as missing depends on class, subtype and
  // mode: an RSA public key needs its modulus bits in key generation, but in create it needs the
  // key type too. The generic secret rows show two oddities to preserve: a CKA_VALUE_LEN beside
  // the value gives 0x10, and a missing class is accepted.
  const RequiredCase cases[] = {
      {"X.509 complete", CKO_CERTIFICATE, CKC_X_509, create, x509, CKR_OK},
      {"X.509 without subject", CKO_CERTIFICATE, CKC_X_509, create,
       [](Array& a) { a.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bytes(CKA_VALUE, {1}); }, 0xD0},
      {"X.509 without value", CKO_CERTIFICATE, CKC_X_509, create,
       [](Array& a) { a.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bytes(CKA_SUBJECT, {1}); }, 0xD0},
      {"X.509 without value in copy", CKO_CERTIFICATE, CKC_X_509, P11_TMPL_MODE_COPY,
       [](Array& a) { a.Bytes(CKA_SUBJECT, {1}); }, 0xD0},
      {"other certificate needs only the class", CKO_CERTIFICATE, 9, create,
       [](Array& a) { a.Ulong(CKA_CLASS, CKO_CERTIFICATE); }, CKR_OK},
      {"data without class", CKO_DATA, 0, create, [](Array& a) { a.Text(CKA_LABEL, "d"); }, 0xD0},
      {"RSA public keygen", CKO_PUBLIC_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Ulong(CKA_MODULUS_BITS, 2048).Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}); },
       CKR_OK},
      {"RSA public keygen without bits", CKO_PUBLIC_KEY, CKK_RSA, keygen,
       [](Array& a) { a.Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}); }, 0xD0},
      {"RSA public create without key type", CKO_PUBLIC_KEY, CKK_RSA, create,
       [](Array& a) {
         // Class, modulus and exponent are all there, which leaves the key type as the part this
         // row misses.
         a.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bytes(CKA_MODULUS, {1}).Bytes(CKA_PUBLIC_EXPONENT, {3});
       },
       0xD0},
      {"SM2 private without value", CKO_PRIVATE_KEY, kSm2, create,
       [&](Array& a) { a.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, kSm2); }, 0xD0},
      {"generic secret with value length", CKO_SECRET_KEY, CKK_GENERIC_SECRET, create,
       [](Array& a) { a.Bytes(CKA_VALUE, {1}).Ulong(CKA_VALUE_LEN, 1); }, 0x10},
      {"generic secret without class runs no common check", CKO_SECRET_KEY, CKK_GENERIC_SECRET,
       create, [](Array& a) { a.Bytes(CKA_VALUE, {1}); }, CKR_OK},
      {"AES without value", CKO_SECRET_KEY, CKK_AES, create,
       [](Array& a) { a.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES); }, 0xD0},
      {"unsupported class", 0x42, 0, create, [](Array&) {}, 0x13},
  };
  for (const RequiredCase& c : cases) {
    Array a;
    c.fill(a);
    // The template is neither given defaults nor validated first, so the check sees just what the
    // row filled in. One-byte values such as {1} are enough because presence counts here, not
    // content.
    auto t = TmplOf(a);
    EXPECT_EQ(P11TmplCheckRequired(t.get(), c.cls, c.sub, c.mode), c.expected) << c.name;
  }
}

// One row of the readability table. The two flags are numbers rather than bools because an absent
// flag has its own meaning: -1 leaves it out, 0 stores false and 1 stores true.
struct ReadCase {
  const char* name;
  CK_ULONG cls, keyType;
  int sensitive;  // -1 absent
  int extractable;  // -1 absent
  CK_ATTRIBUTE_TYPE type;
  bool readable;
};

TEST(P11AttrReadable, Table) {
  // Secret parts are readable only if CKA_SENSITIVE is present and false and CKA_EXTRACTABLE is
  // not false. A missing CKA_SENSITIVE counts as sensitive, while a missing CKA_EXTRACTABLE blocks
  // nothing, and setting it to true does not lift the sensitive flag. Other parts, such as the
  // modulus or the label, stay readable in every row, and a public key's value ignores the flag.
  const ReadCase cases[] = {
      {"sensitive RSA modulus", CKO_PRIVATE_KEY, CKK_RSA, 1, -1, CKA_MODULUS, true},
      {"sensitive RSA prime", CKO_PRIVATE_KEY, CKK_RSA, 1, -1, CKA_PRIME_1, false},
      {"sensitive RSA coefficient", CKO_PRIVATE_KEY, CKK_RSA, 1, -1, CKA_COEFFICIENT, false},
      {"sensitive EC value", CKO_PRIVATE_KEY, CKK_EC, 1, -1, CKA_VALUE, false},
      {"sensitive SM2 private value", CKO_PRIVATE_KEY, kSm2, 1, -1, kSm2Private, false},
      {"sensitive SM2 X", CKO_PRIVATE_KEY, kSm2, 1, -1, kSm2X, true},
      {"sensitive secret value", CKO_SECRET_KEY, CKK_AES, 1, -1, CKA_VALUE, false},
      {"sensitive secret label", CKO_SECRET_KEY, CKK_AES, 1, -1, CKA_LABEL, true},
      {"non-sensitive secret value", CKO_SECRET_KEY, CKK_AES, 0, -1, CKA_VALUE, true},
      {"non-sensitive RSA prime", CKO_PRIVATE_KEY, CKK_RSA, 0, -1, CKA_PRIME_2, true},
      {"no CKA_SENSITIVE: secret value", CKO_SECRET_KEY, CKK_DES3, -1, -1, CKA_VALUE, false},
      {"no CKA_SENSITIVE: label", CKO_SECRET_KEY, CKK_DES3, -1, -1, CKA_LABEL, true},
      {"no CKA_SENSITIVE: id", CKO_PRIVATE_KEY, CKK_RSA, -1, -1, CKA_ID, true},
      {"no CKA_SENSITIVE: class", CKO_PRIVATE_KEY, CKK_RSA, -1, -1, CKA_CLASS, true},
      {"no CKA_SENSITIVE: private exponent", CKO_PRIVATE_KEY, CKK_RSA, -1, -1, CKA_PRIVATE_EXPONENT,
       false},
      {"public key value", CKO_PUBLIC_KEY, CKK_EC, 1, -1, CKA_VALUE, true},
      // An unextractable key never shows its secret parts, sensitive or not.
      {"unextractable secret value", CKO_SECRET_KEY, CKK_AES, 0, 0, CKA_VALUE, false},
      {"unextractable secret label", CKO_SECRET_KEY, CKK_AES, 0, 0, CKA_LABEL, true},
      {"unextractable RSA prime", CKO_PRIVATE_KEY, CKK_RSA, 0, 0, CKA_PRIME_1, false},
      {"unextractable RSA modulus", CKO_PRIVATE_KEY, CKK_RSA, 0, 0, CKA_MODULUS, true},
      {"extractable secret value", CKO_SECRET_KEY, CKK_AES, 0, 1, CKA_VALUE, true},
      {"extractable sensitive value", CKO_SECRET_KEY, CKK_AES, 1, 1, CKA_VALUE, false},
  };
  for (const ReadCase& c : cases) {
    Array a;
    a.Ulong(CKA_CLASS, c.cls).Ulong(CKA_KEY_TYPE, c.keyType).Text(CKA_LABEL, "k");
    // The flag is added only when the row asks for it; storing false for -1 would turn the rows
    // named "no CKA_SENSITIVE" into non-sensitive ones.
    if (c.sensitive >= 0) a.Bool(CKA_SENSITIVE, c.sensitive == 1);
    if (c.extractable >= 0) a.Bool(CKA_EXTRACTABLE, c.extractable == 1);
    auto t = TmplOf(a);
    EXPECT_EQ(P11TmplAttrReadable(t.get(), c.type) == CK_TRUE, c.readable) << c.name;
  }
}

TEST(P11KeyValue, ExportBySubtype) {
  // withValue false leaves CKA_VALUE out, which makes even an exportable subtype such as AES fail
  // with 0x69.
  struct Case {
    CK_ULONG cls, sub;
    bool withValue;
    CK_RV rv;
  } cases[] = {
      {CKO_SECRET_KEY, CKK_DES2, true, 0x69},   {CKO_SECRET_KEY, CKK_DES, true, CKR_OK},
      {CKO_SECRET_KEY, CKK_CDMF, true, CKR_OK}, {CKO_SECRET_KEY, CKK_AES, false, 0x69},
      {CKO_SECRET_KEY, CKK_RC4, true, 0x69},    {CKO_SECRET_KEY, kVendor32, true, CKR_OK},
      {CKO_PUBLIC_KEY, CKK_RSA, true, 0x69},    {CKO_PRIVATE_KEY, CKK_EC, true, 0x69},
      {CKO_PRIVATE_KEY, CKK_RSA, true, CKR_KEY_NOT_WRAPPABLE},  // its parts not here
  };
  for (const Case& c : cases) {
    Array a;
    a.Ulong(CKA_CLASS, c.cls).Ulong(CKA_KEY_TYPE, c.sub);
    // Eight bytes are used for every subtype, although the vendor32 type takes 32 on creation. Its
    // row still succeeds, so export hands out the stored value without checking its length.
    if (c.withValue) a.Bytes(CKA_VALUE, Bytes(8));
    auto t = TmplOf(a);
    // Refused rows reach P11DerFree as well, so both variables need a defined value before the
    // call.
    CK_BYTE* out = nullptr;
    CK_ULONG len = 0;
    EXPECT_EQ(P11KeyValueExport(t.get(), &out, &len), c.rv) << c.cls << " " << c.sub;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(std::vector<CK_BYTE>(out, out + len), Bytes(8));
    }
    // The exported buffer belongs to the caller. It is compared through a copy above and must not
    // be read after this point.
    P11DerFree(out, len);
  }
  // Without CKA_CLASS the export cannot tell what kind of key it has and refuses with the same
  // code as an unsupported one.
  auto noClass = NewTmpl();
  CK_BYTE* out = nullptr;
  CK_ULONG len = 0;
  EXPECT_EQ(P11KeyValueExport(noClass.get(), &out, &len), 0x69);
}

// One row of the import table. dataLen is the size of the unwrapped data, fromEnd takes the key
// from its tail instead of its start, and valueLen is the expected size of CKA_VALUE. Rows that
// fail carry a valueLen of 0, which is not looked at.
struct ImportCase {
  const char* name;
  CK_ULONG cls, sub;
  std::function<void(Array&)> fill;
  size_t dataLen;
  bool fromEnd;
  CK_RV rv;
  size_t valueLen;
};

TEST(P11KeyValue, ImportBySubtype) {
  // A bad CKA_VALUE_LEN gives 0x13, and AES without one gives 0xD0, since its size cannot be told
  // from the data. Too little data gives 0x110, and so do kinds that are refused whatever the
  // data, such as DES2 or a public key. Surplus data is fine: AES takes 16 of 32 bytes, while a
  // generic secret without a length takes all 13.
  const ImportCase cases[] = {
      {"AES with value length 20", CKO_SECRET_KEY, CKK_AES,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 20); }, 32, false, 0x13, 0},
      {"AES without value length", CKO_SECRET_KEY, CKK_AES, [](Array&) {}, 32, false, 0xD0, 0},
      {"AES 16 of 32 bytes", CKO_SECRET_KEY, CKK_AES, [](Array& a) { a.Ulong(CKA_VALUE_LEN, 16); },
       32, false, CKR_OK, 16},
      {"AES 32 of 16 bytes", CKO_SECRET_KEY, CKK_AES, [](Array& a) { a.Ulong(CKA_VALUE_LEN, 32); },
       16, false, 0x110, 0},
      {"DES of 7 bytes", CKO_SECRET_KEY, CKK_DES, [](Array&) {}, 7, false, 0x110, 0},
      {"DES3 from the end", CKO_SECRET_KEY, CKK_DES3, [](Array&) {}, 40, true, CKR_OK, 24},
      {"generic: whole data", CKO_SECRET_KEY, CKK_GENERIC_SECRET, [](Array&) {}, 13, false,
       CKR_OK, 13},
      {"generic: value length longer than data", CKO_SECRET_KEY, CKK_GENERIC_SECRET,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 14); }, 13, false, 0x13, 0},
      {"vendor16 with value length 32", CKO_SECRET_KEY, kVendor16,
       [](Array& a) { a.Ulong(CKA_VALUE_LEN, 32); }, 32, false, 0x13, 0},
      {"vendor32", CKO_SECRET_KEY, kVendor32, [](Array&) {}, 40, false, CKR_OK, 32},
      {"DES2", CKO_SECRET_KEY, CKK_DES2, [](Array&) {}, 16, false, 0x110, 0},
      {"EC private", CKO_PRIVATE_KEY, CKK_EC, [](Array&) {}, 16, false, 0x110, 0},
      {"public key", CKO_PUBLIC_KEY, CKK_RSA, [](Array&) {}, 16, false, 0x110, 0},
  };
  for (const ImportCase& c : cases) {
    Array a;
    c.fill(a);
    auto t = TmplOf(a);
    std::vector<CK_BYTE> data(c.dataLen);
    // Every byte differs from the others (no row has more than 40), so a value cut from the wrong
    // place cannot match by chance.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i);
    EXPECT_EQ(P11KeyValueImport(t.get(), c.cls, c.sub, data.data(), data.size(), c.fromEnd), c.rv)
        << c.name;
    if (c.rv != CKR_OK) continue;
    std::vector<CK_BYTE> value = ValueOf(t.get(), CKA_VALUE);
    // The size is asserted before the comparison. A wrong size ends the whole test, so later rows
    // do not run.
    ASSERT_EQ(value.size(), c.valueLen) << c.name;
    // For DES3 from the end, 40 - 24 gives 16, so the value must be bytes 16 to 39.
    size_t start = c.fromEnd ? data.size() - c.valueLen : 0;
    EXPECT_EQ(value, std::vector<CK_BYTE>(data.begin() + start, data.begin() + start + c.valueLen))
        << c.name;
  }
}

TEST(P11KeyValue, ImportFlagsKeepTheCallersValues) {
  Array a;
  // Both flags are the opposite of what import sets by itself (see the bare template below), so a
  // flag that was overwritten would show.
  a.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false).Ulong(CKA_VALUE_LEN, 16);
  auto t = TmplOf(a);
  std::vector<CK_BYTE> data = Bytes(16);
  ASSERT_EQ(P11KeyValueImport(t.get(), CKO_SECRET_KEY, CKK_AES, data.data(), 16, CK_FALSE), CKR_OK);
  EXPECT_EQ(ValueOf(t.get(), CKA_SENSITIVE), (std::vector<CK_BYTE>{1}));
  EXPECT_EQ(ValueOf(t.get(), CKA_EXTRACTABLE), (std::vector<CK_BYTE>{0}));
  EXPECT_EQ(ValueOf(t.get(), CKA_LOCAL), (std::vector<CK_BYTE>{0}));
  // The history flags stay false although the caller asked for a sensitive, unextractable key: the
  // value existed outside before the import, so nothing can be promised about its past.
  EXPECT_EQ(ValueOf(t.get(), CKA_ALWAYS_SENSITIVE), (std::vector<CK_BYTE>{0}));
  EXPECT_EQ(ValueOf(t.get(), CKA_NEVER_EXTRACTABLE), (std::vector<CK_BYTE>{0}));

  // An empty template is enough for a generic secret; all seven attributes listed below come from
  // the import.
  auto bare = NewTmpl();
  ASSERT_EQ(P11KeyValueImport(bare.get(), CKO_SECRET_KEY, CKK_GENERIC_SECRET, data.data(), 16,
                              CK_FALSE),
            CKR_OK);
  // Added in order: VALUE, VALUE_LEN, then the five flags.
  EXPECT_EQ(Types(bare.get()),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_NEVER_EXTRACTABLE, CKA_EXTRACTABLE, CKA_SENSITIVE,
                                            CKA_ALWAYS_SENSITIVE, CKA_LOCAL, CKA_VALUE_LEN,
                                            CKA_VALUE}));
  // The length was not given, so it is taken from the 16 bytes of data and stored beside the
  // value.
  EXPECT_EQ(UlongOf(bare.get(), CKA_VALUE_LEN), 16u);
  EXPECT_EQ(ValueOf(bare.get(), CKA_SENSITIVE), (std::vector<CK_BYTE>{0}));
  EXPECT_EQ(ValueOf(bare.get(), CKA_EXTRACTABLE), (std::vector<CK_BYTE>{1}));
}

TEST(P11Attr, StripLeadingZeros) {
  // Only zeros in front go: {0, 0, 5, 0} keeps its last zero and becomes {5, 0}. A value of zeros
  // alone becomes empty.
  struct Case {
    std::vector<CK_BYTE> in, out;
  } cases[] = {{{0, 0, 5, 0}, {5, 0}}, {{0, 0}, {}}, {{7, 0}, {7, 0}}, {{}, {}}};
  for (const Case& c : cases) {
    P11Attribute* a = P11AttrNew(CKA_MODULUS, c.in.data(), c.in.size());
    // Also covers the empty input: a length of 0 must still give an attribute, whatever data()
    // returns for an empty vector.
    ASSERT_NE(a, nullptr);
    P11StripLeadingZeros(a);
    const auto* p = static_cast<const CK_BYTE*>(a->pValue);
    // For an emptied value p is null and the length 0; adding 0 to a null pointer is allowed in
    // C++ and gives an empty range.
    EXPECT_EQ(std::vector<CK_BYTE>(p, p + a->ulValueLen), c.out);
    if (c.out.empty()) {
      // An emptied value keeps no buffer, so code that reads pValue has to go by ulValueLen first.
      EXPECT_EQ(a->pValue, nullptr);
    }
    P11AttrFree(a);
  }
  // A length without data is refused with null instead of an attribute whose bytes were never set.
  EXPECT_EQ(P11AttrNew(CKA_LABEL, nullptr, 3), nullptr);
}

}  // namespace
