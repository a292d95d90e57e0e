// The token state shared by the user's processes: its name, the last-use
// stamp and the adoption rule, the change counters, the cached token
// information with its capability masks, the driver's device settings and the
// resets of the shared records.
#include <cstring>

#include "CosApdu.h"
#include "CosContentCache.h"
#include "CosContext.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvProfileHooks.h"
#include "KvSafeStr.h"
#include "KvString.h"
#include "KvSystem.h"
#include "KvWiped.h"

namespace {

// Keeps the records that a user's processes share about one token and decides when they are stale.
// Raw device information is translated into a cached record that stays in use until an event or
// PIN change clears its valid flag. Resets travel through a shared word: whoever notices one
// raises it and marks the application records for reloading, and each context compares it with the
// value it last saw. That baseline has to be taken with CosResetWatchStart before polling means
// anything. Helpers at the end convert public keys between the shared layout and the host's key
// structure.
constexpr u64 kAllOnes = ~static_cast<u64>(0);

// Capability rows: each source bit (or any bit of a source mask) that is set
// adds the target bits.
struct MaskRow {
  u32 source;
  u32 target;
};

// Rows are not exclusive. Source 0x100 matches both the 0x80000100 and the 0x100 row and gives
// 0x20100, while 0x80000000 alone matches three rows and gives 0x700.
constexpr MaskRow kSymmRows[] = {
    {0x2, 0x1},          {0x4, 0x2},          {0x10, 0x4},   {0x8, 0x8},
    {0x80000100, 0x100}, {0x80000200, 0x200}, {0x80000400, 0x400},
    {0x100, 0x20000},    {0x200, 0x10000},    {0x400, 0x40000}};
constexpr MaskRow kAsymSm2Rows[] = {{0x100, 0x2}, {0x200, 0x2}, {0x400, 0x4}, {0x800, 0x8}};
constexpr MaskRow kHashRows[] = {{0x1, 0x20}, {0x2, 0x2}, {0x4, 0x4}, {0x10, 0x8}, {0x20, 0x10}};

// Source bits without a row are dropped silently, so a capability added on the token stays
// invisible until it gets a row.
template <size_t N>
u32 MapMask(u32 source, const MaskRow (&rows)[N]) {
  u32 mask = 0;
  for (const MaskRow& row : rows)
    if (source & row.source) mask |= row.target;
  return mask;
}

// The 0x20000 bit gates the whole SM2 table: 0x30800 gives 0x9, but 0x800 without the gate gives
// 0.
u32 MapAsymMask(u32 source) {
  u32 mask = (source & 0x10000) ? 0x1 : 0;
  if (source & 0x20000) mask |= MapMask(source, kAsymSm2Rows);
  return mask;
}

// First match wins; the 0x400 bit (SM4 family) adds its own target.
u32 MapDevAuthMask(u32 source) {
  const bool sm4 = (source & 0x400) != 0;
  // Here the SM4 target replaces the plain one: 0x401 gives 0x40000, not 0x60000.
  if (source & 0x1) return sm4 ? 0x40000 : 0x20000;
  u32 mask = 0;
  if (source & 0x2)
    mask = 0x1;
  else if (source & 0x8)
    mask = 0x8;
  else if (source & 0x4)
    mask = 0x2;
  else
    return 0;
  // The SM4 target is added only to a match from above: 0x402 gives 0x40001, while 0x400 alone has
  // already returned 0.
  return sm4 ? mask | 0x40000 : mask;
}

// Copying bytes lets p have any alignment; the value is taken in the host's byte order.
u32 ReadU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
u16 ReadU16(const u8* p) {
  u16 v;
  std::memcpy(&v, p, 2);
  return v;
}

// A text field of the device information with its length up to the first NUL.
template <size_t N>
u32 CopyText(char (&field)[N], const u8* source) {
  std::memcpy(field, source, N);
  // A text that fills its field has no NUL, and the length is then N. Readers must go by the
  // length and not expect a terminator.
  return static_cast<u32>(strnlen(field, N));
}

// The result is a bit value, not the token's number: word 3 becomes 4, which is what
// CosMakeDevSettings tests for. Unknown words become 0.
u32 MapPinType(u16 word) {
  switch (word) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    default: return 0;
  }
}

// A zero from the token is stored as all ones, so readers of the cached record never meet 0 in
// these parameters.
u32 OrNone(u32 value) { return value ? value : 0xFFFFFFFFu; }

// Offsets are byte positions in the device information structure and must follow its layout. The
// media id and its length are not set here; CosGetTokenInfoCache adds them from a separate serial
// number request.
void BuildInfo(const u8* dev, BlkCosTokenInfoCacheTag* info) {
  info->u4FirmwareMajor = dev[198];
  info->u4FirmwareMinor = dev[199];
  info->u4HardwareMajor = dev[196];
  info->u4HardwareMinor = dev[197];
  info->u4ManufacturerLen = CopyText(info->szManufacturer, dev + 4);
  info->u4IssuerLen = CopyText(info->szIssuer, dev + 68);
  info->u4LabelLen = CopyText(info->szLabel, dev + 132);
  info->u4SerialLen = CopyText(info->szSerial, dev + 164);
  info->u4SymmMask = MapMask(ReadU32(dev + 200), kSymmRows);
  info->u4AsymMask = MapAsymMask(ReadU32(dev + 204));
  info->u4HashMask = MapMask(ReadU32(dev + 208), kHashRows);
  info->u4DevAuthMask = MapDevAuthMask(ReadU32(dev + 212));
  info->u4TotalSpace = ReadU32(dev + 216);
  info->u4FreeSpace = ReadU32(dev + 220);
  info->u4MaxBuffer = ReadU16(dev + 224);
  info->u4PinType = MapPinType(ReadU16(dev + 226));
  info->u4AuthMode = ReadU16(dev + 228);
  info->u4AppParamA = OrNone(dev[230]);
  info->u4AppParamB = OrNone(dev[231]);
  info->u4AppParamC = OrNone(ReadU16(dev + 232));
}

// The lengths of a cached record that another process may have written: each
// must stay inside its field before anything copies by it.
bool InfoLengthsValid(const BlkCosTokenInfoCacheTag& info) {
  // A length equal to the field size is valid, because CopyText reports exactly that for a text
  // without a NUL.
  return info.u4ManufacturerLen <= sizeof info.szManufacturer &&
         info.u4IssuerLen <= sizeof info.szIssuer && info.u4LabelLen <= sizeof info.szLabel &&
         info.u4SerialLen <= sizeof info.szSerial && info.u4MediaIdLen <= sizeof info.au1MediaId;
}

void DropDeviceInfo(const BlkCosDeviceContextTag* pContext) {
  (void)DevSlotSetAttr(pContext->u4SlotId, COS_ATTR_DEVICE_INFO, nullptr, 0);
}

}  // namespace

extern "C" {

// The name is a prefix chosen by kind followed by the id in hex, so the same id and kind give
// every process the same name.
u32 TokenShmName(u32 kind, const u8* id, u32 idLen, char* out, u32 capacity) {
  if (!out || capacity == 0) return KV_ERR_BAD_ARGUMENT;
  // Two characters per byte and a NUL; the serial field is 32 bytes at most.
  char hex[2 * 64 + 1];
  if (idLen > 64) return KV_ERR_BAD_ARGUMENT;
  u32 hexSize = sizeof hex;
  const u32 rv = KvHexToAscA(id, idLen, hex, &hexSize);
  if (rv != KV_OK) return rv;
  // Clearing comes before the kind is checked: an unknown kind leaves an empty string in out,
  // whereas an id that is too long leaves out untouched.
  std::memset(out, 0, capacity);
  const char* prefix = nullptr;
  if (kind == 1)
    prefix = COS_SHM_PREFIX_KIND1;
  else if (kind == 2)
    prefix = COS_SHM_PREFIX_KIND2;
  else
    return KV_ERR_NOT_SUPPORTED;
  KvStrPrintf(out, capacity, "%s%s", prefix, hex);
  return KV_OK;
}

// The process id is recorded even when the stamp itself is held back, so the pair names the last
// caller but not necessarily the writer of the stamp.
void CosTouchTimer(u64* pLastUse, u64* pPid) {
  if (!pLastUse || !pPid) return;
  *pPid = KvOsGetCurrentPid();
  const u64 now = CosTickNow();
  // The stamp never moves backwards; all ones counts as the oldest stamp.
  if (*pLastUse > now && *pLastUse != kAllOnes) return;
  *pLastUse = now;
}

// Tells whether a stamp lies within the live window, whose upper end is included.
u32 CosUsedRecently(u64 tick) {
  // An all-ones stamp has age now + 1, which is within the window exactly when now is below
  // COS_STATE_LIVE_MS. It must be tested first, or the next check would take it for a stamp in the
  // future.
  const u64 now = CosTickNow();
  // All ones is one millisecond before zero.
  if (tick == kAllOnes) return now < COS_STATE_LIVE_MS ? 1u : 0u;
  // A stamp ahead of the clock counts as recent; returning here also keeps the unsigned
  // subtraction below from wrapping.
  if (tick > now) return 1u;
  return now - tick <= COS_STATE_LIVE_MS ? 1u : 0u;
}

u32 CosCheckResetFlag(u64* pWord) {
  if (pWord) *pWord = 1;
  return 0;
}

// A failed read is reported as 0, which callers cannot tell from a slot that lost no sessions.
u32 CosLostSessions(u32 slotId) {
  u32 count = 0;
  u32 length = sizeof count;
  return DevSlotGetAttr(slotId, KV_DEV_ATTR_LOST_SESSIONS, &count, &length) == KV_OK ? count : 0;
}

// Takes both current values as the baseline, so that only losses and resets after this point are
// reported.
void CosResetWatchStart(BlkCosDeviceContextTag* pContext) {
  if (!pContext || !pContext->pState) return;
  pContext->u4LostSeen = CosLostSessions(pContext->u4SlotId);
  pContext->u8ResetSeen = pContext->pState->u8ResetWord;
}

// The context's own u8ResetSeen is left alone on purpose of the protocol: the next CosPollReset
// reports this reset to the caller's own context as well.
void CosSharedNoteReset(BlkCosDeviceContextTag* pContext) {
  if (!pContext || !pContext->pState) return;
  ++pContext->pState->u8ResetWord;
  CosResetSharedApps(pContext);
}

void CosNoteLostSessions(u32 slotId) {
  BlkCosDeviceContextTag* ctx = nullptr;
  if (CosGetDeviceContext(slotId, &ctx) != KV_OK || !ctx->pState) return;
  const u32 lost = CosLostSessions(slotId);
  // Any difference counts, not just an increase. The new count is stored before the reset is
  // noted, so one loss raises the shared word once per context.
  if (lost == ctx->u4LostSeen) return;
  ctx->u4LostSeen = lost;
  CosSharedNoteReset(ctx);
}

u32 CosPollReset(BlkCosDeviceContextTag* pContext) {
  if (!pContext || !pContext->pState) return 0;
  // Looking for lost sessions first lets a loss found now be reported by this same call.
  CosNoteLostSessions(pContext->u4SlotId);
  const u64 resets = pContext->pState->u8ResetWord;
  // Several resets collapse into one report: with the word at 5 and 3 last seen, this call returns
  // 0x04 and the next returns 0.
  if (resets == pContext->u8ResetSeen) return 0;
  pContext->u8ResetSeen = resets;
  return 0x04;
}

void CosSharedTouch(BlkCosSharedStateTag* pState) {
  if (pState) CosTouchTimer(&pState->u8LastUse, &pState->u8LastPid);
}

// Without the content cache flag in the image, the context's cache pointer keeps its former value.
void CosSharedStatePublish(BlkCosDeviceContextTag* pContext, const BlkCosSharedStateTag* pImage) {
  if (!pContext || !pContext->pState || !pImage) return;
  if (pImage->u4StateFlags & COS_STATE_FLAG_CONTENT_CACHE) {
    // The offset comes from shared memory: the cache's length word must lie
    // inside the mapping, behind the state.
    const u32 offset = pImage->u4ContentCacheOffset;
    // The size test precedes the subtraction, which would otherwise wrap for a mapping under four
    // bytes. For a mapping of 0x1000 bytes the highest accepted offset is 0xFFC.
    const bool inside = offset >= COS_STATE_SIZE && pContext->u4MappedSize >= 4 &&
                        offset <= pContext->u4MappedSize - 4;
    pContext->pContentCache = inside ? reinterpret_cast<u8*>(pContext->pState) + offset : nullptr;
  }
  // The image may be the mapped state itself; then only the cache pointer is refreshed, as memcpy
  // must not be given overlapping ranges.
  if (pImage != pContext->pState) std::memcpy(pContext->pState, pImage, COS_STATE_SIZE);
}

void CosSharedNotify(BlkCosDeviceContextTag* pContext, u32 eventBits) {
  if (!pContext || !pContext->pState) return;
  BlkCosSharedStateTag* state = pContext->pState;
  struct Row {
    u32 bit;
    u32 counter;
    bool tokenInfo;
  };
  // Bits may be combined: 0x30 raises counters 10 and 20 once each and the total twice, and its
  // 0x10 part also invalidates the token information.
  static constexpr Row kRows[] = {{0x08, COS_COUNTER_08, true},
                                  {0x10, COS_COUNTER_10, true},
                                  {0x20, COS_COUNTER_20, false},
                                  {0x200, COS_COUNTER_200, false},
                                  {0x400, COS_COUNTER_400, false}};
  for (const Row& row : kRows) {
    if (!(eventBits & row.bit)) continue;
    ++state->au4Counter[row.counter];
    ++state->au4Counter[COS_COUNTER_TOTAL];
    if (row.tokenInfo) {
      state->u4InfoFlags &= ~COS_INFO_FLAG_VALID;
      DropDeviceInfo(pContext);
    }
  }
}

// pShared may be null; then just the token-wide information is invalidated and announced.
u32 CosPinStateChanged(BlkCosDeviceContextTag* pContext, BlkCosSharedAppTag* pShared) {
  if (!pContext || !pContext->pState) return COS_ERR_BAD_ARGUMENT;
  if (pShared) pShared->u4Flags &= ~COS_APP_FLAG_PIN_INFO;
  pContext->pState->u4InfoFlags &= ~COS_INFO_FLAG_VALID;
  DropDeviceInfo(pContext);
  CosSharedNotify(pContext, 0x30);
  ++pContext->pState->au4Counter[COS_COUNTER_20];
  return KV_OK;
}

// The pointer handed back leads into pState itself, not to a copy. Another process can rewrite a
// shared record at any moment, so callers copy it and check the lengths again before using them.
u32 CosGetTokenInfoCache(u32 slotId, BlkCosSharedStateTag* pState,
                         BlkCosTokenInfoCacheTag** ppInfo) {
  if (!pState || !ppInfo) return COS_ERR_BAD_ARGUMENT;
  // A record marked valid whose lengths do not fit their fields is read again.
  if ((pState->u4InfoFlags & COS_INFO_FLAG_VALID) && InfoLengthsValid(pState->stInfo)) {
    *ppInfo = &pState->stInfo;
    return KV_OK;
  }
  // The record is built in private memory, so a failed read leaves the one in pState as it was.
  kv::Wiped<BlkCosDeviceInfoTag> device;
  u32 rv = CosCopyDeviceInfo(slotId, &device.value);
  if (rv != KV_OK) return rv;
  kv::Wiped<BlkCosTokenInfoCacheTag> info;
  BuildInfo(reinterpret_cast<const u8*>(&device.value), &info.value);
  u32 mediaLen = sizeof info.value.au1MediaId;
  rv = CosGetSerialNumber(slotId, info.value.au1MediaId, &mediaLen);
  if (rv != KV_OK) return rv;
  info.value.u4MediaIdLen = mediaLen;
  std::memcpy(&pState->stInfo, &info.value, sizeof info.value);
  // The flag is raised only after the whole record has been copied in.
  pState->u4InfoFlags |= COS_INFO_FLAG_VALID;
  *ppInfo = &pState->stInfo;
  return KV_OK;
}

u32 CosMakeDevSettings(BlkCosDeviceContextTag* pContext, const BlkCosTokenInfoCacheTag* pInfo) {
  if (!pContext || !pInfo) return COS_ERR_BAD_ARGUMENT;
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  if (!load) return KV_ERR_FAILED;
  BlkProfileTag* profile = nullptr;
  u32 rv = load(&profile);
  if (rv != KV_OK) return rv;
  BlkDevSettingsTag settings;
  std::memset(&settings, 0, sizeof settings);
  settings.au4Word[68] = 1;
  settings.au4Word[72] = 0;
  // Token PIN word 3 arrives here as type 4 and sets all three words to 5; type 1 sets 1, 2 and 4.
  // Other types leave them zero.
  if (pInfo->u4PinType == 1) {
    settings.au4Word[74] = 1;
    settings.au4Word[75] = 2;
    settings.au4Word[76] = 4;
  } else if (pInfo->u4PinType == 4) {
    settings.au4Word[74] = settings.au4Word[75] = settings.au4Word[76] = 5;
  }
  return DevSlotSetAttr(pContext->u4SlotId, COS_ATTR_DEV_SETTINGS, &settings, sizeof settings);
}

// Clears only the counts and states; the record's name, flags and PIN caches stay.
void CosForgetPinState(BlkCosSharedAppTag* pShared) {
  if (!pShared) return;
  pShared->u4PinRetryLimit = 0;
  pShared->u4PinTriesLeft = 0;
  pShared->u4PinState = 0;
  pShared->u4FpRetryLimit = 0;
  pShared->u4FpTriesLeft = 0;
  pShared->u4FpFlag = 0;
}

// Stops before COS_APP_DEVICE_INDEX, so the record at that index keeps its state. Records with an
// empty name are unused and skipped.
void CosResetSharedApps(BlkCosDeviceContextTag* pContext) {
  if (!pContext || !pContext->pState) return;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i) {
    BlkCosSharedAppTag& app = pContext->pState->astApp[i];
    if (app.szName[0] == '\0') continue;
    CosForgetPinState(&app);
    // An assignment, not an OR: every earlier flag except CHILD_HELD is dropped.
    app.u4Flags = COS_APP_FLAG_RELOAD | (app.u4Flags & COS_APP_FLAG_CHILD_HELD);
  }
}

// Unlike CosResetSharedApps, this keeps the PIN counts and also raises a flag on the state as a
// whole.
void CosSharedMarkAppClosed(BlkCosDeviceContextTag* pContext, BlkCosSharedAppTag* pShared) {
  if (!pContext || !pContext->pState || !pShared || pShared->szName[0] == '\0') return;
  pContext->pState->u4StateFlags |= COS_STATE_FLAG_RELOAD_UNREAD;
  pShared->u4Flags = COS_APP_FLAG_RELOAD | (pShared->u4Flags & COS_APP_FLAG_CHILD_HELD);
}

void CosSharedMarkAppsClosed(BlkCosDeviceContextTag* pContext) {
  if (!pContext || !pContext->pState) return;
  for (u32 i = 0; i < COS_APP_DEVICE_INDEX; ++i)
    CosSharedMarkAppClosed(pContext, &pContext->pState->astApp[i]);
}

void CosResetSharedContainers(BlkCosDeviceContextTag* pContext) {
  if (!pContext || !pContext->pState) return;
  (void)CosCacheClear(pContext);
  std::memset(pContext->pState->astCnt, 0, sizeof pContext->pState->astCnt);
}

// Scope 1 wipes the context's own records and scope 2 the shared ones. Both loops cover the whole
// array, including the device index that the reset loops leave out.
void CosClearPinCaches(BlkCosDeviceContextTag* pContext, u32 pinType, u32 scope) {
  if (!pContext || (pinType != 1 && pinType != 6)) return;
  if (scope == 1) {
    for (BlkCosAppRecordTag& app : pContext->astApp)
      KvMemSafeClear(pinType == 1 ? app.au1PinCache1 : app.au1PinCache6, COS_PIN_CACHE_SIZE);
  } else if (scope == 2 && pContext->pState) {
    for (BlkCosSharedAppTag& app : pContext->pState->astApp)
      KvMemSafeClear(pinType == 1 ? app.au1PinCache1 : app.au1PinCache6, COS_PIN_CACHE_SIZE);
  }
}

// Fields are copied at full width whatever the key length says, and the lengths are passed on
// unchecked; CosCopyPubKeyToKey checks them on the way back.
u32 CosCopyKeyRecord(const BlkAsymKeyTag* pKey, BlkCosPubKeyTag* pPublic) {
  if (!pKey || !pPublic) return KV_ERR_BAD_ARGUMENT;
  std::memset(pPublic, 0, sizeof *pPublic);
  pPublic->u4AlgId = pKey->u4AlgId;
  pPublic->u4KeyLen = pKey->u4KeyLen;
  if (pKey->u4AlgId == 1) {
    pPublic->key.rsa.u4ExponentLen = pKey->key.rsa.u4ExpLen;
    u32 rv = KvMemCpy(pPublic->key.rsa.au1Exponent, 512, pKey->key.rsa.e, 512);
    if (rv != KV_OK) return rv;
    return KvMemCpy(pPublic->key.rsa.au1Modulus, 512, pKey->key.rsa.n, 512);
  }
  // Other forms keep two parts back to back in raw: X and Y at 0 and 32 for algorithm 2, otherwise
  // halves at 0 and 256.
  const u8* raw = pKey->key.raw;
  if (pKey->u4AlgId == 2) {
    u32 rv = KvMemCpy(pPublic->key.ec.au1X, 32, raw, 32);
    if (rv != KV_OK) return rv;
    return KvMemCpy(pPublic->key.ec.au1Y, 32, raw + 32, 32);
  }
  u32 rv = KvMemCpy(pPublic->key.other.au1First, 256, raw, 256);
  if (rv != KV_OK) return rv;
  return KvMemCpy(pPublic->key.other.au1Second, 256, raw + 256, 256);
}

u32 CosCopyPubKeyToKey(const BlkCosPubKeyTag* pPublic, BlkAsymKeyTag* pKey) {
  if (!pKey || !pPublic) return KV_ERR_BAD_ARGUMENT;
  // Cleared before the checks, so a refused key leaves pKey zeroed and not holding an earlier one.
  std::memset(pKey, 0, sizeof *pKey);
  // The key length may come from shared memory: it must fit the key's form.
  const u32 longest = pPublic->u4AlgId == 1   ? sizeof pPublic->key.rsa.au1Modulus
                      : pPublic->u4AlgId == 2 ? sizeof pPublic->key.ec.au1X
                                              : sizeof pPublic->key.other.au1First;
  // The limit depends on the algorithm: a length of 33 is refused for algorithm 2, whose
  // coordinates are copied as 32 bytes each.
  if (pPublic->u4KeyLen > longest) return KV_ERR_BAD_LENGTH;
  pKey->u4AlgId = pPublic->u4AlgId;
  pKey->u4KeyLen = pPublic->u4KeyLen;
  if (pPublic->u4AlgId == 1) {
    // The exponent length may come from shared memory: it must fit its field.
    if (pPublic->key.rsa.u4ExponentLen > sizeof pPublic->key.rsa.au1Exponent)
      return KV_ERR_BAD_LENGTH;
    pKey->key.rsa.u4ExpLen = pPublic->key.rsa.u4ExponentLen;
    u32 rv = KvMemCpy(pKey->key.rsa.e, 512, pPublic->key.rsa.au1Exponent, 512);
    if (rv != KV_OK) return rv;
    return KvMemCpy(pKey->key.rsa.n, 512, pPublic->key.rsa.au1Modulus, 512);
  }
  u8* raw = pKey->key.raw;
  if (pPublic->u4AlgId == 2) {
    u32 rv = KvMemCpy(raw, 32, pPublic->key.ec.au1X, 32);
    if (rv != KV_OK) return rv;
    return KvMemCpy(raw + 32, 32, pPublic->key.ec.au1Y, 32);
  }
  u32 rv = KvMemCpy(raw, 256, pPublic->key.other.au1First, 256);
  if (rv != KV_OK) return rv;
  return KvMemCpy(raw + 256, 256, pPublic->key.other.au1Second, 256);
}

}  // extern "C"
