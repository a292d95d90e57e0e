// The card-OS operation table: every operation at the byte offset that the
// slot layer calls it at, the getter's size and version rules, and the
// operations this driver does not offer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CosFunList.h"

namespace {

// One row of the expected layout. The operations have different signatures, so they are kept as
// one generic function pointer type; a pointer in this form may be compared but must not be
// called. The rows run from 8 to 1016 in steps of 8: the size and version fields take the first 8
// bytes, and with 8-byte pointers the operation with index i sits at offset 8 x i.
struct Position {
  u32 offset;
  void (*operation)();
};

// The offsets the slot layer uses, one row per operation.
const Position kPositions[] = {
    {8, reinterpret_cast<void (*)()>(&CosOpen)},
    {16, reinterpret_cast<void (*)()>(&CosClose)},
    {24, reinterpret_cast<void (*)()>(&CosRelease)},
    {32, reinterpret_cast<void (*)()>(&CosGetEvent)},
    {40, reinterpret_cast<void (*)()>(&CosNotifyChange)},
    {48, reinterpret_cast<void (*)()>(&CosHandleEvent)},
    {56, reinterpret_cast<void (*)()>(&CosGetUsbId)},
    {64, reinterpret_cast<void (*)()>(&CosInitToken)},
    {72, reinterpret_cast<void (*)()>(&CosGetRemoteAuthParam)},
    {80, reinterpret_cast<void (*)()>(&CosInitTokenRemote)},
    {88, reinterpret_cast<void (*)()>(&CosGetTokenInfo)},
    {96, reinterpret_cast<void (*)()>(&CosGetParamEx)},
    {104, reinterpret_cast<void (*)()>(&CosGenRand)},
    {112, reinterpret_cast<void (*)()>(&CosGetProtectKeyInfo)},
    {120, reinterpret_cast<void (*)()>(&CosUpdateProtectKey)},
    {128, reinterpret_cast<void (*)()>(&CosChangeLabel)},
    {136, reinterpret_cast<void (*)()>(&CosGetCharSetList)},
    {144, reinterpret_cast<void (*)()>(&CosGetCharSet)},
    {152, reinterpret_cast<void (*)()>(&CosSetCharSet)},
    {160, reinterpret_cast<void (*)()>(&CosGetLangIdList)},
    {168, reinterpret_cast<void (*)()>(&CosGetLangId)},
    {176, reinterpret_cast<void (*)()>(&CosSetLangId)},
    {184, reinterpret_cast<void (*)()>(&CosSetWarningMsg)},
    {192, reinterpret_cast<void (*)()>(&CosGetWarningMsg)},
    {200, reinterpret_cast<void (*)()>(&CosGetMediaId)},
    {208, reinterpret_cast<void (*)()>(&CosSendApdu)},
    {216, reinterpret_cast<void (*)()>(&CosReset)},
    {224, reinterpret_cast<void (*)()>(&CosSelectFile)},
    {232, reinterpret_cast<void (*)()>(&CosGetParam)},
    {240, reinterpret_cast<void (*)()>(&CosSetParam)},
    {248, reinterpret_cast<void (*)()>(&CosSet2GSignTimeOut)},
    {256, reinterpret_cast<void (*)()>(&CosGenTempAsymKey2)},
    {264, reinterpret_cast<void (*)()>(&CosGetUiParam)},
    {272, reinterpret_cast<void (*)()>(&CosAppCreate)},
    {280, reinterpret_cast<void (*)()>(&CosAppEnum)},
    {288, reinterpret_cast<void (*)()>(&CosAppDelete)},
    {296, reinterpret_cast<void (*)()>(&CosAppOpen)},
    {304, reinterpret_cast<void (*)()>(&CosGetAppId)},
    {312, reinterpret_cast<void (*)()>(&CosAppClose)},
    {320, reinterpret_cast<void (*)()>(&CosClearSecureState)},
    {328, reinterpret_cast<void (*)()>(&CosAppGetInfo)},
    {336, reinterpret_cast<void (*)()>(&CosGetCntId)},
    {344, reinterpret_cast<void (*)()>(&CosCntList)},
    {352, reinterpret_cast<void (*)()>(&CosCntListName)},
    {360, reinterpret_cast<void (*)()>(&CosCntFind)},
    {368, reinterpret_cast<void (*)()>(&CosCntCreate)},
    {376, reinterpret_cast<void (*)()>(&CosCntDelete)},
    {384, reinterpret_cast<void (*)()>(&CosCntGenKey)},
    {392, reinterpret_cast<void (*)()>(&CosCntWriteCert)},
    {400, reinterpret_cast<void (*)()>(&CosCntReadCert)},
    {408, reinterpret_cast<void (*)()>(&CosCntGetInfo)},
    {416, reinterpret_cast<void (*)()>(&CosCntReadPubKey)},
    {424, reinterpret_cast<void (*)()>(&CosCntReadEncryptedPubKey)},
    {432, reinterpret_cast<void (*)()>(&CosCntImportPlainKey)},
    {440, reinterpret_cast<void (*)()>(&CosCntEnc)},
    {448, reinterpret_cast<void (*)()>(&CosCntDec)},
    {456, reinterpret_cast<void (*)()>(&CosCntSignHash)},
    {464, reinterpret_cast<void (*)()>(&CosCntSignHashEx)},
    {472, reinterpret_cast<void (*)()>(&CosVerifySignHash2)},
    {480, reinterpret_cast<void (*)()>(&CosVerifySignHash)},
    {488, reinterpret_cast<void (*)()>(&CosCntEnvImportAsymKey2)},
    {496, reinterpret_cast<void (*)()>(&CosCntGetDevSignature)},
    {504, reinterpret_cast<void (*)()>(&CosCntGetKeyUsage)},
    {512, reinterpret_cast<void (*)()>(&CosCntCheckKeypairMatch)},
    {520, reinterpret_cast<void (*)()>(&CosDevVerifyPin)},
    {528, reinterpret_cast<void (*)()>(&CosDevChangePin)},
    {536, reinterpret_cast<void (*)()>(&CosPinToBlock)},
    {544, reinterpret_cast<void (*)()>(&CosVerifyPin)},
    {552, reinterpret_cast<void (*)()>(&CosChangePin)},
    {560, reinterpret_cast<void (*)()>(&CosUnblockPin)},
    {568, reinterpret_cast<void (*)()>(&CosUnblockPinRemote)},
    {576, reinterpret_cast<void (*)()>(&CosPinCacheGet)},
    {584, reinterpret_cast<void (*)()>(&CosPinCacheSet)},
    {592, reinterpret_cast<void (*)()>(&CosPinCacheClear)},
    {600, reinterpret_cast<void (*)()>(&CosPinStateReset)},
    {608, reinterpret_cast<void (*)()>(&CosGetPinInfo)},
    {616, reinterpret_cast<void (*)()>(&CosAppLogout)},
    {624, reinterpret_cast<void (*)()>(&CosHashInit)},
    {632, reinterpret_cast<void (*)()>(&CosHashUpdate)},
    {640, reinterpret_cast<void (*)()>(&CosHashFinal)},
    {648, reinterpret_cast<void (*)()>(&CosFileCreate)},
    {656, reinterpret_cast<void (*)()>(&CosFileDelete)},
    {664, reinterpret_cast<void (*)()>(&CosFileFind)},
    {672, reinterpret_cast<void (*)()>(&CosFileFindEx)},
    {680, reinterpret_cast<void (*)()>(&CosFileGetAttr)},
    {688, reinterpret_cast<void (*)()>(&CosFileGetAttrEx)},
    {696, reinterpret_cast<void (*)()>(&CosFileRead)},
    {704, reinterpret_cast<void (*)()>(&CosFileWrite)},
    {712, reinterpret_cast<void (*)()>(&CosFileCreateViaName)},
    {720, reinterpret_cast<void (*)()>(&CosFileCreateViaNameEx)},
    {728, reinterpret_cast<void (*)()>(&CosFileEnum)},
    {736, reinterpret_cast<void (*)()>(&CosFileEnumName)},
    {744, reinterpret_cast<void (*)()>(&CosFileGetName)},
    {752, reinterpret_cast<void (*)()>(&CosSKeyCreate)},
    {760, reinterpret_cast<void (*)()>(&CosSKeyCreateHandle)},
    {768, reinterpret_cast<void (*)()>(&CosSKeyExport)},
    {776, reinterpret_cast<void (*)()>(&CosSKeyImport)},
    {784, reinterpret_cast<void (*)()>(&CosSKeyDestroy)},
    {792, reinterpret_cast<void (*)()>(&CosSKeyOperationInit)},
    {800, reinterpret_cast<void (*)()>(&CosSKeyOperationUpdate)},
    {808, reinterpret_cast<void (*)()>(&CosSKeyOperationFinal)},
    {816, reinterpret_cast<void (*)()>(&CosSm2KeyAgreeGenData)},
    {824, reinterpret_cast<void (*)()>(&CosSm2KeyAgreeGenDataAndKey)},
    {832, reinterpret_cast<void (*)()>(&CosSm2KeyAgreeGenKey)},
    {840, reinterpret_cast<void (*)()>(&CosObjectList)},
    {848, reinterpret_cast<void (*)()>(&CosObjectFilter)},
    {856, reinterpret_cast<void (*)()>(&CosObjectRead)},
    {864, reinterpret_cast<void (*)()>(&CosObjectWrite)},
    {872, reinterpret_cast<void (*)()>(&CosObjectCreate)},
    {880, reinterpret_cast<void (*)()>(&CosObjectDelete)},
    {888, reinterpret_cast<void (*)()>(&CosObjectGetKeyPairId)},
    {896, reinterpret_cast<void (*)()>(&CosObjectGetCntHandle)},
    {904, reinterpret_cast<void (*)()>(&CosSKeyFind)},
    {912, reinterpret_cast<void (*)()>(&CosSetParamEx4)},
    {920, reinterpret_cast<void (*)()>(&CosSetParamEx6)},
    {928, reinterpret_cast<void (*)()>(&CosSetParamEx5)},
    {936, reinterpret_cast<void (*)()>(&CosFpRegister)},
    {944, reinterpret_cast<void (*)()>(&CosFpUnregister)},
    {952, reinterpret_cast<void (*)()>(&CosFpEnum)},
    {960, reinterpret_cast<void (*)()>(&CosFpGetAlias)},
    {968, reinterpret_cast<void (*)()>(&CosFpEnumAlias)},
    {976, reinterpret_cast<void (*)()>(&CosFpVerify)},
    {984, reinterpret_cast<void (*)()>(&CosFpVerifyHmac)},
    {992, reinterpret_cast<void (*)()>(&CosFpSetAlias)},
    {1000, reinterpret_cast<void (*)()>(&CosChangeMediaId)},
    {1008, reinterpret_cast<void (*)()>(&CosSetParamExData)},
    {1016, reinterpret_cast<void (*)()>(&CosReserved127)},
};

// Reads one of the two 32-bit header fields, size at 0 and version at 4. The copy avoids reading a
// byte buffer through a u32 pointer; there is no bound check, so offset + 4 must lie within the
// record.
u32 EntryAt(const std::vector<u8>& record, u32 offset) {
  u32 value = 0;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// The declaration reads from the inside out: a function of a record and an offset that returns a
// pointer to a function without parameters.
void (*OperationAt(const std::vector<u8>& record, u32 offset))() {
  void (*operation)() = nullptr;
  // Copies as many bytes as a function pointer has, so the record must reach at least that far
  // past the offset; the 16-byte record just allows offset 8.
  std::memcpy(&operation, record.data() + offset, sizeof operation);
  return operation;
}

// Builds what a caller hands to the getter: its own size and version in the header, and a body of
// 0xA5, so that bytes the getter wrote or cleared differ from those it left alone.
std::vector<u8> Preset(u32 size, u32 version) {
  // The buffer has at least 8 bytes even for a smaller size, because the two header fields are
  // written in any case.
  std::vector<u8> record(size < 8 ? 8 : size, 0xA5);
  // The size field keeps the requested value and not the length of the buffer, so the two differ
  // for sizes below 8.
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &version, 4);
  return record;
}

TEST(CosFunList, EveryOperationSitsAtItsOffset) {
  // Ties the number of rows to the number of operations; an operation added to the list without a
  // row here fails at once instead of going unchecked.
  ASSERT_EQ(sizeof kPositions / sizeof kPositions[0], COS_FUN_LIST_OPERATIONS);
  auto record = Preset(COS_FUN_LIST_SIZE, COS_FUN_LIST_VERSION);
  ASSERT_EQ(CosGetFunctionListByKind(2, reinterpret_cast<BlkCosFunListTag*>(record.data())), 0u);
  // 1024 is the 8 header bytes plus 127 pointers of 8 bytes.
  EXPECT_EQ(EntryAt(record, 0), 1024u);
  EXPECT_EQ(EntryAt(record, 4), 0x01000000u);
  for (const Position& position : kPositions) {
    // The offset is printed with a failure, since the loop would not otherwise tell which row is
    // wrong.
    EXPECT_EQ(OperationAt(record, position.offset), position.operation) << position.offset;
  }
}

// Sixteen bytes hold the header and exactly one pointer, the smallest size that is accepted. The
// getter fills just that entry and leaves the caller's size 16 and version 7 as they were, unlike
// the longer records, whose header it overwrites.
TEST(CosFunList, ShortRecordGetsItsShareAndKeepsItsHeader) {
  auto record = Preset(16, 0x00000007);
  ASSERT_EQ(CosGetFunctionListByKind(2, reinterpret_cast<BlkCosFunListTag*>(record.data())), 0u);
  EXPECT_EQ(EntryAt(record, 0), 16u);
  EXPECT_EQ(EntryAt(record, 4), 7u);
  // The first operation ends exactly at the end of the buffer; writing a second one would run past
  // the allocation.
  EXPECT_EQ(OperationAt(record, 8), reinterpret_cast<void (*)()>(&CosOpen));
}

// A caller built for a larger table learns the real extent from the header: 1100 becomes 1024 and
// version 9 becomes the driver's own. It must take the size from there and not from what it asked
// for.
TEST(CosFunList, LongRecordGetsTheTableAndZerosBeyond) {
  auto record = Preset(1100, 0x00000009);
  ASSERT_EQ(CosGetFunctionListByKind(2, reinterpret_cast<BlkCosFunListTag*>(record.data())), 0u);
  EXPECT_EQ(EntryAt(record, 0), 1024u);
  EXPECT_EQ(EntryAt(record, 4), 0x01000000u);
  EXPECT_EQ(OperationAt(record, 1016), reinterpret_cast<void (*)()>(&CosReserved127));
  // The 76 bytes from 1024 to 1099 held 0xA5 before the call, so zeros prove that the getter
  // cleared them. A caller that looks at a later entry finds a null pointer there.
  for (size_t i = 1024; i < record.size(); ++i) EXPECT_EQ(record[i], 0) << i;
}

// A refusal has to come before the first write. Kind 1 has a code of its own, which tells a known
// kind without a driver from a number that is no kind at all.
TEST(CosFunList, RefusedRequestsLeaveTheRecordAlone) {
  struct Case {
    u32 kind;
    u32 size;
    u32 expected;
  };
  const Case cases[] = {
      {1, 1024, COS_ERR_NO_DRIVER},     // no kind-1 driver in this build
      {0, 1024, COS_ERR_BAD_ARGUMENT},  // no such kind
      {3, 1024, COS_ERR_BAD_ARGUMENT},
      {2, 15, COS_ERR_BAD_ARGUMENT},    // too short for size, version and one entry
      {2, 0, COS_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    // The buffer is never shorter than 16 bytes, even when the case claims less, so a getter that
    // wrongly accepted the size would spoil the comparison below and not the memory behind the
    // buffer.
    auto record = Preset(c.size < 16 ? 16 : c.size, 0x55);
    // Preset has written the buffer's length, which is 16 for the cases with 15 and 0; the size
    // under test has to replace it.
    std::memcpy(record.data(), &c.size, 4);
    // A copy of the whole record, taken after the header is final, so that the comparison covers
    // the header and the pattern behind it.
    const auto before = record;
    EXPECT_EQ(CosGetFunctionListByKind(c.kind, reinterpret_cast<BlkCosFunListTag*>(record.data())),
              c.expected)
        << c.kind << " " << c.size;
    EXPECT_EQ(record, before);
  }
  // Outside the table of cases, as there is no record to compare afterwards.
  EXPECT_EQ(CosGetFunctionListByKind(2, nullptr), COS_ERR_BAD_ARGUMENT);
}

// The operations that are not offered still have an entry, so the slot layer can call them without
// a null check and gets an error code back.
TEST(CosFunList, UnofferedOperationsAnswerTheirCodeWithNullArguments) {
  // Cleared first, so that the size still being 0 after the call shows that this getter fills in
  // the operations and leaves the header alone. The getter by kind, in contrast, sets the header
  // for a full-size record.
  BlkCosFunListTag list{};
  ASSERT_EQ(CosGetFunctionList(&list), 0u);
  EXPECT_EQ(list.u4Size, 0u);  // size and version are the caller's business
  // Every pointer and number zero: the stubs must not look at them.
  using Widest = u32 (*)(u64, u64, u64, u64, u64, u64);
  const u32 unoffered[] = {
COS_FUN_INDEX_CosInitTokenRemote, COS_FUN_INDEX_CosGetParamEx, COS_FUN_INDEX_CosGetProtectKeyInfo, COS_FUN_INDEX_CosUpdateProtectKey, COS_FUN_INDEX_CosGetCharSetList, COS_FUN_INDEX_CosGetCharSet, COS_FUN_INDEX_CosSetCharSet, COS_FUN_INDEX_CosGetLangIdList, COS_FUN_INDEX_CosGetLangId, COS_FUN_INDEX_CosSetLangId, COS_FUN_INDEX_CosSelectFile, COS_FUN_INDEX_CosGetParam, COS_FUN_INDEX_CosSetParam, COS_FUN_INDEX_CosSet2GSignTimeOut, COS_FUN_INDEX_CosCntReadEncryptedPubKey, COS_FUN_INDEX_CosCntSignHashEx, COS_FUN_INDEX_CosCntGetDevSignature, COS_FUN_INDEX_CosCntCheckKeypairMatch, COS_FUN_INDEX_CosHashInit, COS_FUN_INDEX_CosHashUpdate, COS_FUN_INDEX_CosHashFinal, COS_FUN_INDEX_CosFileCreate, COS_FUN_INDEX_CosFileFind, COS_FUN_INDEX_CosFileGetAttr, COS_FUN_INDEX_CosFileCreateViaName, COS_FUN_INDEX_CosFileEnum, COS_FUN_INDEX_CosSKeyFind, COS_FUN_INDEX_CosSetParamExData, COS_FUN_INDEX_CosReserved127
  };
  // A fixed count, so that an entry lost from the list above is noticed and does not just shrink
  // the test.
  ASSERT_EQ(sizeof unoffered / sizeof unoffered[0], 29u);
  for (const u32 index : unoffered) {
    // The entries are found by index here and not by byte offset; a failure prints the index.
    EXPECT_EQ(CosOperation<Widest>(list, index)(0, 0, 0, 0, 0, 0), 0xE0603001u) << index;
  }
  // Kept out of the list above because it answers with a different code from the other 29.
  EXPECT_EQ(CosOperation<Widest>(list, COS_FUN_INDEX_CosGenTempAsymKey2)(0, 0, 0, 0, 0, 0),
            0xE0600013u);
}

}  // namespace
