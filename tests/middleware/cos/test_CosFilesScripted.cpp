// File and object operations over the scripted token, where the token's
// answers matter: the read commands of a file in pieces of the largest
// command buffer in their byte layout (count 1024, 1024, 952 at offsets 0,
// 1024, 2048), a piece other than the last answered short, sizes and
// lengths that no file or object can have refused, and an object file
// whose information cannot be read left out of the listing.
#include <cstddef>
#include <cstring>
#include <vector>

#include "CosApduTag.h"
#include "CosContextFixture.h"
#include "CosFunList.h"
#include "CosObjectFiles.h"
#include "CosServices.h"

using namespace costest;

namespace {

constexpr u32 kAppIndex = 1;
constexpr u32 kAppId = 0x0102;
constexpr u32 kShortPiece = 0xE0603102u;
constexpr u32 kBadAnswer = 0xE0602001u;

class FilesScriptedTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    OpenApp(kAppIndex, "APP", kAppId);
    ASSERT_EQ(CosCreateContextLists(ctx_), 0u);
    state_->u4InfoFlags = COS_INFO_FLAG_VALID;
    state_->stInfo.u4MaxBuffer = 1024;
  }
  void TearDown() override {
    for (KvList** list : {&ctx_->pPubKeyRefs, &ctx_->pSessionKeys, &ctx_->pOpenFiles}) {
      KvListDestroy(*list);
      *list = nullptr;
    }
    ContextTest::TearDown();
  }
  // File "F" of 3000 bytes opened by name: its information answered.
  u32 OpenF() {
    Queue(Ok(Hex("00 00 0B B8 00 00 00 FF 00 00 00 FF")));
    u32 handle = 0;
    EXPECT_EQ(CosFileFindEx(kSlot, kAppIndex, "F", &handle), 0u);
    Token().sent.clear();
    return handle;
  }
  // The data bytes of a sent command, behind its 7-byte header.
  static Bytes DataOf(const Bytes& command) { return Bytes(command.begin() + 7, command.end()); }
};

TEST_F(FilesScriptedTest, ReadPiecesInTheirLayout) {
  const u32 handle = OpenF();
  Queue(Ok(Bytes(1024, 0x11)));
  Queue(Ok(Bytes(1024, 0x22)));
  Queue(Ok(Bytes(952, 0x33)));
  std::vector<u8> out(3000);
  ASSERT_EQ(CosFileRead(kSlot, kAppIndex, handle, out.data(), 0, 3000), 0u);
  ASSERT_EQ(Sent().size(), 3u);
  // Application id, offset, count, name length, name.
  EXPECT_EQ(DataOf(Sent()[0].command), Hex("01 02 00 00 04 00 00 01 46"));
  EXPECT_EQ(DataOf(Sent()[1].command), Hex("01 02 04 00 04 00 00 01 46"));
  EXPECT_EQ(DataOf(Sent()[2].command), Hex("01 02 08 00 03 B8 00 01 46"));
  EXPECT_EQ(out[1023], 0x11);
  EXPECT_EQ(out[1024], 0x22);
  EXPECT_EQ(out[2999], 0x33);
}

TEST_F(FilesScriptedTest, ShortPieceBeforeTheLastIsRefused) {
  const u32 handle = OpenF();
  Queue(Ok(Bytes(1000, 0x44)));
  std::vector<u8> out(3000, 0xEE);
  EXPECT_EQ(CosFileRead(kSlot, kAppIndex, handle, out.data(), 0, 3000), kShortPiece);
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(out[999], 0x44);  // the answered bytes stay
  EXPECT_EQ(out[1000], 0x00);  // the rest was zeroed

  // The last piece's count is not checked.
  Token().sent.clear();
  Queue(Ok(Bytes(1024, 1)));
  Queue(Ok(Bytes(10, 2)));
  EXPECT_EQ(CosFileRead(kSlot, kAppIndex, handle, out.data(), 0, 2000), 0u);
  EXPECT_EQ(Sent().size(), 2u);
  // More than was asked for is not believed.
  Queue(Ok(Bytes(101, 3)));
  EXPECT_NE(CosFileRead(kSlot, kAppIndex, handle, out.data(), 0, 100), 0u);
}

// A size or length that no file or object of the token can have is refused
// before a caller allocates by it: a file's size from its information, and
// a container object's length word (the token's key information, kept in
// the record that the user's processes share).
TEST_F(FilesScriptedTest, FalseSizesOfFilesAndObjectsAreRefused) {
  Queue(Ok(Hex("FF FF FF 00 00 00 00 FF 00 00 00 FF")));
  u32 handle = 0;
  EXPECT_EQ(CosFileFindEx(kSlot, kAppIndex, "F", &handle), kBadAnswer);
  // Nothing of it was kept: the next look-up asks the token again.
  Queue(Ok(Hex("00 00 0B B8 00 00 00 FF 00 00 00 FF")));
  ASSERT_EQ(CosFileFindEx(kSlot, kAppIndex, "F", &handle), 0u);
  EXPECT_EQ(Sent().size(), 2u);

  BlkCosCntRecordTag& cnt = ctx_->astCnt[0];
  cnt.u4Id = 0x8000;
  std::strcpy(cnt.szName, "C0");
  std::strcpy(cnt.szAppName, "APP");
  BlkCosSharedCntTag& shared = state_->astCnt[0];
  shared.u4AppId = kAppId;
  shared.u4CntId = 3;
  std::strcpy(shared.szName, "C0");
  shared.u4Flags = COS_CNT_FLAG_INFO;
  // The certificate object of the signature key.
  constexpr u32 kCertObject = 0x10128000;
  const struct {
    u32 word;
    u32 rv;
  } cases[] = {{COS_TAG_OBJECT_MAX, 0}, {COS_TAG_OBJECT_MAX + 1, kBadAnswer},
               {0xFFFFFF00u, kBadAnswer}};
  for (const auto& c : cases) {
    std::memcpy(reinterpret_cast<u8*>(&shared.stSignBlock) +
                    offsetof(BlkCosKeyBlockTag, u4CertObjectLen),
                &c.word, sizeof c.word);
    u32 length = 0;
    EXPECT_EQ(CosObjectRead(kSlot, kAppIndex, kCertObject, nullptr, &length), c.rv) << c.word;
    if (c.rv == 0) {
      EXPECT_EQ(length, c.word);
    }
  }
  // A certificate length beyond what a certificate read takes is not handed
  // on in the container's information.
  for (const u32 certLength : {COS_CERT_MAX, COS_CERT_MAX + 1}) {
    std::memcpy(reinterpret_cast<u8*>(&shared.stExchBlock) + offsetof(BlkCosKeyBlockTag, u4CertLen),
                &certLength, sizeof certLength);
    BlkCosCntGetInfoTag info{};
    EXPECT_EQ(CosCntGetInfo(kSlot, kAppIndex, 0x8000, &info),
              certLength == COS_CERT_MAX ? 0u : kBadAnswer);
  }
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(FilesScriptedTest, ObjectFileWithoutInformationIsLeftOut) {
  Queue(Sw(0x6A94));  // no containers
  Queue(Ok(Hex("4B 56 4F 42 4A 30 30 30 30 30 30 30 30 31 41 32 42 00 "  // KVOBJ000000001A2B
               "4B 56 4F 42 4A 30 30 30 30 30 30 30 34 31 32 33 34 00 "  // KVOBJ000000041234
               "70 6C 61 69 6E 00 00")));                                // plain
  Queue(Sw(0x6A82));
  Queue(Ok(Hex("00 00 00 0A 00 00 00 11 00 00 00 11")));
  u32 handles[4] = {};
  u32 count = 4;
  ASSERT_EQ(CosObjectList(kSlot, kAppIndex, 1, handles, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handles[0], 0x40111234u);
}

}  // namespace
