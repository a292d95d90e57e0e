// Plain files of an application: opened by name into the context's
// open-file list, then read, written, described and deleted through their
// handle, in pieces that fit the token's largest command buffer. Object
// files ("KVOBJ" names) never pass this road.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CosApdu.h"
#include "CosCommand.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosObjectFiles.h"
#include "CosOpened.h"
#include "CosRecordUtil.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvList.h"

namespace {

// Gives callers numeric handles for named files on the token and moves file data through them. The
// calls that take a slot and an application index get their records through FetchApp, then work on
// the context's open-file list, which all applications of that context share. Opening or creating
// a file adds an item with a drawn handle; reading, writing, describing and deleting start from
// that handle and take name and size from the item, not from the token. So a file must be opened
// or created here before its data can be reached.
constexpr u32 kChangeBit = 0x10;    // shared counter the other processes watch
// Bounds both counts in CosNewFileHandle: the non-zero draws tried and the zero draws skipped.
constexpr u32 kDraws = 65535;

// The operation's records: context, this process's and the shared
// application record.
struct AppRecords {
  // These three are borrowed pointers into records kept elsewhere; nothing here frees them.
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosAppRecordTag* app = nullptr;
  BlkCosSharedAppTag* shared = nullptr;
};

// Success means that all three pointers are set: a lookup that returns KV_OK but leaves either
// application record null becomes COS_ERR_NOT_OPEN, so callers use the records without checking
// again.
u32 FetchApp(u32 slotId, u32 appIndex, AppRecords* r) {
  u32 rv = cosopen::OpenContext(slotId, &r->ctx);
  if (rv != KV_OK) return rv;
  rv = CosGetAppRecords(r->ctx, appIndex, &r->app, &r->shared);
  if (rv != KV_OK) return rv;
  return r->app && r->shared ? KV_OK : COS_ERR_NOT_OPEN;
}

// A file name of 1 to 32 bytes; its length, or 0 when refused.
u32 FileNameLength(const char* name) {
  if (!name) return 0;
  // Looking one byte past the limit tells a name of exactly 32 bytes from a longer one: 33 or more
  // characters give 33 and are refused as 0, the same result as an empty name.
  const size_t n = strnlen(name, COS_FILE_NAME_MAX + 1);
  return n > COS_FILE_NAME_MAX ? 0 : static_cast<u32>(n);
}

// The length test comes first so that memcmp never reads past a short name. The name needs no NUL,
// which lets the enumeration pass its strings here too; a name that is just the prefix counts as
// an object name.
bool IsObjectName(const char* name, u32 length) {
  return length >= COS_OBJECT_PREFIX_LEN &&
         std::memcmp(name, COS_OBJECT_PREFIX, COS_OBJECT_PREFIX_LEN) == 0;
}

// Items belong to an application by its name, not by its index, so both lookups below compare
// names.
bool NameOfApp(const BlkCosOpenFileTag& item, const AppRecords& r) {
  return cosrec::SameName(item.szAppName, sizeof item.szAppName, r.app->szName,
                          sizeof r.app->szName);
}

// The open file of the application with that handle, or none: a handle of
// another application or of a file already deleted is not found.
BlkCosOpenFileTag* FindByHandle(const AppRecords& r, u32 handle) {
  void* node = nullptr;
  // A null node asks for the first item, and each found node is the position for the next step.
  while (KvListGetNext(r.ctx->pOpenFiles, node, &node) == KV_OK && node) {
    auto* item = static_cast<BlkCosOpenFileTag*>(node);
    // The list holds items of several applications, so a matching number alone is not enough.
    if (item->u4Handle == handle && NameOfApp(*item, r)) return item;
  }
  return nullptr;
}

BlkCosOpenFileTag* FindByName(const AppRecords& r, const char* name) {
  void* node = nullptr;
  while (KvListGetNext(r.ctx->pOpenFiles, node, &node) == KV_OK && node) {
    auto* item = static_cast<BlkCosOpenFileTag*>(node);
    if (NameOfApp(*item, r) && cosrec::NameIs(item->szFileName, sizeof item->szFileName, name))
      return item;
  }
  return nullptr;
}

// Looks at the items of every application, unlike FindByHandle, so a new handle is unique in the
// whole list.
bool HandleTaken(const KvList* list, u32 handle) {
  void* node = nullptr;
  while (KvListGetNext(list, node, &node) == KV_OK && node)
    if (static_cast<BlkCosOpenFileTag*>(node)->u4Handle == handle) return true;
  return false;
}

// A new open-file item for the application, its handle drawn, pushed.
u32 OpenItem(const AppRecords& r, const char* name, u32 length, u32 size, u32 readRights,
             u32 writeRights, u32* pHandle) {
  // The zeroed item supplies the NUL after both names: the file name is at most 32 bytes by
  // FileNameLength, and the application name is cut one byte short of its field.
  BlkCosOpenFileTag item{};
  std::memcpy(item.szFileName, name, length);
  std::memcpy(item.szAppName, r.app->szName, strnlen(r.app->szName, sizeof item.szAppName - 1));
  item.u4Size = size;
  item.u4ReadRights = readRights;
  item.u4WriteRights = writeRights;
  u32 rv = CosNewFileHandle(r.app, r.ctx->pOpenFiles, &item.u4Handle);
  if (rv != KV_OK) return rv;
  *pHandle = item.u4Handle;
  // The handle is already stored for the caller when the push fails, so only the return value
  // tells whether it can be used.
  return KvListPushBack(r.ctx->pOpenFiles, &item);
}

// The token's file listing changed: its cached information is stale.
void DropTokenSummary(BlkCosDeviceContextTag* ctx) {
  // The information is held in two places, this context's state and the slot's attribute; both are
  // dropped, or the old listing could still be served from the other one.
  ctx->pState->u4InfoFlags &= ~COS_INFO_FLAG_VALID;
  (void)DevSlotSetAttr(ctx->u4SlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
}

// The largest command buffer of the token, from its cached information.
u32 LargestBuffer(const AppRecords& r, u32* pMax) {
  BlkCosTokenInfoCacheTag* info = nullptr;
  const u32 rv = CosGetTokenInfoCache(r.ctx->u4SlotId, r.ctx->pState, &info);
  if (rv != KV_OK) return rv;
  *pMax = info->u4MaxBuffer;
  return KV_OK;
}

// The file's bytes [offset, offset + length) lie inside its size.
bool RangeFits(const BlkCosOpenFileTag& item, u32 offset, u32 length) {
  // The sum is made in 64 bits because it can wrap in 32: offset 0xFFFFFFF0 with length 0x20 would
  // become 0x10 and pass. A length of 0 at the very end of the file fits.
  return static_cast<u64>(offset) + length <= item.u4Size;
}

u32 LongNameWord(const BlkCosSharedAppTag& shared) {
  u32 word = 0;
  // Copied bytewise because the source is a byte array with no promise of alignment for a u32.
  std::memcpy(&word, shared.au1OpenInfoEx, sizeof word);
  return word;
}

}  // namespace

extern "C" {

u32 CosNewFileHandle(const BlkCosAppRecordTag* pApp, const KvList* pOpenFiles, u32* pHandle) {
  if (!pApp || !pOpenFiles || !pHandle) return COS_ERR_BAD_ARGUMENT;
  // Draws of 0 are not counted, but bounded all the same: a source that only
  // answers 0 must not hold the caller for ever.
  u32 zeros = 0;
  // Only non-zero draws advance this loop. Draws can repeat, so COS_ERR_NO_FREE_ID means that no
  // free handle turned up within the tries, not that none is left.
  for (u32 counted = 0; counted < kDraws;) {
    u16 draw = 0;
    KvGetRand(&draw, sizeof draw);
    if (draw == 0) {
      if (++zeros >= kDraws) break;
      continue;
    }
    ++counted;
    // The low byte of the application index sits above the 16-bit draw: index 3 and draw 0x1234
    // give 0x301234. As the draw is never 0, neither is the handle.
    const u32 handle = (pApp->u4Index & 0xFFu) << 20 | draw;
    if (!HandleTaken(pOpenFiles, handle)) {
      *pHandle = handle;
      return KV_OK;
    }
  }
  return COS_ERR_NO_FREE_ID;
}

u32 CosFileFindEx(u32 slotId, u32 appIndex, const char* name, u32* handle) {
  const u32 length = FileNameLength(name);
  // An object name is refused before any record is fetched. The length is capped at the prefix, so
  // an overlong name that starts with it also gets this error rather than the one for a bad
  // argument.
  if (name && IsObjectName(name, static_cast<u32>(strnlen(name, COS_OBJECT_PREFIX_LEN))))
    return COS_ERR_OBJECT_NAME;
  AppRecords r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (length == 0 || !handle) return COS_ERR_BAD_ARGUMENT;
  // A file already in the list keeps its handle, and the token is not asked again: opening a name
  // twice gives the same handle, with the size and rights recorded the first time.
  if (const BlkCosOpenFileTag* known = FindByName(r, name)) {
    *handle = known->u4Handle;
    return KV_OK;
  }
  BlkCosFileAttrTag attr{};
  rv = CosApduGetFileInfo(slotId, r.shared->u4AppId, name, length, &attr);
  if (rv != KV_OK) return rv;
  return OpenItem(r, name, length, attr.u4FileSize, attr.u4ReadRights, attr.u4WriteRights,
                  handle);
}

u32 CosFileCreateViaNameEx(u32 slotId, u32 appIndex, const char* name, u32 size, u32 readRights,
                           u32 writeRights, u32* handle) {
  const u32 length = FileNameLength(name);
  if (name && IsObjectName(name, static_cast<u32>(strnlen(name, COS_OBJECT_PREFIX_LEN))))
    return COS_ERR_BAD_ARGUMENT;
  AppRecords r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  if (length == 0 || !handle) return COS_ERR_BAD_ARGUMENT;
  BlkCosFileAttrTag attr{};
  std::memcpy(attr.szFileName, name, length);
  attr.u4FileSize = size;
  attr.u4ReadRights = readRights;
  attr.u4WriteRights = writeRights;
  rv = CosApduCreateFile(slotId, r.shared->u4AppId, attr, LongNameWord(*r.shared));
  if (rv != KV_OK) return rv;
  rv = OpenItem(r, name, length, size, readRights, writeRights, handle);
  // From here the file exists on the token even if OpenItem failed, so the cached information is
  // dropped in both cases, and the caller still gets OpenItem's result.
  DropTokenSummary(r.ctx);
  return rv;
}

u32 CosFileRead(u32 slotId, u32 appIndex, u32 handle, u8* out, u32 offset, u32 length) {
  AppRecords r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  const BlkCosOpenFileTag* found = FindByHandle(r, handle);
  if (!found) return KV_ERR_NOT_FOUND;
  if (!out) return COS_ERR_BAD_ARGUMENT;
  const BlkCosOpenFileTag item = *found;
  if (!RangeFits(item, offset, length)) return COS_ERR_BAD_ARGUMENT;
  u32 piece = 0;
  rv = LargestBuffer(r, &piece);
  if (rv != KV_OK) return rv;
  // A piece of 0 would never advance the loop below.
  if (piece == 0) return COS_ERR_BAD_ANSWER;
  std::memset(out, 0, length);
  const u32 nameLen = static_cast<u32>(strnlen(item.szFileName, COS_FILE_NAME_MAX));
  for (u32 done = 0; done < length;) {
    // With 1000 bytes to read and a piece of 400, the requests are 400, 400 and 200. Comparing
    // what remains, rather than adding to done, avoids overflow.
    const u32 ask = length - done < piece ? length - done : piece;
    u32 got = ask;
    rv = CosApduReadFile(slotId, r.shared->u4AppId, item.szFileName, nameLen, offset + done, ask,
                         out + done, &got);
    if (rv != KV_OK) return rv;
    done += ask;
    // A short answer in the middle would leave a gap before the next offset and is an error; a
    // short last piece is accepted with KV_OK.
    if (got < ask && done < length) return COS_ERR_SHORT_PIECE;
  }
  return KV_OK;
}

u32 CosFileWrite(u32 slotId, u32 appIndex, u32 handle, const u8* data, u32 offset, u32 length) {
  AppRecords r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  const BlkCosOpenFileTag* found = FindByHandle(r, handle);
  if (!found) return KV_ERR_NOT_FOUND;
  // Null data is allowed for an empty write, which then sends nothing to the token.
  if (!data && length != 0) return COS_ERR_BAD_ARGUMENT;
  const BlkCosOpenFileTag item = *found;
  if (!RangeFits(item, offset, length)) return COS_ERR_BAD_ARGUMENT;
  u32 largest = 0;
  rv = LargestBuffer(r, &largest);
  if (rv != KV_OK) return rv;
  // The write piece is derived from the largest buffer by CosFileWritePiece, whereas a read asks
  // for the full buffer size.
  const u32 piece = CosFileWritePiece(largest);
  if (piece == 0) return COS_ERR_BAD_ANSWER;
  const u32 nameLen = static_cast<u32>(strnlen(item.szFileName, COS_FILE_NAME_MAX));
  for (u32 done = 0; done < length;) {
    const u32 n = length - done < piece ? length - done : piece;
    rv = CosApduWriteFile(slotId, r.shared->u4AppId, item.szFileName, nameLen, offset + done,
                          data + done, n);
    // Pieces already sent stay written when a later one fails; nothing is rolled back.
    if (rv != KV_OK) return rv;
    done += n;
  }
  return KV_OK;
}

u32 CosFileGetAttrEx(u32 slotId, u32 appIndex, u32 handle, void* attr) {
  AppRecords r;
  const u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  const BlkCosOpenFileTag* item = FindByHandle(r, handle);
  if (!item) return KV_ERR_NOT_FOUND;
  if (!attr) return COS_ERR_BAD_ARGUMENT;
  u8* record = static_cast<u8*>(attr);
  // The caller's buffer must hold COS_FILE_ATTR_SIZE bytes. Clearing it first pads the name with
  // NULs and zeroes whatever the four copies do not fill.
  std::memset(record, 0, COS_FILE_ATTR_SIZE);
  std::memcpy(record, item->szFileName, strnlen(item->szFileName, COS_FILE_NAME_MAX));
  std::memcpy(record + COS_FILE_ATTR_AT_SIZE, &item->u4Size, 4);
  std::memcpy(record + COS_FILE_ATTR_AT_READ, &item->u4ReadRights, 4);
  std::memcpy(record + COS_FILE_ATTR_AT_WRITE, &item->u4WriteRights, 4);
  return KV_OK;
}

u32 CosFileGetName(u32 slotId, u32 appIndex, u32 handle, u8* out, u32* outLength) {
  AppRecords r;
  const u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  const BlkCosOpenFileTag* item = FindByHandle(r, handle);
  if (!item) return KV_ERR_NOT_FOUND;
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  // The name with its NUL.
  char name[COS_FILE_NAME_MAX + 1] = {};
  const u32 n = static_cast<u32>(strnlen(item->szFileName, COS_FILE_NAME_MAX));
  std::memcpy(name, item->szFileName, n);
  // The length includes the NUL, so the name "abc" is returned as 4 bytes.
  return KvGetReturnData(name, n + 1, out, outLength);
}

u32 CosFileDelete(u32 slotId, u32 appIndex, u32 handle) {
  AppRecords r;
  u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  const BlkCosOpenFileTag* found = FindByHandle(r, handle);
  if (!found) return KV_ERR_NOT_FOUND;
  const BlkCosOpenFileTag item = *found;
  rv = CosApduDeleteFile(slotId, r.shared->u4AppId, item.szFileName,
                         static_cast<u32>(strnlen(item.szFileName, COS_FILE_NAME_MAX)));
  // A file the token no longer has (its removal made again after a cut
  // whose answer a reset took) leaves the list too: a file made later
  // under its name must not be found by this entry's old size.
  if (rv == KV_OK || rv == COS_SW_BASE + 0x6A82u) (void)KvListRemove(r.ctx->pOpenFiles, &item);
  DropTokenSummary(r.ctx);
  // Reached whatever the token answered, as is the drop of the cached information, so other
  // processes are also told after a failed deletion.
  CosSharedNotify(r.ctx, kChangeBit);
  return rv;
}

u32 CosFileEnumName(u32 slotId, u32 appIndex, u8* out, u32* outLength) {
  AppRecords r;
  const u32 rv = FetchApp(slotId, appIndex, &r);
  if (rv != KV_OK) return rv;
  return CosEnumObjectFiles(r.ctx, r.shared, 0, out, outLength);
}

// Lists object files when which is 1 and plain files for any other value. On entry *pLen must be
// the true capacity of out, since that many bytes are cleared; names come back each with a NUL,
// with one more NUL closing the list.
u32 CosEnumObjectFiles(BlkCosDeviceContextTag* pContext, const BlkCosSharedAppTag* pShared,
                       u32 which, u8* out, u32* pLen) {
  if (!pContext || !pShared || !out || !pLen) return COS_ERR_BAD_ARGUMENT;
  std::vector<u8> listing;
  try {
    listing.assign(COS_FILE_LIST_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return COS_ERR_LIST_MEMORY;
  }
  u32 listed = COS_FILE_LIST_SIZE;
  const u32 rv = CosApduEnumFile(pContext->u4SlotId, pShared->u4AppId, listing.data(), &listed);
  // This status is taken as an empty listing: the call succeeds with length 0. A listing that has
  // files but none of the wanted sort gives length 1 instead, the final NUL alone.
  if (cosapdu::IsStatus(rv, 0x6A94)) {
    std::memset(out, 0, *pLen);
    *pLen = 0;
    return KV_OK;
  }
  if (rv != KV_OK) return rv;
  // A count beyond the buffer would make the name parsing read past its end.
  if (listed > listing.size()) return COS_ERR_BAD_ANSWER;
  const u32 capacity = *pLen;
  std::memset(out, 0, capacity);
  if (capacity == 0) return KV_ERR_BUFFER_TOO_SMALL;
  u32 used = 0;
  for (const std::string& name :
       cosrec::ListedNames(reinterpret_cast<const char*>(listing.data()), listed)) {
    const bool object = IsObjectName(name.data(), static_cast<u32>(name.size()));
    if (object != (which == 1)) continue;
    // One byte stays for the final NUL.
    if (static_cast<u64>(used) + name.size() + 1 > capacity - 1) return KV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(out + used, name.data(), name.size());
    // The extra byte steps over a NUL left by the clearing. "ab" and "cde" bring used to 3 and
    // then 7, so the reported length is 8, and a capacity of 8 is just enough.
    used += static_cast<u32>(name.size()) + 1;
  }
  *pLen = used + 1;
  return KV_OK;
}

}  // extern "C"
