// The sign descriptor of a hash object: what kind of data is signed, the text
// a confirmation shows, and how much of the data the host may hash. Built
// once from the object's data copy through the build's sign-data parser.
#include <algorithm>
#include <cstring>

#include "KvProfileHooks.h"
#include "KvSignDisplay.h"
#include "SlotHashInternal.h"
#include "SlotOps.h"

namespace {

// The parser's descriptor names data of the copy it was given; anything
// else it answers is not used.
bool WithinCopy(const BlkSignDisplayTag& parsed, const u8* data, u32 length) {
  if (!parsed.pu1Data) return parsed.u4DataLen == 0;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const auto at = reinterpret_cast<uintptr_t>(parsed.pu1Data);
  return at >= begin && at - begin <= length && parsed.u4DataLen <= length - (at - begin);
}

}  // namespace

extern "C" u32 SlotBuildSignDisplayWith(PfnSlotParseSignData parse, u32 slotId,
                                        BlkSlotHashObjTag* pHashObject) {
  if (!pHashObject) return KV_ERR_SLOT_BAD_ARGUMENT;
  BlkSlotSignDescTag& desc = pHashObject->stDesc;
  if (desc.u4DataType != 0) return KV_OK;
  const u8* data = pHashObject->pData ? KvArrayGetData(pHashObject->pData) : nullptr;
  const u32 length = data ? KvArrayGetSize(pHashObject->pData) : 0;
  BlkSlotSignDescTag built;
  std::memset(&built, 0, sizeof built);
  built.u4Processed = SLOT_SIGN_WHOLE_DIGEST;
  if (length == 0) {
    built.u4DataType = SLOT_SIGN_DATA_PLAIN;
    built.u4HashId = pHashObject->u4HashId;
    built.u4Charset = SLOT_SIGN_NO_CHARSET;
    std::memcpy(&desc, &built, sizeof built);
    return KV_OK;
  }
  if (!parse) return kvslot::kErrNoHook;
  BlkSignDisplayTag parsed;
  std::memset(&parsed, 0, sizeof parsed);
  const u32 rv = parse(slotId, pHashObject->u4HashId, data, length, &parsed);
  if (rv != KV_OK) return rv;
  if (parsed.u4DisplayKind == 0 || !WithinCopy(parsed, data, length))
    return KV_ERR_SLOT_BAD_ARGUMENT;
  built.u4DataType = parsed.u4DisplayKind;
  built.u4HashId = parsed.u4HashAlgId;
  built.u4Charset = static_cast<u32>(parsed.s4Encoding);
  built.u4Za = parsed.u4One;
  built.u4SignerIdLen = std::min<u32>(parsed.u4SignerIdLen, SLOT_SIGN_ID_SIZE);
  std::memcpy(built.au1SignerId, parsed.au1SignerId, built.u4SignerIdLen);
  built.pu1Data = parsed.pu1Data;
  built.u4DataLen = parsed.u4DataLen;
  built.u4HostPart = std::min(parsed.u4RawDisplayLen, parsed.u4DataLen);
  const size_t text = strnlen(parsed.szDisplay, SLOT_SIGN_TEXT_SIZE - 1);
  std::memcpy(built.szText, parsed.szDisplay, text);
  built.szText[text] = '\0';
  std::memcpy(&desc, &built, sizeof built);
  return KV_OK;
}

extern "C" u32 SlotBuildSignDisplay(u32 slotId, BlkSlotHashObjTag* pHashObject) {
  return SlotBuildSignDisplayWith(g_stProfileHooks.stSlot.pfnSlotHookParseSignData, slotId,
                                  pHashObject);
}
