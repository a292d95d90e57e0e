// Templates: one node per type with the newest at the head, the accepted
// types, the length checks where a caller's array enters, match, copy,
// merge, the class scans and the flat image.
#include <gtest/gtest.h>

#include <cstring>

#include "P11TmplTestUtil.h"

using p11test::Array;
using p11test::NewTmpl;
using p11test::TmplOf;
using p11test::Types;
using p11test::ValueOf;

namespace {

// Builds templates from caller-style attribute arrays and compares their node order, values and
// result codes with fixed expectations. Array collects the attributes and TmplOf turns them into
// an owned template, which Types and ValueOf read back from the head. The order checks rest on one
// rule: a node goes in at the head and takes the place of an older one of its type, so a walk sees
// the reverse of the order of adding. Two value-parameterised suites run tables of types and
// lengths. The tests are independent of each other, save that the vendor number test changes a
// global table and has to put it back.
TEST(P11Tmpl, SecondLabelReplacesTheFirstAtTheHead) {
  Array a;
  a.Text(CKA_LABEL, "first").Bool(CKA_TOKEN, true).Text(CKA_LABEL, "second");
  auto t = TmplOf(a);
  EXPECT_EQ(Types(t.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_TOKEN}));
  EXPECT_EQ(ValueOf(t.get(), CKA_LABEL), (std::vector<CK_BYTE>{'s', 'e', 'c', 'o', 'n', 'd'}));
  // Each record costs a 24-byte header plus its value: 6 for "second", 1 for the boolean and 2 *
  // 24 make 55. The replaced "first" no longer counts.
  EXPECT_EQ(P11TmplFlatSize(t.get()), 6u + 1u + 2 * 24u);
}

TEST(P11Tmpl, NodeIsACkAttributeWithItsValueInline) {
  Array a;
  a.Text(CKA_LABEL, "abc").Bytes(CKA_ID, {});
  auto t = TmplOf(a);
  P11Attribute* label = nullptr;
  ASSERT_TRUE(P11TmplFind(t.get(), CKA_LABEL, &label));
  // The cast holds only while a node starts with the fields of CK_ATTRIBUTE in the same order, so
  // a change to the node's layout has to keep them in front.
  const auto* asCk = reinterpret_cast<const CK_ATTRIBUTE*>(label);
  EXPECT_EQ(asCk->ulValueLen, 3u);
  EXPECT_EQ(asCk->pValue, static_cast<const void*>(label + 1));
  P11Attribute* id = nullptr;
  ASSERT_TRUE(P11TmplFind(t.get(), CKA_ID, &id));
  // With no bytes to store, the pointer is null rather than the address just behind the node.
  EXPECT_EQ(id->pValue, nullptr);
  EXPECT_EQ(id->ulValueLen, 0u);
}

TEST(P11Tmpl, ZeroLengthAttributeMatchesOnlyZeroLength) {
  Array stored;
  stored.Bytes(CKA_ID, {}).Ulong(CKA_CLASS, CKO_DATA);
  auto t = TmplOf(stored);
  Array empty, oneByte, shortClass, rightClass;
  empty.Bytes(CKA_ID, {});
  oneByte.Bytes(CKA_ID, {0});
  // CKO_DATA is 0, so these four bytes equal the first half of the stored 8-byte value. A compare
  // over the shorter length alone would match; the lengths have to agree first.
  CK_BYTE four[4] = {0, 0, 0, 0};
  shortClass.Bytes(CKA_CLASS, {four, four + 4});
  rightClass.Ulong(CKA_CLASS, CKO_DATA);
  EXPECT_TRUE(P11TmplMatch(empty.data(), empty.count(), t.get()));
  EXPECT_FALSE(P11TmplMatch(oneByte.data(), oneByte.count(), t.get()));
  // Search templates keep their exact byte match.
  EXPECT_FALSE(P11TmplMatch(shortClass.data(), shortClass.count(), t.get()));
  EXPECT_TRUE(P11TmplMatch(rightClass.data(), rightClass.count(), t.get()));
  // No attributes means no condition, so every template matches. A count without an array, as in
  // the last check, is a mismatch and not a read through null.
  EXPECT_TRUE(P11TmplMatch(nullptr, 0, t.get()));
  EXPECT_FALSE(P11TmplMatch(rightClass.data(), rightClass.count(), nullptr));
  EXPECT_FALSE(P11TmplMatch(nullptr, 1, t.get()));
}

struct TypeCase {
  CK_ATTRIBUTE_TYPE type;
  bool accepted;
};

class P11TmplTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(P11TmplTypes, AcceptedTypes) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(P11TmplCheckType(c.type) == CK_TRUE, c.accepted) << std::hex << c.type;
  Array a;
  a.Bytes(c.type, {});
  auto t = NewTmpl();
  CK_RV rv = P11TmplAddArray(t.get(), a.data(), a.count());
  // Only refused types have a fixed result here. An accepted one may still fail on its empty
  // value, as CKA_SIGN does in the length table below.
  if (!c.accepted) {
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

// The rows sit on the edges of the accepted ranges: 0x10001 and 0x10005 pass while 0x10000 and
// 0x10006 do not, and everything tried from 0x80000000 up passes, to the largest 64-bit number.
INSTANTIATE_TEST_SUITE_P(
    Table, P11TmplTypes,
    ::testing::Values(TypeCase{CKA_LABEL, true}, TypeCase{0x4, false}, TypeCase{0x12, true},
                      TypeCase{0x13, false}, TypeCase{0x82, true}, TypeCase{0x83, false},
                      TypeCase{0x90, false}, TypeCase{0x10C, true}, TypeCase{0x10D, false},
                      TypeCase{0x128, true}, TypeCase{0x132, true}, TypeCase{0x133, false},
                      TypeCase{0x134, false}, TypeCase{0x165, true}, TypeCase{0x166, false},
                      TypeCase{0x170, true}, TypeCase{0x181, true}, TypeCase{0x182, false},
                      TypeCase{0x200, false}, TypeCase{0x201, false}, TypeCase{0x202, true},
                      TypeCase{0x203, false}, TypeCase{0x10000, false}, TypeCase{0x10001, true},
                      TypeCase{0x10005, true}, TypeCase{0x10006, false},
                      TypeCase{0x7FFFFFFF, false}, TypeCase{0x80000000, true},
                      TypeCase{0xFFFFFFFFFFFFFFFFUL, true}));

TEST(P11Tmpl, VendorAttributeNumbersFollowTheVendorBlock) {
  const u32 x = P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_X);
  // The table is global to the process, so the old number must go back before the test ends. The
  // checks in between are EXPECT, not ASSERT, because an early return would leave 0x4242 in place
  // for later tests.
  const u64 saved = P11VendorNumbers[x];
  P11VendorNumbers[x] = 0x4242;
  EXPECT_TRUE(P11TmplCheckType(0x4242));
  // 0x10002 is the number this entry normally holds. It is accepted through the table alone, so it
  // stops being valid once the entry changes.
  EXPECT_FALSE(P11TmplCheckType(0x10002));
  P11VendorNumbers[x] = saved;
  EXPECT_TRUE(P11TmplCheckType(0x10002));
}

struct LengthCase {
  const char* name;
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG len;
  // Passes a null pointer while len keeps its value; a len of 0 gives a null pointer either way.
  bool nullValue;
  CK_RV expected;
};

// The case's name, so that the test's name stays the same from run to run.
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class P11TmplLengths : public ::testing::TestWithParam<LengthCase> {};

// Fixed-size types are checked where a caller's array enters a template;
// the value buffer is exactly as long as the length says, so ASan sees any
// read past it.
TEST_P(P11TmplLengths, ArrayEntry) {
  const LengthCase& c = GetParam();
  std::unique_ptr<CK_BYTE[]> value(c.len != 0 ? new CK_BYTE[c.len]() : nullptr);
  CK_ATTRIBUTE a{c.type, c.nullValue ? nullptr : value.get(), c.len};
  auto t = NewTmpl();
  EXPECT_EQ(P11TmplAddArray(t.get(), &a, 1), c.expected) << c.name;
  // A null output pointer asks only whether the type is present. A refused attribute must leave no
  // node behind.
  EXPECT_EQ(P11TmplFind(t.get(), c.type, nullptr) == CK_TRUE, c.expected == CKR_OK) << c.name;
  // Both start at 0 so that the 0xFFFFFFFF expected below can only come from the scans, which must
  // report "no class" and not a value read from a short or null buffer.
  CK_ULONG cls = 0, sub = 0;
  if (c.type == CKA_CLASS) {
    EXPECT_NE(P11AttrArrayClass(&a, 1, &cls, &sub), CKR_OK) << c.name;
    EXPECT_NE(P11AttrArrayFindClass(&a, 1, &cls, &sub), CKR_OK) << c.name;
    EXPECT_EQ(cls, 0xFFFFFFFFUL);
  }
}

// Booleans take exactly 1 byte and numbers exactly 8, so 4, 7 and 9 fail with 0x13. A null pointer
// with a length gives 0x7 whatever the type, while null with length 0 is a plain empty value.
INSTANTIATE_TEST_SUITE_P(
    Table, P11TmplLengths,
    ::testing::Values(LengthCase{"zero-length CKA_SIGN", CKA_SIGN, 0, false, 0x13},
                      LengthCase{"two-byte CKA_TOKEN", CKA_TOKEN, 2, false, 0x13},
                      LengthCase{"one-byte CKA_SIGN", CKA_SIGN, 1, false, CKR_OK},
                      LengthCase{"4-byte CKA_CLASS", CKA_CLASS, 4, false, 0x13},
                      LengthCase{"9-byte CKA_VALUE_LEN", CKA_VALUE_LEN, 9, false, 0x13},
                      LengthCase{"7-byte CKA_MODULUS_BITS", CKA_MODULUS_BITS, 7, false, 0x13},
                      LengthCase{"4-byte key size", 0x10005, 4, false, 0x13},
                      LengthCase{"8-byte CKA_KEY_TYPE", CKA_KEY_TYPE, 8, false, CKR_OK},
                      LengthCase{"NULL value with a length", CKA_LABEL, 5, true, 0x7},
                      LengthCase{"NULL CKA_CLASS with 8", CKA_CLASS, 8, true, 0x7},
                      LengthCase{"NULL value, length 0", CKA_LABEL, 0, true, CKR_OK}));

TEST(P11Tmpl, AddArrayStopsAtTheFirstBadTypeKeepingTheEarlierOnes) {
  Array a;
  a.Text(CKA_LABEL, "x").Bytes(0x166, {1}).Bool(CKA_TOKEN, true);
  auto t = NewTmpl();
  EXPECT_EQ(P11TmplAddArray(t.get(), a.data(), a.count()), CKR_ATTRIBUTE_TYPE_INVALID);
  // Nothing is rolled back: the label stays, and CKA_TOKEN behind the bad entry is never reached.
  // A caller that needs all or nothing has to discard the template after an error.
  EXPECT_EQ(Types(t.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL}));
  EXPECT_EQ(P11TmplAddArray(t.get(), nullptr, 0), CKR_OK);
  EXPECT_EQ(P11TmplUpdate(nullptr, nullptr), CKR_FUNCTION_FAILED);
}

TEST(P11Tmpl, GetClassNeedsCkaClassAndTakesTheLastSubtypeInListOrder) {
  Array keyOnly;
  keyOnly.Ulong(CKA_KEY_TYPE, CKK_AES);
  auto t = TmplOf(keyOnly);
  CK_ULONG cls = 0, sub = 0;
  EXPECT_FALSE(P11TmplGetClass(t.get(), &cls, &sub));
  // List order is newest first: the certificate type, added first, is met last.
  Array both;
  // Key type and certificate type both fill the subtype, whatever the class is. The walk meets 9,
  // then the class, then 7, so 7 is what remains.
  both.Ulong(CKA_CERTIFICATE_TYPE, 7).Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_KEY_TYPE, 9);
  auto t2 = TmplOf(both);
  EXPECT_TRUE(P11TmplGetClass(t2.get(), &cls, &sub));
  EXPECT_EQ(cls, CKO_CERTIFICATE);
  EXPECT_EQ(sub, 7u);
}

TEST(P11Tmpl, CopyReversesMergeMovesInSourceOrder) {
  Array a;
  a.Text(CKA_LABEL, "l").Bool(CKA_TOKEN, true).Bytes(CKA_ID, {1});
  auto source = TmplOf(a);  // ID, TOKEN, LABEL
  ASSERT_EQ(Types(source.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID, CKA_TOKEN, CKA_LABEL}));
  auto copy = NewTmpl();
  // The copy walks the source from its head and puts each node at the head of the target, which
  // turns ID, TOKEN, LABEL around. The source stays intact and is merged below.
  ASSERT_EQ(P11TmplCopy(copy.get(), source.get()), CKR_OK);
  EXPECT_EQ(Types(copy.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_TOKEN, CKA_ID}));

  Array d;
  d.Text(CKA_LABEL, "default").Bool(CKA_PRIVATE, false);
  auto defaults = TmplOf(d);  // PRIVATE, LABEL
  // The merge takes over the source and nulls the caller's pointer, so the smart pointer has to
  // let go first or the template would be freed twice.
  P11Template* moved = source.release();
  ASSERT_EQ(P11TmplMerge(defaults.get(), &moved), CKR_OK);
  EXPECT_EQ(moved, nullptr);
  // ID, TOKEN and LABEL went over in that order, each to the head; the
  // caller's label replaced the default one.
  EXPECT_EQ(Types(defaults.get()),
            (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_TOKEN, CKA_ID, CKA_PRIVATE}));
  EXPECT_EQ(ValueOf(defaults.get(), CKA_LABEL), (std::vector<CK_BYTE>{'l'}));
}

TEST(P11Tmpl, CopyOrMergeIntoItselfIsRefusedAndChangesNothing) {
  Array a;
  a.Text(CKA_LABEL, "l").Bool(CKA_TOKEN, true).Bytes(CKA_ID, {1});
  auto t = TmplOf(a);
  EXPECT_EQ(P11TmplCopy(t.get(), t.get()), CKR_FUNCTION_FAILED);
  P11Template* self = t.get();
  EXPECT_EQ(P11TmplMerge(t.get(), &self), CKR_FUNCTION_FAILED);
  // On refusal the pointer is left alone, so ownership stays with t.
  EXPECT_EQ(self, t.get());
  EXPECT_EQ(Types(t.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID, CKA_TOKEN, CKA_LABEL}));
  EXPECT_EQ(ValueOf(t.get(), CKA_LABEL), (std::vector<CK_BYTE>{'l'}));
}

TEST(P11Tmpl, UpdateWithANodeOfTheTemplateMovesItToTheHead) {
  Array a;
  a.Text(CKA_LABEL, "l").Bool(CKA_TOKEN, true);
  auto t = TmplOf(a);
  P11Attribute* label = nullptr;
  ASSERT_TRUE(P11TmplFind(t.get(), CKA_LABEL, &label));
  // The update normally drops the old node of the same type. Here that is the very node passed in,
  // so it must be unlinked without being freed; the value check afterwards would otherwise read
  // released memory.
  EXPECT_EQ(P11TmplUpdate(t.get(), label), CKR_OK);
  EXPECT_EQ(Types(t.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_TOKEN}));
  EXPECT_EQ(ValueOf(t.get(), CKA_LABEL), (std::vector<CK_BYTE>{'l'}));
}

TEST(P11Tmpl, DropUnchangedKeepsOnlyDifferentValues) {
  Array a, b;
  a.Text(CKA_LABEL, "same").Bytes(CKA_ID, {1});
  b.Text(CKA_LABEL, "same").Bytes(CKA_ID, {2}).Bool(CKA_TOKEN, true);
  auto object = TmplOf(a);
  auto changes = TmplOf(b);
  // The first template is only the reference; nodes go from the second. The equal label is
  // dropped, while the differing ID and the token flag that the object lacks stay in their order.
  ASSERT_EQ(P11TmplDropUnchanged(object.get(), changes.get()), CKR_OK);
  EXPECT_EQ(Types(changes.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_ID}));
  EXPECT_EQ(P11TmplRemoveType(changes.get(), CKA_TOKEN), CKR_OK);
  // Removing a type that is no longer there also succeeds.
  EXPECT_EQ(P11TmplRemoveType(changes.get(), CKA_TOKEN), CKR_OK);
  EXPECT_EQ(Types(changes.get()), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID}));
}

struct ClassCase {
  const char* name;
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> attrs;
  // Result of P11AttrArrayClass. The two fields after it are the outputs expected even when that
  // result is an error; 0xFFFFFFFF marks one that was not found.
  CK_RV create;
  CK_ULONG cls, sub;
};

TEST(P11Tmpl, ArrayClassScans) {
  const ClassCase cases[] = {
      {"empty", {}, 0xD0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"no class", {{CKA_KEY_TYPE, CKK_RSA}}, 0xD0, 0xFFFFFFFF, CKK_RSA},
      {"data", {{CKA_CLASS, CKO_DATA}}, CKR_OK, CKO_DATA, 0xFFFFFFFF},
      {"certificate", {{CKA_CLASS, CKO_CERTIFICATE}}, CKR_OK, CKO_CERTIFICATE, CKC_X_509},
      {"key without type", {{CKA_CLASS, CKO_SECRET_KEY}}, 0xD0, CKO_SECRET_KEY, 0xFFFFFFFF},
      {"later type wins",
       {{CKA_KEY_TYPE, CKK_DES}, {CKA_CLASS, CKO_SECRET_KEY}, {CKA_CERTIFICATE_TYPE, 5}},
       CKR_OK, CKO_SECRET_KEY, 5},
  };
  for (const ClassCase& c : cases) {
    Array a;
    for (auto& [type, value] : c.attrs) a.Ulong(type, value);
    // Starting from 1 shows that the scan sets both outputs itself, also on failure.
    CK_ULONG cls = 1, sub = 1;
    EXPECT_EQ(P11AttrArrayClass(a.data(), a.count(), &cls, &sub), c.create) << c.name;
    EXPECT_EQ(cls, c.cls) << c.name;
    EXPECT_EQ(sub, c.sub) << c.name;
    // This scan asks only for a class. The "key without type" row tells the two apart: 0xD0 from
    // the first scan, CKR_OK from this one.
    CK_RV find = P11AttrArrayFindClass(a.data(), a.count(), &cls, &sub);
    EXPECT_EQ(find == CKR_OK, c.cls != 0xFFFFFFFF) << c.name;
  }
}

TEST(P11Tmpl, RequireNeedsTheClassOnlyInCreateMode) {
  Array a;
  a.Text(CKA_LABEL, "x");
  auto t = TmplOf(a);
  EXPECT_EQ(P11TmplRequire(t.get(), P11_TMPL_MODE_CREATE), CKR_TEMPLATE_INCOMPLETE);
  // The same template passes here, so the mode alone decides whether a missing class is an error.
  EXPECT_EQ(P11TmplRequire(t.get(), P11_TMPL_MODE_COPY), CKR_OK);
}

TEST(P11TmplFlat, RoundTripKeepsOrderAndValues) {
  Array a;
  a.Text(CKA_LABEL, "label").Bytes(CKA_ID, {}).Ulong(CKA_CLASS, CKO_DATA);
  auto t = TmplOf(a);
  CK_ULONG len = 0;
  // A null buffer asks for the size: 5 + 0 + 8 value bytes and 3 * 24 of headers, 85 in all. The
  // short buffer below is refused and gets the same number written back.
  ASSERT_EQ(P11TmplFlatten(t.get(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, P11TmplFlatSize(t.get()));
  std::vector<CK_BYTE> image(len);
  CK_ULONG shortLen = len - 1;
  EXPECT_EQ(P11TmplFlatten(t.get(), image.data(), &shortLen), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLen, len);
  ASSERT_EQ(P11TmplFlatten(t.get(), image.data(), &len), CKR_OK);
  // First record: the head (CKA_CLASS), 8 bytes of value.
  CK_ULONG type, recordLen;
  // A record holds its type at offset 0, its value length at 16 and the value from 24. Copying out
  // avoids reading numbers through a byte pointer that may not be aligned for them.
  std::memcpy(&type, image.data(), 8);
  std::memcpy(&recordLen, image.data() + 16, 8);
  EXPECT_EQ(type, CKA_CLASS);
  EXPECT_EQ(recordLen, 8u);

  P11Template* back = nullptr;
  // The number of records is passed in separately from the image, so it has to be kept along with
  // the bytes.
  ASSERT_EQ(P11TmplUnflatten(image.data(), len, 3, &back), CKR_OK);
  p11test::Tmpl owned(back);
  // Each record goes to the head, so reading reverses the order.
  EXPECT_EQ(Types(back), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_ID, CKA_CLASS}));
  EXPECT_EQ(ValueOf(back, CKA_LABEL), ValueOf(t.get(), CKA_LABEL));
  EXPECT_EQ(p11test::UlongOf(back, CKA_CLASS), CKO_DATA);
}

TEST(P11TmplFlat, RecordsPastTheImageOrOf64KiBAreRefused) {
  std::vector<CK_BYTE> image(24 + 4, 0);
  CK_ULONG len = 4;
  std::memcpy(image.data() + 16, &len, 8);
  P11Template* out = nullptr;
  // Type 0 is CKA_CLASS, and its 4-byte value is accepted here although an array entry of that
  // length is refused: the fixed sizes are not applied to a flat image.
  EXPECT_EQ(P11TmplUnflatten(image.data(), image.size(), 1, &out), CKR_OK);
  P11TmplFree(out);
  // A second record that is not there, a length past the end, a header cut short.
  EXPECT_EQ(P11TmplUnflatten(image.data(), image.size(), 2, &out), CKR_DATA_INVALID);
  // out still held the freed template's address, so null shows that the failed call resets it,
  // even after a first record that was readable.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(P11TmplUnflatten(image.data(), image.size() - 1, 1, &out), CKR_DATA_INVALID);
  EXPECT_EQ(P11TmplUnflatten(image.data(), 23, 1, &out), CKR_DATA_INVALID);
  // The largest length wraps when the header is added: 24 + (2^64 - 1) gives 23, which would seem
  // to fit in 28 bytes. The bound must hold without that sum.
  len = ~0UL;
  std::memcpy(image.data() + 16, &len, 8);
  EXPECT_EQ(P11TmplUnflatten(image.data(), image.size(), 1, &out), CKR_DATA_INVALID);
  // 0x10000 bytes with the header is too long, one less is not.
  std::vector<CK_BYTE> big(0x10000, 0);
  // The buffer is large enough for this record, so the refusal comes from the size limit and not
  // from the end of the image.
  len = 0x10000 - 24;
  std::memcpy(big.data() + 16, &len, 8);
  EXPECT_EQ(P11TmplUnflatten(big.data(), big.size(), 1, &out), CKR_DATA_INVALID);
  // 65511 + 24 makes 65535, the largest record allowed. The one byte left over at the end of the
  // image is no error.
  len = 0x10000 - 25;
  std::memcpy(big.data() + 16, &len, 8);
  EXPECT_EQ(P11TmplUnflatten(big.data(), big.size(), 1, &out), CKR_OK);
  P11TmplFree(out);
}

}  // namespace
