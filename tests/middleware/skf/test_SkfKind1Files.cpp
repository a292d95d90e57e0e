// The branches of the file and certificate functions for tokens of device
// kind 1, run in process on the virtual token: the slot function list's test
// seam hands the SKF layer a token information that reports kind 1 (or 2)
// and counts the slot operations, which otherwise pass to the slot layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KvOpensslFiles.h"
#include "SkfFixture.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"

namespace {

using skftest::SkfTest;

constexpr char kSoPin[] = "So-Pin-4711";
constexpr char kUserPin[] = "User-Pin-0815";
constexpr u32 kListCapacity = 16897;

u32 g_kind = 1;
u32 g_fileCalls = 0;
std::vector<u32> g_cntDeletes;
u32 g_cntDeleteResult = 0;  // 0: the slot layer's own answer
u32 g_certWrites = 0;
bool g_scriptedList = false;
std::vector<char> g_list;

u32 TokenInfo(u32 slot, BlkTokenInfoTag* info) {
  const u32 rv = SlotGetTokenInfo(slot, info);
  if (rv == 0) info->u4TokenState = g_kind;
  return rv;
}
u32 FileCreate(u32 app, const char* name, u32 size, u32 rd, u32 wr, u32* id) {
  ++g_fileCalls;
  return SlotFileCreateViaNameEx(app, name, size, rd, wr, id);
}
u32 FileFind(u32 app, const char* name, u32* id) {
  ++g_fileCalls;
  return SlotFileFindEx(app, name, id);
}
u32 FileDelete(u32 app, u32 id) {
  ++g_fileCalls;
  return SlotFileDelete(app, id);
}
u32 FileWrite(u32 app, u32 id, const u8* data, u32 offset, u32 length) {
  ++g_fileCalls;
  return SlotFileWrite(app, id, data, offset, length);
}
u32 FileEnum(u32 app, char* names, u32* length) {
  if (!g_scriptedList) return SlotFileEnumName(app, names, length);
  // The size rule of the slot layer, over the scripted list.
  return KvGetReturnData(g_list.data(), static_cast<u32>(g_list.size()), names, length);
}
u32 CntDelete(u32 cnt, u32 what) {
  g_cntDeletes.push_back(what);
  if (g_cntDeleteResult != 0) return g_cntDeleteResult;
  return SlotCntDelete(cnt, what);
}
u32 CntWriteCert(u32 cnt, u32 keySpec, const u8* cert, u32 length) {
  ++g_certWrites;
  return SlotCntWriteCert(cnt, keySpec, cert, length);
}

// NUL-separated names, as a list.
std::vector<std::string> Split(const std::vector<char>& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at < list.size() && list[at];) {
    const size_t len = strnlen(&list[at], list.size() - at);
    out.emplace_back(&list[at], len);
    at += len + 1;
  }
  return out;
}

class SkfKind1Files : public SkfTest {
 protected:
  void SetUp() override {
    kvtest::ClearSlotEntries();
    g_kind = 1;
    g_fileCalls = 0;
    g_cntDeletes.clear();
    g_cntDeleteResult = 0;
    g_certWrites = 0;
    g_scriptedList = false;
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&TokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotFileCreateViaNameEx>(&FileCreate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotFileFindEx>(&FileFind);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotFileDelete>(&FileDelete);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotFileWrite>(&FileWrite);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotFileEnumName>(&FileEnum);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntDelete>(&CntDelete);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntWriteCert>(&CntWriteCert);
    SkfTest::SetUp();
    const u32 slot = PlugToken(1);
    dev_ = SkfHandleToArg(Connect(slot));
    ASSERT_EQ(KvSKF_CreateApplication(dev_, "KIND1", kSoPin, 8, kUserPin, 5, 0xFF, &app_),
              SAR_OK);
    u32 tries = 0;
    ASSERT_EQ(KvSKF_VerifyPIN(app_, 1, kUserPin, &tries), SAR_OK);
    const BlkProfileTag& profile = slottest::Profile();
    ASSERT_EQ(profile.u4AllowReservedName, 0u);
    prefix_ = profile.szReservedAppPrefix;
    ASSERT_FALSE(prefix_.empty());
  }
  void TearDown() override {
    SkfTest::TearDown();
    kvtest::ClearSlotEntries();
  }
  std::vector<char> List(u32* rv = nullptr) {
    u32 size = 0;
    u32 result = KvSKF_EnumFiles(app_, nullptr, &size);
    std::vector<char> list(size);
    if (result == SAR_OK) result = KvSKF_EnumFiles(app_, list.data(), &size);
    if (rv) *rv = result;
    EXPECT_EQ(size, list.size());
    return list;
  }
  SkfHandleArg dev_ = nullptr;
  SkfHandleArg app_ = nullptr;
  std::string prefix_;
};

TEST_F(SkfKind1Files, ReservedNamesAreRefusedBeforeAnySlotCall) {
  const std::string reserved = prefix_ + "x";
  const u8 data[4] = {1, 2, 3, 4};
  g_fileCalls = 0;
  EXPECT_EQ(KvSKF_CreateFile(app_, reserved.c_str(), 16, 0xFF, 0xFF), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(KvSKF_WriteFile(app_, reserved.c_str(), 0, data, 4), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(KvSKF_DeleteFile(app_, reserved.c_str()), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(KvSKF_CreateFile(app_, prefix_.c_str(), 16, 0xFF, 0xFF), SAR_NOTSUPPORTYETERR)
      << "the prefix itself";
  EXPECT_EQ(g_fileCalls, 0u);
  EXPECT_EQ(SkfCheckReservedFileName(reserved.c_str()), 1u);
  EXPECT_EQ(SkfCheckReservedFileName(prefix_.substr(0, prefix_.size() - 1).c_str()), 0u);
  EXPECT_EQ(SkfCheckReservedFileName(nullptr), 0u);

  // A name that only begins like the prefix is an ordinary one.
  const std::string shorter = prefix_.substr(0, prefix_.size() - 1) + "y";
  EXPECT_EQ(KvSKF_CreateFile(app_, shorter.c_str(), 16, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(KvSKF_WriteFile(app_, shorter.c_str(), 0, data, 4), SAR_OK);
  EXPECT_EQ(KvSKF_DeleteFile(app_, shorter.c_str()), SAR_OK);
  EXPECT_GT(g_fileCalls, 0u);

  // On a kind-2 token the same name is a file like any other.
  g_kind = 2;
  EXPECT_EQ(KvSKF_CreateFile(app_, reserved.c_str(), 16, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(KvSKF_WriteFile(app_, reserved.c_str(), 0, data, 4), SAR_OK);
  EXPECT_EQ(Split(List()), std::vector<std::string>{reserved});
  EXPECT_EQ(KvSKF_DeleteFile(app_, reserved.c_str()), SAR_OK);
}

TEST_F(SkfKind1Files, TheListHidesReservedNames) {
  const std::string reserved = prefix_ + "key";
  g_kind = 2;
  ASSERT_EQ(KvSKF_CreateFile(app_, "alpha", 8, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(KvSKF_CreateFile(app_, reserved.c_str(), 8, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(KvSKF_CreateFile(app_, "omega", 8, 0xFF, 0xFF), SAR_OK);
  std::vector<std::string> all = Split(List());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"alpha", "omega", reserved}));

  g_kind = 1;
  u32 rv = 1;
  const std::vector<char> kept = List(&rv);
  ASSERT_EQ(rv, SAR_OK);
  std::vector<std::string> names = Split(kept);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "omega"}));
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[kept.size() - 1], '\0');
  EXPECT_EQ(kept[kept.size() - 2], '\0') << "the list ends in an empty name";
  u32 size = static_cast<u32>(kept.size()) - 1;
  std::vector<char> shortBuffer(size, 'x');
  EXPECT_EQ(KvSKF_EnumFiles(app_, shortBuffer.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, kept.size());
  EXPECT_EQ(KvSKF_EnumFiles(app_, nullptr, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SkfKind1Files, AListThatFillsItsCapacity) {
  // Names of 99 characters and their NULs up to exactly the capacity, every
  // other one reserved, the last NUL the list's own.
  g_scriptedList = true;
  g_list.clear();
  std::vector<std::string> expected;
  for (u32 i = 0; g_list.size() + 101 <= kListCapacity; ++i) {
    std::string name = (i % 2 ? prefix_ : std::string("n")) + std::to_string(i);
    name.resize(99, 'z');
    if (i % 2 == 0) expected.push_back(name);
    g_list.insert(g_list.end(), name.begin(), name.end());
    g_list.push_back('\0');
  }
  std::string last(kListCapacity - g_list.size() - 1, 'k');
  expected.push_back(last);
  g_list.insert(g_list.end(), last.begin(), last.end());
  g_list.push_back('\0');
  ASSERT_EQ(g_list.size(), kListCapacity);
  u32 rv = 1;
  std::vector<char> kept = List(&rv);
  ASSERT_EQ(rv, SAR_OK);
  EXPECT_EQ(Split(kept), expected);
  size_t size = 1;
  for (const std::string& n : expected) size += n.size() + 1;
  EXPECT_EQ(kept.size(), size);

  // A list of only reserved names leaves the empty list.
  g_list.assign(prefix_.begin(), prefix_.end());
  g_list.insert(g_list.end(), {'\0', '\0'});
  kept = List(&rv);
  ASSERT_EQ(rv, SAR_OK);
  EXPECT_EQ(kept, std::vector<char>{'\0'});

  // A token's list that runs to its capacity without any NUL is read only
  // within its bytes.
  g_list.assign(kListCapacity, 'w');
  kept = List(&rv);
  ASSERT_EQ(rv, SAR_OK);
  EXPECT_EQ(Split(kept), std::vector<std::string>{std::string(kListCapacity, 'w')});
  EXPECT_EQ(kept.size(), kListCapacity + 2);

  // More than the capacity is refused.
  g_list.assign(kListCapacity + 1, '\0');
  kept = List(&rv);
  EXPECT_NE(rv, SAR_OK);
}

TEST_F(SkfKind1Files, CertificateImportReplacesOnKind1Only) {
  kvtest::OpensslDir dir;
  ASSERT_TRUE(dir.ok());
  int status = -1;
  dir.Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", "@k.pem", "-subj", "/CN=kind 1", "-days", "2", "-outform", "DER", "-out",
           "@c.der"},
          &status);
  ASSERT_EQ(status, 0);
  const std::vector<u8> cert = dir.Read("c.der");
  SkfHandleArg cnt = nullptr;
  ASSERT_EQ(KvSKF_CreateContainer(app_, "CERTS", &cnt), SAR_OK);
  const u32 length = static_cast<u32>(cert.size());

  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 1, cert.data(), length), SAR_OK);
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 0, cert.data(), length), SAR_OK);
  EXPECT_EQ(g_cntDeletes, (std::vector<u32>{0x12, 0x11}));
  EXPECT_EQ(g_certWrites, 2u);
  // A certificate in place is replaced.
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 1, cert.data(), length), SAR_OK);
  std::vector<u8> back(length);
  u32 backLen = length;
  EXPECT_EQ(KvSKF_ExportCertificate(cnt, 1, back.data(), &backLen), SAR_OK);
  EXPECT_EQ(back, cert);

  // The deletion's failure ends the import: here the token's refusal for
  // want of the PIN in an application whose verification this process
  // cleared.
  ASSERT_EQ(KvSKF_ClearSecureState(app_), SAR_OK);
  g_cntDeletes.clear();
  g_certWrites = 0;
  g_cntDeleteResult = 0xE0616982;
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 0, cert.data(), length), 0x0A00002Du);
  EXPECT_EQ(g_cntDeletes, std::vector<u32>{0x11});
  EXPECT_EQ(g_certWrites, 0u);
  // In an application verified here, the refusal has the cached PIN proved
  // again and the deletion sent once more: refused again, it ends the import
  // all the same.
  u32 tries = 0;
  ASSERT_EQ(KvSKF_VerifyPIN(app_, 1, kUserPin, &tries), SAR_OK);
  g_cntDeletes.clear();
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 0, cert.data(), length), 0x0A00002Du);
  EXPECT_EQ(g_cntDeletes, (std::vector<u32>{0x11, 0x11}));
  EXPECT_EQ(g_certWrites, 0u);

  // Kind 2 writes at once.
  g_kind = 2;
  g_cntDeletes.clear();
  EXPECT_EQ(KvSKF_ImportCertificate(cnt, 0, cert.data(), length), SAR_OK);
  EXPECT_TRUE(g_cntDeletes.empty());
  EXPECT_EQ(g_certWrites, 1u);
  EXPECT_EQ(KvSKF_CloseContainer(cnt), SAR_OK);
}

// A build without a reserved prefix hides nothing: an empty prefix would
// otherwise begin every name.
TEST(SkfFileListFilter, AnEmptyPrefixKeepsEveryName) {
  const char token[] = {'a', '\0', 'q', 'z', 't', '\0', 'b'};
  const std::vector<char> expected = {'a', '\0', 'q', 'z', 't', '\0', 'b', '\0'};
  u32 size = 0;
  ASSERT_EQ(SkfFilterFileList(token, sizeof token, "", nullptr, &size), 0u);
  ASSERT_EQ(size, expected.size());
  std::vector<char> out(size, 'x');
  ASSERT_EQ(SkfFilterFileList(token, sizeof token, "", out.data(), &size), 0u);
  EXPECT_EQ(out, expected);
  size = 0;
  ASSERT_EQ(SkfFilterFileList(token, sizeof token, "qz", nullptr, &size), 0u);
  out.assign(size, 'x');
  ASSERT_EQ(SkfFilterFileList(token, sizeof token, "qz", out.data(), &size), 0u);
  EXPECT_EQ(out, (std::vector<char>{'a', '\0', 'b', '\0', '\0'}));
}

}  // namespace
