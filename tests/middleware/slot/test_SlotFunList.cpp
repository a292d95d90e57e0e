// The slot function list record, its writer and the by-name lookup, checked
// against the published table of entry offsets (typed here by hand, not taken
// from the list's own definition).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "SlotFunList.h"
#include "SlotFunListTestSeam.h"

namespace {

// Compares three sources for each entry: the offset typed by hand, the offset the compiler gives
// the member, and the address of the function itself. The record tests work on raw byte buffers:
// WriteHeader puts in the size and version that SlotGetFunctionList is to find, the call fills the
// record, and ReadU32 and ReadPointer take values back out by offset. Buffers are mostly prefilled
// with 0xA5, so bytes the writer left alone can be told from bytes it cleared. The lookup tests
// use the same table to check SlotGetFunctionByName.
struct PublishedEntry {
  const char* name;
  size_t offset;
  void* function;
  size_t memberOffset;
};

// One name yields the text, the function's address and the member's offset, so these cannot drift
// apart, and a name lacking either function or member does not compile. Only the offset is
// independent; entry n, counted from 0, belongs at 8 + 8 * n, so the last, n = 141, is at 1136.
#define ROW(name, offset) \
  {#name, offset, reinterpret_cast<void*>(&name), offsetof(BlkSlotFunListTag, name)}

// Byte offsets of the 142 entries in the published record layout.
const PublishedEntry kPublished[] = {
    ROW(SlotLibInit, 8),
    ROW(SlotLibFinal, 16),
    ROW(SlotList, 24),
    ROW(SlotLock, 32),
    ROW(SlotUnlock, 40),
    ROW(SlotInitToken, 48),
    ROW(SlotGetInfo, 56),
    ROW(SlotGetTokenInfo, 64),
    ROW(SlotGenRand, 72),
    ROW(SlotGetProtectKeyInfo, 80),
    ROW(SlotUpdateProtectKey, 88),
    ROW(SlotChangeLabel, 96),
    ROW(SlotGetCharSetList, 104),
    ROW(SlotGetCharSet, 112),
    ROW(SlotSetCharSet, 120),
    ROW(SlotGetLangIdList, 128),
    ROW(SlotGetLangId, 136),
    ROW(SlotSetLangId, 144),
    ROW(SlotRegDevEventCallback, 152),
    ROW(SlotCntFind, 160),
    ROW(SlotCntCreate, 168),
    ROW(SlotCntDelete, 176),
    ROW(SlotCntList, 184),
    ROW(SlotCntGenKey, 192),
    ROW(SlotCntWriteCert, 200),
    ROW(SlotCntReadCert, 208),
    ROW(SlotCntGetInfo, 216),
    ROW(SlotCntReadPubKey, 224),
    ROW(SlotCntReadEncryptedPubKey, 232),
    ROW(SlotCntWritePubKey, 240),
    ROW(SlotCntWritePriKey, 248),
    ROW(SlotCntEnc, 256),
    ROW(SlotCntDec, 264),
    ROW(SlotCntSignHash, 272),
    ROW(SlotVerifySignHash, 280),
    ROW(SlotVerifyPin, 288),
    ROW(SlotChangePin, 296),
    ROW(SlotCachePinSet, 304),
    ROW(SlotCachePinVerify, 312),
    ROW(SlotHashInit, 320),
    ROW(SlotHashData, 328),
    ROW(SlotHashGetValue, 336),
    ROW(SlotHashSetValue, 344),
    ROW(SlotHashGetDataType, 352),
    ROW(SlotHashRelease, 360),
    ROW(SlotFileCreate, 368),
    ROW(SlotFileDelete, 376),
    ROW(SlotFileFind, 384),
    ROW(SlotFileGetAttr, 392),
    ROW(SlotFileRead, 400),
    ROW(SlotFileWrite, 408),
    ROW(SlotUiGetPin, 416),
    ROW(SlotUiVerifyPin, 424),
    ROW(SlotUiChangePin, 432),
    ROW(SlotUiChangeLabel, 440),
    ROW(SlotUiPrompt, 448),
    ROW(SlotUiSelToken, 456),
    ROW(SlotUiSetLang, 464),
    ROW(SlotGetCfcaId, 472),
    ROW(SlotGetChipSn, 480),
    ROW(SlotGenTempAsymKey, 488),
    ROW(SlotCntEnvImportAsymKey, 496),
    ROW(SlotObjectRead, 504),
    ROW(SlotObjectWrite, 512),
    ROW(SlotSetWarningMsg, 520),
    ROW(SlotGetCosFeatures, 528),
    ROW(SlotSKeyOperationInit, 536),
    ROW(SlotSKeyOperationUpdate, 544),
    ROW(SlotSKeyOperationFinal, 552),
    ROW(SlotFileCreateViaName, 560),
    ROW(SlotFileEnum, 568),
    ROW(SlotFileGetName, 576),
    ROW(SlotObjectList, 584),
    ROW(SlotObjectCreate, 592),
    ROW(SlotObjectDelete, 600),
    ROW(SlotObjectGetKeyPairId, 608),
    ROW(SlotUnblockPin, 616),
    ROW(SlotUiUnblockPin, 624),
    ROW(SlotLockTimeout, 632),
    ROW(SlotGetMediaId, 640),
    ROW(SlotGetPinInfo, 648),
    ROW(SlotCntGetDevSignature, 656),
    ROW(SlotSetFontType, 664),
    ROW(SlotGetFontType, 672),
    ROW(SlotSetParam, 680),
    ROW(SlotGetParam, 688),
    ROW(SlotCntCheckKeypairMatch, 696),
    ROW(SlotUnblockPinEx, 704),
    ROW(SlotSendApduPlus, 712),
    ROW(SlotSelectFile, 720),
    ROW(SlotUnblockPinRemote, 728),
    ROW(SlotGetRemoteAuthParam, 736),
    ROW(SlotInitTokenRemote, 744),
    ROW(SlotGetParamEx, 752),
    ROW(SlotSetParamEx, 760),
    ROW(SlotUiGetRemoteUnblockPin, 768),
    ROW(SlotSet2GSignTimeOut, 776),
    ROW(SlotCntEnvImportAsymKeyWithKeySpec, 784),
    ROW(SlotSendApdu, 792),
    ROW(SlotReset, 800),
    ROW(SlotAppCreate, 808),
    ROW(SlotAppEnum, 816),
    ROW(SlotAppDelete, 824),
    ROW(SlotAppOpen, 832),
    ROW(SlotAppClose, 840),
    ROW(SlotClearSecureState, 848),
    ROW(SlotAppGetInfo, 856),
    ROW(SlotCntListName, 864),
    ROW(SlotCachePinClr, 872),
    ROW(SlotCachePinSetEx, 880),
    ROW(SlotFileCreateViaNameEx, 888),
    ROW(SlotFileGetAttrEx, 896),
    ROW(SlotFileFindEx, 904),
    ROW(SlotFileEnumName, 912),
    ROW(SlotSKeyCreate, 920),
    ROW(SlotSKeyExport, 928),
    ROW(SlotSKeyImport, 936),
    ROW(SlotSKeyDestroy, 944),
    ROW(SlotSKeyFind, 952),
    ROW(SlotSm2KeyAgreeGenData, 960),
    ROW(SlotSm2KeyAgreeGenDataAndKey, 968),
    ROW(SlotSm2KeyAgreeGenKey, 976),
    ROW(SlotObjectFilter, 984),
    ROW(SlotObjectGetCntHandle, 992),
    ROW(SlotGenTempAsymKey2, 1000),
    ROW(SlotCntReadPubKey2, 1008),
    ROW(SlotCntWriteAsymKey, 1016),
    ROW(SlotVerifySignHash2, 1024),
    ROW(SlotCntEnvImportAsymKey2, 1032),
    ROW(SlotObjectGetHandle, 1040),
    ROW(SlotObjectParseHandle, 1048),
    ROW(SlotFpRegister, 1056),
    ROW(SlotFpUnregister, 1064),
    ROW(SlotFpEnum, 1072),
    ROW(SlotFpEnumAlias, 1080),
    ROW(SlotFpGetAlias, 1088),
    ROW(SlotChangeMediaId, 1096),
    ROW(SlotCachePinVerifyEx, 1104),
    ROW(SlotGetRemoteAuthParamEx, 1112),
    ROW(SlotGetIdViaHandle, 1120),
    ROW(SlotSKeyCreateHandle, 1128),
    ROW(SlotGetEvent, 1136),
};

#undef ROW

// 8 header bytes, 142 pointers of 8 bytes and 3 spare pointers: 8 + 1136 + 24 = 1168.
constexpr u32 kSize = 1168;
constexpr u32 kVersion = 0x00060300;

// Copies the bytes instead of dereferencing a cast pointer, because the record may start at an
// address not aligned for u32.
u32 ReadU32(const unsigned char* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Copies as ReadU32 does, for the same reason; the offsets in the table presume pointers of 8
// bytes.
void* ReadPointer(const unsigned char* p) {
  void* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The size goes to offset 0 and the version to offset 4, so p needs at least 8 writable bytes. It
// must run before SlotGetFunctionList, whose result depends on the size found there.
void WriteHeader(unsigned char* p, u32 size, u32 version) {
  std::memcpy(p, &size, 4);
  std::memcpy(p + 4, &version, 4);
}

TEST(SlotFunList, PublishedTableHas142DistinctEntries) {
  ASSERT_EQ(sizeof(kPublished) / sizeof(kPublished[0]), 142u);
  // Sets drop duplicates, so a row pasted twice, or an offset typed twice, leaves fewer than 142
  // elements.
  std::set<size_t> offsets;
  std::set<std::string> names;
  for (const auto& e : kPublished) {
    offsets.insert(e.offset);
    names.insert(e.name);
  }
  EXPECT_EQ(offsets.size(), 142u);
  EXPECT_EQ(names.size(), 142u);
}

TEST(SlotFunList, RecordLayoutMatchesPublishedOffsets) {
  EXPECT_EQ(sizeof(BlkSlotFunListTag), kSize);
  EXPECT_EQ(offsetof(BlkSlotFunListTag, apvSpare), 1144u);
  // This ties the struct to the hand-typed numbers: a member inserted, removed or resized in the
  // middle shifts the ones after it, and each is reported by name.
  for (const auto& e : kPublished) EXPECT_EQ(e.memberOffset, e.offset) << e.name;
}

TEST(SlotFunList, FullRecordGetsEveryEntryAtItsOffset) {
  std::vector<unsigned char> record(kSize, 0xA5);
  // The version passed in is deliberately not kVersion, so finding kVersion afterwards proves that
  // the call wrote it.
  WriteHeader(record.data(), kSize, 0x12345678);
  ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunListTag*>(record.data())), 0u);
  EXPECT_EQ(ReadU32(record.data()), kSize);
  EXPECT_EQ(ReadU32(record.data() + 4), kVersion);
  for (const auto& e : kPublished) {
    EXPECT_EQ(ReadPointer(record.data() + e.offset), e.function) << e.name;
    // Without this, a function address of null would match an entry that was merely cleared.
    EXPECT_NE(e.function, nullptr) << e.name;
  }
  // The three spare pointers held 0xA5 bytes before the call, so null here means they were
  // cleared, not skipped.
  for (size_t spare : {1144u, 1152u, 1160u})
    EXPECT_EQ(ReadPointer(record.data() + spare), nullptr) << spare;
}

TEST(SlotFunList, ShortRecordGetsItsOwnSizeVersionAndFirstEntriesOnly) {
  std::vector<unsigned char> buffer(64, 0xA5);
  // 24 bytes hold the header and exactly two pointers, at 8 and 16. The record keeps its own size
  // and version, unlike a full one.
  WriteHeader(buffer.data(), 24, 0x00050000);
  ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunListTag*>(buffer.data())), 0u);
  EXPECT_EQ(ReadU32(buffer.data()), 24u);
  EXPECT_EQ(ReadU32(buffer.data() + 4), 0x00050000u);
  EXPECT_EQ(ReadPointer(buffer.data() + 8), reinterpret_cast<void*>(&SlotLibInit));
  EXPECT_EQ(ReadPointer(buffer.data() + 16), reinterpret_cast<void*>(&SlotLibFinal));
  // The 40 bytes after the stated size belong to the caller and must keep their fill.
  for (size_t i = 24; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
}

TEST(SlotFunList, LargerRecordIsClearedAndGetsThisVersion) {
  // The 16 bytes past the stated 2000 act as a guard against clearing too far.
  std::vector<unsigned char> record(2000 + 16, 0xA5);
  WriteHeader(record.data(), 2000, 0x00070000);
  ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunListTag*>(record.data())), 0u);
  // The size comes back as 1168, not 2000, so the caller can learn how much of its record is in
  // use.
  EXPECT_EQ(ReadU32(record.data()), kSize);
  EXPECT_EQ(ReadU32(record.data() + 4), kVersion);
  EXPECT_EQ(ReadPointer(record.data() + 1136), reinterpret_cast<void*>(&SlotGetEvent));
  // Bytes 1168 to 1999 lie within the caller's record but beyond the known entries, and so must be
  // zero.
  for (size_t i = kSize; i < 2000; ++i) ASSERT_EQ(record[i], 0) << "byte " << i;
  for (size_t i = 2000; i < record.size(); ++i) ASSERT_EQ(record[i], 0xA5) << "byte " << i;
}

TEST(SlotFunList, RecordAtAnOddAddress) {
  std::vector<unsigned char> buffer(kSize + 8, 0);
  // The vector's storage is aligned for ordinary types, so 3 bytes further on, neither the u32
  // fields nor the pointers are aligned. The 8 extra bytes leave room for the shift: 3 + 1168 =
  // 1171 of 1176.
  unsigned char* record = buffer.data() + 3;
  WriteHeader(record, kSize, kVersion);
  ASSERT_EQ(SlotGetFunctionList(reinterpret_cast<BlkSlotFunListTag*>(record)), 0u);
  EXPECT_EQ(ReadU32(record), kSize);
  // Entry 33 lies at 8 + 8 * 33 = 272, the offset listed for SlotCntSignHash.
  EXPECT_EQ(ReadPointer(record + 8 + 8 * 33), reinterpret_cast<void*>(&SlotCntSignHash));
}

TEST(SlotFunList, NullRecordIsRefused) {
  EXPECT_EQ(SlotGetFunctionList(nullptr), 0xE0603004u);
}

TEST(SlotFunList, ByNameFindsEveryPublishedEntry) {
  for (const auto& e : kPublished) EXPECT_EQ(SlotGetFunctionByName(e.name), e.function) << e.name;
}

TEST(SlotFunList, ByNameRefusals) {
  // The exact name is found first, so the refusals below come from the small changes made to it.
  EXPECT_EQ(SlotGetFunctionByName("SlotCntSignHash"),
            reinterpret_cast<void*>(&SlotCntSignHash));
  // Kept in a variable because the table below stores only its c_str pointer, which must stay
  // valid through the loop.
  const std::string longName(65, 'S');
  // The match must be exact in case and length: other casings, one letter missing, one added at
  // either end, an empty name, an overlong one and null all give null.
  const struct {
    const char* name;
  } cases[] = {{"slotcntsignhash"}, {"SLOTCNTSIGNHASH"}, {""}, {"SlotCntSignHas"},
               {"SlotCntSignHashX"}, {"XSlotCntSignHash"}, {longName.c_str()}, {nullptr}};
  for (const auto& c : cases)
    EXPECT_EQ(SlotGetFunctionByName(c.name), nullptr) << (c.name ? c.name : "(null)");
}

}  // namespace
