// Session keys of the SKF interface: keys the token creates and hands out
// wrapped under a caller's public key, keys imported wrapped under the
// container's exchange key, plain keys of the device, keys kept on the host
// only, their export by handle, and the close of any key handle.
#include <algorithm>
#include <array>
#include <cstring>

#include "KvAlgRsa.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "KvProfileHooks.h"
#include "KvWiped.h"
#include "SkfAppShared.h"
#include "SkfObjectCall.h"

namespace {

using kvskf::BlobWord;
using CntCall = kvskf::ContainerCall;
using kvskf::KeyCall;

constexpr u32 kRsaBitsAt = 4;            // RSAPUBLICKEYBLOB: AlgID, BitLen, ...
constexpr u32 kRsaModulusAt = 8;         // modulus, 256 bytes, big-endian at the end
constexpr u32 kRsaModulusField = 256;
constexpr u32 kRsaExponentAt = 264;      // 4 bytes, big-endian
constexpr u32 kRsaExponentField = 4;
constexpr u32 kParamWords = 64;          // the parameter record: 256 bytes
constexpr u32 kImportPlain = 1;
constexpr u32 kImportWrapped = 2;
constexpr u32 kExchangeKeySpec = 1;
constexpr u32 kHostKind = 1;
constexpr u32 kHostCopyMax = 32;
constexpr u32 kDecryptBuffer = 256;
constexpr u32 kSm2WrapExtra = 165;       // x || y || hash of a new key, with room to spare
constexpr u32 kCntInfoExchangeAt = 104;  // the exchange key's description
constexpr u32 kCntInfoSm2WordAt = 108;   // the exchange key's elliptic-curve flag
constexpr u32 kModeEcb = 0;
constexpr u32 kSm2Bits = 256;

using ParamRecord = std::array<u32, kParamWords>;

// The parameter record of SlotSKeyImport and SlotSKeyFind.
ParamRecord ImportParam(u32 importMode, u32 keySpec, u32 cipher, u32 mode) {
  ParamRecord p = {};
  p[1] = kParamWords * 4;
  p[2] = importMode;
  p[3] = keySpec;
  p[4] = cipher;
  p[5] = mode;
  return p;
}

// Key length, cipher code and mode of a symmetric SKF algorithm id.
u32 SymmKeyOf(u32 algId, u32* keyLen, u32* cipher, u32* mode) {
  u32 code = 0;
  u32 rv = SkfSymmAlgInfo(algId, &code, nullptr);
  if (rv != KV_OK) return rv;
  u32 block = 0;
  rv = _CheckAlgId(code, &block, keyLen);
  if (rv != KV_OK) return rv;
  if (*keyLen == 0 || *keyLen > kHostCopyMax) return SAR_NOTSUPPORTYETERR;
  return SkfMapAlgId(algId, cipher, mode);
}

// A session-key record of a container's key.
void OfContainer(const SkfCntRec& cnt, u32 cipher, u32 mode, SkfSessionKeyRec* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->u8DevHandle = cnt.u8DevHandle;
  rec->u8AppHandle = cnt.u8AppHandle;
  rec->u8CntHandle = cnt.u8Handle;
  rec->u4SlotId = cnt.u4SlotId;
  rec->u4CipherCode = cipher;
  rec->u4ChainMode = mode;
}

// Gives the record a handle and hands that out. When no handle can be made,
// the token key that the record holds is destroyed: nothing else would
// ever name it.
u32 Publish(SkfSessionKeyRec* rec, SkfHandleArg* out) {
  const u32 rv = SkfNewSessionKeyHandle(rec);
  if (rv != KV_OK) {
    if (rec->u8SlotKey != 0) (void)XSlotSKeyDestroy(rec->u8SlotKey);
    return rv;
  }
  *out = SkfHandleToArg(static_cast<SkfHandle>(rec->u8Handle));
  return KV_OK;
}

// The converted key that SKF hook [55] hands back, wiped and freed at the end.
struct HookBuffer {
  u8* data = nullptr;
  u32 length = 0;
  HookBuffer() = default;
  HookBuffer(const HookBuffer&) = delete;
  HookBuffer& operator=(const HookBuffer&) = delete;
  ~HookBuffer() {
    if (!data) return;
    KvMemSafeClear(data, length);
    KvMemFree(reinterpret_cast<void**>(&data));
  }
};

// An SM2 cipher blob's CipherLen against the cap and the caller's length,
// in 64-bit arithmetic, before anything is allocated for it.
u32 CheckCipherBlob(const u8* blob, u32 blobLen, u32* usedLen) {
  if (blobLen < SKF_ECC_CIPHER_HEADER) return SAR_INDATALENERR;
  const u64 cipherLen = BlobWord(blob + SKF_ECC_CIPHER_LEN_AT);
  if (cipherLen > SKF_ECC_CIPHER_MAX || SKF_ECC_CIPHER_HEADER + cipherLen > u64{blobLen})
    return SAR_INDATALENERR;
  *usedLen = static_cast<u32>(SKF_ECC_CIPHER_HEADER + cipherLen);
  return KV_OK;
}

// The first steps of an import or a look-up under a container: its record,
// its information and the parameter record of a wrapped key.
struct WrappedStart {
  SkfCntRec cnt = {};
  std::array<u8, COS_CNT_INFO_SIZE> info = {};
  u32 cipher = 0;
  u32 mode = 0;
  ParamRecord param = {};
};
u32 StartWrapped(CntCall& call, SkfHandleArg hContainer, u32 algId, WrappedStart* s) {
  u32 rv = call.Resolve(hContainer);
  if (rv != KV_OK) return rv;
  s->cnt = *call.rec;
  rv = XSlotCntGetInfo(s->cnt.u4SlotCnt, s->info.data());
  if (rv == KV_OK) rv = SkfMapAlgId(algId, &s->cipher, &s->mode);
  if (rv == KV_OK) s->param = ImportParam(kImportWrapped, kExchangeKeySpec, s->cipher, s->mode);
  return rv;
}

}  // namespace

extern "C" {

u32 KvSKF_RSAExportSessionKey(SkfHandleArg hContainer, u32 ulAlgId, const u8* pPubKey, u8* pbData,
                              u32* pulDataLen, SkfHandleArg* phSessionKey) {
  static const char kName[] = "KvSKF_RSAExportSessionKey";
  CntCall call;
  if (!pPubKey || !pbData || !pulDataLen || !phSessionKey ||
      *pulDataLen < BlobWord(pPubKey + kRsaBitsAt) / 8)
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  u32 cipher = 0;
  u32 mode = 0;
  if (rv == KV_OK) rv = SkfMapAlgId(ulAlgId, &cipher, &mode);
  kv::Wiped<BlkAsymKeyTag> key;
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pPubKey, SKF_ALG_RSA, 0, &key.value);
  kv::Wiped<SkfSessionKeyRec> rec;
  if (rv == KV_OK)
    rv = XSlotSKeyCreate(call.rec->u4SlotCnt, cipher, mode, &key.value, pbData, pulDataLen,
                         &rec.value.u8SlotKey);
  if (rv == KV_OK) {
    const u64 slotKey = rec.value.u8SlotKey;
    OfContainer(*call.rec, cipher, mode, &rec.value);
    rec.value.u8SlotKey = slotKey;
    rv = Publish(&rec.value, phSessionKey);
  }
  return call.Exit(kName, rv);
}

u32 KvSKF_ECCExportSessionKey(SkfHandleArg hContainer, u32 ulAlgId, const u8* pPubKey, u8* pData,
                              SkfHandleArg* phSessionKey) {
  static const char kName[] = "KvSKF_ECCExportSessionKey";
  CntCall call;
  u32 rv = call.Resolve(hContainer);
  u32 keyLen = 0;
  u32 cipher = 0;
  u32 mode = 0;
  if (rv == KV_OK) rv = SymmKeyOf(ulAlgId, &keyLen, &cipher, &mode);
  if (rv == KV_OK && (!pPubKey || !pData || !phSessionKey)) rv = SAR_INVALIDPARAMERR;
  kv::Wiped<BlkAsymKeyTag> key;
  if (rv == KV_OK) rv = SkfRsaBlobToKey(pPubKey, SKF_ALG_SM2_1, 0, &key.value);
  std::array<u8, kHostCopyMax + kSm2WrapExtra> raw = {};
  u32 rawLen = keyLen + kSm2WrapExtra;
  kv::Wiped<SkfSessionKeyRec> rec;
  if (rv == KV_OK)
    rv = XSlotSKeyCreate(call.rec->u4SlotCnt, cipher, mode, &key.value, raw.data(), &rawLen,
                         &rec.value.u8SlotKey);
  if (rv == KV_OK) {
    const u64 slotKey = rec.value.u8SlotKey;
    OfContainer(*call.rec, cipher, mode, &rec.value);
    rec.value.u8SlotKey = slotKey;
    rv = rawLen <= raw.size() ? SkfRawToEccCipher(raw.data(), rawLen, pData) : KV_ERR_BAD_LENGTH;
    // No host copy is kept, so the host key length stays 0: the exports by
    // handle refuse such a key.
    if (rv == KV_OK)
      rv = Publish(&rec.value, phSessionKey);
    else
      (void)XSlotSKeyDestroy(slotKey);
  }
  return call.Exit(kName, rv);
}

u32 KvSKF_ImportSessionKey(SkfHandleArg hContainer, u32 ulAlgId, const u8* pbWrapedData,
                           u32 ulWrapedLen, SkfHandleArg* phKey) {
  static const char kName[] = "KvSKF_ImportSessionKey";
  CntCall call;
  if (!pbWrapedData || !phKey || ulWrapedLen == 0) return call.Exit(kName, SAR_INVALIDPARAMERR);
  WrappedStart start;
  u32 rv = StartWrapped(call, hContainer, ulAlgId, &start);
  if (rv != KV_OK) return call.Exit(kName, rv);
  const SkfCntRec& cnt = start.cnt;
  ParamRecord& param = start.param;
  // An SM2 exchange key takes a cipher blob: its CipherLen is checked before
  // the hook allocates anything for it.
  u32 wrappedLen = ulWrapedLen;
  const u32 exchangeFlags = BlobWord(start.info.data() + kCntInfoExchangeAt);
  rv = kvskf::KnownKey(&exchangeFlags);
  if (rv == KV_OK && BlobWord(start.info.data() + kCntInfoSm2WordAt) != 0)
    rv = CheckCipherBlob(pbWrapedData, ulWrapedLen, &wrappedLen);
  const BlkSkfHooksTag& hooks = g_stProfileHooks.stSkf;
  if (rv == KV_OK && hooks.pfnSkfHookSessionKey)
    rv = hooks.pfnSkfHookSessionKey(cnt.u4SlotId, cnt.u4SlotApp, cnt.u4SlotCnt, param.data());
  HookBuffer converted;
  if (rv == KV_OK) {
    rv = hooks.pfnSkfHookImportSessionKey
             ? hooks.pfnSkfHookImportSessionKey(cnt.u4SlotId, cnt.u4SlotApp, cnt.u4SlotCnt,
                                                param.data(), pbWrapedData, wrappedLen,
                                                &converted.data, &converted.length)
             : KV_ERR_FAILED;
  }
  kv::Wiped<std::array<u8, kDecryptBuffer>> plain;
  kv::Wiped<SkfSessionKeyRec> rec;
  OfContainer(cnt, start.cipher, start.mode, &rec.value);
  if (rv == KV_OK && param[2] == kImportWrapped) {
    u32 kind = 0;
    rv = kvskf::TokenDeviceKind(cnt.u4SlotId, &kind);
    if (rv == KV_OK && kind == kHostKind) {
      // These tokens take plain keys: the key is opened here as well, and
      // its value stays with the record as the host copy.
      rv = SkfVerifyCachedPin(cnt.u4SlotId, cnt.u4SlotApp, SKF_PIN_OP_DECRYPT);
      u32 plainLen = kDecryptBuffer;
      if (rv == KV_OK)
        rv = XSlotCntDec(cnt.u4SlotCnt, kExchangeKeySpec, 1, converted.data, converted.length,
                         plain.value.data(), &plainLen);
      if (rv == KV_OK && plainLen > kHostCopyMax) rv = SAR_INVALIDPARAMERR;
      if (rv == KV_OK) {
        std::memcpy(rec.value.au1HostKey, plain.value.data(), plainLen);
        rec.value.u4HostKeyLen = plainLen;
      }
    }
  }
  if (rv == KV_OK) rv = SkfVerifyCachedPin(cnt.u4SlotId, cnt.u4SlotApp, SKF_PIN_OP_DECRYPT);
  if (rv == KV_OK)
    rv = XSlotSKeyImport(cnt.u4SlotCnt, param.data(), converted.data, converted.length,
                         &rec.value.u8SlotKey);
  if (rv == KV_OK) rv = Publish(&rec.value, phKey);
  return call.Exit(kName, rv);
}

u32 KvSKF_SetSymmKey(SkfHandleArg hDev, const u8* pbKey, u32 ulAlgID, SkfHandleArg* phKey) {
  static const char kName[] = "KvSKF_SetSymmKey";
  SkfLockToken token = 0;
  if (!pbKey || !phKey) return SkfMapError(kName, SAR_INVALIDPARAMERR, &token);
  SkfHandle handle = 0;
  u32 rv = SkfHandleFromArg(hDev, &handle);
  if (rv == KV_OK && SKF_HANDLE_KIND(handle) != SKF_KIND_DEVICE) rv = SAR_INVALIDHANDLEERR;
  SkfDevRec* dev = nullptr;
  if (rv == KV_OK) rv = SkfResolveDevice(handle, 1, KV_INFINITE, &dev, &token);
  u32 kind = 0;
  if (rv == KV_OK) rv = kvskf::TokenDeviceKind(dev->u4SlotId, &kind);
  u32 keyLen = 0;
  u32 cipher = 0;
  u32 mode = 0;
  if (rv == KV_OK) rv = SymmKeyOf(ulAlgID, &keyLen, &cipher, &mode);
  kv::Wiped<SkfSessionKeyRec> rec;
  if (rv == KV_OK) {
    rec.value.u8DevHandle = dev->u8Handle;
    rec.value.u4SlotId = dev->u4SlotId;
    rec.value.u4CipherCode = cipher;
    rec.value.u4ChainMode = mode;
    rec.value.u4HostKeyLen = keyLen;
    std::memcpy(rec.value.au1HostKey, pbKey, keyLen);
    const SkfSettingsTag* settings = SkfSettings();
    if (kind == kHostKind && settings && ulAlgID == settings->u4SymmAlg && mode == kModeEcb)
      rec.value.u4HostEcb = settings->u4HostEcb;
    const ParamRecord param = ImportParam(kImportPlain, 0, cipher, mode);
    rv = XSlotSKeyImport(dev->u4SlotId, param.data(), rec.value.au1HostKey, keyLen,
                         &rec.value.u8SlotKey);
  }
  if (rv == KV_OK) rv = Publish(&rec.value, phKey);
  return SkfMapError(kName, rv, &token);
}

u32 KvSKF_Ex_GenerateKey(SkfHandleArg hContainer, u32 ulAlgId, SkfHandleArg* phKey) {
  static const char kName[] = "KvSKF_Ex_GenerateKey";
  CntCall call;
  if (!phKey) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hContainer);
  u32 keyLen = 0;
  u32 cipher = 0;
  u32 mode = 0;
  if (rv == KV_OK) rv = SymmKeyOf(ulAlgId, &keyLen, &cipher, &mode);
  kv::Wiped<SkfSessionKeyRec> rec;
  if (rv == KV_OK) {
    OfContainer(*call.rec, cipher, mode, &rec.value);
    rec.value.u4HostKeyLen = keyLen;
    KvGetRand(rec.value.au1HostKey, keyLen);
    rv = Publish(&rec.value, phKey);
  }
  return call.Exit(kName, rv);
}

u32 KvSKF_Ex_GetSessionKey(SkfHandleArg hContainer, u32 ulAlgId, SkfHandleArg* phKey) {
  static const char kName[] = "KvSKF_Ex_GetSessionKey";
  CntCall call;
  if (!phKey) return call.Exit(kName, SAR_INVALIDPARAMERR);
  WrappedStart start;
  u32 rv = StartWrapped(call, hContainer, ulAlgId, &start);
  if (rv != KV_OK) return call.Exit(kName, rv);
  const SkfCntRec& cnt = start.cnt;
  ParamRecord& param = start.param;
  const auto hook = g_stProfileHooks.stSkf.pfnSkfHookSessionKey;
  if (hook) rv = hook(cnt.u4SlotId, cnt.u4SlotApp, cnt.u4SlotCnt, param.data());
  SkfSessionKeyRec rec = {};
  if (rv == KV_OK) rv = XSlotSKeyFind(cnt.u4SlotCnt, param.data(), &rec.u8SlotKey);
  if (rv == KV_OK) {
    const u64 slotKey = rec.u8SlotKey;
    OfContainer(cnt, start.cipher, start.mode, &rec);
    rec.u8SlotKey = slotKey;
    rv = Publish(&rec, phKey);
  }
  return call.Exit(kName, rv);
}

u32 KvSKF_Ex_ECCExportSessionKeyByHandle(SkfHandleArg hSessionKey, const u8* pPubKey,
                                         u8* pData) {
  static const char kName[] = "KvSKF_Ex_ECCExportSessionKeyByHandle";
  KeyCall call;
  if (!pPubKey || BlobWord(pPubKey) != kSm2Bits || !pData)
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hSessionKey);
  // A key without a host copy has no value to export.
  if (rv == KV_OK && call.rec->u4HostKeyLen == 0) rv = SAR_NOTSUPPORTYETERR;
  kv::Wiped<std::array<u8, kHostCopyMax>> value;
  u32 length = 0;
  u64 device = 0;
  if (rv == KV_OK) {
    length = std::min<u32>(call.rec->u4HostKeyLen, kHostCopyMax);
    std::memcpy(value.value.data(), call.rec->au1HostKey, length);
    device = call.rec->u8DevHandle;
  }
  // The key's slot is let go before the device's own call takes it.
  rv = call.Exit(kName, rv);
  if (rv != SAR_OK) return rv;
  return KvSKF_ExtECCEncrypt(SkfHandleToArg(static_cast<SkfHandle>(device)), pPubKey,
                             value.value.data(), length, pData);
}

u32 KvSKF_Ex_RSAExportSessionKeyByHandle(SkfHandleArg hSessionKey, const u8* pRSAPubKeyBlob,
                                         u8* pbData, u32* pulDataLen) {
  static const char kName[] = "KvSKF_Ex_RSAExportSessionKeyByHandle";
  KeyCall call;
  if (!pRSAPubKeyBlob || !pulDataLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  const u32 bits = BlobWord(pRSAPubKeyBlob + kRsaBitsAt);
  if (bits != 1024 && bits != 2048) return call.Exit(kName, SAR_INVALIDPARAMERR);
  const u32 size = bits / 8;
  if (!pbData) {
    *pulDataLen = size;
    return call.Exit(kName, KV_OK);
  }
  if (*pulDataLen < size) {
    *pulDataLen = size;
    return call.Exit(kName, SAR_BUFFER_TOO_SMALL);
  }
  u32 rv = call.Resolve(hSessionKey);
  // A key without a host copy has no value to export.
  if (rv == KV_OK && call.rec->u4HostKeyLen == 0) rv = SAR_NOTSUPPORTYETERR;
  kv::Wiped<std::array<u8, kRsaModulusField>> block;
  u32 blockLen = size;
  if (rv == KV_OK)
    rv = KvPadding(call.rec->au1HostKey, call.rec->u4HostKeyLen, KV_PAD_PKCS1_TYPE2, size,
                   block.value.data(), &blockLen);
  if (rv == KV_OK)
    rv = KvRsaEnc(size, pRSAPubKeyBlob + kRsaModulusAt + kRsaModulusField - size,
                  pRSAPubKeyBlob + kRsaExponentAt, kRsaExponentField, block.value.data(), pbData);
  if (rv == KV_OK) *pulDataLen = size;
  return call.Exit(kName, rv);
}

u32 KvSKF_CloseHandle(SkfHandleArg hHandle) {
  SkfLockToken token = 0;
  SkfHandle handle = 0;
  u32 rv = SkfHandleFromArg(hHandle, &handle);
  if (rv == KV_OK) rv = SkfCloseKeyHandle(handle);
  return SkfMapError("KvSKF_CloseHandle", rv, &token);
}

}  // extern "C"
