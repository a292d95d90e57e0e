// Commands on the files of an application (create, delete, list,
// attributes, read, write) and on its containers (create, open, close, list,
// delete, information, certificate write and read). All go the plain road.
#include <cstring>
#include <new>
#include <vector>

#include "CosCommand.h"
#include "CosObjectFiles.h"
#include "KvCore.h"
#include "KvSafeStr.h"

using cosapdu::Answer;
using cosapdu::Command;
using cosapdu::Road;
using cosapdu::Send;

namespace {

// Longest container name in bytes, without a NUL.
constexpr u32 kMaxContainerName = 64;
// Three 32-bit words: size, read rights and write rights.
constexpr u32 kFileInfoAnswer = 12;
constexpr u32 kCertLengthField = 4;
// FFFFFF, the highest offset that fits into 24 bits.
constexpr u32 kLargestOffset = COS_FILE_SIZE_MAX - 1;

bool ContainerName(const char* name, u32 len) {
  // The length is the caller's count; the name is not searched for a NUL.
  return name && len >= 1 && len <= kMaxContainerName;
}

// Commands addressed by the application id in P1 P2 with a name as data.
u32 SendAppName(u32 slotId, u32 row, u32 appId, const char* name, u32 len, Answer* answer) {
  Command command(CosApduHeaderTable[row]);
  // P1 takes the high byte of the id and P2 the low one, so the data field holds nothing but the
  // name.
  command.SetByte(2, static_cast<u8>(appId >> 8));
  command.SetByte(3, static_cast<u8>(appId));
  command.Put(name, len);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, answer);
}

// Commands with the application id and a container name as data.
u32 SendContainerName(u32 slotId, u32 row, u32 appId, const char* name, u32 len,
                      Answer* answer) {
  Command command(CosApduHeaderTable[row]);
  // The id goes before the name without a length between them: the token can take the name as all
  // that follows the first two bytes.
  command.PutU16(appId);
  command.Put(name, len);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, answer);
}

// Commands with the application and container ids as their only data.
u32 SendContainerIds(u32 slotId, u32 row, u8 p1, u32 appId, u32 cntId, Answer* answer) {
  Command command(CosApduHeaderTable[row]);
  // P1 tells the key spec when a certificate is read and is 0 when a container is closed.
  command.SetByte(2, p1);
  command.PutU16(appId);
  command.PutU16(cntId);
  return Send(slotId, Road::kPlain, command, answer);
}

u32 ContainerIdFrom(const Answer& answer, u32* pCntId) {
  // Answers under two bytes are refused and leave *pCntId as it was.
  if (answer.Length() < 2) return COS_ERR_BAD_ANSWER;
  *pCntId = cosapdu::LoadBe16(answer.Data());
  return KV_OK;
}

// The offset of a file command: bits 16 to 23 in P2, the low 16 bits in the
// data field. Offsets beyond 24 bits cannot be sent.
bool PutOffset(Command* command, u32 offset) {
  // Offset 0x012345 puts 01 into P2 and 23 45 into the data field. The low half is appended where
  // the command stands, so callers must put the application id first.
  if (offset > kLargestOffset) return false;
  command->SetByte(3, offset >= 0x10000u ? static_cast<u8>(offset >> 16) : 0);
  command->PutU16(offset);
  return true;
}

void PutListApp(Command* command, u32 row, u32 appId) {
  // The file listing carries the id in P1 and P2, the container listing carries it as data. A new
  // row falls into the second form unless it is named here.
  if (row == COS_ROW_ENUM_FILE) {
    command->SetByte(2, static_cast<u8>(appId >> 8));
    command->SetByte(3, static_cast<u8>(appId));
  } else {
    command->PutU16(appId);
  }
}

u32 ListByApp(u32 slotId, u32 row, u32 appId, Answer* answer) {
  Command command(CosApduHeaderTable[row]);
  PutListApp(&command, row, appId);
  return Send(slotId, Road::kPlain, command, answer);
}

}  // namespace

extern "C" {

// The record comes by value, so the caller's copy stays as it is.
u32 CosApduCreateFile(u32 slotId, u32 appId, BlkCosFileAttrTag attr, u32 nameForm) {
  Command command(CosApduHeaderTable[COS_ROW_CREATE_FILE]);
  command.SetByte(2, static_cast<u8>(appId >> 8));
  command.SetByte(3, static_cast<u8>(appId));
  // The whole name field is sent whatever the length of the name, so the bytes behind the name
  // reach the token as well and the caller should have zeroed them.
  command.Put(attr.szFileName, sizeof attr.szFileName);
  // Form 1 has a second name field of 32 bytes between the name and the size; it is sent as zeros.
  // The length set at the end fits either form.
  if (nameForm == 1) {
    static const u8 kNoLongName[32] = {};
    command.Put(kNoLongName, sizeof kNoLongName);
  }
  command.PutU32(attr.u4FileSize);
  command.PutU32(attr.u4ReadRights);
  command.PutU32(attr.u4WriteRights);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduDeleteFile(u32 slotId, u32 appId, const char* name, u32 len) {
  if (!name) return COS_ERR_BAD_PARAM;
  return SendAppName(slotId, COS_ROW_DELETE_FILE, appId, name, len, nullptr);
}

// The list of names outgrows one command answer (512 files of 33 bytes): it
// is received, continuations appended, into a buffer of the largest list.
u32 CosApduEnumFile(u32 slotId, u32 appId, u8* out, u32* pLen) {
  if (!pLen) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_ENUM_FILE]);
  PutListApp(&command, COS_ROW_ENUM_FILE, appId);
  std::vector<u8> listing;
  try {
    // The size is 512 names of 33 bytes and one closing NUL: 16896 + 1 = 16897. A failed
    // allocation is turned into an error code here because no exception may leave a C interface.
    listing.assign(COS_FILE_LIST_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return COS_ERR_LIST_MEMORY;
  }
  // Goes in as the room in the buffer and comes back as the bytes received; the latter is what is
  // handed on below.
  u32 length = COS_FILE_LIST_SIZE;
  const u32 rv = CosTransmit(slotId, 0xFFFF, 0xFFFF, command.Bytes(), command.Length(),
                             listing.data(), &length);
  if (rv != KV_OK) return rv;
  return KvGetReturnData(listing.data(), length, out, pLen);
}

u32 CosApduGetFileInfo(u32 slotId, u32 appId, const char* name, u32 len,
                       BlkCosFileAttrTag* pAttr) {
  if (!name || !pAttr) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = SendAppName(slotId, COS_ROW_GET_FILE_INFO, appId, name, len, &answer);
  if (rv != KV_OK) return rv;
  // The length must match exactly, so the three words below are read within the answer. On an
  // error *pAttr is not touched.
  if (answer.Length() != kFileInfoAnswer) return COS_ERR_BAD_ANSWER;
  // A size no file command reaches is no file's: callers allocate by it.
  const u32 size = cosapdu::LoadBe32(answer.Data());
  // A size of 0x1000000 still passes, because its last byte lies at the largest offset that can be
  // sent; one byte more is refused.
  if (size > COS_FILE_SIZE_MAX) return COS_ERR_BAD_ANSWER;
  std::memset(pAttr, 0, sizeof *pAttr);
  // A name longer than the field leaves it empty.
  KvMemCopy(pAttr->szFileName, sizeof pAttr->szFileName, name, len);
  pAttr->u4FileSize = size;
  pAttr->u4ReadRights = cosapdu::LoadBe32(answer.Data() + 4);
  pAttr->u4WriteRights = cosapdu::LoadBe32(answer.Data() + 8);
  return KV_OK;
}

u32 CosApduReadFile(u32 slotId, u32 appId, const char* name, u32 nameLen, u32 offset, u32 count,
                    u8* out, u32* pLen) {
  // Both lengths travel as 16-bit fields. A larger value would be cut to its low half and no
  // longer fit the bytes sent, so it is refused first.
  if (!name || !pLen || nameLen > 0xFFFFu || count > 0xFFFFu) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_READ_FILE]);
  // The data field is read by position: application id, low offset, count, name length, name. The
  // order of these calls is the format.
  command.PutU16(appId);
  if (!PutOffset(&command, offset)) return COS_ERR_BAD_PARAM;
  command.PutU16(count);
  command.PutU16(nameLen);
  command.Put(name, nameLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // A token that sends more than was asked for is not believed.
  if (count != 0 && answer.Length() > count) return COS_ERR_BAD_ANSWER;
  return cosapdu::ReturnAnswer(answer, out, pLen);
}

u32 CosApduWriteFile(u32 slotId, u32 appId, const char* name, u32 nameLen, u32 offset,
                     const u8* data, u32 dataLen) {
  // Null data is allowed for an empty write, where dataLen is 0.
  if (!name || (!data && dataLen != 0) || nameLen > 0xFFFFu || dataLen > 0xFFFFu)
    return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_WRITE_FILE]);
  command.PutU16(appId);
  if (!PutOffset(&command, offset)) return COS_ERR_BAD_PARAM;
  // Each of the two byte strings has its own length in front, as the token could not tell
  // otherwise where the name ends and the data starts.
  command.PutU16(nameLen);
  command.Put(name, nameLen);
  command.PutU16(dataLen);
  command.Put(data, dataLen);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduOpenContainer(u32 slotId, u32 appId, const char* name, u32 len, u32* pCntId) {
  if (!ContainerName(name, len) || !pCntId) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = SendContainerName(slotId, COS_ROW_OPEN_CONTAINER, appId, name, len, &answer);
  if (rv != KV_OK) return rv;
  return ContainerIdFrom(answer, pCntId);
}

u32 CosApduCreateContainer(u32 slotId, u32 appId, const char* name, u32 len, u32* pCntId) {
  if (!ContainerName(name, len) || !pCntId) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = SendContainerName(slotId, COS_ROW_CREATE_CONTAINER, appId, name, len, &answer);
  // An existing container is opened instead.
  if (cosapdu::IsStatus(rv, 0x6E02)) return CosApduOpenContainer(slotId, appId, name, len, pCntId);
  if (rv != KV_OK) return rv;
  return ContainerIdFrom(answer, pCntId);
}

u32 CosApduCloseContainer(u32 slotId, u32 appId, u32 cntId) {
  return SendContainerIds(slotId, COS_ROW_CLOSE_CONTAINER, 0, appId, cntId, nullptr);
}

u32 CosApduEnumContainer(u32 slotId, u32 appId, u8* out, u32* pLen) {
  if (!out || !pLen) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = ListByApp(slotId, COS_ROW_ENUM_CONTAINER, appId, &answer);
  // Status 6A94 stands for an application without containers and is answered as an empty list.
  if (cosapdu::IsStatus(rv, 0x6A94)) return cosapdu::ReturnEmptyList(out, pLen);
  if (rv != KV_OK) return rv;
  return cosapdu::ReturnAnswer(answer, out, pLen);
}

u32 CosApduDeleteContainer(u32 slotId, u32 appId, const char* name, u32 len) {
  if (!ContainerName(name, len)) return COS_ERR_BAD_PARAM;
  return SendContainerName(slotId, COS_ROW_DELETE_CONTAINER, appId, name, len, nullptr);
}

u32 CosApduGetContainerInfo(u32 slotId, u32 appId, const char* name, u32 len,
                            BlkCosCntInfoTag* pInfo) {
  if (!ContainerName(name, len) || !pInfo) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv =
      SendContainerName(slotId, COS_ROW_GET_CONTAINER_INFO, appId, name, len, &answer);
  if (rv != KV_OK) return rv;
  // An answer longer than the record is refused, not taken as an empty one.
  if (answer.Length() > sizeof *pInfo) return COS_ERR_BAD_ANSWER;
  u8 record[sizeof *pInfo] = {};
  // The answer is laid over zeros, so a shorter one gives a full record whose missing end is 0.
  // The length check above keeps the copy inside the buffer.
  std::memcpy(record, answer.Data(), answer.Length());
  std::memcpy(pInfo, record, sizeof record);
  // The key lengths lie unaligned at bytes 1 and 5, high byte first: 00 00 08 00 gives 2048 bits.
  // They are read from the untouched copy, not from the record being changed.
  pInfo->u4SignKeyBits = cosapdu::LoadBe32(record + 1);
  pInfo->u4ExchangeKeyBits = cosapdu::LoadBe32(record + 5);
  // With 11 bytes or fewer, all from byte 11 on is zero padding and needs no conversion.
  if (answer.Length() >= 12) {
    pInfo->u4Word11 = cosapdu::LoadBe32(record + 11);
    pInfo->u4Word15 = cosapdu::LoadBe32(record + 15);
  }
  return KV_OK;
}

u32 CosApduImportCert(u32 slotId, u32 appId, u32 cntId, u32 keySpec, const u8* cert, u32 len) {
  if (!cert) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_IMPORT_CERT]);
  command.PutU16(appId);
  command.PutU16(cntId);
  // Key spec 2, signature, is sent as 1; every other value counts as exchange and is sent as 0.
  // CosApduExportCert maps it alike, so a certificate is read back from where it was written.
  command.PutU8(keySpec == 2 ? 1 : 0);
  command.PutU32(len);
  command.Put(cert, len);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduExportCert(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u8* out, u32* pLen) {
  if (!out || !pLen) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = SendContainerIds(slotId, COS_ROW_EXPORT_CERT, keySpec == 2 ? 1 : 0, appId,
                                  cntId, &answer);
  if (rv != KV_OK) return rv;
  // Must come before the subtraction below, which would wrap around for an answer under four
  // bytes.
  if (answer.Length() < kCertLengthField) return COS_ERR_BAD_ANSWER;
  const u32 certLen = cosapdu::LoadBe32(answer.Data());
  // The length field must describe exactly the bytes that came.
  if (certLen != answer.Length() - kCertLengthField) return COS_ERR_BAD_ANSWER;
  // The caller gets the certificate alone, without the length field.
  return KvGetReturnData(answer.Data() + kCertLengthField, certLen, out, pLen);
}

}  // extern "C"
