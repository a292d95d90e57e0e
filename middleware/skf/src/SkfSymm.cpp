// Symmetric encryption, decryption and MAC of the SKF interface with a
// session key. The token does the work; encryption in ECB mode with a key
// whose host-ECB flag is set runs on the host from the key's host copy, with
// a partial block kept in the key's record between calls.
#include <algorithm>
#include <array>
#include <cstring>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "KvWiped.h"
#include "SkfObjectCall.h"

namespace {

using kvskf::KeyCall;
using kvskf::MacCall;

// Turns handle-based calls into work on a slot key: a call object resolves the handle to its
// record, the work runs, and each return passes through the call's Exit. An Init call comes first,
// since it stores the padding choice, empties the pending block and, off the host path, starts the
// token's operation. After it comes either the one-shot call or a run of Updates closed by a
// Final. Encrypt, EncryptUpdate and EncryptFinal each ask HostPath again, so the key's flag and
// chain mode must stay the same from Init to Final. A MAC handle has a record of its own that
// refers back to the session key.
constexpr u32 kIvMax = 32;
constexpr u32 kOpIvField = 64;
constexpr u32 kEncrypt = 1;
constexpr u32 kDecrypt = 0;
constexpr u32 kModeEcb = 0;
constexpr u32 kModeMac = 4;
constexpr u32 kTokenKindCommands = 2;
// Holds a padded block of the largest size BlockOf lets through, 32 bytes, with room to spare.
constexpr u32 kScratch = 64;
constexpr u32 kMacScratch = 256;
constexpr u32 kMacUpdateScratch = 32;

// The operation record of SlotSKeyOperationInit.
struct OpRecord {
  u32 cipher;
  u32 direction;
  u32 mode;
  u32 padding;
  u32 ivLen;
  u8 iv[kOpIvField];
};
// OpInit copies the record as 32-bit words, so it must have no hidden gaps: 5 * 4 + 64 = 84 bytes,
// or 21 words.
static_assert(sizeof(OpRecord) == 5 * 4 + kOpIvField, "operation record layout");

// The record starts zeroed, so the IV field is zero beyond the copied bytes. The copy is capped at
// 32 bytes while ivLen is passed on as given; both callers refuse a longer IV beforehand, which
// keeps the two in step.
OpRecord MakeOp(u32 cipher, u32 direction, u32 mode, u32 padding, const SkfBlockCipherParam& p) {
  OpRecord op = {};
  op.cipher = cipher;
  op.direction = direction;
  op.mode = mode;
  op.padding = padding;
  op.ivLen = p.u4IVLen;
  std::memcpy(op.iv, p.au1IV, std::min<u32>(p.u4IVLen, kIvMax));
  return op;
}

// The word array gives the slot call properly aligned u32 storage without casting the record's
// address.
u32 OpInit(u64 slotKey, const OpRecord& op) {
  std::array<u32, sizeof(OpRecord) / 4> words = {};
  std::memcpy(words.data(), &op, sizeof op);
  return XSlotSKeyOperationInit(slotKey, words.data());
}

// Both conditions count: a key with the flag set but another chain mode still goes to the token.
bool HostPath(const SkfSessionKeyRec& rec) {
  return rec.u4HostEcb == 1 && rec.u4ChainMode == kModeEcb;
}

// Block size of a key's cipher: the code must be a block cipher's.
u32 BlockOf(const SkfSessionKeyRec& rec, u32* block) {
  u32 rv = SkfCipherCodeCheck(rec.u4CipherCode, nullptr);
  if (rv != KV_OK) return rv;
  u32 keyLen = 0;
  rv = _CheckAlgId(rec.u4CipherCode, block, &keyLen);
  // Callers divide by the block size and put a block into 64-byte scratch buffers, so zero or more
  // than 32 must not get through.
  if (rv == KV_OK && (*block == 0 || *block > kIvMax)) rv = SAR_NOTSUPPORTYETERR;
  return rv;
}

// An empty part succeeds without a cipher call, which lets callers pass a body or tail of length 0
// unconditionally. The length the cipher reports back in n is dropped; callers count the output as
// equal to the input, so length must be whole blocks.
u32 EncEcb(const SkfSessionKeyRec& rec, const u8* in, u32 length, u8* out) {
  if (length == 0) return KV_OK;
  u32 n = length;
  return KvSymmEncEcb(rec.u4CipherCode, rec.au1HostKey, in, length, out, &n);
}

// Update then Final on the token into one output of the caller's capacity.
u32 TokenOneShot(u64 slotKey, const u8* in, u32 length, u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  u32 k1 = capacity;
  u32 rv = XSlotSKeyOperationUpdate(slotKey, in, length, out, &k1);
  if (rv != KV_OK) return rv;
  // Without this check capacity - k1 would wrap and Final would be offered a huge room. With
  // capacity 48 and 32 bytes from Update, Final gets out + 32 and a room of 16. The caller's
  // length is written only when both steps succeed.
  if (k1 > capacity) return KV_ERR_BAD_LENGTH;
  u32 k2 = capacity - k1;
  rv = XSlotSKeyOperationFinal(slotKey, out + k1, &k2);
  if (rv == KV_OK) *outLength = k1 + k2;
  return rv;
}

// Shared by both directions. Parameters are checked before the handle, so a bad padding type or IV
// length is reported even for a bad handle.
u32 CipherInit(const char* name, SkfHandleArg hKey, const SkfBlockCipherParam& p, u32 direction) {
  KeyCall call;
  if (p.u4PaddingType > 1 || p.u4IVLen > kIvMax) return call.Exit(name, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hKey);
  if (rv != KV_OK) return call.Exit(name, rv);
  SkfSessionKeyRec& rec = *call.rec;
  rec.u4Padding = p.u4PaddingType == 1 ? 1 : 0;
  // Drops any partial block left by an earlier EncryptUpdate. This also happens for a decrypt Init
  // on the same key, and before the token's answer is known.
  rec.u4PendingLen = 0;
  // The host path has nothing to start on the token, and the IV goes unused. Decryption has no
  // host path, so it starts a token operation even for a host-ECB key.
  if (direction == kEncrypt && HostPath(rec)) return call.Exit(name, KV_OK);
  rv = OpInit(rec.u8SlotKey,
              MakeOp(rec.u4CipherCode, direction, rec.u4ChainMode, rec.u4Padding, p));
  return call.Exit(name, rv);
}

// The session key that a MAC handle names, under the lock the MAC call holds.
u32 KeyOfMac(MacCall& call, SkfSessionKeyRec** key) {
  // The MAC record keeps the key's handle, not a pointer, so the key is looked up afresh. The
  // lookup is given the call's own token, and key is set only on success.
  void* found = nullptr;
  const u32 rv = SkfDevLockAndFind(call.rec->u4SlotId, SkfMapOf(SKF_KIND_SESSION_KEY),
                                   static_cast<SkfHandle>(call.rec->u8KeyHandle), KV_INFINITE,
                                   &found, &call.token);
  if (rv == KV_OK) *key = static_cast<SkfSessionKeyRec*>(found);
  return rv;
}

}  // namespace

extern "C" {

u32 KvSKF_EncryptInit(SkfHandleArg hKey, SkfBlockCipherParam EncryptParam) {
  return CipherInit("KvSKF_EncryptInit", hKey, EncryptParam, kEncrypt);
}

u32 KvSKF_DecryptInit(SkfHandleArg hKey, SkfBlockCipherParam DecryptParam) {
  return CipherInit("KvSKF_DecryptInit", hKey, DecryptParam, kDecrypt);
}

u32 KvSKF_Encrypt(SkfHandleArg hKey, const u8* pbData, u32 ulDataLen, u8* pbEncryptedData,
                  u32* pulEncryptedLen) {
  static const char kName[] = "KvSKF_Encrypt";
  KeyCall call;
  if (!pbData || !pulEncryptedLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hKey);
  u32 b = 0;
  if (rv == KV_OK) rv = BlockOf(*call.rec, &b);
  if (rv != KV_OK) return call.Exit(kName, rv);
  const SkfSessionKeyRec& rec = *call.rec;
  const u32 r = ulDataLen % b;
  // Output size: with 16-byte blocks and padding, 20 bytes need 16 + 16 = 32, and 32 bytes need 48
  // because padding adds a full block to aligned data. Without padding 32 stays 32. The sum is
  // 64-bit since rounding up a length near 4 GiB can pass the u32 range.
  u64 need = u64{ulDataLen} - r + (r != 0 || rec.u4Padding ? b : 0);
  if (need > 0xFFFFFFFFull) return call.Exit(kName, SAR_INDATALENERR);
  if (!pbEncryptedData) {
    *pulEncryptedLen = static_cast<u32>(need);
    return call.Exit(kName, KV_OK);
  }
  // The token path is held to the same bound, so a short buffer is refused before any data reaches
  // the token.
  if (*pulEncryptedLen < need) return call.Exit(kName, SAR_BUFFER_TOO_SMALL);
  if (!HostPath(rec))
    return call.Exit(kName, TokenOneShot(rec.u8SlotKey, pbData, ulDataLen, pbEncryptedData,
                                         pulEncryptedLen));
  kv::Wiped<std::array<u8, kScratch>> last;
  u32 lastLen = 0;
  // The tail is copied out and padded in place; r = 0 gives a whole block of padding. Without
  // padding a tail is an error, and otherwise lastLen stays 0, which makes the second EncEcb below
  // do nothing.
  if (rec.u4Padding) {
    std::memcpy(last.value.data(), pbData + ulDataLen - r, r);
    rv = KvPadding(last.value.data(), r, KV_PAD_PKCS5, b, last.value.data(), &lastLen);
  } else if (r != 0) {
    rv = SAR_INVALIDPARAMERR;
  }
  const u32 body = ulDataLen - r;
  if (rv == KV_OK) rv = EncEcb(rec, pbData, body, pbEncryptedData);
  if (rv == KV_OK) rv = EncEcb(rec, last.value.data(), lastLen, pbEncryptedData + body);
  if (rv == KV_OK) *pulEncryptedLen = body + lastLen;
  return call.Exit(kName, rv);
}

u32 KvSKF_EncryptUpdate(SkfHandleArg hKey, const u8* pbData, u32 ulDataLen, u8* pbEncryptedData,
                        u32* pulEncryptedLen) {
  static const char kName[] = "KvSKF_EncryptUpdate";
  KeyCall call;
  u32 rv = call.Resolve(hKey);
  // The handle is resolved first here, so a bad handle is reported ahead of a null pointer, the
  // reverse of KvSKF_Encrypt.
  if (rv == KV_OK && (!pbData || !pulEncryptedLen)) rv = SAR_INVALIDPARAMERR;
  if (rv != KV_OK) return call.Exit(kName, rv);
  SkfSessionKeyRec& rec = *call.rec;
  if (!HostPath(rec))
    return call.Exit(kName, XSlotSKeyOperationUpdate(rec.u8SlotKey, pbData, ulDataLen,
                                                     pbEncryptedData, pulEncryptedLen));
  u32 b = 0;
  rv = BlockOf(rec, &b);
  const u32 p = rec.u4PendingLen;
  // A pending length of a block or more would make b - p wrap below.
  if (rv == KV_OK && p >= b) rv = KV_ERR_FAILED;
  if (rv != KV_OK) return call.Exit(kName, rv);
  // Only whole blocks come out. With b = 16, p = 5 and 30 new bytes, 35 bytes are at hand and
  // total is 32.
  const u64 total = (u64{ulDataLen} + p) / b * b;
  if (total > 0xFFFFFFFFull) return call.Exit(kName, SAR_INDATALENERR);
  // A size query or a short buffer consumes no input: the caller must pass the same data again,
  // even when the reported size is 0.
  if (!pbEncryptedData || *pulEncryptedLen < total) {
    *pulEncryptedLen = static_cast<u32>(total);
    return call.Exit(kName, pbEncryptedData ? SAR_BUFFER_TOO_SMALL : KV_OK);
  }
  // The pending block is worked on in a copy: a failure leaves the record
  // as it was.
  kv::Wiped<std::array<u8, kScratch>> pending;
  std::memcpy(pending.value.data(), rec.au1Pending, p);
  // Bytes that top up the pending block. In the example n = 11, leaving rest = 19, of which whole
  // = 16 is encrypted directly and 3 bytes become the new pending block.
  const u32 n = std::min(b - p, ulDataLen);
  std::memcpy(pending.value.data() + p, pbData, n);
  if (p + n < b) {
    std::memcpy(rec.au1Pending, pending.value.data(), p + n);
    rec.u4PendingLen = p + n;
    *pulEncryptedLen = 0;
    return call.Exit(kName, KV_OK);
  }
  const u32 rest = ulDataLen - n;
  const u32 whole = rest / b * b;
  rv = EncEcb(rec, pending.value.data(), b, pbEncryptedData);
  if (rv == KV_OK) rv = EncEcb(rec, pbData + n, whole, pbEncryptedData + b);
  // The record changes only after both encryptions succeed. The remainder is shorter than a block,
  // which keeps the pending length below b for the next call.
  if (rv == KV_OK) {
    std::memcpy(rec.au1Pending, pbData + n + whole, rest - whole);
    rec.u4PendingLen = rest - whole;
    *pulEncryptedLen = b + whole;
  }
  return call.Exit(kName, rv);
}

u32 KvSKF_EncryptFinal(SkfHandleArg hKey, u8* pbEncryptedData, u32* pulEncryptedDataLen) {
  static const char kName[] = "KvSKF_EncryptFinal";
  KeyCall call;
  u32 rv = call.Resolve(hKey);
  if (rv != KV_OK) return call.Exit(kName, rv);
  // The record is read only here, so a size query can be followed by the real call with the same
  // result. The pending bytes stay in place after success too; CipherInit is what empties them.
  const SkfSessionKeyRec& rec = *call.rec;
  if (!HostPath(rec))
    return call.Exit(kName,
                     XSlotSKeyOperationFinal(rec.u8SlotKey, pbEncryptedData, pulEncryptedDataLen));
  if (!pulEncryptedDataLen) return call.Exit(kName, SAR_INDATALENERR);
  u32 b = 0;
  rv = BlockOf(rec, &b);
  const u32 p = rec.u4PendingLen;
  if (rv == KV_OK && p >= b) rv = KV_ERR_FAILED;
  kv::Wiped<std::array<u8, kScratch>> block;
  u32 length = 0;
  // With padding the last block is always produced: 5 pending bytes give 16, and so do 0. Without
  // padding leftover bytes are an error, and an empty pending block ends with length 0.
  if (rv == KV_OK && rec.u4Padding) {
    rv = KvPadding(rec.au1Pending, p, KV_PAD_PKCS5, b, block.value.data(), &length);
  } else if (rv == KV_OK) {
    if (p % b != 0) rv = SAR_INDATALENERR;
    length = 0;
  }
  if (rv != KV_OK) return call.Exit(kName, rv);
  if (!pbEncryptedData || length == 0) {
    *pulEncryptedDataLen = length;
    return call.Exit(kName, KV_OK);
  }
  if (*pulEncryptedDataLen < length) {
    *pulEncryptedDataLen = length;
    return call.Exit(kName, SAR_BUFFER_TOO_SMALL);
  }
  rv = EncEcb(rec, block.value.data(), length, pbEncryptedData);
  if (rv == KV_OK) *pulEncryptedDataLen = length;
  return call.Exit(kName, rv);
}

u32 KvSKF_Decrypt(SkfHandleArg hKey, const u8* pbEncryptedData, u32 ulEncryptedLen, u8* pbData,
                  u32* pulDataLen) {
  static const char kName[] = "KvSKF_Decrypt";
  KeyCall call;
  if (!pbEncryptedData || !pulDataLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hKey);
  u32 b = 0;
  u32 keyLen = 0;
  // Only the verdict on the cipher code is used; the two sizes are not.
  if (rv == KV_OK) rv = _CheckAlgId(call.rec->u4CipherCode, &b, &keyLen);
  // The size query answers with the ciphertext length, an upper limit that does not take off
  // padding, and leaves the token's operation untouched.
  if (rv == KV_OK && !pbData) {
    *pulDataLen = ulEncryptedLen;
    return call.Exit(kName, KV_OK);
  }
  if (rv == KV_OK)
    rv = TokenOneShot(call.rec->u8SlotKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  return call.Exit(kName, rv);
}

u32 KvSKF_DecryptUpdate(SkfHandleArg hKey, const u8* pbEncryptedData, u32 ulEncryptedLen,
                        u8* pbData, u32* pulDataLen) {
  static const char kName[] = "KvSKF_DecryptUpdate";
  KeyCall call;
  if (!pbEncryptedData || !pulDataLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hKey);
  // Partial blocks are not tracked on the host for decryption; input, output and length go to the
  // token as given.
  if (rv == KV_OK)
    rv = XSlotSKeyOperationUpdate(call.rec->u8SlotKey, pbEncryptedData, ulEncryptedLen, pbData,
                                  pulDataLen);
  return call.Exit(kName, rv);
}

u32 KvSKF_DecryptFinal(SkfHandleArg hKey, u8* pbDecryptedData, u32* pulDecryptedDataLen) {
  static const char kName[] = "KvSKF_DecryptFinal";
  KeyCall call;
  if (!pulDecryptedDataLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hKey);
  if (rv == KV_OK)
    rv = XSlotSKeyOperationFinal(call.rec->u8SlotKey, pbDecryptedData, pulDecryptedDataLen);
  return call.Exit(kName, rv);
}

u32 KvSKF_MacInit(SkfHandleArg hKey, const SkfBlockCipherParam* pMacParam, SkfHandleArg* phMac) {
  static const char kName[] = "KvSKF_MacInit";
  KeyCall call;
  if (!pMacParam || !phMac || pMacParam->u4IVLen > kIvMax)
    return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hKey);
  if (rv != KV_OK) return call.Exit(kName, rv);
  const SkfSessionKeyRec& key = *call.rec;
  // A key whose chain mode is not MAC is refused on this one kind of token. Elsewhere it is
  // accepted, and the operation below is started in MAC mode whatever the key's own mode.
  if (key.u4ChainMode != kModeMac) {
    u32 kind = 0;
    rv = kvskf::TokenDeviceKind(key.u4SlotId, &kind);
    if (rv == KV_OK && kind == kTokenKindCommands) rv = SAR_NOTSUPPORTYETERR;
  }
  if (rv == KV_OK)
    rv = OpInit(key.u8SlotKey, MakeOp(key.u4CipherCode, kEncrypt, kModeMac, 0, *pMacParam));
  SkfMacRec mac = {};
  // The handle is made only after the token has accepted the operation, so a failed start leaves
  // no MAC record behind. The slot key is copied in, which lets MacUpdate and MacFinal work
  // without looking up the session key.
  if (rv == KV_OK) {
    mac.u8KeyHandle = key.u8Handle;
    mac.u8DevHandle = key.u8DevHandle;
    mac.u8AppHandle = key.u8AppHandle;
    mac.u8CntHandle = key.u8CntHandle;
    mac.u4SlotId = key.u4SlotId;
    mac.u8SlotKey = key.u8SlotKey;
    rv = SkfNewMacHandle(&mac);
  }
  if (rv == KV_OK) *phMac = SkfHandleToArg(static_cast<SkfHandle>(mac.u8Handle));
  return call.Exit(kName, rv);
}

u32 KvSKF_Mac(SkfHandleArg hMac, const u8* pbData, u32 ulDataLen, u8* pbMacData,
              u32* pulMacLen) {
  static const char kName[] = "KvSKF_Mac";
  MacCall call;
  if (!pbData || !pulMacLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hMac);
  SkfSessionKeyRec* key = nullptr;
  if (rv == KV_OK) rv = KeyOfMac(call, &key);
  u32 b = 0;
  if (rv == KV_OK) rv = BlockOf(*key, &b);
  // The size query reports the cipher's block size, which is why this call needs the session key's
  // record, and it returns before any data is sent.
  if (rv == KV_OK && !pbMacData) {
    *pulMacLen = b;
    return call.Exit(kName, KV_OK);
  }
  if (rv == KV_OK) rv = XSlotSKeyOperationUpdate(key->u8SlotKey, pbData, ulDataLen, nullptr, nullptr);
  std::array<u8, kMacScratch> mac = {};
  u32 macLen = kMacScratch;
  // The MAC lands in a local buffer first; the caller's buffer and length come in only after
  // Update and Final have both run on the token.
  if (rv == KV_OK) rv = XSlotSKeyOperationFinal(key->u8SlotKey, mac.data(), &macLen);
  if (rv == KV_OK) rv = KvGetReturnData(mac.data(), std::min(macLen, kMacScratch), pbMacData,
                                        pulMacLen);
  return call.Exit(kName, rv);
}

u32 KvSKF_MacUpdate(SkfHandleArg hMac, const u8* pbData, u32 ulDataLen) {
  static const char kName[] = "KvSKF_MacUpdate";
  MacCall call;
  if (!pbData) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hMac);
  // Takes whatever output the token gives during an update. It is dropped, as the caller gets the
  // MAC from KvSKF_MacFinal.
  std::array<u8, kMacUpdateScratch> scratch = {};
  u32 n = kMacUpdateScratch;
  if (rv == KV_OK)
    rv = XSlotSKeyOperationUpdate(call.rec->u8SlotKey, pbData, ulDataLen, scratch.data(), &n);
  return call.Exit(kName, rv);
}

u32 KvSKF_MacFinal(SkfHandleArg hMac, u8* pbMacData, u32* pulMacDataLen) {
  static const char kName[] = "KvSKF_MacFinal";
  MacCall call;
  if (!pulMacDataLen) return call.Exit(kName, SAR_INVALIDPARAMERR);
  u32 rv = call.Resolve(hMac);
  // Unlike KvSKF_Mac there is no local buffer: the caller's pointer and length go straight to the
  // token's Final.
  if (rv == KV_OK) rv = XSlotSKeyOperationFinal(call.rec->u8SlotKey, pbMacData, pulMacDataLen);
  return call.Exit(kName, rv);
}

}  // extern "C"
