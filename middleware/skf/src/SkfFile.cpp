// Data files of an SKF application: create, list, read, write and delete
// them and read their attributes. On tokens of device kind 1 the names that
// begin with the build's reserved prefix belong to the system: they cannot
// be created, written or deleted here and are left out of the listing.
#include <cstring>
#include <string>
#include <vector>

#include "CosObjectFiles.h"
#include "KvCore.h"
#include "KvDevRepair.h"
#include "KvDevTypes.h"
#include "KvProfile.h"
#include "KvProfileHooks.h"
#include "SkfAppShared.h"
#include "SkfCall.h"
#include "SkfState.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

using kvskf::AppCall;

constexpr u32 kDeviceKind1 = 1;
// A file name holds at most 32 characters.
constexpr size_t kFileNameMax = COS_FILE_NAME_MAX;
// A file of that name exists: the slot layer's own code, or the token's
// status 6A89 as the card-OS driver hands it on.
constexpr u32 kFileExists = 0xE060310Cu;
constexpr u32 kCardFileExists = 0xE0616A89u;
// The token has no file of that name (6A82).
constexpr u32 kCardNoSuchFile = 0xE0616A82u;

bool NameTooLong(const char* name) { return strnlen(name, kFileNameMax + 1) > kFileNameMax; }

u32 LoadProfile(BlkProfileTag** profile) {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return KV_ERR_FAILED;
  const u32 rv = load(profile);
  if (rv == KV_OK && !*profile) return KV_ERR_FAILED;
  return rv;
}

// The reserved prefix, empty when the build allows every name.
std::string ReservedPrefix(const BlkProfileTag& profile) {
  if (profile.u4AllowReservedName != 0) return {};
  return std::string(profile.szReservedAppPrefix,
                     strnlen(profile.szReservedAppPrefix, sizeof profile.szReservedAppPrefix));
}

// Is the application's token of device kind 1? The token information's
// failure is returned; *maxBuffer (when asked) gets the token's largest
// command buffer.
u32 IsKind1(const AppCall& call, bool* kind1, u32* maxBuffer = nullptr) {
  BlkTokenInfoTag info = {};
  const u32 rv = XSlotGetTokenInfo(call.rec->u4SlotId, &info);
  if (rv != KV_OK) return rv;
  *kind1 = info.u4TokenState == kDeviceKind1;
  if (maxBuffer) *maxBuffer = info.u4MaxBufferSize;
  return KV_OK;
}

// On a kind-1 token a reserved name is refused before any file operation.
u32 CheckNameOnToken(const AppCall& call, const char* name, u32* maxBuffer = nullptr) {
  bool kind1 = false;
  const u32 rv = IsKind1(call, &kind1, maxBuffer);
  if (rv != KV_OK) return rv;
  return kind1 && SkfCheckReservedFileName(name) ? SAR_NOTSUPPORTYETERR : KV_OK;
}

// The token's list of the application's file names and its length.
u32 TokenFileList(const AppCall& call, std::vector<char>* list, u32* n) {
  list->assign(COS_FILE_LIST_SIZE, '\0');
  *n = COS_FILE_LIST_SIZE;
  const u32 rv = XSlotFileEnumName(call.rec->u4SlotApp, list->data(), n);
  if (rv != KV_OK) return rv;
  return *n > COS_FILE_LIST_SIZE ? KV_ERR_FAILED : KV_OK;
}

// The kind-1 listing: the token's list without the reserved names.
u32 FilteredList(const AppCall& call, char* szFileList, u32* pulSize) {
  std::vector<char> list;
  u32 n = 0;
  u32 rv = TokenFileList(call, &list, &n);
  if (rv != KV_OK) return rv;
  BlkProfileTag* profile = nullptr;
  rv = LoadProfile(&profile);
  if (rv != KV_OK) return rv;
  return SkfFilterFileList(list.data(), n, ReservedPrefix(*profile).c_str(), szFileList,
                           pulSize);
}

// The file's id within the application.
u32 FindFile(const AppCall& call, const char* name, u32* fileId) {
  return XSlotFileFindEx(call.rec->u4SlotApp, name, fileId);
}

// A body's result with the token's "no such file" as the standard code: the
// look-up found no file of the name, or the token no longer holds the file
// that this process's list still named (another process removed it).
u32 FileResult(u32 rv) { return rv == kCardNoSuchFile ? SAR_FILE_NOT_EXIST : rv; }

// Whether the token's listing of the application's files holds the name
// (the token's own answer: this process's list of the files it opened may
// still hold one that another process removed).
u32 FileListed(const AppCall& call, const char* name, bool* listed) {
  *listed = false;
  std::vector<char> list;
  u32 n = 0;
  const u32 rv = TokenFileList(call, &list, &n);
  if (rv != KV_OK) return rv;
  *listed = SkfFileListHas(list.data(), n, name) != 0;
  return KV_OK;
}

// Settles a create that may have run (its answer lost): the file it made is
// taken back, from what the token holds. A listing that the token refuses
// does not tell, and the look-up and the removal go on; "no such file" from
// either counts as removed. KV_OK when no file is left; *made when the file
// stays, listed by the token (a step of its removal failed): the create's
// one command made it whole, as it was asked.
u32 TakeBackFile(const AppCall& call, const char* name, bool* made) {
  return kvskf::Repairing(call.rec, call.startMs, [&] {
    bool listed = false;
    u32 step = FileListed(call, name, &listed);
    *made = listed;
    if (step == KV_OK && !listed) return step;
    if (step != KV_OK && DevRepairMayBeCut(step)) return step;
    u32 fileId = 0;
    step = FindFile(call, name, &fileId);
    if (step == KV_OK) step = XSlotFileDelete(call.rec->u4SlotApp, fileId);
    if (step == kCardNoSuchFile) step = KV_OK;
    if (step == KV_OK) *made = false;
    return step;
  });
}

// Settles a range to hold the bytes: those of a write whose answer a cut
// took, or the old ones of a write of several commands that the token
// refused part way. The range read back holding the bytes tells that it
// does; other bytes there (the old ones, or the new ones only as far as a
// write of several commands got) are written over once more, as a write
// puts the same bytes however often it is made. A read that the token
// refuses (a file its caller may write and not read) is not an answer
// either way: the range is written once more too. A read that a cut ended
// ends the round, for another one. When the rounds of a cut write end with
// a failure the range holds the old bytes, or the new ones as far as the
// cut commands got: the old bytes could come back only by the same write
// that the token does not take now.
u32 SettleWrite(const AppCall& call, u32 fileId, u32 offset, const u8* data, u32 size) {
  std::vector<u8> now(size);
  return kvskf::Repairing(call.rec, call.startMs, [&] {
    const u32 read = XSlotFileRead(call.rec->u4SlotApp, fileId, now.data(), offset, size);
    if (read == KV_OK && std::memcmp(now.data(), data, size) == 0) return read;
    if (read != KV_OK && DevRepairMayBeCut(read)) return read;
    return XSlotFileWrite(call.rec->u4SlotApp, fileId, data, offset, size);
  });
}

// The attribute record of the slot layer for a file.
struct FileAttr {
  u8 raw[COS_FILE_ATTR_SIZE] = {};
  u32 Word(u32 at) const {
    u32 value;
    std::memcpy(&value, raw + at, sizeof value);
    return value;
  }
};

// The bytes of the range before a write that the driver sends in several
// commands, so that a later command the token refuses does not leave the
// range part new and part old: *old gets them, and stays empty for a write
// of one command (the token takes it whole or not at all) and for a range
// outside the file (the write refuses it before any command). A read that
// the token refuses (a file its caller may write and not read) leaves the
// write unguarded, as it goes through all the same; a read that a cut
// ended is the call's failure, with nothing written yet.
u32 ReadBeforeWrite(const AppCall& call, u32 fileId, u32 offset, u32 size, u32 maxBuffer,
                    std::vector<u8>* old) {
  old->clear();
  if (size <= CosFileWritePiece(maxBuffer)) return KV_OK;
  FileAttr attr;
  u32 rv = XSlotFileGetAttrEx(call.rec->u4SlotApp, fileId, attr.raw);
  if (rv != KV_OK) return rv;
  if (u64{offset} + size > attr.Word(COS_FILE_ATTR_AT_SIZE)) return KV_OK;
  std::vector<u8> bytes(size);
  rv = kvskf::KeepingLogin(
      call.rec,
      [&] { return XSlotFileRead(call.rec->u4SlotApp, fileId, bytes.data(), offset, size); },
      [&] { return kvskf::UserRights(attr.Word(COS_FILE_ATTR_AT_READ)); });
  if (rv == KV_OK) old->swap(bytes);
  return DevRepairMayBeCut(rv) ? rv : KV_OK;
}

}  // namespace

extern "C" {

u32 SkfCheckReservedFileName(const char* name) {
  BlkProfileTag* profile = nullptr;
  if (!name || LoadProfile(&profile) != KV_OK) return 0;
  const std::string prefix = ReservedPrefix(*profile);
  if (prefix.empty()) return 0;
  return std::strncmp(name, prefix.c_str(), prefix.size()) == 0 ? 1u : 0u;
}

u32 SkfFilterFileList(const char* list, u32 length, const char* prefix, char* out,
                      u32* pOutLen) {
  if ((!list && length > 0) || !prefix || !pOutLen) return KV_ERR_BAD_ARGUMENT;
  // The token's list with one more NUL after it, so that every name ends
  // inside it.
  std::vector<char> all(list, list + length);
  if (length > 0) all.push_back('\0');
  const size_t prefixLen = std::strlen(prefix);
  if (prefixLen > 0 && !all.empty()) {
    std::vector<char> kept;
    kept.reserve(all.size() + 1);
    for (size_t at = 0; at < all.size() && all[at] != '\0';) {
      const size_t len = std::strlen(&all[at]);
      if (std::strncmp(&all[at], prefix, prefixLen) != 0)
        kept.insert(kept.end(), &all[at], &all[at] + len + 1);
      at += len + 1;
    }
    kept.push_back('\0');
    all.swap(kept);
  }
  return KvGetReturnData(all.data(), static_cast<u32>(all.size()), out, pOutLen);
}

u32 SkfFileListHas(const char* list, u32 length, const char* name) {
  if ((!list && length > 0) || !name) return 0;
  const size_t wanted = std::strlen(name);
  for (u32 at = 0; at < length && list[at] != '\0';) {
    const size_t len = strnlen(list + at, length - at);
    if (len == wanted && std::memcmp(list + at, name, len) == 0) return 1;
    at += static_cast<u32>(len) + 1;
  }
  return 0;
}

u32 KvSKF_CreateFile(SkfHandleArg hApplication, const char* szFileName, u32 ulFileSize,
                     u32 ulReadRights, u32 ulWriteRights) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szFileName || szFileName[0] == '\0' || NameTooLong(szFileName) ||
                      !kvskf::SkfAccessRightValid(ulReadRights) ||
                      !kvskf::SkfAccessRightValid(ulWriteRights)))
    rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = CheckNameOnToken(call, szFileName);
  // Under the slot lock that the body holds no other process reaches the
  // token: a file of that name that was not there before the create is the
  // create's own.
  bool before = false;
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(call.rec, [&] { return FileListed(call, szFileName, &before); });
  if (rv == KV_OK && before) rv = SAR_FILE_ALREADY_EXIST;
  if (rv != KV_OK) return call.Exit("KvSKF_CreateFile", rv);
  u32 fileId = 0;
  rv = kvskf::KeepingLogin(call.rec, [&] {
    return XSlotFileCreateViaNameEx(call.rec->u4SlotApp, szFileName, ulFileSize, ulReadRights,
                                    ulWriteRights, &fileId);
  });
  // A create whose exchange the device cut may have run, and one that finds
  // the file there that was not before ran already (its answer lost): what
  // it made is taken back, so that the failed call leaves no file. A file
  // that could not be taken back is the create's whole: the call answers
  // so. A failed key exchange of the secure session sent no create: nothing
  // to take back.
  bool made = false;
  if (rv != KV_OK && (KV_DEV_EXCHANGE_CUT(rv) || rv == kFileExists || rv == kCardFileExists) &&
      TakeBackFile(call, szFileName, &made) != KV_OK && made)
    rv = KV_OK;
  // The token's "file exists" for a name it did not list (an object id it
  // holds already) keeps its standard answer.
  if (rv == kFileExists || rv == kCardFileExists) rv = SAR_FILE_ALREADY_EXIST;
  return call.Exit("KvSKF_CreateFile", rv);
}

u32 KvSKF_DeleteFile(SkfHandleArg hApplication, const char* szFileName) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szFileName || NameTooLong(szFileName))) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = CheckNameOnToken(call, szFileName);
  u32 fileId = 0;
  if (rv == KV_OK) rv = FindFile(call, szFileName, &fileId);
  bool reached = false;
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(call.rec, [&] {
      reached = true;
      return XSlotFileDelete(call.rec->u4SlotApp, fileId);
    });
  // A removal whose answer a cut took may have run: it is made again, and
  // the token's "no such file" then tells that the first one removed it
  // (the driver's list of the files drops the name with it). Under the slot
  // lock that the body holds nobody else removed it. A cut before the
  // removal was sent (the look-up) is the call's failure.
  if (reached && DevRepairMayBeCut(rv) &&
      kvskf::Repairing(call.rec, call.startMs, [&] {
        const u32 again = XSlotFileDelete(call.rec->u4SlotApp, fileId);
        return again == kCardNoSuchFile ? KV_OK : again;
      }) == KV_OK)
    rv = KV_OK;
  return call.Exit("KvSKF_DeleteFile", FileResult(rv));
}

u32 KvSKF_EnumFiles(SkfHandleArg hApplication, char* szFileList, u32* pulSize) {
  AppCall call;
  u32 rv = pulSize ? KV_OK : SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = call.Resolve(hApplication);
  bool kind1 = false;
  if (rv == KV_OK) rv = IsKind1(call, &kind1);
  if (rv == KV_OK)
    rv = kind1 ? FilteredList(call, szFileList, pulSize)
               : XSlotFileEnumName(call.rec->u4SlotApp, szFileList, pulSize);
  return call.Exit("KvSKF_EnumFiles", rv);
}

u32 KvSKF_GetFileInfo(SkfHandleArg hApplication, const char* szFileName,
                      SkfFileAttribute* pFileInfo) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szFileName || NameTooLong(szFileName) || !pFileInfo))
    rv = SAR_INVALIDPARAMERR;
  u32 fileId = 0;
  if (rv == KV_OK) rv = FindFile(call, szFileName, &fileId);
  FileAttr attr;
  if (rv == KV_OK) rv = XSlotFileGetAttrEx(call.rec->u4SlotApp, fileId, attr.raw);
  if (rv == KV_OK) {
    std::memset(pFileInfo, 0, sizeof *pFileInfo);
    std::memcpy(pFileInfo->achFileName, attr.raw,
                strnlen(reinterpret_cast<const char*>(attr.raw), sizeof pFileInfo->achFileName));
    pFileInfo->u4FileSize = attr.Word(COS_FILE_ATTR_AT_SIZE);
    pFileInfo->u4ReadRights = attr.Word(COS_FILE_ATTR_AT_READ);
    pFileInfo->u4WriteRights = attr.Word(COS_FILE_ATTR_AT_WRITE);
  }
  return call.Exit("KvSKF_GetFileInfo", FileResult(rv));
}

u32 KvSKF_ReadFile(SkfHandleArg hApplication, const char* szFileName, u32 ulOffset, u32 ulSize,
                   u8* pbOutData, u32* pulOutLen) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szFileName || !pbOutData || !pulOutLen || ulSize == 0))
    rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK && *pulOutLen < ulSize) rv = SAR_BUFFER_TOO_SMALL;
  u32 fileId = 0;
  if (rv == KV_OK) rv = FindFile(call, szFileName, &fileId);
  if (rv != KV_OK) return call.Exit("KvSKF_ReadFile", FileResult(rv));
  // The size and the data are read under one more hold of the slot lock.
  const u32 slotId = call.rec->u4SlotId;
  rv = XSlotLock(slotId);
  if (rv != KV_OK) return call.Exit("KvSKF_ReadFile", rv);
  u32 count = ulSize;
  // Attributes that the token refused leave the file's rights unknown: the
  // user's, as far as a proof again goes.
  u32 readRights = kvskf::kUserRight;
  rv = kvskf::KeepingLogin(
      call.rec,
      [&] {
        count = ulSize;
        FileAttr attr;
        const u32 read = XSlotFileGetAttrEx(call.rec->u4SlotApp, fileId, attr.raw);
        if (read != KV_OK) return read;
        readRights = attr.Word(COS_FILE_ATTR_AT_READ);
        // A read that starts inside the file ends at its end.
        const u32 size = attr.Word(COS_FILE_ATTR_AT_SIZE);
        if (ulOffset < size && size - ulOffset < count) count = size - ulOffset;
        return XSlotFileRead(call.rec->u4SlotApp, fileId, pbOutData, ulOffset, count);
      },
      [&] { return kvskf::UserRights(readRights); });
  if (rv == KV_OK) *pulOutLen = count;
  (void)XSlotUnlock(slotId);
  return call.Exit("KvSKF_ReadFile", FileResult(rv));
}

u32 KvSKF_WriteFile(SkfHandleArg hApplication, const char* szFileName, u32 ulOffset,
                    const u8* pbData, u32 ulSize) {
  AppCall call;
  u32 rv = call.Resolve(hApplication);
  if (rv == KV_OK && (!szFileName || !pbData || ulSize == 0)) rv = SAR_INVALIDPARAMERR;
  u32 maxBuffer = 0;
  if (rv == KV_OK) rv = CheckNameOnToken(call, szFileName, &maxBuffer);
  u32 fileId = 0;
  if (rv == KV_OK) rv = FindFile(call, szFileName, &fileId);
  std::vector<u8> old;
  if (rv == KV_OK) rv = ReadBeforeWrite(call, fileId, ulOffset, ulSize, maxBuffer, &old);
  // The file's rights are read only after a refusal.
  bool reached = false;
  if (rv == KV_OK)
    rv = kvskf::KeepingLogin(
        call.rec,
        [&] {
          reached = true;
          return XSlotFileWrite(call.rec->u4SlotApp, fileId, pbData, ulOffset, ulSize);
        },
        [&] {
          FileAttr attr;
          return XSlotFileGetAttrEx(call.rec->u4SlotApp, fileId, attr.raw) == KV_OK &&
                 kvskf::UserRights(attr.Word(COS_FILE_ATTR_AT_WRITE));
        });
  // A write whose answer a cut took may have run, whole or (a write of
  // several commands) up to the command cut. A cut before the write was
  // sent (the look-up, the read of the old bytes) is the call's failure.
  if (reached && DevRepairMayBeCut(rv)) {
    if (SettleWrite(call, fileId, ulOffset, pbData, ulSize) == KV_OK) rv = KV_OK;
  } else if (rv != KV_OK && !old.empty()) {
    // A write of several commands that the token refused may have written
    // its first ones: the old bytes go back, by the same settling of a
    // range (one refused at its first command holds them already). When
    // the token refuses them too, the range keeps new bytes in the pieces
    // that it took and old ones in the others; the call fails all the same,
    // with the write's refusal.
    (void)SettleWrite(call, fileId, ulOffset, old.data(), ulSize);
  }
  return call.Exit("KvSKF_WriteFile", FileResult(rv));
}

}  // extern "C"
