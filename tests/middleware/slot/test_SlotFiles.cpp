// File and object operations of the slot layer over the virtual token and
// the real card-OS driver: a file written and read back byte for byte at
// offsets through the application handle, its attribute record, name,
// listing and deletion; object files created, listed, filtered, written,
// read and deleted; argument checks that send nothing; and the object-handle
// translations of the layout (container handle of an object, the extended
// handle and its parsing). The file-id enumeration, which the driver does
// not offer, is checked against a scripted driver for the output rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CosFunList.h"
#include "SlotCntFixture.h"

namespace {

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kTooSmall = 0xE0600005u;

using Bytes = std::vector<u8>;

// i * 5 repeats after 256 bytes, so i >> 9 is added to tell 512-byte blocks apart: with seed 1,
// byte 0 is 31 and byte 512 is 32. A block read from the wrong offset then differs.
Bytes Pattern(size_t n, u8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(seed * 31 + i * 5 + (i >> 9));
  return out;
}

class SlotFilesTest : public slottest::SlotCntAppTest {
 protected:
  // The application's index is the second byte of its handle; the lowest byte is the slot.
  u32 Index() const { return (app_ >> 8) & 0xFF; }
};

TEST_F(SlotFilesTest, FileWrittenReadDescribedListedAndDeleted) {
  u32 file = 0;
  ASSERT_EQ(SlotFileCreateViaNameEx(app_, "notes.dat", 3000, 0xFF, 0xFF, &file), 0u);
  const Bytes data = Pattern(3000, 1);
  ASSERT_EQ(SlotFileWrite(app_, file, data.data(), 0, 1000), 0u);
  // Continues where the first write stopped, so the read of all 3000 bytes below crosses the seam
  // at 1000.
  ASSERT_EQ(SlotFileWrite(app_, file, data.data() + 1000, 1000, 2000), 0u);
  Bytes back(3000);
  ASSERT_EQ(SlotFileRead(app_, file, back.data(), 0, 3000), 0u);
  EXPECT_EQ(back, data);
  Bytes part(17);
  // 2983 + 17 = 3000, a read that ends exactly at the end of the file.
  ASSERT_EQ(SlotFileRead(app_, file, part.data(), 2983, 17), 0u);
  EXPECT_EQ(part, Bytes(data.end() - 17, data.end()));

  u8 attr[176] = {};
  ASSERT_EQ(SlotFileGetAttrEx(app_, file, attr), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(attr), "notes.dat");
  u32 words[3] = {};
  // After the 36 bytes that begin with the name come the size and the two rights, with the values
  // given at creation.
  std::memcpy(words, attr + 36, sizeof words);
  EXPECT_EQ(words[0], 3000u);
  EXPECT_EQ(words[1], 0xFFu);
  EXPECT_EQ(words[2], 0xFFu);

  char name[40] = {};
  u32 length = sizeof name;
  ASSERT_EQ(SlotFileGetName(app_, file, name, &length), 0u);
  EXPECT_STREQ(name, "notes.dat");
  length = 3;
  EXPECT_EQ(SlotFileGetName(app_, file, name, &length), kTooSmall);
  // Nine characters and the terminator. The length needed is reported although the call failed.
  EXPECT_EQ(length, 10u);

  u32 found = 0;
  ASSERT_EQ(SlotFileFindEx(app_, "notes.dat", &found), 0u);
  EXPECT_EQ(found, file);

  u32 object = 0;
  // Made so that the name listing below has an object file to leave out.
  ASSERT_EQ(SlotObjectCreate(app_, 0, 10, &object), 0u);
  length = 0;
  ASSERT_EQ(SlotFileEnumName(app_, nullptr, &length), 0u);
  std::vector<char> names(length);
  ASSERT_EQ(SlotFileEnumName(app_, names.data(), &length), 0u);
  // A list of names, each closed by a null, with one more null at the end: 9 + 1 + 1 = 11 bytes.
  // The length is passed explicitly because a plain C string would stop at the first null.
  EXPECT_EQ(std::string(names.data(), length), std::string("notes.dat\0\0", 11));

  ASSERT_EQ(SlotFileDelete(app_, file), 0u);
  EXPECT_NE(SlotFileRead(app_, file, back.data(), 0, 1), 0u);
  EXPECT_NE(SlotFileFindEx(app_, "notes.dat", &found), 0u);
}

TEST_F(SlotFilesTest, ArgumentChecksSendNothing) {
  u32 id = 0;
  u8 byte = 0;
  const std::string longName(33, 'x');
  // The calls run while this table is being built, in the order of its rows; the loop afterwards
  // compares the stored results. The handle and file id 1 need not exist, since the arguments are
  // refused first.
  const struct {
    const char* what;
    u32 rv;
  } rows[] = {
      {"long name", SlotFileCreateViaNameEx(app_, longName.c_str(), 10, 0xFF, 0xFF, &id)},
      {"empty name", SlotFileFindEx(app_, "", &id)},
      {"null name", SlotFileFindEx(app_, nullptr, &id)},
      {"zero size", SlotFileCreateViaNameEx(app_, "a", 0, 0xFF, 0xFF, &id)},
      {"null out", SlotFileCreateViaNameEx(app_, "a", 10, 0xFF, 0xFF, nullptr)},
      {"read null", SlotFileRead(app_, 1, nullptr, 0, 1)},
      {"read zero", SlotFileRead(app_, 1, &byte, 0, 0)},
      {"write zero", SlotFileWrite(app_, 1, &byte, 0, 0)},
      {"attr null", SlotFileGetAttrEx(app_, 1, nullptr)},
      {"name length", SlotFileGetName(app_, 1, nullptr, nullptr)},
      {"enum length", SlotFileEnumName(app_, nullptr, nullptr)},
      {"object kind 5", SlotObjectCreate(app_, 5, 10, &id)},
      {"object kind 0x8001", SlotObjectCreate(app_, 0x8001, 10, &id)},
      {"object write", SlotObjectWrite(app_, 1, nullptr, 4)},
      {"object read", SlotObjectRead(app_, 1, nullptr, nullptr)},
      {"list count", SlotObjectList(app_, 0, nullptr, nullptr)},
      {"filter", SlotObjectFilter(app_, 0, nullptr, &id)},
      {"via name kind", SlotFileCreateViaName(slot_, "a", 10, 3, &id)},
      {"enum kind", SlotFileEnum(slot_, 0, nullptr, &id)},
      {"file create", SlotFileCreate(slot_, nullptr, 1)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.rv, kBadArgument) << row.what;
  EXPECT_EQ(Logged(), 0u);
}

TEST_F(SlotFilesTest, ObjectFilesThroughTheSlotLayer) {
  u32 priv = 0, pub = 0;
  ASSERT_EQ(SlotObjectCreate(app_, 0x8000, 64, &priv), 0u);
  ASSERT_EQ(SlotObjectCreate(app_, 4, 32, &pub), 0u);
  // The top four bits hold the type, the application index starts at bit 20, and bit 16 marks the
  // 0x8000 kind. For index 1 the upper halves are 0x0011 and 0x4010.
  EXPECT_EQ(priv >> 16, Index() << 4 | 1u);
  EXPECT_EQ(pub >> 16, 0x4000u | Index() << 4);

  u32 count = 0;
  ASSERT_EQ(SlotObjectList(app_, 1, nullptr, &count), 0u);
  ASSERT_EQ(count, 1u);
  u32 listed[4] = {};
  count = 4;
  ASSERT_EQ(SlotObjectList(app_, 1, listed, &count), 0u);
  EXPECT_EQ(listed[0], priv);
  // The public object is listed twice on purpose: the filter works in place, keeps the order and
  // does not drop duplicates.
  u32 mixed[] = {pub, priv, pub};
  count = 3;
  ASSERT_EQ(SlotObjectFilter(app_, 4, mixed, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(mixed[0], pub);
  EXPECT_EQ(mixed[1], pub);

  const Bytes data = Pattern(64, 9);
  ASSERT_EQ(SlotObjectWrite(app_, priv, data.data(), 64), 0u);
  // Larger than the object, so the length has to come back as the 64 bytes really stored.
  Bytes back(100);
  u32 length = static_cast<u32>(back.size());
  ASSERT_EQ(SlotObjectRead(app_, priv, back.data(), &length), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data);
  ASSERT_EQ(SlotObjectDelete(app_, priv), 0u);
  // Set again because the count is the array's room on input. An application without matching
  // objects is a success with a count of 0.
  count = 4;
  ASSERT_EQ(SlotObjectList(app_, 1, listed, &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(SlotFilesTest, HandleTranslations) {
  u32 cnt = 0, spec = 0;
  // Type 1 in the top four bits, then application index, key spec 2 at bit 16 and container id
  // 0x8002 in the lower half. For index 1 this is 0x10128002.
  const u32 object = 1u << 28 | Index() << 20 | 2u << 16 | 0x8002u;
  ASSERT_EQ(SlotObjectGetCntHandle(app_, object, &cnt, &spec), 0u);
  EXPECT_EQ(cnt, slot_ | Index() << 8 | 0x8002u << 16);
  EXPECT_EQ(spec, 2u);

  // The three objects of a key pair: public key, private key, certificate.
  u32 pub = 0, priv = 0, cert = 0;
  ASSERT_EQ(SlotObjectGetKeyPairId(cnt, 2, &pub, &priv, &cert), 0u);
  const u32 base = Index() << 20 | 2u << 16 | 0x8002u;
  // The three ids differ in their top four bits alone: 2 for the public key, 3 for the private
  // key, 1 for the certificate.
  EXPECT_EQ(pub, 0x20000000u | base);
  EXPECT_EQ(priv, 0x30000000u | base);
  EXPECT_EQ(cert, object);
  EXPECT_EQ(SlotObjectGetKeyPairId(cnt, 3, &pub, &priv, &cert), kBadArgument);
  EXPECT_EQ(SlotObjectGetKeyPairId(cnt, 0, nullptr, nullptr, &cert), 0u);  // device type 2

  u32 extended = 0;
  const u32 rv = SlotObjectGetHandle(app_, 0x80000001u, 0x1234u, &extended);
  ASSERT_EQ(rv, 0u);
  // The kind's top bit and its low 1 become the leading 9. The id 0x1234 keeps the lower bits, and
  // the index comes from the application handle.
  EXPECT_EQ(extended, 0x90000000u | Index() << 20 | 0x1234u);
  // Without the top bit set in the kind there is no extended handle.
  EXPECT_EQ(SlotObjectGetHandle(app_, 1, 0x1234u, &extended), kBadArgument);
  u32 kind = 0, id = 0, appHandle = 0;
  ASSERT_EQ(SlotObjectParseHandle(slot_, extended, &kind, &id, &appHandle), 0u);
  EXPECT_EQ(kind, 0x80000001u);
  EXPECT_EQ(id & 0xFFFFFu, 0x1234u);
  EXPECT_EQ(appHandle, app_);
  // Bit 16 adds 0x8000 to the kind for types 0 and 4, but not for type 3, where those bits are the
  // key spec. A leading 8 or A is refused, while the 9 made above is accepted.
  const struct {
    u32 object, rv, kind;
  } rows[] = {
      {0x40310005u, 0, 0x8004}, {0x40300005u, 0, 4},         {0x00310005u, 0, 0x8000},
      {0x10320005u, 0, 1},      {0x30310005u, 0, 3},         {0x80300005u, kBadArgument, 0},
      {0xA0300005u, kBadArgument, 0},
  };
  for (const auto& row : rows) {
    kind = 0;
    EXPECT_EQ(SlotObjectParseHandle(slot_, row.object, &kind, &id, &appHandle), row.rv)
        << std::hex << row.object;
    if (row.rv != 0) continue;
    EXPECT_EQ(kind, row.kind) << std::hex << row.object;
    EXPECT_EQ(id, row.object);
    // Bits 20 to 27 of these objects hold 3, which becomes the application's index in the second
    // byte.
    EXPECT_EQ(appHandle, slot_ | 3u << 8);
  }
  EXPECT_EQ(SlotObjectParseHandle(slot_, 0x40310005u, nullptr, nullptr, nullptr), 0u);
}

// The driver's file-id enumeration, scripted: three ids.
u32 EnumIds(u32, u32, u32* out, u32* count) {
  const u32 ids[] = {0x11, 0x22, 0x33};
  // Leaves the count alone when refusing, so the 3 the test expects with too little room must be
  // worked out by the slot layer.
  if (*count < 3) return 0xE0600005u;
  std::memcpy(out, ids, sizeof ids);
  *count = 3;
  return 0;
}

class SlotFileEnumTest : public slottest::SlotCntAppTest {
 protected:
  void BeforeStart() override { kvtest::SetCosEntry<COS_FUN_INDEX_CosFileEnum>(&EnumIds); }
};

TEST_F(SlotFileEnumTest, CountedOutputRule) {
  u32 count = 0;
  ASSERT_EQ(SlotFileEnum(slot_, 1, nullptr, &count), 0u);
  EXPECT_EQ(count, 3u);
  u32 ids[3] = {};
  count = 2;
  EXPECT_EQ(SlotFileEnum(slot_, 2, ids, &count), kTooSmall);
  EXPECT_EQ(count, 3u);
  // The failed call left the count at 3, which is exactly the room in the array, so the same call
  // now succeeds.
  ASSERT_EQ(SlotFileEnum(slot_, 1, ids, &count), 0u);
  EXPECT_EQ(ids[2], 0x33u);
}

}  // namespace
