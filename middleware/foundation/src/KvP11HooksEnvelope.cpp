// Enveloped key import of the PKCS#11 interface: the token's own envelope
// format on tokens with named applications, the CFCA envelope on the others.
#include <cstring>

#include "KvAlgSymm.h"
#include "KvAsymKey.h"
#include "KvCore.h"
#include "KvP11Hooks.h"
#include "KvP11HooksShared.h"
#include "KvPkcs7.h"
#include "P11Services.h"
#include "SlotServices.h"
#include "XSlot.h"

namespace {

// PKCS#11 2.20 results of a bad envelope.
constexpr u32 kCkrWrappedKeyInvalid = 0x110;
constexpr u32 kCkrWrappedKeyLenRange = 0x112;
constexpr u32 kCkrKeyTypeInconsistent = 0x63;

constexpr u32 kTokenStateNamedApps = 2;
// Selector of the import record: the token's code for the cipher that
// protects the private key (bit 31 clear: ECB). The token's own envelope and
// the SM2 form go with SM4 (8); the CFCA RSA form enciphers the key with
// three-key 3DES, code 1.
constexpr u32 kEnvSelectorSm4 = 8;
constexpr u32 kEnvSelector3Des3Key = 1;
constexpr u32 kKeyTypeRsa = 1;
constexpr u32 kKeyTypeSm2 = 2;

// Token envelope: u16 version 1, u32 algorithm, u32 vendor word, u32 K,
// K wrapped-key bytes, u32 D, D data bytes; an SM2 key's X and Y close the
// data.
constexpr u32 kEnvAlgorithmAt = 2;
constexpr u32 kEnvVendorWordAt = 6;
constexpr u32 kEnvKeyLenAt = 10;
constexpr u32 kEnvKeyAt = 14;
constexpr u32 kEnvFixedBytes = 18;
constexpr u32 kEnvMinimum = 19;
constexpr u32 kSm2Coordinate = 32;
constexpr u32 kSm2PublicBytes = 2 * kSm2Coordinate;

u64 VendorNumber(u32 word) { return P11VendorNumbers[P11_VENDOR_INDEX(word)]; }

// Key kind of an RSA key from its modulus bytes; false for other sizes.
bool RsaKeyKind(u32 modulusBytes, u32* pKind) {
  switch (modulusBytes) {
    case 128: *pKind = SLOT_ENV_KEY_RSA1024; return true;
    case 256: *pKind = SLOT_ENV_KEY_RSA2048; return true;
    case 512: *pKind = SLOT_ENV_KEY_RSA4096; return true;
    default: return false;
  }
}

u32 ImportTokenEnvelope(u32 containerHandle, u32 keySpec, u32 importOption, const u8* envelope,
                        u32 envelopeLen) {
  if (!envelope || envelopeLen < kEnvMinimum) return kCkrWrappedKeyLenRange;
  u16 version;
  std::memcpy(&version, envelope, sizeof version);
  if (version != 1) return kCkrWrappedKeyInvalid;
  const u32 keyLen = kvhooks::LoadU32(envelope + kEnvKeyLenAt);
  // The data length follows the wrapped key: it must lie inside the envelope.
  if (static_cast<u64>(envelopeLen) < static_cast<u64>(keyLen) + kEnvFixedBytes)
    return kCkrWrappedKeyLenRange;
  const u32 dataLen = kvhooks::LoadU32(envelope + kEnvKeyAt + keyLen);
  if (static_cast<u64>(envelopeLen) != static_cast<u64>(keyLen) + kEnvFixedBytes + dataLen)
    return kCkrWrappedKeyLenRange;

  const u32 algorithm = kvhooks::LoadU32(envelope + kEnvAlgorithmAt);
  u32 keyKind = 0;
  const bool sm2 = algorithm != kKeyTypeRsa;
  if (!sm2) {
    if (!RsaKeyKind(keyLen, &keyKind)) return kCkrWrappedKeyInvalid;
  } else {
    if (algorithm != VendorNumber(P11_VENDOR_WORD_CKK_SM2)) return kCkrWrappedKeyInvalid;
    keyKind = SLOT_ENV_KEY_SM2;
  }
  if (kvhooks::LoadU32(envelope + kEnvVendorWordAt) != VendorNumber(P11_VENDOR_WORD_RESERVED27))
    return kCkrWrappedKeyInvalid;

  const u8* data = envelope + kEnvFixedBytes + keyLen;
  BlkEnvKeyParamTag record = {kEnvSelectorSm4, keyKind, envelope + kEnvKeyAt, keyLen, data, dataLen};
  if (!sm2) return XSlotCntEnvImportAsymKey2(containerHandle, keySpec, importOption, &record, nullptr);

  // The SM2 public key closes the data and is not part of the enciphered key.
  if (dataLen < kSm2PublicBytes) return kCkrWrappedKeyLenRange;
  BlkAsymKeyTag key;
  std::memset(&key, 0, sizeof key);
  key.u4AlgId = KV_ASYM_SM2;
  key.u4KeyLen = kSm2Coordinate;
  const u8* point = data + dataLen - kSm2PublicBytes;
  std::memcpy(key.key.sm2.x, point, kSm2Coordinate);
  std::memcpy(key.key.sm2.y, point + kSm2Coordinate, kSm2Coordinate);
  record.u4EncryptedKeyLen = dataLen - kSm2PublicBytes;
  return XSlotCntEnvImportAsymKey2(containerHandle, keySpec, importOption, &record, &key);
}

}  // namespace

extern "C" {

u32 P11ImportCfcaEnvelope(u32 containerHandle, u32 keyType, u32 keySpec, u32 importOption,
                          const u8* envelope, u32 envelopeLen) {
  if (keyType != kKeyTypeRsa && keyType != kKeyTypeSm2) return kCkrKeyTypeInconsistent;
  u32 asymAlgId = 0, symmAlgId = 0;
  // Both decoded parts are wiped and freed on every way out.
  kvhooks::WipedHeap sessionKey, encrypted;
  const u32 rv = KvCfcaEnvelopDataDecode(envelope, envelopeLen, &asymAlgId, &symmAlgId,
                                         sessionKey.Out(), sessionKey.OutLen(), encrypted.Out(),
                                         encrypted.OutLen());
  if (rv != KV_OK) return rv;
  u32 keyKind = 0;
  u32 selector = kEnvSelectorSm4;
  if (keyType == kKeyTypeRsa) {
    // RSA form: three-key 3DES under a session key wrapped to the recipient.
    if (asymAlgId != KV_ASYM_RSA || symmAlgId != KV_SYMM_3DES_3KEY ||
        !RsaKeyKind(sessionKey.size(), &keyKind))
      return kCkrKeyTypeInconsistent;
    selector = kEnvSelector3Des3Key;
  } else {
    if (asymAlgId != KV_ASYM_SM2) return kCkrKeyTypeInconsistent;
    keyKind = SLOT_ENV_KEY_SM2;
  }
  const BlkEnvKeyParamTag record = {selector,          keyKind,         sessionKey.data(),
                                    sessionKey.size(), encrypted.data(), encrypted.size()};
  return XSlotCntEnvImportAsymKey2(containerHandle, keySpec, importOption, &record, nullptr);
}

u32 P11HookImportEnvelope(u32 slotId, u32, u32 containerHandle, u32 keyType, u32 keySpec,
                          u32 importOption, const u8* envelope, u32 envelopeLen) {
  BlkTokenInfoTag info;
  std::memset(&info, 0, sizeof info);
  const u32 rv = XSlotGetTokenInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  if (info.u4TokenState == kTokenStateNamedApps)
    return ImportTokenEnvelope(containerHandle, keySpec, importOption, envelope, envelopeLen);
  return P11ImportCfcaEnvelope(containerHandle, keyType, keySpec, importOption, envelope,
                               envelopeLen);
}

}  // extern "C"
