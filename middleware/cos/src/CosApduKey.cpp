// Key-pair and signature commands: generation and import of container key
// pairs, reading a container's public key, RSA and SM2 signatures by the
// token, and the public-key commands that carry their key in the command
// (verification and SM2 encryption). Every length the token answers is held
// against the bytes that came and the field it fills; the command buffers,
// which carry enciphered private keys on the import roads, are wiped.
#include <cstddef>
#include <cstring>

#include "CosCommand.h"
#include "KvCore.h"

using cosapdu::Answer;
using cosapdu::Command;
using cosapdu::Envelope;
using cosapdu::LoadHost32;
using cosapdu::Road;
using cosapdu::Send;

namespace {

constexpr u32 kExponentLen = 4;
constexpr u32 kSm2KeyLen = 32;
constexpr u32 kSm2Bits = 256;
constexpr u32 kBitLengthField = 4;
constexpr u32 kHashLen = 32;

// PutRsaPublicKey and PutSm2PublicKey copy only as many bytes as their extent says. With
// kPublicKeyForm the copy must end right after the modulus; a change in the record's layout would
// otherwise cut the modulus or write past the caller's shorter form.
static_assert(offsetof(BlkAsymKeyTag, key.rsa.n) + sizeof(BlkRsaKeyTag::n) ==
                  cosapdu::kPublicKeyForm,
              "the public-key form ends with the modulus");

// The sizes accepted give whole moduli of 128, 256 or 512 bytes.
bool RsaBits(u32 bits) { return bits == 1024 || bits == 2048 || bits == 4096; }

// P1 of the signature commands: 02 for key spec 1, 01 for any other.
u8 SignP1(u32 keySpec) { return keySpec == 1 ? 0x02 : 0x01; }

// This row of the header table is used as data, not as a command header. CosApduGenRsaKeyPair
// reads kExponentLen = 4 bytes from it.
const u8* RsaExponent65537() { return CosApduHeaderTable[COS_ROW_RSA_EXPONENT]; }

// A public key of the record, usable by the public-key commands: its
// lengths must stay inside the record's fields.
bool RsaRecord(const BlkAsymKeyTag* key) {
  // The null test stands first, so a missing key simply fails. Zero lengths fail too, because the
  // commands built from the record send both numbers as they are.
  return key && key->u4AlgId == KV_ASYM_RSA && key->u4KeyLen >= 1 &&
         key->u4KeyLen <= COS_RSA_MAX_MODULUS && key->key.rsa.u4ExpLen >= 1 &&
         key->key.rsa.u4ExpLen <= sizeof key->key.rsa.e;
}

// One length serves both coordinates: PutSm2Key takes u4KeyLen bytes from X and again from Y.
bool Sm2Record(const BlkAsymKeyTag* key) {
  return key && key->u4AlgId == KV_ASYM_SM2 && key->u4KeyLen >= 1 &&
         key->u4KeyLen <= sizeof key->key.sm2.x;
}

// Generation commands: the two ids and the size in bits, u16 (RSA) or u32
// (SM2), as the row's fixed Lc counts them.
u32 SendGenerate(u32 slotId, u32 row, u32 appId, u32 cntId, u32 bits, bool wideBits,
                 Answer* answer) {
  Command command(CosApduHeaderTable[row]);
  command.PutU16(appId);
  command.PutU16(cntId);
  // The width must match the row, since no Lc is set here: the data is 2 + 2 + 2 = 6 bytes for RSA
  // and 2 + 2 + 4 = 8 for SM2.
  if (wideBits)
    command.PutU32(bits);
  else
    command.PutU16(bits);
  return Send(slotId, Road::kPlain, command, answer);
}

// The SM2 public key of the record with its length: keyLength[4] X Y.
void PutSm2Key(Command* command, const BlkAsymKeyTag& key) {
  // The length goes out in bytes, 32 for a 256-bit key, not in bits.
  command->PutU32(key.u4KeyLen);
  command->Put(key.key.sm2.x, key.u4KeyLen);
  command->Put(key.key.sm2.y, key.u4KeyLen);
}

}  // namespace

namespace cosapdu {

// Builds the record in a wiped local and copies its first extent bytes, so the caller's memory
// beyond extent is not touched. Neither length is checked here: callers must already have held
// keyLen to the modulus field and exponentLen to the exponent field.
void PutRsaPublicKey(BlkAsymKeyTag* key, u32 extent, const u8* modulus, u32 keyLen,
                     const u8* exponent, u32 exponentLen) {
  kv::Wiped<BlkAsymKeyTag> record;
  record.value.u4AlgId = KV_ASYM_RSA;
  record.value.u4KeyLen = keyLen;
  record.value.key.rsa.u4ExpLen = exponentLen;
  std::memcpy(record.value.key.rsa.e, exponent, exponentLen);
  std::memcpy(record.value.key.rsa.n, modulus, keyLen);
  std::memcpy(key, &record.value, extent);
}

// Works like PutRsaPublicKey, with the same duty on callers to bound keyLen. X and Y are placed at
// the start of their fields, not right-aligned.
void PutSm2PublicKey(BlkAsymKeyTag* key, u32 extent, const u8* x, const u8* y, u32 keyLen) {
  kv::Wiped<BlkAsymKeyTag> record;
  record.value.u4AlgId = KV_ASYM_SM2;
  record.value.u4KeyLen = keyLen;
  std::memcpy(record.value.key.sm2.x, x, keyLen);
  std::memcpy(record.value.key.sm2.y, y, keyLen);
  std::memcpy(key, &record.value, extent);
}

// Turns a token signature, one length word followed by r and s, into plain r || s. The word gives
// the length of one half, in bits or in bytes as inBits says. With inBits, 256 means n = 32 and an
// answer of 4 + 64 = 68 bytes.
u32 JoinSignatureAnswer(const Answer& answer, bool inBits, u8* out, u32* pLen) {
  if (answer.Length() < kBitLengthField) return COS_ERR_BAD_ANSWER;
  const u32 announced = LoadBe32(answer.Data());
  // Tested before the division, which would silently drop a remainder.
  if (inBits && announced % 8 != 0) return COS_ERR_BAD_ANSWER;
  const u32 n = inBits ? announced / 8 : announced;
  // The bound on n comes before the length comparison, so 2 * n is computed only for small values
  // and cannot overflow.
  if (n == 0 || n > COS_SM2_SIGNATURE_FIELD || answer.Length() != kBitLengthField + 2 * n)
    return COS_ERR_BAD_ANSWER;
  u8 r[COS_SM2_SIGNATURE_FIELD] = {};
  u8 s[COS_SM2_SIGNATURE_FIELD] = {};
  std::memcpy(r, answer.Data() + kBitLengthField, n);
  std::memcpy(s, answer.Data() + kBitLengthField + n, n);
  return CosJoinSignature(r, s, n, out, pLen);
}

}  // namespace cosapdu

extern "C" {

u32 CosJoinSignature(const u8* r, const u8* s, u32 n, u8* out, u32* pLen) {
  // A null out is a parameter error here, not a request for the size; the bound on n also keeps 2
  // * n from overflowing.
  if (!r || !s || !out || !pLen || n > COS_SM2_SIGNATURE_FIELD) return COS_ERR_BAD_PARAM;
  // A short buffer gets the needed size back in *pLen and nothing is copied: with n = 32 the
  // caller must offer 64 bytes.
  if (*pLen < 2 * n) {
    *pLen = 2 * n;
    return COS_ERR_OUTPUT_TOO_SHORT;
  }
  std::memcpy(out, r, n);
  std::memcpy(out + n, s, n);
  *pLen = 2 * n;
  return KV_OK;
}

// The token answers with the modulus alone; the public exponent is added from the table. The
// caller's record is written only after the answer has passed every check.
u32 CosApduGenRsaKeyPair(u32 slotId, u32 appId, u32 cntId, u32 bits, BlkAsymKeyTag* pKey) {
  if (!pKey || !RsaBits(bits)) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv =
      SendGenerate(slotId, COS_ROW_GEN_RSA_KEY_PAIR, appId, cntId, bits, false, &answer);
  if (rv != KV_OK) return rv;
  const u32 keyLen = bits / 8;
  // An exact match is required: 2048 bits must bring 256 bytes.
  if (answer.Length() != keyLen) return COS_ERR_BAD_ANSWER;
  cosapdu::PutRsaPublicKey(pKey, cosapdu::kWholeKeyRecord, answer.Data(), keyLen,
                           RsaExponent65537(), kExponentLen);
  return KV_OK;
}

u32 CosApduImportRsaKeyPair(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                            const u8* wrapped, u32 wrappedLen, u32 bits, const u8* enciphered,
                            u32 encipheredLen) {
  const u32 algCode = CosMapAlgId(symmAlgId, mode);
  // CosMapAlgId gives 0 when it has no code for the algorithm and mode, so the command is not
  // built for such a pair.
  if (!wrapped || !enciphered || algCode == 0 || !RsaBits(bits)) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_IMPORT_RSA_KEY_PAIR]);
  command.PutU16(appId);
  command.PutU16(cntId);
  command.PutU32(algCode);
  // Each of the two blocks follows its own u32 length, and the key size in bits stands between
  // them; the token finds the second block only if this order is kept.
  command.PutU32(wrappedLen);
  command.Put(wrapped, wrappedLen);
  command.PutU32(bits);
  command.PutU32(encipheredLen);
  command.Put(enciphered, encipheredLen);
  command.SetExtendedLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduRsaSignData(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 hashAlgId,
                       const u8* data, u32 len, u8* out, u32* pLen) {
  if (!data || len == 0 || !pLen) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_RSA_SIGN_DATA]);
  command.SetByte(2, SignP1(keySpec));
  command.SetByte(3, CosHashCode(hashAlgId));
  command.PutU16(appId);
  command.PutU16(cntId);
  // The data has no length of its own and runs to the end of the field, so it must be put last.
  command.Put(data, len);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  // No RSA signature is longer than the largest modulus.
  if (answer.Length() == 0 || answer.Length() > COS_RSA_MAX_MODULUS) return COS_ERR_BAD_ANSWER;
  return cosapdu::ReturnAnswer(answer, out, pLen);
}

u32 CosApduRsaVerify(u32 slotId, u32 keySpec, u32 hashAlgId, const BlkAsymKeyTag* pKey,
                     const u8* data, u32 dataLen, const u8* signature, u32 signatureLen) {
  // The signature's length travels as a u16, and a larger one would be cut without notice. The
  // data's length is a u32 and needs no such limit.
  if (!RsaRecord(pKey) || !data || !signature || signatureLen > 0xFFFFu)
    return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_RSA_VERIFY]);
  command.SetByte(2, SignP1(keySpec));
  command.SetByte(3, CosHashCode(hashAlgId));
  command.PutU16(0);
  // The key size in bits, whatever the modulus length.
  command.PutU16(pKey->u4KeyLen * 8);
  // Modulus and exponent follow each other with no length for the exponent; the only size sent
  // ahead is that of the key in bits.
  command.Put(pKey->key.rsa.n, pKey->u4KeyLen);
  command.Put(pKey->key.rsa.e, pKey->key.rsa.u4ExpLen);
  command.PutU32(dataLen);
  command.Put(data, dataLen);
  command.PutU16(signatureLen);
  command.Put(signature, signatureLen);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduGenEccKeyPair(u32 slotId, u32 appId, u32 cntId, u32 bits, BlkAsymKeyTag* pKey) {
  // Rules out every size but 256 bits, which lets the answer be checked against a fixed 64 bytes,
  // X and then Y.
  if (!pKey || bits != kSm2Bits) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = SendGenerate(slotId, COS_ROW_GEN_ECC_KEY_PAIR, appId, cntId, bits, true, &answer);
  if (rv != KV_OK) return rv;
  if (answer.Length() != 2 * kSm2KeyLen) return COS_ERR_BAD_ANSWER;
  cosapdu::PutSm2PublicKey(pKey, cosapdu::kWholeKeyRecord, answer.Data(),
                           answer.Data() + kSm2KeyLen, kSm2KeyLen);
  return KV_OK;
}

u32 CosApduImportEccKeyPair(u32 slotId, u32 appId, u32 cntId, u32 asymAlgId, const u8* envelope,
                            u32 envelopeLen, const u8* pVersion) {
  // The size test must precede the loads below, which read fixed offsets, and it keeps envelopeLen
  // - COS_ENVELOPE_FIXED_SIZE from wrapping.
  if (!envelope || !pVersion || envelopeLen < COS_ENVELOPE_FIXED_SIZE) return COS_ERR_BAD_PARAM;
  // The numbers in the envelope are in the host's byte order, unlike those in token answers, which
  // are read with LoadBe32.
  const u32 symmAlg = LoadHost32(envelope + Envelope::kSymmAlg);
  const u32 bits = LoadHost32(envelope + Envelope::kBits);
  const u32 publicBits = LoadHost32(envelope + Envelope::kPublicBits);
  const u32 cipherLen = LoadHost32(envelope + Envelope::kCipherLen);
  // SM2 pairs only; the cipher must lie inside the envelope.
  if (bits != kSm2Bits || publicBits != kSm2Bits ||
      cipherLen > envelopeLen - COS_ENVELOPE_FIXED_SIZE)
    return COS_ERR_BAD_PARAM;
  // Both sizes are 256 bits by now, so n and m are 32: each coordinate is the right half of its
  // 64-byte field, from byte 32 to 63.
  const u32 n = publicBits / 8;
  const u32 m = bits / 8;
  // Coordinates are taken n (or m) bytes into their 64-byte fields.
  const u8* publicX = envelope + Envelope::kPublicX + n;
  const u8* publicY = envelope + Envelope::kPublicY + n;
  const u8* cipherX = envelope + Envelope::kCipherX + m;
  const u8* cipherY = envelope + Envelope::kCipherY + m;

  Command command(CosApduHeaderTable[COS_ROW_IMPORT_ECC_KEY_PAIR]);
  command.PutU16(appId);
  command.PutU16(cntId);
  // Used by the newer layout only; the older one sends the coordinates first and their bit length
  // after them.
  const auto putPublic = [&] {
    command.PutU32(publicBits);
    command.Put(publicX, n);
    command.Put(publicY, n);
  };
  // The cipher part has the same inner order in both layouts: X, Y, hash, cipher length, cipher.
  // Only its place in the command differs.
  const auto putCipher = [&] {
    command.Put(cipherX, m);
    command.Put(cipherY, m);
    command.Put(envelope + Envelope::kHash, kHashLen);
    command.PutU32(cipherLen);
    command.Put(envelope + Envelope::kCipher, cipherLen);
  };
  // The version byte selects the field order. Below 2, a constant 1 stands where the newer form
  // has asymAlgId, and the private key and public point precede the cipher part. From 2 on, the
  // cipher part comes first, then the public point, and the private key is last.
  if (*pVersion < 2) {
    command.PutU32(1);
    command.PutU32(symmAlg);
    command.PutU32(bits);
    command.PutU32(kSm2KeyLen);
    command.Put(envelope + Envelope::kPrivateKey, kSm2KeyLen);
    command.Put(publicX, n);
    command.Put(publicY, n);
    command.PutU32(publicBits);
    putCipher();
  } else {
    command.PutU32(asymAlgId);
    command.PutU32(symmAlg);
    command.PutU32(bits);
    putCipher();
    putPublic();
    command.PutU32(kSm2KeyLen);
    command.Put(envelope + Envelope::kPrivateKey, kSm2KeyLen);
  }
  command.SetExtendedLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduEccSignData(u32 slotId, u32 appId, u32 cntId, u32 keySpec, const u8* id, u32 idLen,
                       const u8* data, u32 dataLen, u8* out, u32* pLen) {
  // An id is required unless keySpec is 1, because only then is it left out of the command.
  if (!data || !out || !pLen || (keySpec != 1 && !id)) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_ECC_SIGN_DATA]);
  command.SetByte(2, SignP1(keySpec));
  command.PutU16(appId);
  command.PutU16(cntId);
  if (keySpec != 1) {
    command.PutU32(idLen);
    command.Put(id, idLen);
  }
  command.Put(data, dataLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  // The length word of this answer counts bits, hence true. If the buffer is short, the signature
  // has already been made and is dropped; the caller gets the size and has to sign again.
  return cosapdu::JoinSignatureAnswer(answer, true, out, pLen);
}

u32 CosApduEccVerify(u32 slotId, const BlkAsymKeyTag* pKey, const u8* data, u32 len,
                     const u8* signature, u32 signatureLen) {
  // The signature is r || s in the width of the key, so 32-byte coordinates need exactly 64 bytes.
  // That is why no signature length is sent.
  if (!Sm2Record(pKey) || !data || !signature || signatureLen != 2 * pKey->u4KeyLen)
    return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_ECC_VERIFY]);
  PutSm2Key(&command, *pKey);
  command.PutU32(len);
  command.Put(data, len);
  command.Put(signature, signatureLen);
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduExtEccEncrypt(u32 slotId, const BlkAsymKeyTag* pKey, const u8* data, u32 len,
                         u8* out, u32* pLen) {
  if (!Sm2Record(pKey) || !data || !out || !pLen) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_EXT_ECC_ENCRYPT]);
  PutSm2Key(&command, *pKey);
  command.PutU32(len);
  command.Put(data, len);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // The caller's buffer must hold the larger of the answer and the minimum record, since the
  // memset below always clears the full minimum.
  const u32 needed =
      answer.Length() > COS_ECC_CIPHER_RECORD_MIN ? answer.Length() : COS_ECC_CIPHER_RECORD_MIN;
  if (*pLen < needed) {
    *pLen = needed;
    return COS_ERR_SHORT_OUTPUT;
  }
  // Clearing first leaves zeros after an answer shorter than the minimum record. *pLen then
  // reports the answer's length, which can be less than the bytes written.
  std::memset(out, 0, COS_ECC_CIPHER_RECORD_MIN);
  std::memcpy(out, answer.Data(), answer.Length());
  *pLen = answer.Length();
  return KV_OK;
}

u32 CosApduExportPublicKey(u32 slotId, u32 appId, u32 cntId, u32 keySpec, BlkAsymKeyTag* pKey) {
  if (!pKey) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_EXPORT_PUBLIC_KEY]);
  // P1 is coded differently here from SignP1: 01 for key spec 1 and 00 for any other.
  command.SetByte(2, keySpec == 1 ? 0x01 : 0x00);
  command.PutU16(appId);
  command.PutU16(cntId);
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  if (answer.Length() < kBitLengthField) return COS_ERR_BAD_ANSWER;
  const u32 bits = cosapdu::LoadBe32(answer.Data());
  const u32 keyLen = bits / 8;
  // With keyLen bounded here, the length sums below cannot overflow.
  if (bits % 8 != 0 || keyLen == 0 || keyLen > COS_RSA_MAX_MODULUS) return COS_ERR_BAD_ANSWER;
  const u8* key = answer.Data() + kBitLengthField;
  // The key's type is told by its length alone. 256 bits means SM2 with an answer of 4 + 64 = 68
  // bytes; anything else is read as RSA, so 2048 bits need 4 + 256 + 4 = 264, the last four being
  // the exponent.
  if (keyLen == kSm2KeyLen) {
    if (answer.Length() != kBitLengthField + 2 * kSm2KeyLen) return COS_ERR_BAD_ANSWER;
    cosapdu::PutSm2PublicKey(pKey, cosapdu::kPublicKeyForm, key, key + kSm2KeyLen, kSm2KeyLen);
    return KV_OK;
  }
  if (answer.Length() != kBitLengthField + keyLen + kExponentLen) return COS_ERR_BAD_ANSWER;
  cosapdu::PutRsaPublicKey(pKey, cosapdu::kPublicKeyForm, key, keyLen, key + keyLen, kExponentLen);
  return KV_OK;
}

}  // extern "C"
