// Session keys of the token's containers (and of the device level): created
// and exported wrapped under a public key, imported, registered, destroyed,
// and the token's encryption, decryption and MAC run over them in three
// steps. The token takes whole blocks only, so the context keeps, per key,
// the operation in progress and the bytes that do not fill a block yet; they
// are wiped whenever an operation ends, fails or its key goes. Padding is
// added and removed here alone: the token is always told "no padding".
// The SM2 key agreement hands the caller's keys and identifiers through.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosOpened.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "KvWiped.h"
#include "SkfServices.h"

namespace {

constexpr u32 kDeviceCnt = 0xFFFF;
constexpr u32 kAlgRsa = KV_ASYM_RSA;
constexpr u32 kAlgSm2 = KV_ASYM_SM2;
constexpr u32 kModeEcb = 0;
constexpr u32 kModeCbc = 1;
constexpr u32 kModeMac = 4;
constexpr u32 kImportPlain = 1;
constexpr u32 kImportWrapped = 2;
constexpr u32 kSpecExchange = 1;
constexpr u32 kSpecSign = 2;
constexpr u32 kSm2Coord = 32;
constexpr u32 kSm2Hash = 32;
constexpr u32 kSm2RawHead = 2 * kSm2Coord + kSm2Hash;
constexpr u32 kEccCipherAt = 164;
constexpr u32 kEccCipherLenAt = 160;
constexpr u32 kEccXAt = 32;
constexpr u32 kEccYAt = 96;
constexpr u32 kEccHashAt = 128;
constexpr u32 kHeldMax = sizeof(BlkCosSessionKeyTag::au1Held);
constexpr u32 kCommandMargin = 32;
constexpr u32 kFinalWork = 512;
constexpr u32 kNewTokenMajor = 2;
constexpr u32 kErrRegistered = 0xE0600012u;  // the handle is registered already

// Import request offsets (u32 fields).
constexpr u32 kReqKind = 8;
constexpr u32 kReqSpec = 12;
constexpr u32 kReqAlg = 16;
constexpr u32 kReqMode = 20;

// Operation parameters of the caller.
struct OpParam {
  u32 alg;
  u32 encrypt;
  u32 mode;
  u32 padding;
  u32 ivLen;
  u8 iv[COS_CIPHER_IV_MAX];
};

u32 Word(const void* record, u32 at) {
  u32 v;
  std::memcpy(&v, static_cast<const u8*>(record) + at, sizeof v);
  return v;
}

// A field of the import request: the record says its own length (u32 at
// byte 4); fields beyond it read as 0 rather than past the caller's record
// (the device-level callers pass five words).
constexpr u32 kReqLength = 4;
u32 RequestField(const void* request, u32 at) {
  const u32 length = Word(request, kReqLength);
  return at + 4 <= length ? Word(request, at) : 0;
}

bool ModeKnown(u32 mode) { return mode == kModeEcb || mode == kModeCbc || mode == kModeMac; }

// The records of an operation: the context and the token ids of the
// application and the container (0xFFFF at the device level).
struct Target {
  BlkCosDeviceContextTag* ctx = nullptr;
  BlkCosSharedCntTag* shared = nullptr;
  u32 appId = 0;
  u32 cntId = 0;
};

u32 Fetch(u32 slotId, u32 appIndex, u32 containerId, Target* t) {
  u32 rv = cosopen::OpenContext(slotId, &t->ctx);
  if (rv != KV_OK) return rv;
  BlkCosSharedAppTag* app = nullptr;
  rv = CosGetAppShared(t->ctx, appIndex, &app);
  if (rv != KV_OK) return rv;
  if (!app) return COS_ERR_NOT_OPEN;
  t->appId = app->u4AppId;
  if (containerId == kDeviceCnt) {
    t->cntId = kDeviceCnt;
    return KV_OK;
  }
  rv = CosGetCntRecords(t->ctx, app, containerId, &t->shared);
  if (rv != KV_OK) return rv;
  t->cntId = t->shared->u4CntId;
  return KV_OK;
}

BlkCosSessionKeyTag KeyOf(u32 handle, u32 containerId, u32 appIndex) {
  BlkCosSessionKeyTag key{};
  key.u4KeyHandle = handle;
  key.u4CntId = containerId;
  key.u4AppIndex = appIndex;
  return key;
}

BlkCosSessionKeyTag* Registered(const Target& t, u32 handle, u32 containerId, u32 appIndex) {
  const BlkCosSessionKeyTag key = KeyOf(handle, containerId, appIndex);
  void* item = nullptr;
  if (!t.ctx->pSessionKeys || KvListFind(t.ctx->pSessionKeys, &key, &item) != KV_OK) return nullptr;
  return static_cast<BlkCosSessionKeyTag*>(item);
}

u32 Register(const Target& t, u32 handle, u32 containerId, u32 appIndex) {
  if (!t.ctx->pSessionKeys) return COS_ERR_NO_STATE;
  const BlkCosSessionKeyTag key = KeyOf(handle, containerId, appIndex);
  return KvListPushBack(t.ctx->pSessionKeys, &key);
}

// Everything after the application index goes, the held bytes wiped.
void ClearOperation(BlkCosSessionKeyTag* key) {
  KvMemSafeClear(&key->u4Mac, sizeof *key - offsetof(BlkCosSessionKeyTag, u4Mac));
}

u32 BlockSize(u32 alg, u32* block) {
  u32 rv = SkfCipherCodeCheck(alg, nullptr);
  if (rv != KV_OK) return rv;
  u32 keySize = 0;
  rv = KvSymmGetInfo(alg, block, &keySize);
  if (rv != KV_OK || *block == 0 || *block > kHeldMax / 2) return SKF_SAR_NOT_SUPPORTED;
  return KV_OK;
}

const BlkCosTokenInfoCacheTag& Summary(const Target& t) { return t.ctx->pState->stInfo; }

u32 WrappingKey(const void* publicKey, const BlkAsymKeyTag** key) {
  *key = static_cast<const BlkAsymKeyTag*>(publicKey);
  if (!*key || ((*key)->u4AlgId != kAlgRsa && (*key)->u4AlgId != kAlgSm2))
    return COS_ERR_BAD_ARGUMENT;
  return KV_OK;
}

// The records of a step of a running operation: the key's record (its
// absence: 0xE0600008) and the block size of its algorithm.
u32 Running(u32 slotId, u32 appIndex, u32 containerId, u32 keyHandle, Target* t,
            BlkCosSessionKeyTag** key, u32* block) {
  const u32 rv = Fetch(slotId, appIndex, containerId, t);
  if (rv != KV_OK) return rv;
  *key = Registered(*t, keyHandle, containerId, appIndex);
  if (!*key) return KV_ERR_NOT_FOUND;
  return BlockSize((*key)->u4AlgId, block);
}

// One update step: the family's update command over data, its output (if
// any) after what *written already holds.
u32 StepCommand(u32 slotId, const Target& t, const BlkCosSessionKeyTag& key, const u8* data,
                u32 len, u8* out, u32 room, u32* written) {
  if (key.u4Mac) return CosApduMacUpdate(slotId, t.appId, t.cntId, key.u4KeyHandle, data, len);
  u32 n = room - *written;
  const auto step = key.u4Encrypt ? CosApduEncryptUpdate : CosApduDecryptUpdate;
  const u32 rv = step(slotId, t.appId, t.cntId, key.u4KeyHandle, data, len, out + *written, &n);
  if (rv == KV_OK) *written += n;
  return rv;
}

}  // namespace

extern "C" {

u32 CosSKeyCreate(u32 slotId, u32 appIndex, u32 containerId, u32 algorithm, u32 mode,
                  const void* publicKey, u8* wrappedKey, u32* wrappedKeyLength, u32* keyHandle) {
  Target t;
  u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  if (!ModeKnown(mode)) return COS_ERR_BAD_ARGUMENT;
  const BlkAsymKeyTag* key = nullptr;
  rv = WrappingKey(publicKey, &key);
  if (rv != KV_OK) return rv;
  if (!wrappedKeyLength || !keyHandle) return COS_ERR_BAD_ARGUMENT;
  u32 handle = 0;
  if (key->u4AlgId == kAlgRsa) {
    rv = CosApduRsaExportSessionKey(slotId, t.appId, t.cntId, algorithm, mode, key, &handle,
                                    wrappedKey, wrappedKeyLength);
    if (rv != KV_OK) return rv;
  } else {
    kv::Wiped<std::array<u8, COS_ECC_EXPORT_RECORD>> record;
    rv = CosApduEccExportSessionKey(slotId, t.appId, t.cntId, algorithm, mode, key, &handle,
                                    record.value.data(), COS_ECC_EXPORT_RECORD);
    if (rv != KV_OK) return rv;
    // x1 || y1 || C3 || C2 from the cipher record.
    const u8* r = record.value.data();
    u32 cipherLen;
    std::memcpy(&cipherLen, r + kEccCipherLenAt, sizeof cipherLen);
    const u32 need = cipherLen + kSm2RawHead;
    if (wrappedKey && *wrappedKeyLength < need) {
      // The key is on the token already: it goes, rather than stay unnamed.
      (void)CosApduCloseHandle(slotId, t.appId, t.cntId, handle);
      *wrappedKeyLength = need;
      return COS_ERR_COUNT_SHORT;
    }
    // A null output gets the length alone, the key kept as under RSA (it
    // can be exported again).
    if (wrappedKey) {
      std::memcpy(wrappedKey, r + kEccXAt, kSm2Coord);
      std::memcpy(wrappedKey + kSm2Coord, r + kEccYAt, kSm2Coord);
      std::memcpy(wrappedKey + 2 * kSm2Coord, r + kEccHashAt, kSm2Hash);
      std::memcpy(wrappedKey + kSm2RawHead, r + kEccCipherAt, cipherLen);
    }
    *wrappedKeyLength = need;
  }
  *keyHandle = handle;
  return Register(t, handle, containerId, appIndex);
}

u32 CosSKeyCreateHandle(u32 slotId, u32 appIndex, u32 containerId, u32, u32 mode,
                        u32 keyHandle) {
  Target t;
  const u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  if (!ModeKnown(mode)) return COS_ERR_BAD_ARGUMENT;
  if (Registered(t, keyHandle, containerId, appIndex)) return kErrRegistered;
  return Register(t, keyHandle, containerId, appIndex);
}

u32 CosSKeyExport(u32 slotId, u32 appIndex, u32 containerId, u32 keyHandle, u32,
                  const void* publicKey, u8* out, u32* outLength) {
  Target t;
  u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  const BlkAsymKeyTag* key = nullptr;
  rv = WrappingKey(publicKey, &key);
  if (rv != KV_OK) return rv;
  if (!outLength) return COS_ERR_BAD_ARGUMENT;
  if (key->u4AlgId == kAlgRsa) {
    // A null output asks for the length: the command leaves a buffer that is
    // too short untouched and answers the length alone.
    if (out) return CosApduRsaExportKey(slotId, t.appId, t.cntId, keyHandle, key, out, outLength);
    u8 none = 0;
    u32 asked = 0;
    rv = CosApduRsaExportKey(slotId, t.appId, t.cntId, keyHandle, key, &none, &asked);
    if (rv == KV_OK) *outLength = asked;
    return rv;
  }
  // The token answers the ECCCIPHERBLOB as it keeps it, 164 bytes and the
  // cipher; it lands in a work buffer first, so that the caller's buffer is
  // held to the output rule: a null one gets the length, a short one the
  // length and COS_ERR_COUNT_SHORT.
  kv::Wiped<std::array<u8, COS_APDU_BUFFER_SIZE>> blob;
  u32 answered = 0;
  rv = CosApduEccExportKey(slotId, t.appId, t.cntId, keyHandle, key, blob.value.data(),
                           static_cast<u32>(blob.value.size()), &answered);
  if (rv != KV_OK) return rv;
  u32 cipherLen;
  std::memcpy(&cipherLen, blob.value.data() + kEccCipherLenAt, sizeof cipherLen);
  if (answered < kEccCipherAt || cipherLen > answered - kEccCipherAt) return COS_ERR_BAD_ANSWER;
  rv = KvGetReturnData(blob.value.data(), cipherLen + kEccCipherAt, out, outLength);
  return rv == KV_ERR_BUFFER_TOO_SMALL ? COS_ERR_COUNT_SHORT : rv;
}

u32 CosSKeyImport(u32 slotId, u32 appIndex, u32 containerId, const void* request, const u8* key,
                  u32 keyLength, u32* keyHandle) {
  Target t;
  u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  if (!request || !key || !keyHandle) return COS_ERR_BAD_ARGUMENT;
  const u32 kind = RequestField(request, kReqKind);
  const u32 spec = RequestField(request, kReqSpec) == kSpecExchange ? kSpecExchange : kSpecSign;
  const u32 alg = RequestField(request, kReqAlg);
  const u32 mode = RequestField(request, kReqMode);
  if (kind != kImportPlain && kind != kImportWrapped) return COS_ERR_BAD_KIND;
  u32 handle = 0;
  if (kind == kImportPlain) {
    rv = Summary(t).u4HardwareMajor < kNewTokenMajor
             ? CosApduSetSymmKey(slotId, t.appId, t.cntId, alg, mode, key, keyLength, &handle)
             : CosApduExtImportSessionKey(slotId, t.appId, t.cntId, alg, mode, key, keyLength,
                                          &handle);
  } else {
    if (!t.shared) return COS_ERR_BAD_ARGUMENT;
    const BlkCosKeyBlockTag& block = spec == kSpecExchange ? t.shared->stExchBlock
                                                           : t.shared->stSignBlock;
    if (!block.u1EllipticCurve) {
      rv = CosApduImportSessionKey(slotId, t.appId, t.cntId, alg, mode, key, keyLength, &handle);
    } else {
      // x1 || y1 || C3 || C2 to bits || x1 || y1 || C3 || len(C2) || C2.
      const u32 n = block.u2KeyLen ? block.u2KeyLen : kSm2Coord;
      if (keyLength < 2 * n + kSm2Hash || keyLength > COS_APDU_BUFFER_SIZE)
        return COS_ERR_BAD_ARGUMENT;
      const u32 c2 = keyLength - 2 * n - kSm2Hash;
      std::vector<u8> wire(keyLength + 8);
      CosPutU32(wire.data(), n * 8);
      std::memcpy(wire.data() + 4, key, 2 * n + kSm2Hash);
      CosPutU32(wire.data() + 4 + 2 * n + kSm2Hash, c2);
      std::memcpy(wire.data() + 8 + 2 * n + kSm2Hash, key + 2 * n + kSm2Hash, c2);
      rv = CosApduImportSessionKey(slotId, t.appId, t.cntId, alg, mode, wire.data(),
                                   static_cast<u32>(wire.size()), &handle);
      KvMemSafeClear(wire.data(), wire.size());
    }
  }
  if (rv != KV_OK) return rv;
  if (!ModeKnown(mode)) return COS_ERR_BAD_ARGUMENT;
  *keyHandle = handle;
  return Register(t, handle, containerId, appIndex);
}

u32 CosSKeyDestroy(u32 slotId, u32 appIndex, u32 containerId, u32 keyHandle) {
  Target t;
  u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  rv = CosApduCloseHandle(slotId, t.appId, t.cntId, keyHandle);
  if (rv != KV_OK) return rv;
  if (!t.ctx->pSessionKeys) return COS_ERR_NO_STATE;
  // The record is freed by the list; its held bytes are wiped first.
  BlkCosSessionKeyTag* record = Registered(t, keyHandle, containerId, appIndex);
  if (record) ClearOperation(record);
  const BlkCosSessionKeyTag key = KeyOf(keyHandle, containerId, appIndex);
  return KvListRemove(t.ctx->pSessionKeys, &key);
}

u32 CosSKeyOperationInit(u32 slotId, u32 appIndex, u32 containerId, u32 keyHandle,
                         const void* param) {
  Target t;
  u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  if (!param) return COS_ERR_BAD_ARGUMENT;
  // Only a key this process made, imported or registered (and has not
  // destroyed) starts an operation: a stale or foreign handle reaches no
  // token key.
  BlkCosSessionKeyTag* old = Registered(t, keyHandle, containerId, appIndex);
  if (!old) return KV_ERR_NOT_FOUND;
  OpParam op{};
  std::memcpy(&op, param, offsetof(OpParam, iv));
  if (!ModeKnown(op.mode)) return COS_ERR_BAD_ARGUMENT;
  if (op.ivLen > COS_CIPHER_IV_MAX) return COS_ERR_BAD_ARGUMENT;
  kv::Wiped<BlkCosCipherParamTag> cipher;
  cipher.value.u4AlgId = op.alg;
  cipher.value.u4Mode = op.mode;
  cipher.value.u4IvLen = op.mode == kModeEcb ? 0 : op.ivLen;
  std::memcpy(cipher.value.au1Iv, static_cast<const u8*>(param) + offsetof(OpParam, iv),
              cipher.value.u4IvLen);
  // The host pads; the token is told to leave padding alone.
  cipher.value.u4Padding = 0;
  if (op.mode == kModeMac)
    rv = CosApduMacInit(slotId, t.appId, t.cntId, keyHandle, &cipher.value);
  else if (op.encrypt)
    rv = CosApduEncryptInit(slotId, t.appId, t.cntId, keyHandle, &cipher.value);
  else
    rv = CosApduDecryptInit(slotId, t.appId, t.cntId, keyHandle, &cipher.value);
  if (rv != KV_OK) return rv;
  BlkCosSessionKeyTag record = KeyOf(keyHandle, containerId, appIndex);
  record.u4Mac = op.mode == kModeMac ? 1 : 0;
  record.u4Encrypt = op.encrypt ? 1 : 0;
  record.u4AlgId = op.alg;
  record.u4Padding = op.padding == 1 ? 1 : 0;
  ClearOperation(old);
  return KvListReplaceOrAppend(t.ctx->pSessionKeys, &record);
}

u32 CosSKeyOperationUpdate(u32 slotId, u32 appIndex, u32 containerId, u32 keyHandle,
                           const u8* data, u32 length, u8* out, u32* outLength) {
  Target t;
  BlkCosSessionKeyTag* key = nullptr;
  u32 b = 0;
  u32 rv = Running(slotId, appIndex, containerId, keyHandle, &t, &key, &b);
  if (rv != KV_OK) return rv;
  if ((!data && length) || key->u4HeldLen > kHeldMax) return COS_ERR_BAD_ARGUMENT;
  const u32 held = key->u4HeldLen;
  if (length > 0xFFFFFFFFu - held) return COS_ERR_BAD_ARGUMENT;
  const u32 total = held + length;
  u32 r = total % b;
  const bool keepBlock = key->u4Mac || (!key->u4Encrypt && key->u4Padding);
  if (keepBlock && r == 0) r = std::min(b, total);
  const u32 p = total - r;
  const bool hasOutput = !key->u4Mac;
  if (hasOutput) {
    if (!outLength) return COS_ERR_BAD_ARGUMENT;
    if (!out) {
      *outLength = p;
      return KV_OK;
    }
    if (*outLength < p) {
      *outLength = p;
      return COS_ERR_COUNT_SHORT;
    }
  }
  // The commands carry the held bytes, then the data, a whole number of
  // blocks each; only the bytes of one command are copied at a time.
  const u32 maxBuffer = Summary(t).u4MaxBuffer;
  u32 chunk = maxBuffer > kCommandMargin ? (maxBuffer - kCommandMargin) / b * b : 0;
  if (chunk == 0) chunk = b;
  chunk = std::min<u32>(chunk, COS_APDU_BUFFER_SIZE / b * b - b);
  const u32 room = hasOutput ? *outLength : 0;
  std::vector<u8> slice(chunk);
  const auto fill = [&](u32 at, u32 n) {
    // Bytes at..at+n of held || data.
    for (u32 i = 0; i < n; ++i) {
      const u32 k = at + i;
      slice[i] = k < held ? key->au1Held[k] : data[k - held];
    }
  };
  u32 written = 0;
  u32 done = 0;
  do {
    const u32 n = std::min(chunk, p - done);
    fill(done, n);
    rv = StepCommand(slotId, t, *key, slice.data(), n, out, room, &written);
    done += n;
  } while (rv == KV_OK && done < p);
  if (rv != KV_OK) {
    // The token's operation is broken off: nothing of it stays here.
    ClearOperation(key);
  } else {
    // The last r bytes stay; they lie in the data unless the held bytes
    // alone reach past p.
    u8 rest[kHeldMax] = {};
    for (u32 i = 0; i < r; ++i) {
      const u32 k = p + i;
      rest[i] = k < held ? key->au1Held[k] : data[k - held];
    }
    KvMemSafeClear(key->au1Held, sizeof key->au1Held);
    std::memcpy(key->au1Held, rest, r);
    KvMemSafeClear(rest, sizeof rest);
    key->u4HeldLen = r;
    // A MAC step hands out nothing.
    if (outLength) *outLength = written;
  }
  KvMemSafeClear(slice.data(), slice.size());
  return rv;
}

u32 CosSKeyOperationFinal(u32 slotId, u32 appIndex, u32 containerId, u32 keyHandle, u8* out,
                          u32* outLength) {
  Target t;
  BlkCosSessionKeyTag* key = nullptr;
  u32 b = 0;
  u32 rv = Running(slotId, appIndex, containerId, keyHandle, &t, &key, &b);
  if (rv != KV_OK) return rv;
  if (!outLength || key->u4HeldLen > kHeldMax) return COS_ERR_BAD_ARGUMENT;
  if (!out) {
    *outLength = b;
    return KV_OK;
  }
  const u32 held = key->u4HeldLen;
  const u32 h = keyHandle;
  kv::Wiped<std::array<u8, kHeldMax + 32>> block;
  std::memcpy(block.value.data(), key->au1Held, held);
  u32 n = *outLength;
  if (key->u4Mac) {
    if (held % b != 0) {
      ClearOperation(key);
      return COS_ERR_BAD_ARGUMENT;
    }
    rv = CosApduMacFinal(slotId, t.appId, t.cntId, h, block.value.data(), held, out, &n);
  } else if (key->u4Encrypt) {
    u32 len = held;
    if (key->u4Padding) {
      rv = KvPaddingEx(key->au1Held, held, KV_PAD_PKCS5, b, block.value.data(),
                       static_cast<u32>(block.value.size()), &len);
      if (rv != KV_OK) {
        ClearOperation(key);
        return rv;
      }
    } else if (held % b != 0) {
      ClearOperation(key);
      return COS_ERR_BAD_ARGUMENT;
    }
    rv = CosApduEncryptFinal(slotId, t.appId, t.cntId, h, block.value.data(), len, out, &n);
  } else {
    if (held % b != 0) {
      u32 ignored = kFinalWork;
      kv::Wiped<std::array<u8, kFinalWork>> sink;
      (void)CosApduDecryptFinal(slotId, t.appId, t.cntId, h, block.value.data(),
                                (held + b - 1) / b * b, sink.value.data(), &ignored);
      ClearOperation(key);
      return COS_ERR_BAD_ARGUMENT;
    }
    if (!key->u4Padding) {
      rv = CosApduDecryptFinal(slotId, t.appId, t.cntId, h, block.value.data(), held, out, &n);
    } else {
      kv::Wiped<std::array<u8, kFinalWork>> plain;
      u32 m = kFinalWork;
      rv = CosApduDecryptFinal(slotId, t.appId, t.cntId, h, block.value.data(), held,
                               plain.value.data(), &m);
      if (rv == KV_OK && m != 0) {
        u32 unpadded = m;
        rv = KvPaddingRemoveEx(plain.value.data(), m, KV_PAD_PKCS5, b, plain.value.data(), m,
                               &unpadded);
        if (rv == KV_OK) rv = KvGetReturnData(plain.value.data(), unpadded, out, &n);
      } else if (rv == KV_OK) {
        n = 0;
      }
    }
  }
  // The operation ends here whatever the outcome: the token has taken its
  // last step, and the held bytes go.
  ClearOperation(key);
  if (rv != KV_OK) {
    if (rv == COS_ERR_SHORT_OUTPUT) *outLength = n;
    return rv;
  }
  *outLength = n;
  return KV_OK;
}

u32 CosSm2KeyAgreeGenData(u32 slotId, u32 appIndex, u32 containerId, u32, u32 algorithm,
                          u32 mode, const u8* ownId, u32 ownIdLength, void* tempKey,
                          u32* agreementHandle) {
  Target t;
  const u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  return CosApduGenAgreementData(slotId, t.appId, t.cntId, algorithm, mode, ownId, ownIdLength,
                                 agreementHandle, static_cast<BlkAsymKeyTag*>(tempKey));
}

u32 CosSm2KeyAgreeGenDataAndKey(u32 slotId, u32 appIndex, u32 containerId, u32, u32 algorithm,
                                u32 mode, const u8* initiatorId, u32 initiatorIdLength,
                                const u8* ownId, u32 ownIdLength, const void* initiatorKey,
                                const void* initiatorTempKey, void* tempKey,
                                u32* sessionKeyHandle) {
  Target t;
  const u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  BlkCosAgreeParamTag param{};
  param.u4AlgId = algorithm;
  param.u4Mode = mode;
  param.pPublicKey = static_cast<const BlkAsymKeyTag*>(initiatorKey);
  param.pTempKey = static_cast<const BlkAsymKeyTag*>(initiatorTempKey);
  param.pOtherId = initiatorId;
  param.u4OtherIdLen = initiatorIdLength;
  param.pLastId = ownId;
  param.u4LastIdLen = ownIdLength;
  return CosApduGenAgreementDataAndKey(slotId, t.appId, t.cntId, &param, sessionKeyHandle,
                                       static_cast<BlkAsymKeyTag*>(tempKey));
}

u32 CosSm2KeyAgreeGenKey(u32 slotId, u32 appIndex, u32 containerId, u32 agreementHandle,
                         const u8* responderId, u32 responderIdLength, const void* responderKey,
                         const void* responderTempKey, u32* sessionKeyHandle) {
  Target t;
  const u32 rv = Fetch(slotId, appIndex, containerId, &t);
  if (rv != KV_OK) return rv;
  BlkCosAgreeParamTag param{};
  param.pPublicKey = static_cast<const BlkAsymKeyTag*>(responderKey);
  param.pTempKey = static_cast<const BlkAsymKeyTag*>(responderTempKey);
  param.pLastId = responderId;
  param.u4LastIdLen = responderIdLength;
  return CosApduGenAgreementKey(slotId, t.appId, t.cntId, agreementHandle, &param,
                                sessionKeyHandle);
}

}  // extern "C"
