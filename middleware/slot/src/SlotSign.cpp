// Signing, verification, encryption and decryption with a container's keys.
// The slot layer picks the driver operation, sizes the signature, strips the
// PKCS#1 padding after an RSA decryption and tries an SM2 decryption once
// more with the ciphertext in the other order. Each operation holds the
// slot's lock from the taking of the token to its release, so the hash
// object it uses cannot be released meanwhile.
#include <algorithm>
#include <cstring>
#include <vector>

#include "CosContext.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "KvWiped.h"
#include "SlotCntInternal.h"
#include "SlotHash.h"
#include "SlotOps.h"

using kvslot::AppOf;
using kvslot::CntOf;
using kvslot::KeySpecFits;
using kvslot::SlotOf;
using kvslot::SlotTaken;

namespace {

constexpr u32 kRsa = KV_ASYM_RSA;
constexpr u32 kSm2 = KV_ASYM_SM2;
constexpr u32 kNoKeyPair = 0xE0603006u;
constexpr u32 kNoWorkBuffer = 0xE060310Bu;
constexpr u32 kNotSatisfied = 0xE0616982u;  // card status 6982
constexpr u32 kFlagPrivate = 0x2;
constexpr u32 kUsagePreset = 7;
constexpr u32 kUsageShowData = 0x2;
constexpr u32 kVerifyUsage = 3;
constexpr u32 kModeRaw = 0x80000000u;
constexpr u32 kModeReserved = 0x7FFFFF00u;
constexpr u32 kSm2RetryMode = 1;
constexpr u32 kSm2CipherMin = 96;
constexpr u32 kWorkMin = 512;

// The key description of the key spec: flags, then the words after them.
const u32* KeyPart(const BlkCosCntGetInfoTag& info, u32 keySpec) {
  // Any key spec other than 2 gives the exchange key, so the spec must have passed KeySpecFits
  // before this is asked.
  return keySpec == 2 ? info.au4SignKey : info.au4ExchangeKey;
}

u32 ReadPublic(const SlotTaken& token, u32 cntHandle, u32 keySpec, BlkAsymKeyTag* key) {
  // Callers pass a key they have not initialised; clearing it here leaves zeros in whatever the
  // driver does not fill in.
  std::memset(key, 0, sizeof *key);
  return token.Call<KV_COS(CosCntReadPubKey)>(SlotOf(cntHandle), AppOf(cntHandle),
                                              CntOf(cntHandle), keySpec, static_cast<void*>(key));
}

// The key usage of the key spec, and whether the token reads the sign data
// itself.
u32 KeyUsage(const SlotTaken& token, u32 cntHandle, u32 keySpec, const BlkCosCntGetInfoTag& info,
             u32* usage, u32* tokenParses) {
  const u32 slot = SlotOf(cntHandle);
  *usage = kUsagePreset;
  *tokenParses = 0;
  const u32 rv = token.Call<KV_COS(CosCntGetKeyUsage)>(slot, AppOf(cntHandle), CntOf(cntHandle),
                                                       keySpec, usage);
  // Success leaves here as well, with the usage the driver gave and tokenParses still 0. Only a
  // driver that does not offer the call goes on to the device settings.
  if (rv != COS_ERR_NOT_OFFERED) return rv;
  BlkDevSettingsTag* settings = nullptr;
  const u32 got = SlotGetDevSettings(slot, &settings);
  if (got != KV_OK) return got;
  // Bit 0 of this word takes the show-data bit out of the preset: 7 & ~2 = 5. The token is then
  // not asked to read the data, whatever the other settings word holds.
  if (settings->au4Word[SLOT_SETTINGS_PLAIN_SIGN_WORD] & 1u) {
    *usage &= ~kUsageShowData;
  } else {
    // The word right after the flags. Both conditions must hold: this word is exactly 1 and the
    // device setting is not zero.
    const u32 second = KeyPart(info, keySpec)[1];
    *tokenParses = second == 1 && settings->au4Word[SLOT_SETTINGS_TOKEN_PARSES_WORD] != 0;
  }
  return KV_OK;
}

// PKCS#1 v1.5 type 2 stripped off a decrypted block; one answer for every
// malformed block.
u32 StripType2(std::vector<u8>& block, u32* length, u32 keyLen) {
  // The caller has already held the length against the buffer's size, so equality here also proves
  // that keyLen bytes lie within the block. A 256-byte key with 255 decrypted bytes fails.
  if (*length != keyLen) return KV_ERR_FAILED;
  u32 plain = 0;
  // Input and output are the same buffer: the plaintext replaces the block in place, and its
  // length replaces the block's only on success.
  const u32 rv = KvPaddingRemoveEx(block.data(), keyLen, KV_PAD_PKCS1_TYPE2, keyLen, block.data(),
                                   keyLen, &plain);
  if (rv != KV_OK) return KV_ERR_FAILED;
  *length = plain;
  return KV_OK;
}

}  // namespace

extern "C" {

u32 SlotCntSignHash(u32 cntHandle, u32 keySpec, u32 hashHandle, u8* signature, u32* length) {
  // Runs before the slot is taken, so arguments refused here cost no wait for the lock.
  u32 rv = kvslot::SlotChecks(cntHandle, keySpec, hashHandle, signature, length);
  if (rv != KV_OK) return rv;
  const u32 slot = SlotOf(cntHandle);
  const u32 app = AppOf(cntHandle);
  // Holds the slot until the function returns, by whichever path. Its result must be looked at
  // before the first driver call.
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (!KeySpecFits(keySpec) || !length) return KV_ERR_SLOT_BAD_ARGUMENT;
  BlkCosCntGetInfoTag info{};
  rv = token.Call<KV_COS(CosCntGetInfo)>(slot, app, CntOf(cntHandle), static_cast<void*>(&info));
  if (rv != KV_OK) return rv;
  // Flags of 0x1 give 0x1 & 0x2 = 0 and end here, before the public key is read; 0x3 passes.
  if (!(KeyPart(info, keySpec)[0] & kFlagPrivate)) return kNoKeyPair;
  BlkAsymKeyTag key;
  rv = ReadPublic(token, cntHandle, keySpec, &key);
  if (rv != KV_OK) return rv;
  u32 usage = 0, tokenParses = 0;
  rv = KeyUsage(token, cntHandle, keySpec, info, &usage, &tokenParses);
  if (rv != KV_OK) return rv;
  BlkSlotHashObjTag* object = nullptr;
  // The handle is looked up through the token just taken, so this has to follow the taking of the
  // slot.
  rv = SlotHashLookup(token.Token(), hashHandle, &object);
  if (rv != KV_OK) return rv;
  rv = SlotHashPrepareSign(slot, object, &key, usage, tokenParses);
  if (rv != KV_OK) return rv;
  // A reference into the hash object, not a copy: what the hook below changes in the descriptor is
  // what the later steps read.
  BlkSlotSignDescTag& desc = object->stDesc;

  const auto signLength = g_stProfileHooks.stSlot.pfnSlotHookSignLength;
  if (!signLength) return kvslot::kErrNoHook;
  u32 needed = 0;
  // The hook wants the key size in bits while the key holds bytes: 256 * 8 = 2048. The data type
  // is known only once the descriptor is prepared, so a length query needs the preparation too.
  rv = signLength(slot, key.u4AlgId, key.u4KeyLen * 8, desc.u4DataType, &needed);
  if (rv != KV_OK) return rv;
  // A null signature asks for the length only: it returns before the hook, the character set and
  // the signing operation.
  if (!signature) {
    *length = needed;
    return KV_OK;
  }
  // With 256 bytes needed and 128 offered, *length becomes 256 and the call fails, so the caller
  // can come back with a buffer that fits.
  if (*length < needed) {
    *length = needed;
    return KV_ERR_SLOT_BAD_ARGUMENT;
  }
  // Placed after the length checks, so that neither a length query nor a short buffer sets it off.
  // An error from it stops the signing.
  const auto before = g_stProfileHooks.stSlot.pfnSlotHookSignHashBefore;
  if (before) {
    rv = before(slot, &key, &desc);
    if (rv != KV_OK) return rv;
  }
  // Tested after the hook, which may have changed the descriptor. The character set must reach the
  // driver before the signing call.
  if (desc.u4Charset != SLOT_SIGN_NO_CHARSET) {
    rv = token.Call<KV_COS(CosSetCharSet)>(slot, desc.u4Charset);
    if (rv != KV_OK) return rv;
  }
  if (desc.pu1Data && desc.u4DataLen)
    return token.Call<KV_COS(CosCntSignHashEx)>(slot, app, CntOf(cntHandle));
  // The driver writes at most the length it is told: the caller's.
  return token.Call<KV_COS(CosCntSignHash)>(slot, app, CntOf(cntHandle), keySpec,
                                            object->u4HashId, static_cast<const u8*>(desc.au1Digest),
                                            desc.u4DigestLen, 0u, signature, length);
}

u32 SlotVerifySignHash2(u32 slot, const BlkAsymKeyTag* key, u32 hashHandle, const u8* signature,
                        u32 signatureLength) {
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  BlkSlotHashObjTag* object = nullptr;
  u32 rv = SlotHashLookup(token.Token(), hashHandle, &object);
  if (rv != KV_OK) return rv;
  // The key comes from the caller rather than a container, so its algorithm is checked here. This
  // follows the look-up: with a bad hash handle and a bad key, the handle's error is returned.
  if (!key || (key->u4AlgId != kRsa && key->u4AlgId != kSm2) || !signature)
    return KV_ERR_SLOT_BAD_ARGUMENT;
  // Verification uses a fixed usage and no parsing by the token, as there is no container whose
  // key usage could be asked.
  rv = SlotHashPrepareSign(slot, object, key, kVerifyUsage, 0);
  if (rv != KV_OK) return rv;
  BlkSlotSignDescTag& desc = object->stDesc;
  const auto hook = g_stProfileHooks.stSlot.pfnSlotHookVerifySignHash;
  if (hook) {
    rv = hook(slot, key, &desc);
    if (rv != KV_OK) return rv;
  }
  // With data in the descriptor the driver gets the whole descriptor; without, only the hash
  // algorithm and the finished digest. Decided after the hook, which may change the descriptor.
  if (desc.pu1Data && desc.u4DataLen)
    return token.Call<KV_COS(CosVerifySignHash)>(slot, static_cast<const void*>(key),
                                                 static_cast<const void*>(&desc), signature,
                                                 signatureLength);
  return token.Call<KV_COS(CosVerifySignHash2)>(slot, static_cast<const void*>(key),
                                                object->u4HashId,
                                                static_cast<const u8*>(desc.au1Digest),
                                                desc.u4DigestLen, signature, signatureLength);
}

u32 SlotVerifySignHash(u32 slot, const BlkAsymKey2048Tag* key, u32 hashHandle,
                       const u8* signature, u32 signatureLength) {
  BlkAsymKeyTag full{};
  // Expanded before any slot is taken, so a key that cannot be converted fails without waiting for
  // the lock.
  const u32 rv = SlotKeyFromCompact(key, &full);
  if (rv != KV_OK) return rv;
  return SlotVerifySignHash2(slot, &full, hashHandle, signature, signatureLength);
}

u32 SlotCntEnc(u32 cntHandle, u32 keySpec, u32 mode, const u8* in, u32 inLength, u8* out,
               u32* outLength) {
  const u32 slot = SlotOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (!in || inLength == 0 || !outLength || !KeySpecFits(keySpec)) return KV_ERR_SLOT_BAD_ARGUMENT;
  // Without the raw bit only the low byte may be set: 0x101 is refused. 0x80000001 passes and
  // reaches the driver as mode 1 with the raw argument 1.
  if (!(mode & kModeRaw) && mode > 0xFFu) return KV_ERR_SLOT_BAD_ARGUMENT;
  return token.Call<KV_COS(CosCntEnc)>(slot, AppOf(cntHandle), CntOf(cntHandle), keySpec,
                                       mode & 0xFFu, (mode & kModeRaw) ? 1u : 0u, in, inLength,
                                       out, outLength);
}

u32 SlotCntDec(u32 cntHandle, u32 keySpec, u32 mode, const u8* in, u32 inLength, u8* out,
               u32* outLength) {
  u32 rv = kvslot::SlotChecks(cntHandle, keySpec, mode, in, inLength, out, outLength);
  if (rv != KV_OK) return rv;
  const u32 slot = SlotOf(cntHandle);
  const u32 app = AppOf(cntHandle);
  const SlotTaken token(slot);
  if (token.Result() != KV_OK) return token.Result();
  if (!KeySpecFits(keySpec) || !outLength || !in || inLength == 0) return KV_ERR_SLOT_BAD_ARGUMENT;
  // The same rule as for encryption: 0x101 is refused, 0x80000001 is raw with mode 1. Here the raw
  // bit does not go to the driver; it only decides whether the padding is stripped below.
  if (!(mode & kModeRaw) && (mode & kModeReserved)) return KV_ERR_SLOT_BAD_ARGUMENT;
  const bool raw = (mode & kModeRaw) != 0;
  BlkAsymKeyTag key;
  rv = ReadPublic(token, cntHandle, keySpec, &key);
  if (rv != KV_OK) return rv;

  // No plaintext is longer than its ciphertext: the work buffer follows the
  // input, whatever length the caller states.
  std::vector<u8> work;
  try {
    // At least 512 bytes: an input of 256 gets 512, one of 2000 gets 2000. Both operands are u32,
    // so the casts of the size below lose nothing.
    work.resize(std::max(inLength, kWorkMin));
  } catch (...) {
    return kNoWorkBuffer;
  }
  // Sets the length back to the full buffer at each try, because the driver may have overwritten
  // it during a failed one.
  const auto decrypt = [&](u32 decMode, const u8* cipher, u32* n) {
    *n = static_cast<u32>(work.size());
    return token.Call<KV_COS(CosCntDec)>(slot, app, CntOf(cntHandle), keySpec, decMode, cipher,
                                         inLength, work.data(), n);
  };
  u32 n = 0;
  rv = decrypt(mode & 0xFFu, in, &n);
  if (rv != KV_OK) {
    // A second try is made only where the order can be the cause: an SM2 key, mode 1 and at least
    // 96 bytes of input. A status of 6982 is about access rights, which another order would not
    // change, so it is returned at once.
    if (rv == kNotSatisfied || key.u4AlgId != kSm2 || inLength < kSm2CipherMin ||
        (mode & 0xFFu) != kSm2RetryMode)
      return rv;
    // Once more with the ciphertext in the other order.
    std::vector<u8> reordered(inLength);
    rv = SlotSm2Reorder(SlotSm2OrderFlag(token.Token()), in, inLength, reordered.data());
    // The handle is put together from the application above the low 8 bits and the slot in them:
    // application 1 in slot 2 gives 0x102. The second decryption runs only if this step succeeds.
    if (rv == KV_OK) rv = SlotCachePinVerifyEx(app << 8 | slot, 1);
    if (rv == KV_OK) rv = decrypt(kSm2RetryMode, reordered.data(), &n);
    KvMemSafeClear(reordered.data(), inLength);
    if (rv != KV_OK) {
      KvMemSafeClear(work.data(), static_cast<u32>(work.size()));
      return rv;
    }
  }
  // The length comes from the driver. It is checked before the stripping and the copy, which both
  // rely on it to stay inside the work buffer.
  if (n > work.size()) rv = KV_ERR_SLOT_BAD_ARGUMENT;
  // A raw RSA decryption keeps its padding and returns the block as decrypted. SM2 plaintext has
  // no such padding and passes unchanged.
  if (rv == KV_OK && key.u4AlgId == kRsa && !raw) rv = StripType2(work, &n, key.u4KeyLen);
  if (rv == KV_OK) rv = KvGetReturnData(work.data(), n, out, outLength);
  // Clears the whole buffer, not just n bytes: after stripping, n is shorter than the block that
  // was decrypted into it. The steps above set rv instead of returning, so that they all come
  // through here.
  KvMemSafeClear(work.data(), static_cast<u32>(work.size()));
  return rv;
}

}  // extern "C"
