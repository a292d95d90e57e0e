// The token as a whole at the slot layer: initialisation, label, random
// numbers, character sets and dialog languages, font type, warning text,
// media id and chip serial number, the protect key, free-form APDUs and card
// reset, remote-authentication parameters, the feature set and the numbered
// parameters. Each is a thin front of the token's driver with its checks.
#include <cstring>
#include <vector>

#include "CosApdu.h"
#include "CosContext.h"
#include "KvCore.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"
#include "SlotCos.h"
#include "SlotHash.h"
#include "SlotOps.h"
#include "SlotFunList.h"
#include "SlotLayer.h"

using kvslot::CosCall;

namespace {

constexpr u32 kBadArgument = KV_ERR_SLOT_BAD_ARGUMENT;
// Also the answer when the chip's identity field is empty and when parameters 4 to 6 are set on a
// device of another kind, not just when a driver lacks an entry.
constexpr u32 kNotOffered = COS_ERR_NOT_OFFERED;
constexpr u32 kNoHook = kvslot::kErrNoHook;
constexpr u32 kShortParamBuffer = 0xE060300Cu;
// As a PIN length this means that no PIN is given. It is far above kInitPinMax, so PinLengthOk has
// to admit it by name.
constexpr u32 kAllOnes = 0xFFFFFFFFu;
constexpr u32 kInitPinMax = SLOT_INIT_PIN_MAX;
constexpr u32 kInitExtraMax = 32;
constexpr u32 kApduAnswerSize = 4112;
constexpr u32 kResetAnswerSize = 1024;
constexpr u32 kMediaIdSize = 64;
constexpr u32 kMediaIdMax = 32;
constexpr u32 kListSize = 256;
constexpr u32 kParamExSize = 512;
constexpr u32 kFpOutputSize = 64;
constexpr u32 kDeviceKindCommands = 2;  // the kind whose driver takes the parameters
constexpr u32 kRemoteUnblock = 1;
// Passed as the application number when an operation concerns the device and not one of its
// applications.
constexpr u32 kDeviceLevel = 255;

// Words of the driver open area (the token object's copy).
constexpr u32 kOpenChipSn = 4;
// The offsets count bytes. The field at 4 ends where its length word begins, 36 - 4 = 32 bytes,
// which is kChipSnMax; likewise 104 - 40 = 64 is kIdentityMax. Moving an offset means changing its
// maximum with it.
constexpr u32 kOpenChipSnLen = 36;
constexpr u32 kOpenIdentity = 40;
constexpr u32 kOpenIdentityLen = 104;
constexpr u32 kChipSnMax = 32;
constexpr u32 kIdentityMax = 64;

// Events this layer raises for other processes.
constexpr u32 kEventInitialised = 0x08;
constexpr u32 kEventContent = 0x10;

using Taken = kvslot::SlotTaken;
using kvslot::AppOf;
using kvslot::SlotOf;
using kvslot::SlotChecks;

// One driver operation with the token taken.
template <typename Fn, u32 Index, typename... Args>
u32 OnToken(u32 slot, Args... args) {
  // The local object lives until the return, so the driver call runs within its lifetime. Callers
  // that need several steps under one hold declare their own Taken instead of calling this helper
  // repeatedly.
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  return taken.Call<Fn, Index>(slot, args...);
}

// A bounded field of the driver open area: its length word is checked
// against the field before anything is copied from it.
u32 OpenAreaField(u32 slot, u32 at, u32 lengthAt, u32 max, bool noneIsError, u8* out,
                  u32* pLength) {
  // Works on the token object's copy and makes no driver call, but the token is still taken
  // because the area belongs to that object.
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  const u8* area = taken.Token()->au1DriverOpen;
  u32 length = 0;
  // The area is a byte array, so the length word is copied out instead of being read through a
  // cast pointer.
  std::memcpy(&length, area + lengthAt, sizeof length);
  // A length of 33 for the 32-byte serial number ends here; copying it would run on into the
  // length word and beyond.
  if (length > max) return COS_ERR_BAD_ANSWER;
  // The two callers differ here: an empty identity is an error, while an empty serial number goes
  // on to the output rule as zero bytes.
  if (length == 0 && noneIsError) return kNotOffered;
  return KvGetReturnData(area + at, length, out, pLength);
}

// A list of u32 values from the driver into a buffer of 256, then the common
// output rule for u32 elements.
template <u32 Index>
u32 ListFromDriver(u32 slot, u32* list, u32* count) {
  // The list itself is not checked here; the pointer goes to KvGetReturnCount together with the
  // count.
  if (!count) return kBadArgument;
  u32 values[kListSize] = {};
  // Counts elements, not bytes: on the way in the room in values, on the way out what the driver
  // reports.
  u32 n = kListSize;
  // The function type is that of the character set list for both callers, and the index alone
  // selects the entry. A further list may use this template only if its driver entry has the same
  // signature.
  const u32 rv = OnToken<PFN_CosGetCharSetList, Index>(slot, values, &n);
  if (rv != KV_OK) return rv;
  // A count above 256 would make the copy below read past the end of values.
  if (n > kListSize) return COS_ERR_BAD_ANSWER;
  return KvGetReturnCount(values, n, list, count, sizeof(u32));
}

// The steps that follow a successful driver initialisation.
void ResetPinStates(const Taken& taken, u32 slot) {
  (void)taken.Call<KV_COS(CosPinStateReset)>(slot, 1u, 0u);
  (void)taken.Call<KV_COS(CosPinStateReset)>(slot, 6u, 0u);
}

// Zero passes in either case. All ones passes only where the caller lets a PIN be absent: for both
// PINs of kind 0 and of the remote form, but not for the user PIN of kind 1.
bool PinLengthOk(u32 length, bool mayBeAbsent) {
  return length <= kInitPinMax || (mayBeAbsent && length == kAllOnes);
}

}  // namespace

extern "C" {

// Hands out the address of the attribute's own block, not a copy, so the caller must not free it.
// The token is not taken here; SlotGetCosFeatures takes it around the call and the reading. The
// result pointer is null after any failure past the first check.
u32 SlotGetDevSettings(u32 slot, BlkDevSettingsTag** ppSettings) {
  if (!ppSettings) return kBadArgument;
  *ppSettings = nullptr;
  u8* address = nullptr;
  u32 length = 0;
  const u32 rv = DevSlotGetAttr(slot, COS_ATTR_DEV_SETTINGS, &address, &length);
  if (rv != KV_OK) return rv;
  // A longer block is accepted, since only the leading BlkDevSettingsTag is used; a shorter one
  // would let the caller read past its end.
  if (!address || length < sizeof(BlkDevSettingsTag)) return COS_ERR_BAD_ANSWER;
  *ppSettings = reinterpret_cast<BlkDevSettingsTag*>(address);
  return KV_OK;
}

u32 SlotInitToken(u32 slot, const BlkInitTokenParamTag* param) {
  u32 rv = SlotChecks(slot, param);
  if (rv != KV_OK) return rv;
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  // Kinds 0 to 3 go on. Only 0 and 1 have their lengths checked below; 2 and 3 reach the hook and
  // the driver without a length check here.
  if (!param || param->u4Kind >= 4) return kBadArgument;
  bool resetPins = true;
  if (param->u4Kind == 0) {
    if (!PinLengthOk(param->u4SoPinLen, true) || !PinLengthOk(param->u4UserPinLen, true))
      return kBadArgument;
    // With both lengths all ones the application comes back with the
    // default PINs, and the PIN state is left as it is; lengths of 0 ask for
    // the default PINs too, but the PIN state is reset.
    resetPins = param->u4SoPinLen != kAllOnes || param->u4UserPinLen != kAllOnes;
  } else if (param->u4Kind == 1) {
    // This kind needs a real user PIN length: all ones is refused, and the extra data may be at
    // most 32 bytes.
    if (!PinLengthOk(param->u4UserPinLen, false) || param->u4ExtraLen > kInitExtraMax)
      return kBadArgument;
  }
  // The hook runs before the token is touched, so its error stops the initialisation with nothing
  // changed by the driver.
  const auto before = g_stProfileHooks.stSlot.pfnSlotHookInitTokenBefore;
  if (before && (rv = before(slot, param)) != KV_OK) return rv;
  rv = taken.Call<KV_COS(CosInitToken)>(slot, param);
  if (rv != KV_OK) return rv;
  // Comes after the driver's success: a failed initialisation returns above and leaves the PIN
  // states of types 1 and 6 as they were.
  if (resetPins) ResetPinStates(taken, slot);
  const auto after = g_stProfileHooks.stSlot.pfnSlotHookInitTokenAfter;
  // At this point the token is already initialised. An error of this hook still becomes the
  // result, and the PIN caching and the event below are then left out.
  if (after && (rv = after(slot, param)) != KV_OK) return rv;
  if (param->u4Kind == 1 && param->u4CacheUserPin)
    (void)SlotCachePinSetEx(slot, 1, param->au1UserPin, param->u4UserPinLen);
  (void)taken.Call<KV_COS(CosNotifyChange)>(slot, kEventInitialised);
  return KV_OK;
}

u32 SlotInitTokenRemote(u32 slot, const void* authorisation, const BlkInitTokenParamTag* param,
                        void* driverArg1, void* driverArg2) {
  u32 rv = SlotChecks(slot, authorisation, param, driverArg1, driverArg2);
  if (rv != KV_OK) return rv;
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  if (!authorisation || !param) return kBadArgument;
  BlkInitRemoteAuthTag auth;
  // The argument is an untyped pointer, so its bytes are copied into a proper structure before any
  // field is read.
  std::memcpy(&auth, authorisation, sizeof auth);
  // Both kinds must be 0 and the authorisation must carry data. The PIN lengths follow the rule of
  // kind 0 in SlotInitToken, so either may be all ones.
  if (auth.u4Kind != 0 || !auth.pData || auth.u4Length == 0 || param->u4Kind != 0 ||
      !PinLengthOk(param->u4SoPinLen, true) || !PinLengthOk(param->u4UserPinLen, true))
    return kBadArgument;
  const auto before = g_stProfileHooks.stSlot.pfnSlotHookInitTokenBefore;
  if (before && (rv = before(slot, param)) != KV_OK) return rv;
  // The driver of this system takes no remote authorisation: its stub
  // answers that it does not offer the operation.
  rv = taken.Call<KV_COS(CosInitTokenRemote)>(slot, authorisation);
  if (rv != KV_OK) return rv;
  // Unlike SlotInitToken, this resets the PIN states whatever the lengths are, even when both are
  // all ones.
  ResetPinStates(taken, slot);
  const auto after = g_stProfileHooks.stSlot.pfnSlotHookInitTokenAfter;
  if (after && (rv = after(slot, param)) != KV_OK) return rv;
  (void)taken.Call<KV_COS(CosNotifyChange)>(slot, kEventInitialised);
  return KV_OK;
}

u32 SlotGenRand(u32 slot, u8* buffer, u32 length) {
  const u32 rv = SlotChecks(slot, buffer, length);
  if (rv != KV_OK) return rv;
  if (!buffer || length == 0) return kBadArgument;
  return OnToken<KV_COS(CosGenRand)>(slot, buffer, length);
}

u32 SlotGetProtectKeyInfo(u32 slot, void* info) {
  if (!info) return kBadArgument;
  return OnToken<KV_COS(CosGetProtectKeyInfo)>(slot, info);
}

u32 SlotUpdateProtectKey(u32 slot, const void* key) {
  if (!key) return kBadArgument;
  return OnToken<KV_COS(CosUpdateProtectKey)>(slot, key);
}

u32 SlotChangeLabel(u32 slot, const char* label) {
  const PfnLoadConfig load = g_stProfileHooks.stCosDriver.pfnLoadConfig;
  BlkProfileTag* profile = nullptr;
  // The permitted label lengths come from the profile. Without one no label can be judged, so this
  // comes before the label is even looked at.
  if (!load || load(&profile) != KV_OK || !profile) return kNoHook;
  if (!label) return kBadArgument;
  const u32 max = profile->u4LabelMaxLen;
  // Reads at most max + 1 bytes, enough to tell a label that is too long without running on
  // through it: with a maximum of 32, a label of 40 characters yields 33 and is refused. The
  // widening comes before the addition so that the sum is made in size_t.
  const size_t length = strnlen(label, static_cast<size_t>(max) + 1);
  if (length < profile->u4LabelMinLen || length > max) return kBadArgument;
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  // The length leaves out the terminating zero, so the driver must go by the length and not look
  // for an end.
  const u32 rv = taken.Call<KV_COS(CosChangeLabel)>(slot, reinterpret_cast<const u8*>(label),
                                                    static_cast<u32>(length));
  if (rv != KV_OK) return rv;
  (void)taken.Call<KV_COS(CosNotifyChange)>(slot, kEventContent);
  return KV_OK;
}

u32 SlotGetCharSetList(u32 slot, u32* list, u32* count) {
  return ListFromDriver<COS_FUN_INDEX_CosGetCharSetList>(slot, list, count);
}

u32 SlotGetLangIdList(u32 slot, u32* list, u32* count) {
  return ListFromDriver<COS_FUN_INDEX_CosGetLangIdList>(slot, list, count);
}

u32 SlotGetCharSet(u32 slot, u32* charSet) {
  if (!charSet) return kBadArgument;
  return OnToken<KV_COS(CosGetCharSet)>(slot, charSet);
}

u32 SlotGetLangId(u32 slot, u32* langId) {
  if (!langId) return kBadArgument;
  return OnToken<KV_COS(CosGetLangId)>(slot, langId);
}

u32 SlotSetCharSet(u32 slot, u32 charSet) { return OnToken<KV_COS(CosSetCharSet)>(slot, charSet); }

u32 SlotSetLangId(u32 slot, u32 langId) { return OnToken<KV_COS(CosSetLangId)>(slot, langId); }

// An empty field gives kNotOffered here, where SlotGetChipSn passes on zero bytes.
u32 SlotGetCfcaId(u32 slot, u8* buffer, u32* length) {
  return OpenAreaField(slot, kOpenIdentity, kOpenIdentityLen, kIdentityMax, true, buffer, length);
}

u32 SlotGetChipSn(u32 slot, u8* buffer, u32* length) {
  return OpenAreaField(slot, kOpenChipSn, kOpenChipSnLen, kChipSnMax, false, buffer, length);
}

u32 SlotSetWarningMsg(u32 slot, const char* text) {
  if (!text || text[0] == '\0') return kBadArgument;
  return OnToken<KV_COS(CosSetWarningMsg)>(slot, text);
}

u32 SlotGetCosFeatures(u32 slot, BlkCosFeaturesTag* features) {
  if (!features) return kBadArgument;
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  // The pointer leads into the slot's own settings block, so everything is copied out while the
  // token is still taken.
  BlkDevSettingsTag* settings = nullptr;
  const u32 rv = SlotGetDevSettings(slot, &settings);
  if (rv != KV_OK) return rv;
  const u32* word = settings->au4Word;
  // The result is ordered differently from the settings. Words 0 to 31 keep their place, settings
  // words 48 to 66 become 32 to 50, and settings words 32 to 47 become 51 to 66.
  std::memcpy(&features->au4Word[0], word, 32 * sizeof(u32));
  std::memcpy(&features->au4Word[32], word + 48, 19 * sizeof(u32));
  // The caller sets the version before the call. With 0 the words from 51 on and the extra byte
  // are left untouched, so a caller of that version need not have room for them.
  if (features->u4Version != 0) {
    std::memcpy(&features->au4Word[51], word + 32, 16 * sizeof(u32));
    // Byte 268 is the first byte after settings word 66 (67 words of 4 bytes), just behind the
    // last range copied above.
    std::memcpy(&features->u1Byte272, reinterpret_cast<const u8*>(word) + 268, 1);
  }
  return KV_OK;
}

u32 SlotGetMediaId(u32 slot, u8* buffer, u32* length) {
  if (!length) return kBadArgument;
  u8 mediaId[kMediaIdSize] = {};
  u32 n = sizeof mediaId;
  const u32 rv = OnToken<KV_COS(CosGetMediaId)>(slot, mediaId, &n);
  if (rv != KV_OK) return rv;
  // Checked before the copy, because the driver's length would otherwise decide how far past the
  // local buffer is read.
  if (n > sizeof mediaId) return COS_ERR_BAD_ANSWER;
  return KvGetReturnData(mediaId, n, buffer, length);
}

// A length of 0 is let through to the driver as long as the pointer is not null.
u32 SlotChangeMediaId(u32 slot, const u8* mediaId, u32 length) {
  if (!mediaId || length > kMediaIdMax) return kBadArgument;
  return OnToken<KV_COS(CosChangeMediaId)>(slot, mediaId, length);
}

u32 SlotSetFontType(u32 slot, u32 fontType) {
  if (fontType != 16 && fontType != 24) return kBadArgument;
  // An ISO 7816 command with one data byte, the font type itself; the values 16 and 24 admitted
  // above fit it without loss. The fourth byte, 0 here and 1 in SlotGetFontType, tells setting
  // from reading.
  const u8 apdu[] = {0x80, 0x36, 0x06, 0x00, 0x01, static_cast<u8>(fontType)};
  u32 none = 0;
  return OnToken<KV_COS(CosSendApdu)>(slot, 0u, apdu, static_cast<u32>(sizeof apdu),
                                      static_cast<u8*>(nullptr), &none);
}

// The first four answer bytes form the value, lowest byte first: 18 00 00 00 in hexadecimal gives
// 24. The value is not checked against the two types that SlotSetFontType accepts.
u32 SlotGetFontType(u32 slot, u32* fontType) {
  if (!fontType) return kBadArgument;
  static const u8 kApdu[] = {0x80, 0x36, 0x06, 0x01, 0x00};
  u8 answer[kApduAnswerSize] = {};
  u32 n = sizeof answer;
  const u32 rv = OnToken<KV_COS(CosSendApdu)>(slot, 0u, kApdu, static_cast<u32>(sizeof kApdu),
                                              answer, &n);
  if (rv != KV_OK) return rv;
  if (n > sizeof answer) return COS_ERR_BAD_ANSWER;
  // Missing bytes count as zero: the buffer was zeroed before.
  *fontType = u32{answer[0]} | u32{answer[1]} << 8 | u32{answer[2]} << 16 | u32{answer[3]} << 24;
  return KV_OK;
}

u32 SlotSetParam(u32 slot, const void* param) {
  const u32 rv = SlotChecks(slot, param);
  if (rv != KV_OK) return rv;
  if (!param) return kBadArgument;
  return OnToken<KV_COS(CosSetParam)>(slot, 0u, static_cast<const u8*>(param), 0u);
}

u32 SlotGetParam(u32 slot, void* param) {
  const u32 rv = SlotChecks(slot, param);
  if (rv != KV_OK) return rv;
  if (!param) return kBadArgument;
  u32 length = 0;
  return OnToken<KV_COS(CosGetParam)>(slot, 0u, static_cast<u8*>(param), &length);
}

u32 SlotSendApduPlus(u32 slot, const u8* apdu, u32 length, u8* answer, u32* answerLength,
                     u32 secure) {
  const u32 rv = SlotChecks(slot, apdu, length, answer, answerLength, secure);
  if (rv != KV_OK) return rv;
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  // An answer buffer needs a length with it, but a length without a buffer is allowed.
  if (!apdu || (answer && !answerLength)) return kBadArgument;
  // The answer lands in a buffer of the layer's own; the caller's buffer
  // receives it only under the common output rule.
  kv::Wiped<u8[kApduAnswerSize]> buffer;
  u32 n = kApduAnswerSize;
  const u32 sent =
      taken.Call<KV_COS(CosSendApdu)>(slot, secure, apdu, length, buffer.value, &n);
  if (sent != KV_OK) return sent;
  if (n > kApduAnswerSize) return COS_ERR_BAD_ANSWER;
  // A length pointer given without a buffer is left unwritten, so this call cannot be used to ask
  // for the answer's size.
  if (!answer) return KV_OK;  // the caller wants no answer
  // The card has run the command by now. If the copy reports an error, sending the APDU again to
  // fetch the answer runs the command a second time.
  return KvGetReturnData(buffer.value, n, answer, answerLength);
}

u32 SlotSendApdu(u32 slot, const u8* apdu, u32 length, u8* answer, u32* answerLength) {
  return SlotSendApduPlus(slot, apdu, length, answer, answerLength, 0);
}

// The upper half of the file number is dropped: 0x00013F00 selects 0x3F00. What the driver writes
// to the local buffer is not passed on.
u32 SlotSelectFile(u32 slot, u32 fileId) {
  u8 out[kListSize] = {};
  return OnToken<KV_COS(CosSelectFile)>(slot, fileId & 0xFFFFu, static_cast<void*>(out));
}

u32 SlotGetRemoteAuthParamEx(u32 handle, u32 operation, u8* buffer, u32 inLength,
                             u32* outLength) {
  if (!buffer || !outLength) return kBadArgument;
  u32 rv = SlotChecks(handle, operation, buffer, inLength, outLength);
  if (rv != KV_OK) return rv;
  const u32 slot = SlotOf(handle);
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  u32 app = AppOf(handle);
  // The handle's application counts in one case alone, the unblock operation on a device of kind
  // 2. Anything else concerns the device: the handle must then be the bare slot number, and 255
  // stands in for the application.
  if (!(operation == kRemoteUnblock && taken.Token()->u4DeviceKind == kDeviceKindCommands)) {
    if (handle != slot) return kBadArgument;
    app = kDeviceLevel;
  }
  return taken.Call<KV_COS(CosGetRemoteAuthParam)>(slot, app, operation, buffer, inLength,
                                                   outLength);
}

u32 SlotGetRemoteAuthParam(u32 handle, u32 operation, u8* buffer, u32* outLength) {
  return SlotGetRemoteAuthParamEx(handle, operation, buffer, 0, outLength);
}

u32 SlotSet2GSignTimeOut(u32 slot, u32 timeout) {
  const u32 rv = SlotChecks(slot, timeout);
  if (rv != KV_OK) return rv;
  return OnToken<KV_COS(CosSet2GSignTimeOut)>(slot, timeout);
}

u32 SlotReset(u32 slot, u8* answer, u32* length) {
  const u32 rv = SlotChecks(slot, answer, length);
  if (rv != KV_OK) return rv;
  if (answer && !length) return kBadArgument;
  u8 atr[kResetAnswerSize] = {};
  u32 n = sizeof atr;
  const u32 reset = OnToken<KV_COS(CosReset)>(slot, atr, &n);
  if (reset != KV_OK) return reset;
  if (n > sizeof atr) return COS_ERR_BAD_ANSWER;
  // Without a length there is no answer buffer either, as checked above, so the caller wanted just
  // the reset.
  if (!length) return KV_OK;
  return KvGetReturnData(atr, n, answer, length);
}

u32 SlotClearSecureState(u32 handle) {
  const u32 rv = SlotChecks(handle);
  if (rv != KV_OK) return rv;
  return OnToken<KV_COS(CosClearSecureState)>(SlotOf(handle), AppOf(handle));
}

u32 SlotGetParamEx(u32 slot, u32 paramId, u8* buffer, u32* length, u32 argument) {
  if (!length) return kBadArgument;
  u32 rv = SlotChecks(slot, paramId, buffer, length, argument);
  if (rv != KV_OK) return rv;
  const Taken taken(slot);
  if (taken.Result() != KV_OK) return taken.Result();
  switch (paramId) {
    case 0: {
      // The length is tested before the buffer is looked at, so even a call with a null buffer
      // must announce at least 512 bytes.
      if (*length < kParamExSize) return kShortParamBuffer;
      u8 block[kParamExSize] = {};
      u32 n = sizeof block;
      rv = taken.Call<KV_COS(CosGetParamEx)>(slot, 0u, block, &n, argument);
      if (rv != KV_OK) return rv;
      // Hands back all 512 bytes and not the n the driver reported; what the driver did not fill
      // stays zero from the initialisation.
      return KvGetReturnData(block, sizeof block, buffer, length);
    }
    case 2: {
      // The data collected so far by a hash object of this slot.
      BlkSlotHashObjTag* object = nullptr;
      // The argument names the hash object. Lookup and copy happen under one hold of the token,
      // since the data is read straight from the object's array.
      rv = SlotHashLookup(taken.Token(), argument, &object);
      if (rv != KV_OK) return rv;
      const u8* data = object->pData ? KvArrayGetData(object->pData) : nullptr;
      // An object that has collected nothing yet gives zero bytes and not an error.
      return KvGetReturnData(data, data ? KvArrayGetSize(object->pData) : 0, buffer, length);
    }
    case 12: {
      if (argument != 0) return kBadArgument;
      // Comes from the token object, without a driver call.
      const u8* id = taken.Token()->au1InstanceId;
      return KvGetReturnData(id, sizeof taken.Token()->au1InstanceId, buffer, length);
    }
    default: return kBadArgument;
  }
}

// The last parameter has no name because it is not used; it keeps the parameter list the same as
// that of SlotSetParamEx.
u32 SlotSetParamExData(u32 handle, u32 paramId, const u8* data, u32 length, u32) {
  return OnToken<KV_COS(CosSetParamExData)>(SlotOf(handle), paramId, data, length);
}

u32 SlotSetParamEx(u32 handle, u32 paramId, const u8* data, u32 length, u32 argument) {
  const u32 slot = SlotOf(handle);
  const u32 app = AppOf(handle);
  // Handled ahead of the common checks because it takes the token in its own way: SlotTokenGet
  // passes 1 as the second argument of the acquire, this path passes 0. SlotChecks therefore runs
  // after the acquire here, and before the token is taken for the other parameters.
  if (paramId == 7) {
    // Logging out collects no events of other processes on its way.
    BlkTokenObjTag* token = nullptr;
    u32 rv = SlotTokenAcquire(slot, 0, &token, SLOT_WAIT_FOREVER);
    if (rv == KV_OK) rv = SlotChecks(handle, paramId, data, length, argument);
    if (rv == KV_OK)
      rv = CosCall<PFN_CosAppLogout>(token->stCosFunList, COS_FUN_INDEX_CosAppLogout, slot, app, 1u);
    // The second logout, with 6, follows only a successful first one, and its result is dropped:
    // the caller learns how the first one ended.
    if (rv == KV_OK)
      (void)CosCall<PFN_CosAppLogout>(token->stCosFunList, COS_FUN_INDEX_CosAppLogout, slot, app, 6u);
    // Reached after a failed acquire too; a token still null is simply accepted by
    // SlotTokenRelease.
    SlotTokenRelease(token);
    return rv;
  }
  u32 rv = SlotChecks(handle, paramId, data, length, argument);
  if (rv != KV_OK) return rv;
  switch (paramId) {
    case 3: return SlotCachePinClr(handle);
    case 4:
    case 5:
    case 6: {
      // Parameter 4 reads four bytes of data below, parameter 6 needs at least one, and parameter
      // 5 ignores data altogether.
      if (paramId == 4 && (!data || length < 4)) return kBadArgument;
      if (paramId == 6 && (!data || length == 0)) return kBadArgument;
      const Taken taken(slot);
      if (taken.Result() != KV_OK) return taken.Result();
      // The kind stands in the token object, so this can be tested only once the token is taken.
      if (taken.Token()->u4DeviceKind != kDeviceKindCommands) return kNotOffered;
      if (paramId == 5) return taken.Call<KV_COS(CosSetParamEx5)>(slot);
      if (paramId == 6) return taken.Call<KV_COS(CosSetParamEx6)>(slot, data, length);
      u32 value = 0;
      // Takes the first four bytes in the machine's own byte order; further bytes are ignored.
      std::memcpy(&value, data, sizeof value);
      return taken.Call<KV_COS(CosSetParamEx4)>(slot, value);
    }
    case 8: {
      // The argument packs two values: the PIN type in the top byte and a number for the driver in
      // the lowest. 0x06000002 means type 6 and number 2; the 16 bits between are ignored.
      const u32 pinType = argument >> 24;
      if (pinType != 6 && pinType != 7) return kBadArgument;
      const Taken taken(slot);
      if (taken.Result() != KV_OK) return taken.Result();
      kv::Wiped<u8[kFpOutputSize]> output;
      u32 n = kFpOutputSize;
      rv = taken.Call<KV_COS(CosFpVerify)>(slot, app, pinType, argument & 0xFFu, output.value,
                                           &n);
      // Matches the sixteen codes 0xE06163C0 to 0xE06163CF: 0xE06163C2, for instance, loses its
      // last digit to the mask and compares equal. In ISO 7816 a status of 63Cx reports a failed
      // verification with x as a counter, so any count resets the state of type 6.
      if (pinType == 6 && (rv & 0xFFFFFFF0u) == 0xE06163C0u)
        (void)taken.Call<KV_COS(CosPinStateReset)>(slot, 6u, 0u);
      // The token's output proves the fingerprint again later: it goes to the
      // type-6 cache as it is (SlotCachePinSetEx would file it as a derived
      // user-PIN block).
      if (rv == KV_OK && pinType == 6 && n > 0 && n <= kFpOutputSize)
        (void)SlotPinCacheStore(taken.Token(), handle, 6, output.value, n);
      // The result is that of the verification; neither the state reset nor the caching alters it.
      return rv;
    }
    case 9: return SlotSetParamExData(handle, 9, data, length, argument);
    case 10: {
      // Eight bytes are put in front, so the sum must fit 32 bits: a length of 0xFFFFFFF8 would
      // wrap to 0. Null data is fine when the length is 0.
      if (length > 0xFFFFFFFFu - 8 || (length && !data)) return kBadArgument;
      std::vector<u8> block;
      try {
        block.resize(static_cast<size_t>(length) + 8);
      } catch (...) {
        // Caught here because a C++ exception must not leave a function with C linkage.
        return KV_ERR_NO_MEMORY;
      }
      // The block starts with the application and the upper 16 bits of the handle: 0x00020001
      // gives 2 as the second word. Three bytes of data thus make a block of 11.
      const u32 words[2] = {app, handle >> 16};
      std::memcpy(block.data(), words, sizeof words);
      if (length) std::memcpy(block.data() + 8, data, length);
      // Passes the slot and not the handle, since the application already travels inside the
      // block.
      rv = SlotSetParamExData(slot, 10, block.data(), length + 8, argument);
      // The block holds a copy of the caller's data and is cleared before the vector gives its
      // memory back, whether or not the driver succeeded.
      KvMemSafeClear(block.data(), static_cast<u32>(block.size()));
      return rv;
    }
    // Raises the same event as a label change and nothing else; data, length and argument play no
    // part in the driver call.
    case 11: return OnToken<KV_COS(CosNotifyChange)>(slot, kEventContent);
    default: return kBadArgument;
  }
}

}  // extern "C"
