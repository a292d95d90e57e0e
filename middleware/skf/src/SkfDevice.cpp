// Device functions of the SKF interface: device names, listing, connection,
// device information, label, slot lock, raw APDUs, device authentication and
// random numbers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KvWiped.h"

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "SkfCall.h"
#include "SkfState.h"
#include "KvDevSlot.h"
#include "SlotLayer.h"
#include "XSlot.h"

namespace {

using kvskf::DeviceCall;

constexpr u32 kPresentOnly = 1;
constexpr u32 kNameEntry = 16;
constexpr u32 kPrefixLen = 7;
constexpr u32 kDigits = 8;
constexpr size_t kLabelLimit = 33;  // a label of 33 characters or more is refused
constexpr u32 kDevAuthPinType = 4;
constexpr u32 kAuthKeyMin = 6;
constexpr u32 kAuthKeyMax = 16;
constexpr u32 kAuthKeyLong = 36;
constexpr u32 kAuthKeyBlock = 16;
constexpr u32 kTokenInfoSize = 588;
constexpr u32 kTokenInfoVersion = 2;
// The protected key change.
constexpr u32 kDevKeyLen = 16;
constexpr u32 kServedDeviceKind = 2;
constexpr u32 kImportPlain = 1;
constexpr u32 kModeEcb = 0;
constexpr u32 kModeMac = 4;
constexpr u32 kDirEncrypt = 1;
constexpr u32 kChallengeLen = 8;
constexpr u32 kMacHeaderLen = 7;
constexpr u32 kMacPartLen = 4;
constexpr u32 kCommandBufferLen = 64;
constexpr u32 kMacBufferLen = 16;
constexpr u32 kMaxBlock = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Is the slot id among the present slots? The listing's own failure is
// returned.
u32 SlotPresent(u32 slotId, bool* present) {
  u32 ids[KV_DEV_SLOT_COUNT] = {};
  u32 count = KV_DEV_SLOT_COUNT;
  const u32 rv = XSlotList(kPresentOnly, ids, &count);
  if (rv != KV_OK) return rv;
  count = std::min<u32>(count, KV_DEV_SLOT_COUNT);
  *present = std::find(ids, ids + count, slotId) != ids + count;
  return KV_OK;
}

void CopyText(char* field, size_t width, const char* text, u32 length) {
  std::memcpy(field, text, std::min<size_t>(width, length));
}

// P2 of the protected key change for the cipher and the hardware flag;
// false for a cipher that has none.
bool DevKeyP2(u32 cipher, bool oldHardware, u8* p2) {
  switch (cipher) {
    case KV_SYMM_SSF33: *p2 = 1; return true;
    case KV_SYMM_SM1: *p2 = oldHardware ? 0 : 2; return true;
    case KV_SYMM_SM4: *p2 = oldHardware ? 2 : 0; return true;
    default: return false;
  }
}

// A session key on the token, destroyed when the scope ends.
class TokenKey {
 public:
  TokenKey() = default;
  ~TokenKey() { Destroy(); }
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;
  // The key imported plain at the device level, for the chaining mode.
  u32 Import(u32 slotId, u32 cipher, u32 mode, const u8* key, u32 keyLen) {
    Destroy();
    const u32 record[6] = {0, sizeof record, kImportPlain, 0, cipher, mode};
    return XSlotSKeyImport(slotId, record, key, keyLen, &key_);
  }
  u32 Destroy() {
    if (!key_) return KV_OK;
    const u32 rv = XSlotSKeyDestroy(key_);
    key_ = 0;
    return rv;
  }
  u64 Handle() const { return key_; }

 private:
  u64 key_ = 0;
};

// Runs one operation over in (whole blocks, no padding) into out; the
// output length in *outLen, whose capacity it is on entry. A MAC gives its
// update no output.
u32 RunOperation(const TokenKey& key, const u32* record, const u8* in, u32 inLen, u8* out,
                 u32* outLen, bool mac) {
  u32 rv = XSlotSKeyOperationInit(key.Handle(), record);
  if (rv != KV_OK) return rv;
  u32 first = mac ? 0 : *outLen;
  rv = XSlotSKeyOperationUpdate(key.Handle(), in, inLen, mac ? nullptr : out, &first);
  if (rv != KV_OK) return rv;
  if (mac) first = 0;
  if (first > *outLen) return KV_ERR_BAD_LENGTH;
  u32 last = *outLen - first;
  rv = XSlotSKeyOperationFinal(key.Handle(), out + first, &last);
  if (rv != KV_OK) return rv;
  if (last > *outLen - first) return KV_ERR_BAD_LENGTH;
  *outLen = first + last;
  return KV_OK;
}

// The command data of the protected key change: the new key enciphered under
// the current key, then the first 4 bytes of the MAC over the command header
// and that cipher, both computed by the token with the current key as a
// session key. Both keys are destroyed and every buffer wiped on return.
u32 DevKeyCommandData(u32 slotId, u32 cipher, u32 block, bool oldHardware, const u8* current,
                      const u8* newKey, u8* data, u32 capacity, u32* dataLen) {
  TokenKey key;
  u32 rv = key.Import(slotId, cipher, kModeEcb, current, kDevKeyLen);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[kCommandBufferLen]> command;
  u32 cipherLen = 0;
  {
    kv::Wiped<u8[2 + kDevKeyLen + kMaxBlock]> plain;
    plain.value[0] = 0x10;
    std::memcpy(plain.value + 2, newKey, kDevKeyLen);
    u32 plainLen = 0;
    rv = KvPaddingEx(plain.value, 2 + kDevKeyLen, KV_PAD_ISO7816, block, plain.value,
                     sizeof plain.value, &plainLen);
    if (rv != KV_OK) return rv;
    const u32 ecb[5] = {cipher, kDirEncrypt, kModeEcb, 0, 0};
    cipherLen = kCommandBufferLen - kMacHeaderLen;
    rv = RunOperation(key, ecb, plain.value, plainLen, command.value + kMacHeaderLen, &cipherLen,
                      false);
    if (rv != KV_OK) return rv;
  }
  rv = key.Destroy();
  if (rv != KV_OK) return rv;
  if (cipherLen + kMacPartLen > capacity || cipherLen + kMacPartLen > 0xFF)
    return KV_ERR_BAD_LENGTH;
  rv = key.Import(slotId, cipher, kModeMac, current, kDevKeyLen);
  if (rv != KV_OK) return rv;
  u8 challenge[kChallengeLen] = {};
  rv = XSlotGenRand(slotId, challenge, kChallengeLen);
  if (rv != KV_OK) return rv;
  u8 p2 = 0;
  if (!DevKeyP2(cipher, oldHardware, &p2)) return SAR_INVALIDPARAMERR;
  const u8 header[kMacHeaderLen] = {0x84, 0x12, 0x00, p2, 0x00, 0x00,
                                    static_cast<u8>(cipherLen + kMacPartLen)};
  std::memcpy(command.value, header, sizeof header);
  kv::Wiped<u8[kCommandBufferLen + kMaxBlock]> covered;
  u32 coveredLen = 0;
  rv = KvPaddingEx(command.value, kMacHeaderLen + cipherLen, KV_PAD_ISO7816, block, covered.value,
                   sizeof covered.value, &coveredLen);
  if (rv != KV_OK) return rv;
  // Cipher, direction, mode, no padding, an initial value of the block size:
  // the challenge and zeros.
  u32 macRecord[5 + kMaxBlock / 4] = {cipher, kDirEncrypt, kModeMac, 0, block};
  std::memcpy(&macRecord[5], challenge, kChallengeLen);
  kv::Wiped<u8[kMacBufferLen]> mac;
  u32 macLen = kMacBufferLen;
  rv = RunOperation(key, macRecord, covered.value, coveredLen, mac.value, &macLen, true);
  if (rv != KV_OK) return rv;
  if (macLen < kMacPartLen) return KV_ERR_BAD_LENGTH;
  rv = key.Destroy();
  if (rv != KV_OK) return rv;
  std::memcpy(data, command.value + kMacHeaderLen, cipherLen);
  std::memcpy(data + cipherLen, mac.value, kMacPartLen);
  *dataLen = cipherLen + kMacPartLen;
  return KV_OK;
}

// The slot of a device handle without its lock.
u32 SlotOfArg(SkfHandleArg arg, u32* slotId) {
  SkfHandle handle = 0;
  const u32 rv = SkfHandleFromArg(arg, &handle);
  if (rv != KV_OK) return rv;
  if (SKF_HANDLE_KIND(handle) != SKF_KIND_DEVICE) return SAR_INVALIDHANDLEERR;
  return SkfHandleGetSlot(handle, slotId);
}

// A slot held with SKF_LockDev is a call of its thread in progress until
// that thread's SKF_UnlockDev: the layer's end waits for it as for any call
// (a bounded time), and the holder's later calls, its unlock among them, go
// in while the end waits. By slot, as this thread's SKF_LockDev calls took
// them.
thread_local u32 t_slotsHeld[KV_DEV_SLOT_COUNT] = {};

void NoteSlotHeld(u32 slotId) {
  if (slotId < 1 || slotId > KV_DEV_SLOT_COUNT) return;
  if (kvskf::Calls().Enter()) ++t_slotsHeld[slotId - 1];
}

void NoteSlotLetGo(u32 slotId) {
  if (slotId < 1 || slotId > KV_DEV_SLOT_COUNT || t_slotsHeld[slotId - 1] == 0) return;
  --t_slotsHeld[slotId - 1];
  kvskf::Calls().Leave();
}

}  // namespace

extern "C" {

void SkfDeviceName(u32 slotId, u32 lowerCase, char out[16]) {
  std::snprintf(out, kNameEntry, lowerCase ? "VERARAD%08x" : "VERARAD%08X", slotId);
}

u32 SkfParseDeviceName(const char* name, u32 strict, u32* pSlotId) {
  if (!name || !pSlotId) return SAR_INVALIDPARAMERR;
  if (strnlen(name, SKF_DEV_NAME_LEN + 1) != SKF_DEV_NAME_LEN ||
      std::strncmp(name, SKF_DEV_NAME_PREFIX, kPrefixLen) != 0)
    return SAR_INVALIDPARAMERR;
  u32 slotId = 0;
  for (u32 i = 0; i < kDigits; ++i) {
    const int digit = HexValue(name[kPrefixLen + i]);
    if (digit < 0 && strict) return SAR_INVALIDPARAMERR;
    slotId = slotId << 4 | static_cast<u32>(digit < 0 ? 0 : digit);
  }
  *pSlotId = slotId;
  return KV_OK;
}

void SkfFillDevInfo(const BlkTokenInfoTag* info, SkfDevInfo* out) {
  std::memset(out, 0, sizeof *out);
  out->stVersion = {2, 0};
  CopyText(out->achManufacturer, sizeof out->achManufacturer, info->achManufacturer,
           std::min<u32>(info->u4ManufacturerLen, sizeof info->achManufacturer));
  CopyText(out->achIssuer, sizeof out->achIssuer, info->achIssuer,
           std::min<u32>(info->u4IssuerLen, sizeof info->achIssuer));
  CopyText(out->achLabel, sizeof out->achLabel, info->achLabel,
           std::min<u32>(info->u4LabelLen, sizeof info->achLabel));
  CopyText(out->achSerialNumber, sizeof out->achSerialNumber, info->achSerial,
           std::min<u32>(info->u4SerialLen, sizeof info->achSerial));
  // Both version words hold the major version in bits 23-16.
  out->stHwVersion = {static_cast<u8>(info->u4HardwareVersion >> 16),
                      static_cast<u8>(info->u4HardwareVersion)};
  out->stFirmwareVersion = {static_cast<u8>(info->u4FirmwareVersion >> 16),
                            static_cast<u8>(info->u4FirmwareVersion)};
  out->u4AlgSymCap = SkfDevInfoFlags(info->u4SymmCaps);
  out->u4AlgAsymCap = SkfDevInfoAsymFlags(info->u4AsymCaps);
  out->u4AlgHashCap = SkfDevInfoHashFlags(info->u4HashCaps);
  out->u4DevAuthAlgId = SkfDevInfoFlags(info->u4DevAuthAlg);
  out->u4TotalSpace = info->u4TotalSpace;
  out->u4FreeSpace = info->u4FreeSpace;
  out->u4MaxEccBufferSize = info->u4MaxEccDataSize;
  out->u4MaxBufferSize = info->u4MaxBufferSize;
}

u32 KvSKF_EnumDev(SkfBool bPresent, char* szNameList, u32* pulSize) {
  static const char kName[] = "KvSKF_EnumDev";
  SkfLockToken token = 0;
  u32 rv = SkfLibInit();
  if (rv == KV_OK && !pulSize) rv = SAR_INVALIDPARAMERR;
  u32 ids[KV_DEV_SLOT_COUNT] = {};
  u32 count = KV_DEV_SLOT_COUNT;
  if (rv == KV_OK) rv = XSlotList(bPresent != 0 ? kPresentOnly : 0, ids, &count);
  if (rv != KV_OK) return SkfMapError(kName, rv, &token);
  count = std::min<u32>(count, KV_DEV_SLOT_COUNT);
  if (count == 0) {
    *pulSize = 0;
    return SkfMapError(kName, KV_OK, &token);
  }
  const u32 size = kNameEntry * count + 1;
  if (!szNameList || *pulSize < size) {
    rv = szNameList ? SAR_BUFFER_TOO_SMALL : KV_OK;
    *pulSize = size;
    return SkfMapError(kName, rv, &token);
  }
  std::memset(szNameList, 0, size);
  for (u32 i = 0; i < count; ++i) SkfDeviceName(ids[i], 0, szNameList + kNameEntry * i);
  *pulSize = size;
  return SkfMapError(kName, KV_OK, &token);
}

u32 KvSKF_ConnectDev(const char* szName, SkfHandleArg* phDev) {
  static const char kName[] = "KvSKF_ConnectDev";
  SkfLockToken token = 0;
  u32 rv = SkfLibInit();
  if (rv == KV_OK && (!szName || !phDev)) rv = SAR_INVALIDPARAMERR;
  SkfDevRec rec = {};
  if (rv == KV_OK) rv = SkfParseDeviceName(szName, 0, &rec.u4SlotId);
  bool present = false;
  if (rv == KV_OK) rv = SlotPresent(rec.u4SlotId, &present);
  if (rv == KV_OK && !present) rv = SAR_VENDOR_NO_DEVICE;
  if (rv == KV_OK) rv = SkfGetDevIdentity(rec.u4SlotId, &rec.u8Identity);
  if (rv == KV_OK) rv = SkfNewDevHandle(&rec);
  if (rv == KV_OK) *phDev = SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
  return SkfMapError(kName, rv, &token);
}

u32 KvSKF_DisConnectDev(SkfHandleArg hDev) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev, 0);
  // A token that is gone has no lock to take; its handle still closes.
  if (rv == SLOT_ERR_NO_TOKEN) rv = KV_OK;
  if (rv == KV_OK) rv = SkfCloseDevHandle(call.handle);
  return call.Exit("KvSKF_DisConnectDev", rv);
}

u32 KvSKF_GetDevState(const char* szDevName, u32* pulDevState) {
  static const char kName[] = "KvSKF_GetDevState";
  SkfLockToken token = 0;
  u32 rv = SkfLibInit();
  if (rv == KV_OK && (!szDevName || !pulDevState)) rv = SAR_INVALIDPARAMERR;
  u32 slotId = 0;
  if (rv == KV_OK) rv = SkfParseDeviceName(szDevName, 1, &slotId);
  bool present = false;
  if (rv == KV_OK) rv = SlotPresent(slotId, &present);
  if (rv == KV_OK) *pulDevState = present ? 1u : 0u;
  return SkfMapError(kName, rv, &token);
}

u32 KvSKF_SetLabel(SkfHandleArg hDev, const char* szLabel) {
  DeviceCall call;
  u32 rv = (!szLabel || strnlen(szLabel, kLabelLimit) >= kLabelLimit) ? SAR_NAMELENERR : KV_OK;
  if (rv == KV_OK) rv = call.Resolve(hDev);
  // The slot layer holds the label to the profile's lengths.
  if (rv == KV_OK) rv = XSlotChangeLabel(call.rec->u4SlotId, szLabel);
  return call.Exit("KvSKF_SetLabel", rv);
}

u32 KvSKF_GetDevInfo(SkfHandleArg hDev, SkfDevInfo* pDevInfo) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK && !pDevInfo) rv = SAR_INVALIDPARAMERR;
  BlkTokenInfoTag info = {};
  info.u4Size = kTokenInfoSize;
  info.u4Version = kTokenInfoVersion;
  if (rv == KV_OK) rv = XSlotGetTokenInfo(call.rec->u4SlotId, &info);
  if (rv == KV_OK) SkfFillDevInfo(&info, pDevInfo);
  return call.Exit("KvSKF_GetDevInfo", rv);
}

u32 KvSKF_GetDevInfoP0(SkfHandleArg hDev, u8* pDevInfo) {
  if (!hDev || !pDevInfo) return SAR_INVALIDPARAMERR;
  // The packed body resolves and locks the device itself and answers a SAR
  // code already.
  SkfDevInfo packed;
  const u32 rv = KvSKF_GetDevInfo(hDev, &packed);
  if (rv != SAR_OK) return rv;
  return SkfDevInfoAlign(reinterpret_cast<const u8*>(&packed), pDevInfo);
}

u32 KvSKF_LockDev(SkfHandleArg hDev, u32 ulTimeOut) {
  DeviceCall call;
  const u32 rv = call.Resolve(hDev, 1, ulTimeOut);
  // The lock stays with this thread until SKF_UnlockDev.
  if (rv == KV_OK) {
    call.token = 0;
    NoteSlotHeld(call.rec->u4SlotId);
  }
  return call.Exit("KvSKF_LockDev", rv);
}

u32 KvSKF_UnlockDev(SkfHandleArg hDev) {
  SkfLockToken token = 0;
  u32 slotId = 0;
  const u32 rv = SlotOfArg(hDev, &slotId);
  if (rv == KV_OK) {
    (void)XSlotUnlock(slotId);
    NoteSlotLetGo(slotId);
  }
  return SkfMapError("KvSKF_UnlockDev", rv, &token);
}

u32 KvSKF_Transmit(SkfHandleArg hDev, const u8* pbCommand, u32 ulCommandLen, u8* pbData,
                   u32* pulDataLen) {
  SkfLockToken token = 0;
  u32 slotId = 0;
  u32 rv = SlotOfArg(hDev, &slotId);
  if (rv == KV_OK) rv = XSlotSendApdu(slotId, pbCommand, ulCommandLen, pbData, pulDataLen);
  return SkfMapError("KvSKF_Transmit", rv, &token);
}

u32 KvSKF_ChangeDevAuthKey(SkfHandleArg hDev, const u8* pbKeyValue, u32 ulKeyLen) {
  DeviceCall call;
  u32 rv = pbKeyValue ? KV_OK : SAR_INVALIDPARAMERR;
  if (rv == KV_OK && (ulKeyLen < kAuthKeyMin || ulKeyLen > kAuthKeyMax) && ulKeyLen != kAuthKeyLong)
    rv = SAR_PIN_LEN_RANGE;
  if (rv == KV_OK) rv = call.Resolve(hDev);
  if (rv == KV_OK) {
    // A short key travels padded with zero bytes to a whole block.
    std::vector<u8> key(std::max(ulKeyLen, kAuthKeyBlock), 0);
    std::memcpy(key.data(), pbKeyValue, ulKeyLen);
    rv = XSlotChangePin(call.rec->u4SlotId, kDevAuthPinType, nullptr, 0, key.data(),
                        static_cast<u32>(key.size()));
    KvMemSafeClear(key.data(), static_cast<u32>(key.size()));
  }
  return call.Exit("KvSKF_ChangeDevAuthKey", rv);
}

u32 KvSKF_Ex_ChangeDevAuthKey(SkfHandleArg hDev, const u8* pbCurrentKey, u32 ulCurrentKeyLen,
                              const u8* pbNewKey, u32 ulNewKeyLen) {
  DeviceCall call;
  u32 rv = (!pbCurrentKey || !pbNewKey) ? SAR_INVALIDPARAMERR : KV_OK;
  if (rv == KV_OK && (ulCurrentKeyLen != kDevKeyLen || ulNewKeyLen != kDevKeyLen))
    rv = SAR_PIN_LEN_RANGE;
  if (rv == KV_OK) rv = call.Resolve(hDev);
  BlkTokenInfoTag info = {};
  info.u4Size = kTokenInfoSize;
  info.u4Version = kTokenInfoVersion;
  if (rv == KV_OK) rv = XSlotGetTokenInfo(call.rec->u4SlotId, &info);
  if (rv == KV_OK && info.u4TokenState != kServedDeviceKind) rv = SAR_NOTSUPPORTYETERR;
  // The authentication key's cipher code sits in bits 8 and up.
  const u32 cipher = info.u4DevAuthAlg >> 8;
  u32 block = 0, keySize = 0;
  if (rv == KV_OK) rv = SkfCipherCodeCheck(cipher, nullptr);
  if (rv == KV_OK) rv = KvSymmGetInfo(static_cast<SymmAlgId>(cipher), &block, &keySize);
  if (rv == KV_OK && keySize != kDevKeyLen) rv = SAR_PIN_LEN_RANGE;
  if (rv == KV_OK && (block == 0 || block > kMaxBlock)) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) {
    // (18 / b + 1) blocks of cipher and the MAC's 4 bytes.
    const u32 capacity = (2 + kDevKeyLen) / block * block + block + kMacPartLen;
    void* data = nullptr;
    rv = KvMemAlloc(&data, nullptr, capacity);
    if (rv == KV_OK) {
      u32 dataLen = 0;
      const bool oldHardware = ((info.u4HardwareVersion >> 16) & 0xFFFFu) < 2;
      u8* bytes = static_cast<u8*>(data);
      rv = DevKeyCommandData(call.rec->u4SlotId, cipher, block, oldHardware, pbCurrentKey,
                             pbNewKey, bytes, capacity, &dataLen);
      if (rv == KV_OK)
        rv = XSlotChangePin(call.rec->u4SlotId, kDevAuthPinType, nullptr, 0, bytes, dataLen);
      KvMemSafeClear(bytes, capacity);
      KvMemFree(&data);
    }
  }
  KvMemSafeClear(&info, sizeof info);
  return call.Exit("KvSKF_Ex_ChangeDevAuthKey", rv);
}

u32 KvSKF_DevAuth(SkfHandleArg hDev, const u8* pbAuthData, u32 ulLen) {
  DeviceCall call;
  u32 rv = (!pbAuthData || ulLen == 0) ? SAR_INVALIDPARAMERR : KV_OK;
  if (rv == KV_OK) rv = call.Resolve(hDev);
  if (rv == KV_OK) rv = XSlotVerifyPin(call.rec->u4SlotId, kDevAuthPinType, pbAuthData, ulLen);
  return call.Exit("KvSKF_DevAuth", rv);
}

u32 KvSKF_GenRandom(SkfHandleArg hDev, u8* pbRandom, u32 ulRandomLen) {
  DeviceCall call;
  u32 rv = call.Resolve(hDev);
  if (rv == KV_OK && (!pbRandom || ulRandomLen == 0)) rv = SAR_INVALIDPARAMERR;
  if (rv == KV_OK) rv = XSlotGenRand(call.rec->u4SlotId, pbRandom, ulRandomLen);
  return call.Exit("KvSKF_GenRandom", rv);
}

}  // extern "C"
