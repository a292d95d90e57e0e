// Session-key, symmetric, digest and SM2 key-agreement commands. Session
// keys stay on the token under u16 handles; the cipher families run in
// three steps over whole blocks, and the agreement leaves its session key on
// the token too. Every length the token answers is held against the bytes
// that came and the field it fills before anything is copied.
#include <cstring>

#include "CosCommand.h"
#include "KvCore.h"

using cosapdu::Answer;
using cosapdu::Command;
using cosapdu::LoadBe16;
using cosapdu::LoadBe32;
using cosapdu::Road;
using cosapdu::Send;

namespace {

constexpr u32 kHandleLen = 2;
constexpr u32 kWordLen = 4;
constexpr u32 kSm2Len = 32;
constexpr u32 kHashLen = 32;
constexpr u32 kEccX = 32;       // X right-aligned in its 64-byte field
// The second 64-byte field starts at 64, so its right half starts at 96. The hash follows both
// fields at 128, the cipher length at 128 + 32 = 160 and the cipher at 164.
constexpr u32 kEccY = 96;
constexpr u32 kEccHash = 128;
constexpr u32 kEccCipherLen = 160;
constexpr u32 kEccCipher = 164;
constexpr u32 kPaddingMax = 1;
constexpr u32 kRsaExponentMax = 4;
constexpr u32 kRsaBits1024 = 0x400;
constexpr u32 kRsaBits2048 = 0x800;
constexpr u32 kRsaLen1024 = 128;
// P2 of the digest init when a public key and an id come with it; otherwise P2 is the hash code.
constexpr u8 kDigestWithKey = 0x01;
constexpr u32 kHashSm3 = 1;
// 80 A2 answered with anything but the 2-byte handle.
constexpr u32 kErrHandleAnswer = 0x0A000001u;

bool RsaKey(const BlkAsymKeyTag* key) {
  // The upper bound on the exponent keeps kRsaExponentMax - expLen in CosApduRsaExportSessionKey
  // from wrapping. The algorithm id is not looked at, so the caller must pass an RSA record.
  return key && key->u4KeyLen >= 1 && key->u4KeyLen <= COS_RSA_MAX_MODULUS &&
         key->key.rsa.u4ExpLen <= kRsaExponentMax;
}

bool Sm2Key(const BlkAsymKeyTag* key) {
  // Both coordinates are read with this one length. As in RsaKey, the algorithm id is not tested.
  return key && key->u4KeyLen >= 1 && key->u4KeyLen <= sizeof key->key.sm2.x;
}

void PutIds(Command* command, u32 appId, u32 cntId) {
  command->PutU16(appId);
  command->PutU16(cntId);
}

// key(P): u32 bits, X, Y.
void PutAgreementKey(Command* command, const BlkAsymKeyTag* key) {
  // A bad or null key refuses the command instead of returning an error, so the agreement
  // functions can put both keys in a row without testing each.
  if (!Sm2Key(key)) {
    command->Refuse();
    return;
  }
  // The size is in bits here, so a 32-byte coordinate length is sent as 256.
  command->PutU32(key->u4KeyLen * 8);
  command->Put(key->key.sm2.x, key->u4KeyLen);
  command->Put(key->key.sm2.y, key->u4KeyLen);
}

// The output rule of the cipher and digest data commands.
u32 DataOutput(const Answer& answer, u8* out, u32* pLen) {
  const u32 rv = KvGetReturnData(answer.Data(), answer.Length(), out, pLen);
  // Only the "buffer too small" code is translated, so callers see one short-output error; other
  // results pass unchanged.
  return rv == KV_ERR_BUFFER_TOO_SMALL ? COS_ERR_SHORT_OUTPUT : rv;
}

// Shared by the encrypt, decrypt and MAC inits, which differ only in the row. The data is the ids,
// the key handle, the algorithm code, the IV with its u16 length, the padding and the feedback
// length, in that order.
u32 CipherInit(u32 row, u32 slotId, u32 appId, u32 cntId, u32 handle,
               const BlkCosCipherParamTag* param) {
  if (!param) return COS_ERR_BAD_PARAM;
  const u32 algCode = CosMapAlgId(param->u4AlgId, param->u4Mode);
  // Padding is a switch of 0 or 1. Both tests come before the command is built, so nothing reaches
  // the token for an unknown algorithm.
  if (algCode == 0 || param->u4Padding > kPaddingMax) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[row]);
  PutIds(&command, appId, cntId);
  command.PutU16(handle);
  command.PutU32(algCode);
  const u32 ivLen = param->u4IvLen;
  command.PutU16(ivLen);
  if (ivLen <= COS_CIPHER_IV_MAX) command.Put(param->au1Iv, ivLen);
  command.PutU32(param->u4Padding);
  command.PutU32(0);  // feedback bit length
  command.SetExtendedLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

// A data step of the cipher families; finals may carry no data. out and
// pLen null: an answer is not expected (the MAC update).
u32 CipherStep(u32 row, u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
               u8* out, u32* pLen) {
  Command command(CosApduHeaderTable[row]);
  PutIds(&command, appId, cntId);
  command.PutU16(handle);
  // Without data the command is just the two ids and the handle, 6 bytes, which is how a final
  // step ends a run that has nothing left over.
  if (data) command.Put(data, len);
  command.SetExtendedLc();
  Answer answer;
  // pLen decides whether an answer is wanted; with a null pLen, Send gets no Answer and out is not
  // used.
  const u32 rv = Send(slotId, Road::kPlain, command, pLen ? &answer : nullptr);
  if (rv != KV_OK || !pLen) return rv;
  return DataOutput(answer, out, pLen);
}

u32 DataStep(u32 row, u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
             u8* out, u32* pLen) {
  // Steps that must carry data reject a null pointer here, because CipherStep would take it as "no
  // data" and send the command without any.
  if (!data || !pLen) return COS_ERR_BAD_PARAM;
  return CipherStep(row, slotId, appId, cntId, handle, data, len, out, pLen);
}

u32 FinalStep(u32 row, u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
              u8* out, u32* pLen) {
  // A final step may have null data, but it always has a result to deliver, so only pLen is
  // required.
  if (!pLen) return COS_ERR_BAD_PARAM;
  return CipherStep(row, slotId, appId, cntId, handle, data, len, out, pLen);
}

u32 DigestData(u32 row, u32 slotId, const u8* data, u32 len, u8* out, u32* pLen) {
  // Digest commands carry neither ids nor a handle. Nothing in them names the running digest, so
  // init, update and final are tied together only by the order in which the slot receives them.
  Command command(CosApduHeaderTable[row]);
  if (data) command.Put(data, len);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, pLen ? &answer : nullptr);
  if (rv != KV_OK || !pLen) return rv;
  return DataOutput(answer, out, pLen);
}

// Temporary key answer: bits[4] X Y then the u32 handle.
u32 TemporaryKeyAnswer(const Answer& answer, u32* pHandle, BlkAsymKeyTag* key) {
  if (answer.Length() < kWordLen) return COS_ERR_BAD_ANSWER;
  const u32 bits = LoadBe32(answer.Data());
  const u32 n = bits / 8;
  // n is bounded before the sum, so 2 * n cannot overflow. A 256-bit key gives n = 32 and an
  // answer of exactly 4 + 64 + 4 = 72 bytes.
  if (bits % 8 != 0 || n == 0 || n > sizeof key->key.sm2.x ||
      answer.Length() != kWordLen + 2 * n + kWordLen)
    return COS_ERR_BAD_ANSWER;
  // Key and handle are written only after the whole layout has been checked, so a bad answer
  // leaves both outputs alone.
  cosapdu::PutSm2PublicKey(key, cosapdu::kWholeKeyRecord, answer.Data() + kWordLen,
                           answer.Data() + kWordLen + n, n);
  *pHandle = LoadBe32(answer.Data() + kWordLen + 2 * n);
  return KV_OK;
}

}  // namespace

extern "C" {

// Has the token make a session key and return it wrapped under the RSA key given, along with its
// handle. The answer is the two-byte handle followed by the wrapped key.
u32 CosApduRsaExportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                               const BlkAsymKeyTag* pKey, u32* pHandle, u8* wrapped,
                               u32* pWrappedLen) {
  const u32 algCode = CosMapAlgId(symmAlgId, mode);
  if (!RsaKey(pKey) || algCode == 0 || !pHandle || !pWrappedLen) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_RSA_EXPORT_SESSION_KEY]);
  PutIds(&command, appId, cntId);
  command.PutU32(algCode);
  command.PutU32(pKey->u4KeyLen * 8);
  command.Put(pKey->key.rsa.n, pKey->u4KeyLen);
  // The exponent right-aligned in four bytes.
  u8 exponent[kRsaExponentMax] = {};
  const u32 expLen = pKey->key.rsa.u4ExpLen;
  // Shifts a short exponent to the right over leading zeros: 01 00 01 with length 3 becomes 00 01
  // 00 01.
  std::memcpy(exponent + kRsaExponentMax - expLen, pKey->key.rsa.e, expLen);
  command.Put(exponent, kRsaExponentMax);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  // Needed before the subtraction, which would wrap on an answer shorter than the handle.
  if (answer.Length() < kHandleLen) return COS_ERR_BAD_ANSWER;
  const u32 wrappedLen = answer.Length() - kHandleLen;
  *pHandle = LoadBe16(answer.Data());
  // A null or short buffer is not an error: the handle is still delivered, *pWrappedLen gets the
  // real length and the result is KV_OK. The caller must compare that length with its buffer to
  // know whether the key was copied.
  if (wrapped && *pWrappedLen >= wrappedLen)
    std::memcpy(wrapped, answer.Data() + kHandleLen, wrappedLen);
  *pWrappedLen = wrappedLen;
  return KV_OK;
}

u32 CosApduRsaExportKey(u32 slotId, u32 appId, u32 cntId, u32 handle, const BlkAsymKeyTag* pKey,
                        u8* out, u32* pLen) {
  if (!RsaKey(pKey) || !out || !pLen) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_RSA_EXPORT_KEY]);
  PutIds(&command, appId, cntId);
  command.PutU16(handle);
  command.PutU32(pKey->u4KeyLen == kRsaLen1024 ? kRsaBits1024 : kRsaBits2048);
  command.Put(pKey->key.rsa.n, pKey->u4KeyLen);
  command.Put(pKey->key.rsa.e, pKey->key.rsa.u4ExpLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // A short buffer gets only the needed length, again with KV_OK and no copy, so callers must
  // compare *pLen with what they passed in.
  if (answer.Length() > *pLen) {
    *pLen = answer.Length();
    return KV_OK;
  }
  return cosapdu::ReturnAnswer(answer, out, pLen);
}

u32 CosApduEccExportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                               const BlkAsymKeyTag* pKey, u32* pHandle, u8* record,
                               u32 recordLen) {
  const u32 algCode = CosMapAlgId(symmAlgId, mode);
  // The record is refused before anything is sent if it is below the minimum size, since that much
  // is cleared later and the fixed fields are written into it.
  if (!Sm2Key(pKey) || !record || !pHandle || algCode == 0 || recordLen < COS_ECC_CIPHER_RECORD_MIN)
    return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_ECC_EXPORT_SESSION_KEY]);
  PutIds(&command, appId, cntId);
  // Bits here, whereas CosApduEccExportKey sends the same length in bytes.
  command.PutU32(pKey->u4KeyLen * 8);
  command.Put(pKey->key.sm2.x, pKey->u4KeyLen);
  command.Put(pKey->key.sm2.y, pKey->u4KeyLen);
  command.PutU32(algCode);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  // bits[4] X Y hash[32] cipherLength[4] cipher handle[2], coordinates of 32.
  const u8* a = answer.Data();
  const u32 length = answer.Length();
  // Only 256-bit coordinates are accepted; the offsets that follow rely on it.
  if (length < kWordLen || LoadBe32(a) != kSm2Len * 8) return COS_ERR_BAD_ANSWER;
  // Everything ahead of the cipher: 4 + 64 + 32 + 4 = 104 bytes.
  const u32 fixed = kWordLen + 2 * kSm2Len + kHashLen + kWordLen;
  if (length < fixed + kHandleLen) return COS_ERR_BAD_ANSWER;
  // The last word of the fixed part, at offset 104 - 4 = 100.
  const u32 cipherLen = LoadBe32(a + fixed - kWordLen);
  // The announced length must account for every byte between the fixed part and the handle: a
  // 16-byte cipher needs an answer of 104 + 16 + 2 = 122. It must also fit the record from offset
  // 164 on.
  if (cipherLen != length - fixed - kHandleLen || cipherLen > recordLen - kEccCipher)
    return COS_ERR_BAD_ANSWER;
  // The token sends 32-byte coordinates, the record keeps them in 64-byte fields; clearing first
  // supplies the leading zeros.
  std::memset(record, 0, COS_ECC_CIPHER_RECORD_MIN);
  std::memcpy(record + kEccX, a + kWordLen, kSm2Len);
  std::memcpy(record + kEccY, a + kWordLen + kSm2Len, kSm2Len);
  std::memcpy(record + kEccHash, a + kWordLen + 2 * kSm2Len, kHashLen);
  // Copied from the variable, so the record holds the length in host byte order, not in the
  // big-endian form of the answer.
  std::memcpy(record + kEccCipherLen, &cipherLen, kWordLen);
  std::memcpy(record + kEccCipher, a + fixed, cipherLen);
  *pHandle = LoadBe16(a + length - kHandleLen);
  return KV_OK;
}

u32 CosApduEccExportKey(u32 slotId, u32 appId, u32 cntId, u32 handle, const BlkAsymKeyTag* pKey,
                        u8* out, u32 outLen, u32* pAnswerLen) {
  if (!Sm2Key(pKey) || !out || !pAnswerLen || outLen < COS_ECC_CIPHER_RECORD_MIN)
    return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_ECC_EXPORT_KEY]);
  PutIds(&command, appId, cntId);
  command.PutU16(handle);
  // The length in bytes, 32 for a 256-bit key.
  command.PutU32(pKey->u4KeyLen);
  command.Put(pKey->key.sm2.x, pKey->u4KeyLen);
  command.Put(pKey->key.sm2.y, pKey->u4KeyLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // The output is held to its length.
  if (answer.Length() > outLen) return COS_ERR_BAD_ANSWER;
  // The answer is copied as it came, without rearranging; an answer shorter than the minimum
  // record is followed by zeros, and *pAnswerLen tells how much the token sent.
  std::memset(out, 0, COS_ECC_CIPHER_RECORD_MIN);
  std::memcpy(out, answer.Data(), answer.Length());
  *pAnswerLen = answer.Length();
  return KV_OK;
}

u32 CosApduImportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                            const u8* wrapped, u32 len, u32* pHandle) {
  const u32 algCode = CosMapAlgId(symmAlgId, mode);
  // Unlike CosApduSetSymmKey, this command is not sent for an algorithm without a code.
  if (!wrapped || !pHandle || algCode == 0) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_IMPORT_SESSION_KEY]);
  PutIds(&command, appId, cntId);
  command.PutU32(algCode);
  command.PutU32(len);
  command.Put(wrapped, len);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  // The answer is the handle and nothing else, so any other length is refused and *pHandle stays
  // as it was.
  if (answer.Length() != kHandleLen) return COS_ERR_BAD_ANSWER;
  *pHandle = LoadBe16(answer.Data());
  return KV_OK;
}

u32 CosApduSetSymmKey(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode, const u8* key,
                      u32 len, u32* pHandle) {
  // Up to 239 key bytes fit the 256-byte command of this token family; the
  // code goes unchecked (0 for an unknown algorithm), the token judges it.
  constexpr u32 kKeyMax = 239;
  // Ahead of the key stand 4 bytes of ids, 4 of algorithm code and 2 of length. With 4 header
  // bytes and a 3-byte extended Lc that makes 17, and 17 + 239 = 256.
  if (!key || !pHandle || len > kKeyMax) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_SET_SYMM_KEY]);
  PutIds(&command, appId, cntId);
  command.PutU32(CosMapAlgId(symmAlgId, mode));
  command.PutU16(len);
  command.Put(key, len);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  if (answer.Length() != kHandleLen) return kErrHandleAnswer;
  *pHandle = LoadBe16(answer.Data());
  return KV_OK;
}

u32 CosApduCloseHandle(u32 slotId, u32 appId, u32 cntId, u32 handle) {
  // No Lc is set here, so the row's own Lc has to count the 6 bytes of ids and handle. A change to
  // the data needs a change to the row.
  Command command(CosApduHeaderTable[COS_ROW_CLOSE_HANDLE]);
  PutIds(&command, appId, cntId);
  command.PutU16(handle);
  return Send(slotId, Road::kPlain, command, nullptr);
}

// Sets algorithm, IV and padding for the handle; the data steps repeat only the ids and the
// handle, so the init has to come first.
u32 CosApduEncryptInit(u32 slotId, u32 appId, u32 cntId, u32 handle,
                       const BlkCosCipherParamTag* pParam) {
  return CipherInit(COS_ROW_ENCRYPT_INIT, slotId, appId, cntId, handle, pParam);
}
u32 CosApduDecryptInit(u32 slotId, u32 appId, u32 cntId, u32 handle,
                       const BlkCosCipherParamTag* pParam) {
  return CipherInit(COS_ROW_DECRYPT_INIT, slotId, appId, cntId, handle, pParam);
}
u32 CosApduMacInit(u32 slotId, u32 appId, u32 cntId, u32 handle,
                   const BlkCosCipherParamTag* pParam) {
  return CipherInit(COS_ROW_MAC_INIT, slotId, appId, cntId, handle, pParam);
}

// The whole message in one step, in place of a run of updates and a final.
u32 CosApduEncrypt(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                   u8* out, u32* pLen) {
  return DataStep(COS_ROW_ENCRYPT, slotId, appId, cntId, handle, data, len, out, pLen);
}
u32 CosApduEncryptUpdate(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                         u8* out, u32* pLen) {
  return DataStep(COS_ROW_ENCRYPT_UPDATE, slotId, appId, cntId, handle, data, len, out, pLen);
}
// Ends a run of updates. Data left over may be passed along; null data is accepted.
u32 CosApduEncryptFinal(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                        u8* out, u32* pLen) {
  return FinalStep(COS_ROW_ENCRYPT_FINAL, slotId, appId, cntId, handle, data, len, out, pLen);
}
u32 CosApduDecrypt(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                   u8* out, u32* pLen) {
  return DataStep(COS_ROW_DECRYPT, slotId, appId, cntId, handle, data, len, out, pLen);
}
u32 CosApduDecryptUpdate(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                         u8* out, u32* pLen) {
  return DataStep(COS_ROW_DECRYPT_UPDATE, slotId, appId, cntId, handle, data, len, out, pLen);
}
u32 CosApduDecryptFinal(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                        u8* out, u32* pLen) {
  return FinalStep(COS_ROW_DECRYPT_FINAL, slotId, appId, cntId, handle, data, len, out, pLen);
}
u32 CosApduMac(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len, u8* out,
               u32* pLen) {
  return DataStep(COS_ROW_MAC, slotId, appId, cntId, handle, data, len, out, pLen);
}
// Takes in data without giving a result: the two null pointers make CipherStep expect no answer,
// and the MAC comes from CosApduMacFinal.
u32 CosApduMacUpdate(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len) {
  if (!data) return COS_ERR_BAD_PARAM;
  return CipherStep(COS_ROW_MAC_UPDATE, slotId, appId, cntId, handle, data, len, nullptr, nullptr);
}
u32 CosApduMacFinal(u32 slotId, u32 appId, u32 cntId, u32 handle, const u8* data, u32 len,
                    u8* out, u32* pLen) {
  return FinalStep(COS_ROW_MAC_FINAL, slotId, appId, cntId, handle, data, len, out, pLen);
}

u32 CosApduDigestInit(u32 slotId, u32 hashAlgId, const BlkAsymKeyTag* pKey, const u8* id,
                      u32 idLen) {
  Command command(CosApduHeaderTable[COS_ROW_DIGEST_INIT]);
  // For SM3, a key or an id alone is enough to choose the keyed form, which then demands both; one
  // without the other is a parameter error. For any other hash, key and id are ignored.
  if (hashAlgId == kHashSm3 && (pKey || id)) {
    if (!Sm2Key(pKey) || !id) return COS_ERR_BAD_PARAM;
    command.SetByte(3, kDigestWithKey);
    // The coordinate length in bytes, followed by X, Y and the id behind its own length.
    command.PutU32(pKey->u4KeyLen);
    command.Put(pKey->key.sm2.x, pKey->u4KeyLen);
    command.Put(pKey->key.sm2.y, pKey->u4KeyLen);
    command.PutU32(idLen);
    command.Put(id, idLen);
    command.SetExtendedLc();
  } else {
    // The plain form has no data and sets no Lc; the hash code in P2 is all the token is told.
    command.SetByte(3, CosHashCode(hashAlgId));
  }
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduDigest(u32 slotId, const u8* data, u32 len, u8* out, u32* pLen) {
  if (!data || !pLen) return COS_ERR_BAD_PARAM;
  return DigestData(COS_ROW_DIGEST, slotId, data, len, out, pLen);
}
u32 CosApduDigestUpdate(u32 slotId, const u8* data, u32 len) {
  if (!data) return COS_ERR_BAD_PARAM;
  // Null outputs tell DigestData that no answer is expected; the digest itself comes from the
  // final step.
  return DigestData(COS_ROW_DIGEST_UPDATE, slotId, data, len, nullptr, nullptr);
}
u32 CosApduDigestFinal(u32 slotId, const u8* data, u32 len, u8* out, u32* pLen) {
  // Data may be null when the updates have already covered the whole message.
  if (!pLen) return COS_ERR_BAD_PARAM;
  return DigestData(COS_ROW_DIGEST_FINAL, slotId, data, len, out, pLen);
}

// First step of an agreement: the token makes a temporary key pair, returns its public half and
// keeps the rest under a u32 handle, which CosApduGenAgreementKey takes as agreementHandle.
u32 CosApduGenAgreementData(u32 slotId, u32 appId, u32 cntId, u32 symmAlgId, u32 mode,
                            const u8* id, u32 idLen, u32* pHandle, BlkAsymKeyTag* pTempKey) {
  if (!pTempKey || !pHandle || !id) return COS_ERR_BAD_PARAM;
  const u32 algCode = CosMapAlgId(symmAlgId, mode);
  if (algCode == 0) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_GEN_AGREEMENT_DATA]);
  PutIds(&command, appId, cntId);
  command.PutU32(algCode);
  command.PutU32(idLen);
  command.Put(id, idLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // Checks the answer and fills both outputs, or neither.
  return TemporaryKeyAnswer(answer, pHandle, pTempKey);
}

u32 CosApduGenAgreementDataAndKey(u32 slotId, u32 appId, u32 cntId,
                                  const BlkCosAgreeParamTag* pParam, u32* pHandle,
                                  BlkAsymKeyTag* pTempKey) {
  if (!pParam || !pHandle || !pTempKey) return COS_ERR_BAD_PARAM;
  const u32 algCode = CosMapAlgId(pParam->u4AlgId, pParam->u4Mode);
  if (algCode == 0) return COS_ERR_BAD_PARAM;
  // Null ids are allowed only with length 0, because Put is then skipped. The two public keys are
  // not tested here; PutAgreementKey refuses the command if one is null or has a bad length.
  if ((pParam->u4OtherIdLen && !pParam->pOtherId) || (pParam->u4LastIdLen && !pParam->pLastId))
    return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_GEN_AGREEMENT_DATA_AND_KEY]);
  PutIds(&command, appId, cntId);
  command.PutU32(algCode);
  // The order is fixed: public key, temporary key, then the two ids, each behind its u32 length,
  // which is sent even when it is 0.
  PutAgreementKey(&command, pParam->pPublicKey);
  PutAgreementKey(&command, pParam->pTempKey);
  command.PutU32(pParam->u4OtherIdLen);
  if (pParam->u4OtherIdLen) command.Put(pParam->pOtherId, pParam->u4OtherIdLen);
  command.PutU32(pParam->u4LastIdLen);
  if (pParam->u4LastIdLen) command.Put(pParam->pLastId, pParam->u4LastIdLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  return TemporaryKeyAnswer(answer, pHandle, pTempKey);
}

u32 CosApduGenAgreementKey(u32 slotId, u32 appId, u32 cntId, u32 agreementHandle,
                           const BlkCosAgreeParamTag* pParam, u32* pHandle) {
  if (!pParam || !pHandle) return COS_ERR_BAD_PARAM;
  // Only the last id is sent by this command, so the other id in the parameters is neither needed
  // nor tested.
  if (pParam->u4LastIdLen && !pParam->pLastId) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_GEN_AGREEMENT_KEY]);
  PutIds(&command, appId, cntId);
  // Sent as a full u32, the width in which TemporaryKeyAnswer delivered it; the session-key
  // commands use u16 handles.
  command.PutU32(agreementHandle);
  PutAgreementKey(&command, pParam->pPublicKey);
  PutAgreementKey(&command, pParam->pTempKey);
  command.PutU32(pParam->u4LastIdLen);
  if (pParam->u4LastIdLen) command.Put(pParam->pLastId, pParam->u4LastIdLen);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // The answer must be exactly one u32, the handle of the agreed key; the key itself is not part
  // of it.
  if (answer.Length() != kWordLen) return COS_ERR_BAD_ANSWER;
  *pHandle = LoadBe32(answer.Data());
  return KV_OK;
}

}  // extern "C"
