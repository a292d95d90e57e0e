// The attribute blob of the token object store, byte for byte: records of
// {u32 type, u32 length, value} little-endian, CK_ULONG values as u32 of
// length 4, empty values in any record; key stripping by mode, the output
// rule and capacity-checked look-ups. Object handles and kinds of the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P11Blob.h"
#include "P11Cnt.h"
#include "P11Obj.h"
#include "P11Store.h"
#include "P11Types.h"

namespace {

using Bytes = std::vector<u8>;

// The shift drops i bytes and the cast keeps the lowest one left, so the low byte goes out first:
// 2048 (0x800) becomes 00 08 00 00, whatever the byte order of the host.
void Le32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}
// A record written by hand: the layout the token data use.
Bytes Rec(u32 type, const Bytes& value) {
  // The length field counts the value alone, not the 8 header bytes: a label "Work" gives 12 bytes
  // with length 4, and an empty value still gives a full 8-byte record.
  Bytes b;
  Le32(&b, type);
  Le32(&b, static_cast<u32>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// No terminating zero is added, so the stored length is the number of characters.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The record count matters just for rows whose result is 0; the refused rows carry 0 there as a
// filler.
struct ParseCase {
  const char* name;
  Bytes blob;
  u32 result;
  size_t records;
};

TEST(P11StoreBlob, ParseTable) {
  const Bytes label = Rec(CKA_LABEL, Text("Work"));
  const Bytes klass = Rec(CKA_CLASS, {0, 0, 0, 0});
  // A blob must divide into whole records with nothing left over. Cutting the 12-byte label to 7
  // bytes breaks its header, and cutting it to 11 leaves 3 bytes for a length of 4. The length
  // 0xFFFFFFF8 plus the 8-byte header wraps to 0 in 32 bits, so a bound check that adds them in
  // u32 would let it through. The last three rows have intact framing and fail on the value width
  // alone.
  const ParseCase cases[] = {
      {"empty blob", {}, 0, 0},
      {"one record", label, 0, 1},
      {"empty value last (8 bytes)", Rec(CKA_APPLICATION, {}), 0, 1},
      {"empty value in the middle", Cat({label, Rec(CKA_ID, {}), klass}), 0, 3},
      {"blob ending in an empty value", Cat({klass, label, Rec(CKA_VALUE, {})}), 0, 3},
      {"header cut short", Bytes(label.begin(), label.begin() + 7), 0x13, 0},
      {"trailing 3 bytes", Cat({label, Bytes{1, 2, 3}}), 0x13, 0},
      {"value past the end", Bytes(label.begin(), label.end() - 1), 0x13, 0},
      {"length near 2^32", Cat({Bytes{3, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF}, Text("ab")}), 0x13, 0},
      {"CK_ULONG of 8 bytes", Rec(CKA_CLASS, Bytes(8, 0)), 0x13, 0},
      {"CK_ULONG empty", Rec(CKA_VALUE_LEN, {}), 0x13, 0},
      {"SM2 key size of 2 bytes", Rec(0x10005, {1, 0}), 0x13, 0},
  };
  for (const ParseCase& c : cases) {
    std::vector<P11BlobRecord> records;
    EXPECT_EQ(P11BlobParse(c.blob.data(), static_cast<u32>(c.blob.size()), &records), c.result)
        << c.name;
    if (c.result == 0) {
      EXPECT_EQ(records.size(), c.records) << c.name;
    }
  }
}

TEST(P11StoreBlob, WriterStoresUlongAsFourBytesAndKeepsEmptyValues) {
  P11Bytes blob;
  const CK_ULONG klass = CKO_DATA;
  const CK_ULONG bits = 2048;
  ASSERT_EQ(P11BlobAppend(&blob, CKA_CLASS, &klass, sizeof klass), 0u);
  ASSERT_EQ(P11BlobAppend(&blob, CKA_LABEL, "Imp", 3), 0u);
  ASSERT_EQ(P11BlobAppend(&blob, CKA_MODULUS_BITS, &bits, sizeof bits), 0u);
  // A null pointer is accepted together with length 0 and adds a bare header.
  ASSERT_EQ(P11BlobAppend(&blob, CKA_VALUE, nullptr, 0), 0u);
  const Bytes expected = Cat({Rec(CKA_CLASS, {0, 0, 0, 0}), Rec(CKA_LABEL, Text("Imp")),
                              Rec(CKA_MODULUS_BITS, {0, 8, 0, 0}), Rec(CKA_VALUE, {})});
  EXPECT_EQ(Bytes(blob.data(), blob.data() + blob.size()), expected);
  // What the writer makes, the reader takes.
  std::vector<P11BlobRecord> records;
  ASSERT_EQ(P11BlobParse(blob.data(), blob.size(), &records), 0u);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].type, CKA_VALUE);
  EXPECT_EQ(records[3].length, 0u);
  // A CK_ULONG above 32 bits or of an odd width is refused.
  const CK_ULONG wide = 0x100000000ULL;
  // Cut to 32 bits this value would be 0, which is CKO_DATA, so without the refusal a wrong class
  // would be stored unnoticed.
  EXPECT_EQ(P11BlobAppend(&blob, CKA_CLASS, &wide, sizeof wide), 0x13u);
  EXPECT_EQ(P11BlobAppend(&blob, CKA_CLASS, &klass, 2), 0x13u);
}

TEST(P11StoreBlob, LookupsAreBoundedByTheCallersCapacity) {
  // The 300-byte label comes first and is larger than the buffers below, so finding CKA_ID also
  // shows that an oversized record in front of the wanted one does no harm.
  const Bytes blob = Cat({Rec(CKA_LABEL, Text(std::string(300, 'L'))), Rec(CKA_ID, Text("Work#1")),
                          Rec(CKA_PRIVATE, {1})});
  char id[256];
  u32 n = 0;
  ASSERT_EQ(P11FindAttribute(blob.data(), static_cast<u32>(blob.size()), CKA_ID, id, sizeof id, &n), 0u);
  EXPECT_EQ(std::string(id, n), "Work#1");
  char label[256];
  // Present but too long for the buffer (300 against 256) answers 0x13, which callers can tell
  // from 0x6 for an attribute that is absent.
  EXPECT_EQ(P11FindAttribute(blob.data(), static_cast<u32>(blob.size()), CKA_LABEL, label,
                             sizeof label, &n), 0x13u);
  EXPECT_EQ(P11FindAttribute(blob.data(), static_cast<u32>(blob.size()), CKA_SUBJECT, label,
                             sizeof label, &n), 0x6u);
  EXPECT_EQ(P11FindAttribute(nullptr, 0, CKA_ID, id, sizeof id, &n), 0x6u);
  EXPECT_TRUE(P11BlobIsPrivate(blob.data(), static_cast<u32>(blob.size())));
  const Bytes empty = Rec(CKA_PRIVATE, {});
  EXPECT_FALSE(P11BlobIsPrivate(empty.data(), static_cast<u32>(empty.size())));
  // A malformed blob answers 0x6 on look-up.
  EXPECT_EQ(P11FindAttribute(blob.data(), static_cast<u32>(blob.size()) - 1, CKA_ID, id, sizeof id,
                             &n), 0x6u);
}

TEST(P11StoreBlob, StripModesRemoveTheirKeyMaterial) {
  const Bytes keep = Cat({Rec(CKA_CLASS, {3, 0, 0, 0}), Rec(CKA_LABEL, Text("Imp"))});
  // The types 0x10002 and 0x10003 go with the public parts, while 0x10004 below goes with the
  // private ones.
  const Bytes pub = Cat({Rec(CKA_MODULUS, {0xC1, 0xC2}), Rec(CKA_PUBLIC_EXPONENT, {1, 0, 1}),
                         Rec(0x10002, Bytes(32, 0xAA)), Rec(0x10003, Bytes(32, 0xBB))});
  const Bytes priv = Cat({Rec(CKA_VALUE, {9}), Rec(CKA_PRIVATE_EXPONENT, {1}), Rec(CKA_PRIME_1, {2}),
                          Rec(CKA_PRIME_2, {3}), Rec(CKA_EXPONENT_1, {4}), Rec(CKA_EXPONENT_2, {5}),
                          Rec(CKA_COEFFICIENT, {6}), Rec(0x10004, Bytes(32, 0xDD))});
  const Bytes blob = Cat({keep, pub, priv});
  const struct {
    u32 mode;
    // Modes 1 and 3 drop the private group and mode 2 drops both groups. The comparison is on
    // bytes, so the surviving records must also keep their order.
    Bytes expected;
  } cases[] = {{1, Cat({keep, pub})}, {2, keep}, {3, Cat({keep, pub})}};
  for (const auto& c : cases) {
    P11Bytes out;
    ASSERT_EQ(P11BlobStripKey(blob.data(), static_cast<u32>(blob.size()), c.mode, &out), 0u);
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), c.expected) << "mode " << c.mode;
  }
  P11Bytes out;
  // Two bytes less leaves 30 of the 32 value bytes of the last record. That record would be
  // stripped anyway, yet the blob is refused.
  EXPECT_EQ(P11BlobStripKey(blob.data(), static_cast<u32>(blob.size()) - 2, 1, &out), 0x13u);
}

TEST(P11StoreBlob, CopyOutFollowsTheOutputRule) {
  const u8 data[5] = {1, 2, 3, 4, 5};
  u32 len = 0;
  EXPECT_EQ(P11CopyOut(nullptr, &len, data, 5), 0u);
  EXPECT_EQ(len, 5u);
  u8 out[5] = {};
  len = 4;
  // A short buffer gets the needed size in len and no data: len goes from 4 to 5 and out[0] keeps
  // its zero.
  EXPECT_EQ(P11CopyOut(out, &len, data, 5), 0x150u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(out[0], 0);
  len = 5;
  EXPECT_EQ(P11CopyOut(out, &len, data, 5), 0u);
  EXPECT_EQ(Bytes(out, out + 5), Bytes(data, data + 5));
}

TEST(P11StoreHandles, SchemeOneHandlesAndKinds) {
  EXPECT_EQ(P11MakeObjectHandle(P11_SCHEME_1, 0x000123, P11_CLASS_CERTIFICATE), 0x01000123u);
  // The id has just 24 bits in scheme 1. The 0xAB in its top byte must give way to the class byte,
  // here 0, or the handle would be read back with a wrong class.
  EXPECT_EQ(P11MakeObjectHandle(P11_SCHEME_1, 0xAB000005, P11_CLASS_DATA) >> 24, 0u);
  EXPECT_EQ(P11MakeObjectHandle(P11_SCHEME_1, 5, P11_CLASS_SECRET_KEY) >> 24, 4u);
  // The class is cut to its low byte: 0x181 becomes 0x81.
  EXPECT_EQ(P11MakeObjectHandle(P11_SCHEME_1, 5, 0x181) >> 24, 0x81u);
  // Scheme 2 returns the id unchanged and adds no class to it.
  EXPECT_EQ(P11MakeObjectHandle(P11_SCHEME_2, 0x40100007, P11_CLASS_SECRET_KEY), 0x40100007u);
  u32 klass = 0, app = 0, id = 0;
  ASSERT_EQ(P11ParseObjectHandle(3, P11_SCHEME_1, 0x02000044, &app, &id, &klass), 0u);
  // The handle holds a class and an id but no application; the value here equals the slot passed
  // in.
  EXPECT_EQ(app, 3u);
  EXPECT_EQ(id, 0x44u);
  EXPECT_EQ(klass, P11_CLASS_PUBLIC_KEY);
  EXPECT_EQ(P11ObjectKind(3, P11_SCHEME_1, 0xA0000001, &klass), 0x6u);
  EXPECT_EQ(P11ObjectKind(3, P11_SCHEME_2, 0xA0000001, &klass), 0x6u);
  ASSERT_EQ(P11ObjectKind(3, P11_SCHEME_2, 0x90000011, &klass), 0u);
  EXPECT_EQ(klass, P11_CLASS_VENDOR);
}

TEST(P11StoreHandles, MapObjectClassTable) {
  const struct {
    // Bit 0x8000 marks a private object and the rest gives the class, so 0x8004 is class 4 and
    // private. It does not combine with every class: 0x8001 yields no class and no private flag.
    // 0x80000001 passes through whole.
    u32 kind, klass, isPrivate;
  } rows[] = {{0, 0, 0},          {0x8000, 0, 1}, {1, 1, 0},          {2, 2, 0},
              {3, 3, 0},          {4, 4, 0},      {0x8004, 4, 1},     {0x80000001, 0x80000001, 0},
              {5, P11_CLASS_NONE, 0}, {0x8001, P11_CLASS_NONE, 0}};
  for (const auto& row : rows) {
    // The preset 7 is in no row, so a call that leaves the flag unwritten fails.
    u32 isPrivate = 7;
    EXPECT_EQ(P11MapObjectClass(row.kind, &isPrivate), row.klass) << std::hex << row.kind;
    EXPECT_EQ(isPrivate, row.isPrivate) << std::hex << row.kind;
  }
}

TEST(P11StoreHandles, SymmetricAlgorithmOfKeyFamily) {
  const struct {
    // Each answer is a separate bit chosen by family and length, and 0 means no match. Family 17
    // ignores the length: 1 and 99 both give 256.
    u32 family, length, algorithm;
  } rows[] = {{16, 8, 1},   {16, 16, 2},  {16, 24, 4},   {16, 32, 0}, {19, 16, 8},
              {19, 24, 16}, {19, 32, 32}, {19, 8, 0},    {17, 1, 256}, {17, 99, 256},
              {18, 16, 0}};
  for (const auto& row : rows)
    EXPECT_EQ(P11SymmAlgFromKey(row.family, row.length), row.algorithm)
        << row.family << "/" << row.length;
}

TEST(P11StoreBlob, TemplateFromBlobWidensUlongsAndReadsEmptyBooleansAsAbsent) {
  const Bytes blob = Cat({Rec(CKA_CLASS, {4, 0, 0, 0}), Rec(CKA_PRIVATE, {}), Rec(CKA_TOKEN, {1}),
                          Rec(CKA_LABEL, Text("k"))});
  P11Template* tmpl = nullptr;
  ASSERT_EQ(P11TemplateFromBlob(blob.data(), static_cast<u32>(blob.size()), &tmpl), 0u);
  // This object just lends the template to the two predicates below; P11TmplFree releases the
  // template at the end.
  P11Object object{tmpl};
  P11Attribute* klass = nullptr;
  ASSERT_TRUE(P11TmplFind(tmpl, CKA_CLASS, &klass));
  // The width must be settled before the next line reads a whole CK_ULONG, since the blob itself
  // held four bytes.
  ASSERT_EQ(klass->ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(*static_cast<const CK_ULONG*>(klass->pValue), CKO_SECRET_KEY);
  EXPECT_FALSE(P11ObjIsPrivate(&object));
  EXPECT_TRUE(P11ObjIsToken(&object));
  // Written back, the blob is the same bytes in the same order.
  P11Bytes again;
  ASSERT_EQ(P11BlobFromTemplate(tmpl, &again), 0u);
  // Equality needs the class narrowed to four bytes again and the empty CKA_PRIVATE kept as a
  // record, although it was read as absent.
  EXPECT_EQ(Bytes(again.data(), again.data() + again.size()), blob);
  P11TmplFree(tmpl);
}

TEST(P11StoreBlob, CertificateFileNamesAreCapacityChecked) {
  char name[65];
  ASSERT_EQ(P11CertFileName("Work", name, sizeof name), 0u);
  EXPECT_STREQ(name, "WorkCert0");
  ASSERT_EQ(P11CertAttrFileName("Work", name, sizeof name), 0u);
  EXPECT_STREQ(name, "WorkCertA0");
  // The terminating zero counts: 59 + 5 for "Cert0" + 1 fills the 65 bytes exactly, while "CertA0"
  // needs 66.
  const std::string longName(59, 'n');
  EXPECT_EQ(P11CertFileName(longName.c_str(), name, sizeof name), 0u);
  EXPECT_EQ(P11CertAttrFileName(longName.c_str(), name, sizeof name), 0x150u);
  char listed[33];
  // The same limit at 33 bytes: 27 + 5 + 1 fits exactly and 28 characters are one too many.
  EXPECT_EQ(P11CertFileName(std::string(27, 'c').c_str(), listed, sizeof listed), 0u);
  EXPECT_EQ(P11CertFileName(std::string(28, 'c').c_str(), listed, sizeof listed), 0x150u);
}

}  // namespace
