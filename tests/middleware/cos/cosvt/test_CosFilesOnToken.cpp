// The driver's file and object operations on the virtual token: plain files
// written and read back byte for byte in pieces the token's largest command
// buffer (1024) allows, their attribute record in its byte layout, listings
// that never show object files, deletion; object files created, listed by
// privacy, filtered, written, read and deleted under the names the layout
// gives; container objects read once from the token and then from the
// content cache; object handles composed as the layout says.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CosCntTestUtil.h"
#include "CosContentCache.h"
#include "CosObjectFiles.h"
#include "CosObjectFilesInternal.h"

using namespace costoken;
using vtcos::Bytes;

namespace {

constexpr u32 kBadArgument = 0xE0603004u;
constexpr u32 kObjectName = 0xE060310Au;
constexpr u32 kNotFound = 0xE0600008u;
constexpr u32 kTooSmall = 0xE0600005u;
constexpr u32 kObjectShort = 0xE060300Cu;
constexpr u32 kBadKind = 0xE0603001u;
constexpr u32 kBadIndex = 0xE0603005u;
constexpr u8 kInsEnumFile = 0x34;
constexpr u8 kInsReadFile = 0x38;
constexpr u8 kInsWriteFile = 0x3A;

Bytes Pattern(size_t n, u8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
  return out;
}

// The names of a listing: NUL-terminated, ending with an empty one.
std::vector<std::string> Names(const std::vector<u8>& listing, u32 length) {
  std::vector<std::string> out;
  for (u32 at = 0; at < length && listing[at] != 0;) {
    const std::string name(reinterpret_cast<const char*>(listing.data()) + at);
    out.push_back(name);
    at += static_cast<u32>(name.size()) + 1;
  }
  return out;
}

class FilesOnTokenTest : public CntTokenTest {
 protected:
  // Data bytes of each write command in the log since `from` (the command:
  // application id, offset, name length, name, data length, data).
  std::vector<u32> WritePieces(size_t from, u32 nameLen) {
    std::vector<u32> pieces;
    const auto log = bench_.CommandLog(device_);
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].ins == kInsWriteFile) pieces.push_back(log[i].lc - 8 - nameLen);
    return pieces;
  }
  u32 CountSince(size_t from, u8 ins) {
    u32 n = 0;
    const auto log = bench_.CommandLog(device_);
    for (size_t i = from; i < log.size(); ++i) n += log[i].ins == ins;
    return n;
  }
  std::vector<std::string> PlainNames() {
    std::vector<u8> out(COS_FILE_LIST_SIZE);
    u32 length = static_cast<u32>(out.size());
    EXPECT_EQ(CosFileEnumName(kSlotId, index_, out.data(), &length), 0u);
    return Names(out, length);
  }
  // The token's own listing, every name.
  std::vector<std::string> TokenNames() {
    std::vector<u8> out(COS_FILE_LIST_SIZE);
    u32 length = static_cast<u32>(out.size());
    EXPECT_EQ(CosApduEnumFile(kSlotId, appId_, out.data(), &length), 0u);
    return Names(out, length);
  }
  std::vector<u32> List(u32 privateFlag) {
    u32 count = 0;
    EXPECT_EQ(CosObjectList(kSlotId, index_, privateFlag, nullptr, &count), 0u);
    std::vector<u32> handles(count);
    EXPECT_EQ(CosObjectList(kSlotId, index_, privateFlag, handles.data(), &count), 0u);
    handles.resize(count);
    return handles;
  }
};

bool Has(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}
bool Has(const std::vector<u32>& handles, u32 handle) {
  for (u32 h : handles)
    if (h == handle) return true;
  return false;
}

TEST_F(FilesOnTokenTest, FileWrittenAndReadInPiecesOfTheLargestBuffer) {
  u32 handle = 0;
  ASSERT_EQ(CosFileCreateViaNameEx(kSlotId, index_, "data.bin", 3000, 0xFF, 0xFF, &handle), 0u);
  EXPECT_EQ(handle >> 20, index_ & 0xFFu);
  EXPECT_NE(handle & 0xFFFFu, 0u);
  const Bytes data = Pattern(3000, 3);

  size_t from = Commands();
  ASSERT_EQ(CosFileWrite(kSlotId, index_, handle, data.data(), 0, 3000), 0u);
  EXPECT_EQ(WritePieces(from, 8), (std::vector<u32>{983, 983, 983, 51}));

  from = Commands();
  Bytes back(3000, 0xEE);
  ASSERT_EQ(CosFileRead(kSlotId, index_, handle, back.data(), 0, 3000), 0u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(CountSince(from, kInsReadFile), 3u);  // 1024, 1024, 952
  from = Commands();
  Bytes two(2048);
  ASSERT_EQ(CosFileRead(kSlotId, index_, handle, two.data(), 0, 2048), 0u);
  EXPECT_EQ(CountSince(from, kInsReadFile), 2u);

  // Pieces at offsets: a write in the middle, then reads around it.
  const Bytes middle = Pattern(1500, 99);
  ASSERT_EQ(CosFileWrite(kSlotId, index_, handle, middle.data(), 700, 1500), 0u);
  Bytes expect = data;
  std::memcpy(expect.data() + 700, middle.data(), middle.size());
  Bytes part(1100);
  ASSERT_EQ(CosFileRead(kSlotId, index_, handle, part.data(), 1900, 1100), 0u);
  EXPECT_EQ(part, Bytes(expect.begin() + 1900, expect.end()));
  // The token's own read of the whole file agrees.
  Bytes token(3000);
  u32 tokenLen = 3000;
  ASSERT_EQ(CosApduReadFile(kSlotId, appId_, "data.bin", 8, 0, 0, token.data(), &tokenLen), 0u);
  EXPECT_EQ(Bytes(token.begin(), token.begin() + tokenLen), expect);

  // Ranges beyond the file, wrapping sums and missing buffers send nothing.
  from = Commands();
  Bytes small(64);
  EXPECT_EQ(CosFileRead(kSlotId, index_, handle, small.data(), 2990, 20), kBadArgument);
  EXPECT_EQ(CosFileRead(kSlotId, index_, handle, small.data(), 0xFFFFFFF0u, 0x20), kBadArgument);
  EXPECT_EQ(CosFileWrite(kSlotId, index_, handle, small.data(), 0xFFFFFFF0u, 0x20), kBadArgument);
  EXPECT_EQ(CosFileWrite(kSlotId, index_, handle, small.data(), 3000, 1), kBadArgument);
  EXPECT_EQ(CosFileRead(kSlotId, index_, handle, nullptr, 0, 1), kBadArgument);
  EXPECT_EQ(Commands(), from);
}

TEST_F(FilesOnTokenTest, AttributesNameAndHandles) {
  u32 handle = 0;
  ASSERT_EQ(CosFileCreateViaNameEx(kSlotId, index_, "attr.txt", 300, 0x10, 0x11, &handle), 0u);
  u8 record[COS_FILE_ATTR_SIZE];
  std::memset(record, 0xAB, sizeof record);
  ASSERT_EQ(CosFileGetAttrEx(kSlotId, index_, handle, record), 0u);
  u8 expect[COS_FILE_ATTR_SIZE] = {};
  std::memcpy(expect, "attr.txt", 8);
  const u32 words[3] = {300, 0x10, 0x11};
  std::memcpy(expect + 36, words, sizeof words);
  EXPECT_EQ(Bytes(record, record + sizeof record), Bytes(expect, expect + sizeof expect));

  u32 length = 0;
  ASSERT_EQ(CosFileGetName(kSlotId, index_, handle, nullptr, &length), 0u);
  EXPECT_EQ(length, 9u);
  char name[4];
  length = sizeof name;
  EXPECT_EQ(CosFileGetName(kSlotId, index_, handle, reinterpret_cast<u8*>(name), &length), kTooSmall);
  char full[33] = {};
  length = sizeof full;
  ASSERT_EQ(CosFileGetName(kSlotId, index_, handle, reinterpret_cast<u8*>(full), &length), 0u);
  EXPECT_STREQ(full, "attr.txt");

  // Found again by name: the same handle, nothing sent.
  size_t from = Commands();
  u32 again = 0;
  ASSERT_EQ(CosFileFindEx(kSlotId, index_, "attr.txt", &again), 0u);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(Commands(), from);
  // A handle nobody opened, and one of another application.
  EXPECT_EQ(CosFileGetAttrEx(kSlotId, index_, handle ^ 0x1u, record), kNotFound);
  ASSERT_NO_FATAL_FAILURE(CreateApp("OTHERAPP", "87654321", kCntUser, 6));
  u32 other = 0;
  ASSERT_EQ(CosAppOpen(kSlotId, "OTHERAPP", &other), 0u);
  ASSERT_NE(other, index_);
  EXPECT_EQ(CosFileRead(kSlotId, other, handle, record, 0, 1), kNotFound);
  EXPECT_EQ(CosFileDelete(kSlotId, other, handle), kNotFound);
}

TEST_F(FilesOnTokenTest, FindOpensTheTokenFileAndRefusesObjectNames) {
  BlkCosFileAttrTag attr{};
  std::memcpy(attr.szFileName, "made.bin", 8);
  attr.u4FileSize = 40;
  attr.u4ReadRights = attr.u4WriteRights = 0xFF;
  ASSERT_EQ(CosApduCreateFile(kSlotId, appId_, attr, 0), 0u);
  u32 handle = 0;
  ASSERT_EQ(CosFileFindEx(kSlotId, index_, "made.bin", &handle), 0u);
  u8 record[COS_FILE_ATTR_SIZE] = {};
  ASSERT_EQ(CosFileGetAttrEx(kSlotId, index_, handle, record), 0u);
  u32 size = 0;
  std::memcpy(&size, record + 36, 4);
  EXPECT_EQ(size, 40u);

  // "KVOBJ" and one more character: refused before anything else; the first
  // four characters of the prefix are a plain name the token is asked for.
  size_t from = Commands();
  EXPECT_EQ(CosFileFindEx(kSlotId, index_, "KVOBJ1", &handle), kObjectName);
  EXPECT_EQ(CosFileFindEx(kSlotId, 999, "KVOBJ", &handle), kObjectName);
  EXPECT_EQ(CosFileCreateViaNameEx(kSlotId, index_, "KVOBJx", 10, 0xFF, 0xFF, &handle), kBadArgument);
  EXPECT_EQ(Commands(), from);
  const u32 rv = CosFileFindEx(kSlotId, index_, "KVOB", &handle);
  EXPECT_NE(rv, 0u);
  EXPECT_NE(rv, kObjectName);
  EXPECT_EQ(Commands(), from + 1);
  // Names beyond 32 characters are refused.
  EXPECT_EQ(CosFileFindEx(kSlotId, index_, std::string(33, 'n').c_str(), &handle), kBadArgument);
}

TEST_F(FilesOnTokenTest, ListingsAndDeletion) {
  // A token without files answers 6A94: an empty listing, length 0.
  bench_.ForceStatus(device_, 0x6A94, kInsEnumFile);
  u8 out[64];
  u32 length = sizeof out;
  ASSERT_EQ(CosFileEnumName(kSlotId, index_, out, &length), 0u);
  EXPECT_EQ(length, 0u);

  u32 a = 0, b = 0, object = 0;
  ASSERT_EQ(CosFileCreateViaNameEx(kSlotId, index_, "alpha", 16, 0xFF, 0xFF, &a), 0u);
  ASSERT_EQ(CosFileCreateViaNameEx(kSlotId, index_, "beta", 16, 0xFF, 0xFF, &b), 0u);
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 32, &object), 0u);
  const std::vector<std::string> plain = PlainNames();
  EXPECT_EQ(plain, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(TokenNames().size(), 3u);
  // The output holds "alpha\0beta\0\0": 12 bytes; 11 leaves no room.
  length = 12;
  std::memset(out, 0x55, sizeof out);
  ASSERT_EQ(CosFileEnumName(kSlotId, index_, out, &length), 0u);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(std::memcmp(out, "alpha\0beta\0\0", 12), 0);
  length = 11;
  EXPECT_EQ(CosFileEnumName(kSlotId, index_, out, &length), kTooSmall);
  EXPECT_EQ(length, 11u);

  const u32 counter = Counter10();
  ASSERT_EQ(CosFileDelete(kSlotId, index_, a), 0u);
  EXPECT_EQ(Counter10(), counter + 1);
  EXPECT_EQ(PlainNames(), (std::vector<std::string>{"beta"}));
  EXPECT_FALSE(Has(TokenNames(), "alpha"));
  // The handle is gone with its file.
  u8 byte = 0;
  EXPECT_EQ(CosFileRead(kSlotId, index_, a, &byte, 0, 1), kNotFound);
  EXPECT_EQ(CosFileDelete(kSlotId, index_, a), kNotFound);
}

// The token's list of names outgrows one 4096-byte answer: 300 object files
// (18 bytes of name list each) are all listed, by the token's listing and
// as object handles.
TEST_F(FilesOnTokenTest, ListingsLongerThanOneAnswerBuffer) {
  std::vector<u32> made;
  for (int i = 0; i < 300; ++i) {
    u32 object = 0;
    ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 8, &object), 0u) << i;
    made.push_back(object);
  }
  EXPECT_GE(TokenNames().size(), 300u);
  std::vector<u32> listed = List(0);
  std::sort(listed.begin(), listed.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(listed, made);
}

TEST_F(FilesOnTokenTest, ObjectFilesByPrivacyKindAndHandle) {
  u32 pub = 0, priv = 0;
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 100, &pub), 0u);
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0x8004, 50, &priv), 0u);
  EXPECT_EQ(pub & 0xFFFF0000u, index_ << 20);
  EXPECT_EQ(priv & 0xFFFF0000u, 0x40000000u | index_ << 20 | 0x10000u);
  EXPECT_EQ(CosObjectCreate(kSlotId, index_, 5, 10, &pub), kBadArgument);
  EXPECT_EQ(CosObjectCreate(kSlotId, index_, 0, 10, nullptr), kBadArgument);

  // The token holds them under the layout's names and rights.
  char name[32];
  ASSERT_EQ(CosObjectHandleToName(priv, nullptr, nullptr, nullptr, name, sizeof name), 0u);
  char expectName[32];
  std::snprintf(expectName, sizeof expectName, "KVOBJ00000004%04X", priv & 0xFFFF);
  EXPECT_STREQ(name, expectName);
  BlkCosFileAttrTag attr{};
  ASSERT_EQ(CosApduGetFileInfo(kSlotId, appId_, name, 17, &attr), 0u);
  EXPECT_EQ(attr.u4FileSize, 50u);
  EXPECT_EQ(attr.u4ReadRights, 0x11u);
  EXPECT_EQ(attr.u4WriteRights, 0x11u);

  // Listed by privacy, never on the plain road.
  const std::vector<u32> publicList = List(0);
  const std::vector<u32> privateList = List(1);
  EXPECT_TRUE(Has(publicList, pub));
  EXPECT_FALSE(Has(publicList, priv));
  EXPECT_TRUE(Has(privateList, priv));
  EXPECT_FALSE(Has(privateList, pub));
  EXPECT_TRUE(PlainNames().empty());
  u32 none = 0;
  EXPECT_EQ(CosFileFindEx(kSlotId, index_, name, &none), kObjectName);
  u32 count = 0;
  ASSERT_EQ(CosObjectList(kSlotId, index_, 1, nullptr, &count), 0u);
  EXPECT_EQ(count, 1u);
  u32 one = 0;
  count = 0;
  EXPECT_EQ(CosObjectList(kSlotId, index_, 1, &one, &count), kTooSmall);
  EXPECT_EQ(count, 1u);

  // The filter keeps the private kind-4 file for its own kind only.
  std::vector<u32> mixed = {pub, priv, 0x10000001u | index_ << 20, priv};
  u32 n = static_cast<u32>(mixed.size());
  ASSERT_EQ(CosObjectFilter(kSlotId, index_, 0x8004, mixed.data(), &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(mixed[0], priv);
  EXPECT_EQ(mixed[1], priv);
  mixed = {pub, priv};
  n = 2;
  ASSERT_EQ(CosObjectFilter(kSlotId, index_, 0x8000, mixed.data(), &n), 0u);
  EXPECT_EQ(n, 0u);
  n = 2;
  EXPECT_EQ(CosObjectFilter(kSlotId, index_, 7, mixed.data(), &n), kBadKind);
  EXPECT_EQ(CosObjectFilter(kSlotId, 256, 0, mixed.data(), &n), kBadIndex);

  // Written and read whole.
  const Bytes data = Pattern(100, 11);
  ASSERT_EQ(CosObjectWrite(kSlotId, index_, pub, data.data(), 100), 0u);
  Bytes back(200);
  u32 length = static_cast<u32>(back.size());
  ASSERT_EQ(CosObjectRead(kSlotId, index_, pub, back.data(), &length), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data);

  ASSERT_EQ(CosObjectDelete(kSlotId, index_, priv), 0u);
  EXPECT_TRUE(List(1).empty());
  EXPECT_FALSE(Has(TokenNames(), name));
}

TEST_F(FilesOnTokenTest, ContainerObjectsReadOnceThenFromTheCache) {
  const u32 id = Create("OBJCNT");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u);
  // A certificate object of the signature key made through its handle.
  const u32 certHandle = 1u << 28 | index_ << 20 | 2u << 16 | id;
  u32 handle = certHandle;
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 300, &handle), 0u);
  const Bytes cert = Pattern(300, 42);
  ASSERT_EQ(CosObjectWrite(kSlotId, index_, certHandle, cert.data(), 300), 0u);
  // Dropped from the cache so that the first read asks the token.
  u32 cntId = 0;
  ASSERT_EQ(CosGetCntId(kSlotId, index_, id, &cntId), 0u);
  ASSERT_EQ(CosCacheDropObject(ctx_, appId_, cntId, 2, 1), 0u);

  EXPECT_TRUE(Has(List(0), certHandle));
  // A null output answers the stored length and sends nothing.
  size_t from = Commands();
  u32 length = 0;
  ASSERT_EQ(CosObjectRead(kSlotId, index_, certHandle, nullptr, &length), 0u);
  EXPECT_EQ(length, 300u);
  Bytes small(10);
  length = 10;
  EXPECT_EQ(CosObjectRead(kSlotId, index_, certHandle, small.data(), &length), kObjectShort);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(Commands(), from);

  Bytes back(400);
  length = static_cast<u32>(back.size());
  ASSERT_EQ(CosObjectRead(kSlotId, index_, certHandle, back.data(), &length), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + length), cert);
  EXPECT_EQ(Commands(), from + 1);
  std::fill(back.begin(), back.end(), 0);
  length = static_cast<u32>(back.size());
  ASSERT_EQ(CosObjectRead(kSlotId, index_, certHandle, back.data(), &length), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + length), cert);
  EXPECT_EQ(Commands(), from + 1);

  // Deleted: the length word is 0 and the cache drops it.
  ASSERT_EQ(CosObjectDelete(kSlotId, index_, certHandle), 0u);
  EXPECT_FALSE(Has(List(0), certHandle));
  length = 0;
  ASSERT_EQ(CosObjectRead(kSlotId, index_, certHandle, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u);
  u32 cached = 400;
  EXPECT_NE(CosCacheReadObject(ctx_, appId_, cntId, 2, 1, back.data(), &cached), 0u);
  // An object-file handle asks for its id (a file made again under the same
  // handle); an id in use is refused.
  handle = 0x00000001u | index_ << 20;
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 10, &handle), 0u);
  EXPECT_EQ(handle, 0x00000001u | index_ << 20);
  u32 again = handle;
  EXPECT_EQ(CosObjectCreate(kSlotId, index_, 0, 10, &again), kBadArgument);
}

// Container objects are made readable by anyone (rights 0xFF): the
// private-key object, which holds the key's attributes without the key
// itself, is read from the token with the PIN state cleared, so the copy in
// the shared content cache shows nobody more than the token would.
TEST_F(FilesOnTokenTest, PrivateKeyObjectIsReadWithoutThePin) {
  const u32 id = Create("OBJPRIV");
  ASSERT_EQ(CosCntGenKey(kSlotId, index_, id, 2, 2, 256), 0u);
  const u32 object = 3u << 28 | index_ << 20 | 2u << 16 | id;
  u32 handle = object;
  ASSERT_EQ(CosObjectCreate(kSlotId, index_, 0, 64, &handle), 0u);
  const Bytes data = Pattern(64, 5);
  ASSERT_EQ(CosObjectWrite(kSlotId, index_, object, data.data(), 64), 0u);
  u32 cntId = 0;
  ASSERT_EQ(CosGetCntId(kSlotId, index_, id, &cntId), 0u);
  ASSERT_EQ(CosCacheDropObject(ctx_, appId_, cntId, 2, 3), 0u);

  ASSERT_EQ(CosApduClearSecureState(kSlotId, appId_), 0u);
  // Without the PIN the token refuses a new object but answers the read.
  u32 other = 2u << 28 | index_ << 20 | 2u << 16 | id;
  EXPECT_NE(CosObjectCreate(kSlotId, index_, 0, 16, &other), 0u);
  const size_t from = Commands();
  Bytes back(64);
  u32 length = 64;
  ASSERT_EQ(CosObjectRead(kSlotId, index_, object, back.data(), &length), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data);
  EXPECT_EQ(Commands(), from + 1);
}

TEST(CosObjectHandles, LayoutExamples) {
  char name[18];
  u32 id = 0, spec = 9, number = 0;
  // Kind 0, id 0x1A2B, application 3: public 0x00301A2B, private 0x00311A2B.
  ASSERT_EQ(CosObjectHandleToName(0x00301A2Bu, &id, &spec, &number, name, sizeof name), 0u);
  EXPECT_STREQ(name, "KVOBJ000000001A2B");
  EXPECT_EQ(id, 0x1A2Bu);
  EXPECT_EQ(spec, 0u);
  EXPECT_EQ(number, 0xFFFFFFFFu);
  ASSERT_EQ(CosObjectHandleToName(0x00311A2Bu, nullptr, nullptr, nullptr, name, sizeof name), 0u);
  EXPECT_STREQ(name, "KVOBJ000000001A2B");
  // Kind 4, id 1, application 0.
  ASSERT_EQ(CosObjectHandleToName(0x40000001u, nullptr, nullptr, nullptr, name, sizeof name), 0u);
  EXPECT_STREQ(name, "KVOBJ000000040001");
  // Signature certificate of container 0x8002 in application 1: object 6.
  ASSERT_EQ(CosObjectHandleToName(0x10128002u, &id, &spec, &number, name, sizeof name), 0u);
  EXPECT_EQ(id, 0x8002u);
  EXPECT_EQ(spec, 2u);
  EXPECT_EQ(number, 6u);
  EXPECT_STREQ(name, "");
  const struct {
    u32 handle, number;
  } numbers[] = {{0x10010001u, 3}, {0x20010001u, 1}, {0x20020001u, 4},
                 {0x30010001u, 2}, {0x30020001u, 5}, {0x30030001u, 0}};
  for (const auto& row : numbers) {
    ASSERT_EQ(CosObjectHandleToName(row.handle, nullptr, nullptr, &number, nullptr, 0), 0u);
    EXPECT_EQ(number, row.number) << std::hex << row.handle;
  }
  EXPECT_EQ(CosObjectHandleToName(0x50000001u, &id, nullptr, nullptr, nullptr, 0), kBadArgument);
  EXPECT_EQ(CosObjectHandleToName(0x00000001u, nullptr, nullptr, nullptr, name, 17), kBadArgument);
  u32 cnt = 0;
  ASSERT_EQ(CosObjectGetCntHandle(1, 1, 0x10128002u, &cnt, &spec), 0u);
  EXPECT_EQ(cnt, 0x8002u);
  EXPECT_EQ(spec, 2u);
  EXPECT_EQ(CosObjectGetCntHandle(1, 256, 0x10128002u, &cnt, &spec), kBadIndex);
}

TEST(CosObjectHandles, ObjectNamesParsed) {
  const struct {
    const char* name;
    u32 ok, kind, id;
  } rows[] = {
      {"KVOBJ000000001A2B", 1, 0, 0x1A2B}, {"KVOBJ000000040001", 1, 4, 1},
      {"KVOBJ0000001400FF", 1, 4, 0xFF},    {"KVOBJ00", 1, 0, 0},
      {"KVOBJ00000000", 1, 0, 0},          {"KVOBJ000000001A", 1, 0, 0x1A},
      {"KVOBJ0000000G1A2B", 0, 0, 0},      {"KVOBJ00000000ZZZZ", 0, 0, 0},
      {"KVOB", 0, 0, 0},                   {"plain", 0, 0, 0},
  };
  for (const auto& row : rows) {
    u32 kind = 99, id = 99;
    EXPECT_EQ(CosParseObjectName(row.name, static_cast<u32>(std::strlen(row.name)), &kind, &id), row.ok)
        << row.name;
    if (row.ok) {
      EXPECT_EQ(kind, row.kind) << row.name;
      EXPECT_EQ(id, row.id) << row.name;
    }
  }
}

}  // namespace
