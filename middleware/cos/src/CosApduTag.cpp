// The 80 33 command family: one TLV per command in one of three frames, its
// builders and the parsers of its answers. Commands and answers live in the
// wiped buffers of CosCommand.h, since many carry keys or PIN state.
#include "CosApduTag.h"

#include "CosCommand.h"
#include "KvCore.h"

using cosapdu::Answer;
using cosapdu::Command;
using cosapdu::Envelope;
using cosapdu::LoadBe32;
using cosapdu::LoadHost32;
using cosapdu::Road;

namespace {

// A short frame carries Lc in one byte; an extended one carries a zero byte and then Lc in two.
// The width of the TLV length is chosen apart from the frame, so a short frame may still hold a
// two-byte TLV length.
enum class Frame { kShort, kExtended };

// The tag is what tells some commands apart: writing parameters, reading PIN state and importing a
// plain key pair share the header row COS_ROW_EXT_PARAM and differ here.
constexpr u8 kTagParam = 0xE0;
constexpr u8 kTagPinState = 0xE3;
constexpr u8 kTagCreateApp = 0xE4;
constexpr u8 kTagCreateObject = 0xE5;
constexpr u8 kTagKeyInfo = 0xE6;
constexpr u8 kTagReadObject = 0xE7;
constexpr u8 kTagWriteObject = 0xE8;
constexpr u8 kTagDeleteObject = 0xE9;
constexpr u8 kTagGenKeyPair = 0xEA;
constexpr u8 kTagDeleteKeyPair = 0xEB;
constexpr u8 kTagDeleteCert = 0xEC;
constexpr u8 kTagPrivateKey = 0xED;
constexpr u8 kTagImport = 0xEF;
constexpr u8 kTagSessionKey = 0xF7;
constexpr u8 kTagChangeMediaId = 0xD0;
constexpr u8 kTagReadMediaId = 0xD1;

constexpr u32 kParamArea = 256;
constexpr u32 kMediaIdArea = 48;
constexpr u32 kKeyInfoValues = 7;
// Bytes in front of the object's data in a read answer; they are skipped, not interpreted.
constexpr u32 kObjectHead = 4;
constexpr u32 kSm2Bytes = 32;
constexpr u32 kHashBytes = 32;
constexpr u32 kShortLcLimit = 256;

// The ED operation's key-spec byte: 1 for the signature key, 0 otherwise.
u8 SpecByte(u32 keySpec) { return keySpec == 2 ? 1 : 0; }

// One 80 33 command: the first four bytes of a header row, the frame bytes
// for a value of the announced length, then the value. Sending checks that
// the value put matches the length announced, so a frame never lies.
class TagCommand {
 public:
  // Writes the whole head at once, so valueLen must be known before the first value byte is put. A
  // value that does not fit marks the command bad instead of failing here; callers go on putting,
  // and Send then returns COS_ERR_BAD_PARAM.
  TagCommand(u32 row, Frame frame, u8 tag, u32 lengthBytes, u32 valueLen)
      : command_(CosApduHeaderTable[row], 4) {
    // Lc counts the tag, the TLV length bytes and the value: a 21-byte value with a one-byte
    // length gives 1 + 1 + 21 = 23.
    const u32 lc = 1 + lengthBytes + valueLen;
    // Two limits apply together: the value must fit its TLV length field, and Lc must fit the
    // frame. In a short frame that allows 253 value bytes with a one-byte length and 252 with a
    // two-byte one. If the Lc sum wrapped for a huge valueLen, the first test would still refuse
    // it.
    const bool fits = (lengthBytes == 1 ? valueLen <= 0xFF : valueLen <= 0xFFFF) &&
                      (frame == Frame::kShort ? lc < kShortLcLimit : lc <= 0xFFFF);
    if (!fits) {
      bad_ = true;
      return;
    }
    if (frame == Frame::kExtended) {
      command_.PutU8(0);
      command_.PutU16(lc);
    } else {
      command_.PutU8(lc);
    }
    command_.PutU8(tag);
    if (lengthBytes == 1)
      command_.PutU8(valueLen);
    else
      command_.PutU16(valueLen);
    // Taken after the head is written, so it is the exact total length that Good expects once the
    // value has been put.
    end_ = command_.Length() + valueLen;
  }

  // Gives access to the buffer's own put calls, so command->PutU8 appends to the value while
  // command.PutIds and command.Send are this class's methods.
  Command* operator->() { return &command_; }

  // The application and container ids that open most values.
  void PutIds(u32 appId, u32 cntId) {
    command_.PutU16(appId);
    command_.PutU16(cntId);
  }

  // The head of an import value: the ids, the key code and the length of
  // what follows.
  void PutImportHead(u32 appId, u32 cntId, u32 keyCode, u32 restLength) {
    // The head takes 4 + 4 + 4 = 12 value bytes. Callers therefore announce restLength + 12 to the
    // constructor, and the two figures must change together.
    PutIds(appId, cntId);
    command_.PutU32(keyCode);
    command_.PutU32(restLength);
  }

  // Refused (nothing sent) when the frame could not hold the value or the
  // value put differs from the one announced.
  bool Good() const { return !bad_ && !command_.Refused() && command_.Length() == end_; }

  // The check comes before any traffic, so a builder whose puts do not add up to its announced
  // length reaches the token with nothing.
  u32 Send(u32 slotId, Road road, Answer* answer) const {
    if (!Good()) return COS_ERR_BAD_PARAM;
    return cosapdu::Send(slotId, road, command_, answer);
  }

 private:
  Command command_;
  u32 end_ = 0;
  bool bad_ = false;
};

// The private-key operations' frame: short while Lc is below 256, extended
// from there, a two-byte TLV length in both.
Frame FrameForValue(u32 valueLen) {
  // The 3 stands for the tag and the two-byte TLV length. A value of 252 bytes gives Lc 255 and
  // stays short; 253 gives 256 and goes extended. Use it only with a lengthBytes of 2.
  return valueLen + 3 < kShortLcLimit ? Frame::kShort : Frame::kExtended;
}

// An answer {u32 n, n result bytes} under the output-buffer rule.
u32 ReturnCounted(const Answer& answer, u8* out, u32* pLen) {
  // This must precede the subtraction below, which would wrap for an answer shorter than its count
  // word.
  if (answer.Length() < 4) return COS_ERR_BAD_ANSWER;
  const u32 n = LoadBe32(answer.Data());
  // The count comes from the token, so it is held against the bytes that arrived. Bytes after the
  // first n are ignored.
  if (n > answer.Length() - 4) return COS_ERR_BAD_ANSWER;
  return KvGetReturnData(answer.Data() + 4, n, out, pLen);
}

// Key code of the enveloped imports: 0x0102 / 0x0302 for RSA with key spec
// 1 / 2, 0x0182 / 0x0382 for SM2, plus 0x0400 for the second unwrapping
// form (selector 2).
u32 EnvelopeKeyCode(bool sm2, u32 keySpec, u32 selector) {
  // Example: SM2 with key spec 1 and selector 2 gives 0x0102, then 0x0182, then 0x0582. A selector
  // other than 2 gives the first form, and a key spec other than 2 counts as 1, so callers check
  // the key spec beforehand.
  u32 code = keySpec == 2 ? 0x0302 : 0x0102;
  if (sm2) code |= 0x80;
  if (selector == 2) code += 0x0400;
  return code;
}

// Commands built ahead, sent in order on the secure road once all of them
// were built whole; the first failure ends the sending.
u32 SendAll(u32 slotId, const TagCommand* const* commands, u32 count) {
  // A separate pass over all commands, because checking each one just before its own sending could
  // stop halfway through the series.
  for (u32 i = 0; i < count; ++i)
    if (!commands[i]->Good()) return COS_ERR_BAD_PARAM;
  for (u32 i = 0; i < count; ++i) {
    const u32 rv = commands[i]->Send(slotId, Road::kChannel, nullptr);
    // Commands sent before the failing one are not undone here; the caller gets only the error of
    // the one that failed.
    if (rv != KV_OK) return rv;
  }
  return KV_OK;
}

}  // namespace

extern "C" {

u32 CosApduExtResetParam(u32 slotId) {
  // The TLV has no value, so Lc is 2: the tag and a zero length byte.
  TagCommand command(COS_ROW_EXT_RESET_PARAM, Frame::kExtended, kTagParam, 1, 0);
  return command.Send(slotId, Road::kChannel, nullptr);
}

u32 CosApduExtWriteParam(u32 slotId, const u8* value, u32 len) {
  // The command is built in a 256-byte area behind its 9-byte head.
  static_assert(COS_TAG_PARAM_MAX + 9 == kParamArea, "parameter area");
  // The assertion above makes the maximum 256 - 9 = 247, which the one-byte TLV length can hold. A
  // zero len is accepted as long as value is not null.
  if (!value || len > COS_TAG_PARAM_MAX) return COS_ERR_BAD_PARAM;
  TagCommand command(COS_ROW_EXT_PARAM, Frame::kExtended, kTagParam, 1, len);
  command->Put(value, len);
  return command.Send(slotId, Road::kChannel, nullptr);
}

u32 CosApduExtGetPinInfo(u32 slotId, u32 selector, u32* pRetryLimit, u32* pTriesLeft,
                         u32* pInitialPin) {
  TagCommand command(COS_ROW_EXT_PARAM, Frame::kExtended, kTagPinState, 1, 4);
  // The selector travels as the last byte of a four-byte value whose first three bytes are zero.
  command->PutU8(0);
  command->PutU8(0);
  command->PutU8(0);
  command->PutU8(selector);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kPlain, &answer);
  if (rv != KV_OK) return rv;
  // The last byte read is at index 4, so five bytes are needed; the first two are not used.
  // Outputs are written only after this check, and a null output is skipped.
  if (answer.Length() < 5) return COS_ERR_BAD_ANSWER;
  if (pRetryLimit) *pRetryLimit = answer.Data()[2];
  if (pTriesLeft) *pTriesLeft = answer.Data()[3];
  if (pInitialPin) *pInitialPin = answer.Data()[4];
  return KV_OK;
}

u32 CosApduExtCreateApp(u32 slotId, BlkCosAppCreateTag* pRecord, u32 firstWord, u32 secondWord) {
  if (!pRecord) return COS_ERR_BAD_PARAM;
  // The record is handed over by pointer and then sent from the same memory, so callers should not
  // rely on its fields keeping their earlier form after this call.
  cosapdu::AppRecordToWire(pRecord);
  TagCommand command(COS_ROW_EXT_CREATE_APP, Frame::kShort, kTagCreateApp, 1,
                     sizeof *pRecord + 8);
  command->Put(pRecord, sizeof *pRecord);
  command->PutU32(firstWord);
  command->PutU32(secondWord);
  return command.Send(slotId, Road::kChannel, nullptr);
}

u32 CosApduExtCreateObject(u32 slotId, u32 appId, u32 cntId, u32 kind, u32 size, u32 access1,
                           u32 access2, u32 access3) {
  // The 21 bytes are the ids (4), the kind (1) and four 32-bit words (16). Adding a field means
  // changing this number, or Send refuses the command.
  TagCommand command(COS_ROW_EXT_CREATE_OBJECT, Frame::kShort, kTagCreateObject, 1, 21);
  command.PutIds(appId, cntId);
  command->PutU8(kind);
  command->PutU32(size);
  command->PutU32(access1);
  command->PutU32(access2);
  command->PutU32(access3);
  return command.Send(slotId, Road::kPlain, nullptr);
}

u32 CosApduExtGetKeyInfo(u32 slotId, u32 appId, u32 cntId, u32* p0, u32* p1, u32* p2, u32* p3,
                         u32* p4, u32* p5, u32* p6) {
  TagCommand command(COS_ROW_EXT_GET_KEY_INFO, Frame::kShort, kTagKeyInfo, 1, 4);
  command.PutIds(appId, cntId);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kPlain, &answer);
  if (rv != KV_OK) return rv;
  // Seven 32-bit values need 28 bytes; a longer answer is accepted and its tail ignored.
  if (answer.Length() < kKeyInfoValues * 4) return COS_ERR_BAD_ANSWER;
  // The position in this array is the position in the answer: p3, for instance, comes from bytes
  // 12 to 15. Callers pass null for values they do not need.
  u32* const outputs[kKeyInfoValues] = {p0, p1, p2, p3, p4, p5, p6};
  for (u32 i = 0; i < kKeyInfoValues; ++i)
    if (outputs[i]) *outputs[i] = LoadBe32(answer.Data() + 4 * i);
  return KV_OK;
}

u32 CosApduExtReadObject(u32 slotId, u32 appId, u32 cntId, u32 kind, u32 size, u8* out,
                         u32* pLen) {
  if (!pLen) return COS_ERR_BAD_PARAM;
  TagCommand command(COS_ROW_EXT_READ_OBJECT, Frame::kShort, kTagReadObject, 1, 9);
  command.PutIds(appId, cntId);
  command->PutU8(kind);
  command->PutU32(size);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kPlain, &answer);
  if (rv != KV_OK) return rv;
  // An answer too short for the head is reported as no object, whereas one of exactly four bytes
  // is an object of length zero.
  if (answer.Length() < kObjectHead) return COS_ERR_TAG_NO_OBJECT;
  // More than was asked for is not the object.
  const u32 n = answer.Length() - kObjectHead;
  if (n > size) return COS_ERR_BAD_ANSWER;
  return KvGetReturnData(answer.Data() + kObjectHead, n, out, pLen);
}

u32 CosApduExtWriteObject(u32 slotId, u32 appId, u32 cntId, u32 kind, const u8* data, u32 len) {
  if (!data) return COS_ERR_TAG_NULL_FIELD;
  // Checked before 9 is added for the ids, the kind and the length word, so the announced length
  // cannot wrap.
  if (len > COS_TAG_OBJECT_MAX) return COS_ERR_BAD_PARAM;
  TagCommand command(COS_ROW_EXT_WRITE_OBJECT, Frame::kExtended, kTagWriteObject, 2, len + 9);
  command.PutIds(appId, cntId);
  command->PutU8(kind);
  command->PutU32(len);
  command->Put(data, len);
  return command.Send(slotId, Road::kPlain, nullptr);
}

u32 CosApduExtDeleteObject(u32 slotId, u32 appId, u32 cntId, u32 kind, u32 subKind) {
  TagCommand command(COS_ROW_EXT_DELETE_OBJECT, Frame::kShort, kTagDeleteObject, 1, 6);
  command.PutIds(appId, cntId);
  command->PutU8(kind);
  command->PutU8(subKind);
  const u32 rv = command.Send(slotId, Road::kPlain, nullptr);
  // Status 6A93 is turned into success, so the return value does not tell that case from an
  // ordinary deletion. Other errors pass through unchanged.
  return cosapdu::IsStatus(rv, 0x6A93) ? KV_OK : rv;
}

u32 CosApduExtGenKeyPair(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 bits,
                         BlkAsymKeyTag* pKey) {
  if (!pKey || (keySpec != 1 && keySpec != 2)) return COS_ERR_BAD_PARAM;
  u32 size = 0;
  // For RSA the size code is bits / 1024; 256 bits selects SM2 and has its own code. The size is
  // settled before anything is sent.
  switch (bits) {
    case 1024: size = 0x01; break;
    case 2048: size = 0x02; break;
    case 4096: size = 0x04; break;
    case 256: size = 0x81; break;
    default: return COS_ERR_BAD_PARAM;
  }
  const bool sm2 = bits == 256;
  // The size code goes in the second-lowest byte and the key spec in the lowest, where spec 1
  // becomes 0x02 and spec 2 becomes 0x01. RSA 2048 with spec 1 gives 0x0202; SM2 with spec 2 gives
  // 0x8101.
  const u32 keyCode = (size << 8) | (keySpec == 1 ? 0x02 : 0x01);
  TagCommand command(COS_ROW_EXT_GEN_KEY_PAIR, Frame::kShort, kTagGenKeyPair, 1, 8);
  command.PutIds(appId, cntId);
  command->PutU32(keyCode);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kPlain, &answer);
  if (rv != KV_OK) return rv;
  const u32 keyLen = sm2 ? kSm2Bytes : bits / 8;
  // The length must match exactly: 256 bytes for RSA 2048, and 64 for SM2, split into two 32-byte
  // coordinates. The RSA answer has no room for the exponent, which is why it is taken from the
  // header table below. At this point the token has already answered the generation with success.
  if (answer.Length() != (sm2 ? 2 * keyLen : keyLen)) return COS_ERR_BAD_ANSWER;
  if (sm2)
    cosapdu::PutSm2PublicKey(pKey, cosapdu::kWholeKeyRecord, answer.Data(),
                             answer.Data() + keyLen, keyLen);
  else
    cosapdu::PutRsaPublicKey(pKey, cosapdu::kWholeKeyRecord, answer.Data(), keyLen,
                             CosApduHeaderTable[COS_ROW_RSA_EXPONENT], 4);
  return KV_OK;
}

u32 CosApduExtDeleteCntItem(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 item) {
  // Both deletions use the same header row and value layout; only the tag picks the key pair or
  // the certificate. An unknown item is refused before a command is built.
  u8 tag = 0;
  if (item == COS_TAG_ITEM_KEY_PAIR)
    tag = kTagDeleteKeyPair;
  else if (item == COS_TAG_ITEM_CERT)
    tag = kTagDeleteCert;
  else
    return COS_ERR_TAG_BAD_ITEM;
  TagCommand command(COS_ROW_EXT_DELETE_CNT_ITEM, Frame::kShort, tag, 1, 8);
  command.PutIds(appId, cntId);
  command->PutU8(0);
  command->PutU16(0);
  command->PutU8(SpecByte(keySpec));
  return command.Send(slotId, Road::kPlain, nullptr);
}

u32 CosApduExtRsaPriKeyDecrypt(u32 slotId, u32 appId, u32 cntId, u32 keySpec, const u8* data,
                               u32 len, u8* out, u32* pLen) {
  if (!data || !pLen || len > COS_APDU_BUFFER_SIZE) return COS_ERR_BAD_PARAM;
  // The 10 bytes are the ids (4), a zero byte, the key-spec byte and the length word (4). With 242
  // data bytes the value is 252 and the frame stays short; with 243 it becomes extended.
  const u32 valueLen = len + 10;
  TagCommand command(COS_ROW_EXT_DECRYPT, FrameForValue(valueLen), kTagPrivateKey, 2, valueLen);
  command.PutIds(appId, cntId);
  command->PutU8(0);
  command->PutU8(SpecByte(keySpec));
  command->PutU32(len);
  command->Put(data, len);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kChannel, &answer);
  if (rv != KV_OK) return rv;
  return ReturnCounted(answer, out, pLen);
}

u32 CosApduExtSm2Sign(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 reserved,
                      const u8* first, u32 firstLen, const u8* second, u32 secondLen, u8* out,
                      u32* pLen) {
  (void)reserved;
  if (!second) return COS_ERR_TAG_NULL_FIELD;
  if ((!first && firstLen) || !out || !pLen) return COS_ERR_BAD_PARAM;
  // Lc's high byte would go into P2: only fields that keep Lc below 256.
  if (firstLen > COS_TAG_SM2_SIGN_FIELDS_MAX ||
      secondLen > COS_TAG_SM2_SIGN_FIELDS_MAX - firstLen)
    return COS_ERR_BAD_PARAM;
  // The 14 bytes are the ids (4), a zero byte, the key-spec byte and two length words (8). The
  // limits above are tested by subtraction, so two large lengths cannot wrap into a small sum.
  const u32 valueLen = firstLen + secondLen + 14;
  TagCommand command(COS_ROW_EXT_SM2_SIGN, Frame::kShort, kTagPrivateKey, 2, valueLen);
  command.PutIds(appId, cntId);
  command->PutU8(0);
  command->PutU8(SpecByte(keySpec));
  command->PutU32(firstLen);
  // The first field is optional: a null pointer with length zero passes, and its zero length word
  // is still sent so that the second field keeps its place.
  if (firstLen) command->Put(first, firstLen);
  command->PutU32(secondLen);
  command->Put(second, secondLen);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kChannel, &answer);
  if (rv != KV_OK) return rv;
  // n[4] r s, n a byte count here.
  return cosapdu::JoinSignatureAnswer(answer, false, out, pLen);
}

u32 CosApduExtSm2Decrypt(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 keyLen,
                         const u8* cipher, u32 cipherLen, u8* out, u32* pLen) {
  if (!cipher || !pLen || keyLen == 0 || keyLen > Envelope::kField ||
      cipherLen > COS_APDU_BUFFER_SIZE || cipherLen < 2 * keyLen + kHashBytes)
    return COS_ERR_BAD_PARAM;
  // The input is split after the point and the hash, and only the remainder gets a length word of
  // its own. With keyLen 32 this part is 96 bytes, so a 120-byte cipher leaves 24, the value is
  // 120 + 14 = 134 bytes and the frame is short. The checks above keep cipherLen - c1c3 from
  // wrapping.
  const u32 c1c3 = 2 * keyLen + kHashBytes;
  const u32 valueLen = cipherLen + 14;
  TagCommand command(COS_ROW_EXT_DECRYPT, FrameForValue(valueLen), kTagPrivateKey, 2, valueLen);
  command.PutIds(appId, cntId);
  command->PutU8(0);
  command->PutU8(SpecByte(keySpec));
  // The caller gives the key length in bytes, but the command carries it in bits: 32 becomes 256.
  command->PutU32(keyLen * 8);
  command->Put(cipher, c1c3);
  command->PutU32(cipherLen - c1c3);
  command->Put(cipher + c1c3, cipherLen - c1c3);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kChannel, &answer);
  if (rv != KV_OK) return rv;
  return ReturnCounted(answer, out, pLen);
}

u32 CosApduExtImportKeyPair(u32 slotId, u32 appId, u32 cntId, u32 kind, const u8* keyBuffer,
                            u32 bufferLen) {
  if (!keyBuffer || bufferLen < 4 || bufferLen > COS_APDU_BUFFER_SIZE) return COS_ERR_BAD_PARAM;
  if (kind != COS_TAG_KEY_RSA_PUBLIC && kind != COS_TAG_KEY_RSA_PAIR &&
      kind != COS_TAG_KEY_SM2_PUBLIC && kind != COS_TAG_KEY_SM2_PRIVATE)
    return COS_ERR_BAD_PARAM;
  // The 12 extra bytes are the ids, the kind and the buffer length. The buffer's first word is
  // already counted in bufferLen, though it is put separately below.
  TagCommand command(COS_ROW_EXT_PARAM, Frame::kExtended, kTagImport, 2, bufferLen + 12);
  command.PutIds(appId, cntId);
  command->PutU32(kind);
  command->PutU32(bufferLen);
  // The buffer opens with a number in host order, so it is loaded and put again as a number; the
  // bytes after it are copied as they stand. This is why bufferLen must be at least 4.
  command->PutU32(LoadHost32(keyBuffer));
  command->Put(keyBuffer + 4, bufferLen - 4);
  return command.Send(slotId, Road::kChannel, nullptr);
}

u32 CosApduExtImportRsaEnvKeyPair(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 selector,
                                  u32 symmId, u32 mode, const u8* wrapped, u32 wrappedLen,
                                  u32 bits, const u8* enciphered, u32 encipheredLen) {
  // Capping each length at 0xFFFF keeps the sums below from wrapping. It does not promise that the
  // pair fits one frame; TagCommand decides that.
  if (!wrapped || !enciphered || (keySpec != 1 && keySpec != 2) ||
      wrappedLen > 0xFFFF || encipheredLen > 0xFFFF)
    return COS_ERR_BAD_PARAM;
  if (bits != 1024 && bits != 2048 && bits != 4096) return COS_ERR_BAD_PARAM;
  const u32 algCode = CosMapAlgId(symmId, mode);
  if (algCode == 0) return COS_ERR_BAD_PARAM;
  const u32 keyCode = EnvelopeKeyCode(false, keySpec, selector);
  const u32 row = COS_ROW_EXT_IMPORT_ENV_KEY_PAIR;
  if (bits != 4096) {
    // 28 is the 12-byte import head plus four words: algorithm, wrapped length, bits and
    // enciphered length. The rest length in the head leaves out those 12 bytes and so adds only
    // 16.
    TagCommand command(row, Frame::kExtended, kTagImport, 2, wrappedLen + encipheredLen + 28);
    command.PutImportHead(appId, cntId, keyCode, wrappedLen + encipheredLen + 16);
    command->PutU32(algCode);
    command->PutU32(wrappedLen);
    command->Put(wrapped, wrappedLen);
    command->PutU32(bits);
    command->PutU32(encipheredLen);
    command->Put(enciphered, encipheredLen);
    return command.Send(slotId, Road::kChannel, nullptr);
  }
  // Three commands: the wrapped session key, the first 1280 enciphered bytes,
  // the rest. All three are built before the first goes, so a key that
  // cannot be sent whole leaves the token untouched.
  const u32 headBytes = COS_TAG_RSA4096_HEAD_BYTES;
  if (encipheredLen < headBytes) return COS_ERR_TAG_SHORT_KEY;
  // With exactly headBytes enciphered bytes the rest is zero, and the third command is still sent,
  // with an empty remainder.
  const u32 rest = encipheredLen - headBytes;
  TagCommand session(row, Frame::kExtended, kTagImport, 2, wrappedLen + 20);
  // The part number is added above the low 16 bits of the key code. Key spec 2 with selector 2
  // gives 0x0702, so the three commands carry 0x10702, 0x20702 and 0x30702.
  session.PutImportHead(appId, cntId, keyCode + 0x10000, wrappedLen + 8);
  session->PutU32(algCode);
  session->PutU32(wrappedLen);
  session->Put(wrapped, wrappedLen);
  TagCommand head(row, Frame::kExtended, kTagImport, 2, headBytes + 20);
  head.PutImportHead(appId, cntId, keyCode + 0x20000, headBytes + 8);
  head->PutU32(bits);
  head->PutU32(headBytes);
  head->Put(enciphered, headBytes);
  TagCommand tail(row, Frame::kExtended, kTagImport, 2, rest + 12);
  tail.PutImportHead(appId, cntId, keyCode + 0x30000, rest);
  tail->Put(enciphered + headBytes, rest);
  // The order here is the sending order and must follow the part numbers.
  const TagCommand* const commands[] = {&session, &head, &tail};
  return SendAll(slotId, commands, 3);
}

u32 CosApduExtImportEccEnvKeyPair(u32 slotId, u32 appId, u32 cntId, u32 keySpec, u32 selector,
                                  const u8* envelope, u32 envelopeLen) {
  // The envelope must reach at least to its cipher field, so the fixed fields before it can be
  // read and the later subtraction from envelopeLen cannot wrap.
  if (!envelope || (keySpec != 1 && keySpec != 2) || envelopeLen < Envelope::kCipher)
    return COS_ERR_BAD_PARAM;
  const u32 bits = LoadHost32(envelope + Envelope::kBits);
  const u32 publicBits = LoadHost32(envelope + Envelope::kPublicBits);
  const u32 cipherLen = LoadHost32(envelope + Envelope::kCipherLen);
  // Coordinates are taken bits / 8 bytes from bits / 8 into their 64-byte
  // fields, so both sizes stay within half a field.
  const u32 m = bits / 8;
  const u32 n = publicBits / 8;
  if (bits % 8 || publicBits % 8 || m == 0 || m > Envelope::kField / 2 || n == 0 ||
      n > Envelope::kField / 2 || cipherLen > envelopeLen - Envelope::kCipher)
    return COS_ERR_BAD_PARAM;
  if (cipherLen > COS_APDU_BUFFER_SIZE) return COS_ERR_BAD_PARAM;
  // 84 is five words (algorithm, bits, cipher length, public bits, private length) plus the
  // 32-byte hash and the 32-byte private field. For 256-bit keys and a 16-byte cipher the rest is
  // 16 + 64 + 64 + 84 = 228, and the value is 240.
  const u32 restLength = cipherLen + 2 * m + 2 * n + 84;
  TagCommand command(COS_ROW_EXT_IMPORT_ENV_KEY_PAIR, Frame::kExtended, kTagImport, 2,
                     restLength + 12);
  command.PutImportHead(appId, cntId, EnvelopeKeyCode(true, keySpec, selector), restLength);
  // The algorithm identifier is sent as the envelope holds it, unlike the RSA import, which maps
  // symmId and mode through CosMapAlgId.
  command->PutU32(LoadHost32(envelope + Envelope::kSymmAlg));
  command->PutU32(bits);
  // The coordinate sits at the end of its field: with m = 32, bytes 32 to 63 are sent and the
  // first 32 are skipped.
  command->Put(envelope + Envelope::kCipherX + m, m);
  command->Put(envelope + Envelope::kCipherY + m, m);
  command->Put(envelope + Envelope::kHash, kHashBytes);
  command->PutU32(cipherLen);
  command->Put(envelope + Envelope::kCipher, cipherLen);
  command->PutU32(publicBits);
  command->Put(envelope + Envelope::kPublicX + n, n);
  command->Put(envelope + Envelope::kPublicY + n, n);
  command->PutU32(kSm2Bytes);
  command->Put(envelope + Envelope::kPrivateKey, kSm2Bytes);
  return command.Send(slotId, Road::kChannel, nullptr);
}

u32 CosApduExtImportSessionKey(u32 slotId, u32 appId, u32 cntId, u32 symmId, u32 mode,
                               const u8* key, u32 len, u32* pHandle) {
  if (!key || !pHandle || len > 0xFFFF) return COS_ERR_BAD_PARAM;
  const u32 algCode = CosMapAlgId(symmId, mode);
  if (algCode == 0) return COS_ERR_BAD_PARAM;
  // The frame is always short with a two-byte TLV length, so a key can have at most 242 bytes: 242
  // + 10 + 3 = 255. A longer one passes the check above, but Send refuses it.
  TagCommand command(COS_ROW_EXT_IMPORT_SESSION_KEY, Frame::kShort, kTagSessionKey, 2, len + 10);
  command.PutIds(appId, cntId);
  command->PutU32(algCode);
  // The key length takes two bytes here, not the four used by the other imports, and the 10 in the
  // announced length depends on that.
  command->PutU16(len);
  command->Put(key, len);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kChannel, &answer);
  if (rv != KV_OK) return rv;
  if (answer.Length() < 2) return COS_ERR_BAD_ANSWER;
  *pHandle = cosapdu::LoadBe16(answer.Data());
  return KV_OK;
}

u32 CosApduExtReadMediaId(u32 slotId, u32 len, u8* out, u32* pLen) {
  // The command is built in a 48-byte area behind its 7-byte head.
  static_assert(COS_TAG_MEDIA_ID_ASK_MAX + 7 == kMediaIdArea, "media id area");
  if (!pLen || len > COS_TAG_MEDIA_ID_ASK_MAX) return COS_ERR_BAD_PARAM;
  TagCommand command(COS_ROW_EXT_READ_MEDIA_ID, Frame::kShort, kTagReadMediaId, 1, len);
  // The request's value is len zero bytes, since Send accepts a command only when the announced
  // value has been put in full.
  for (u32 i = 0; i < len; ++i) command->PutU8(0);
  Answer answer;
  const u32 rv = command.Send(slotId, Road::kPlain, &answer);
  if (rv != KV_OK) return rv;
  // D1 n id: the id's n bytes must all have come.
  if (answer.Length() < 2) return COS_ERR_BAD_ANSWER;
  // The length returned is the one stated in the answer, not the len asked for.
  const u32 n = answer.Data()[1];
  if (n > answer.Length() - 2) return COS_ERR_BAD_ANSWER;
  return KvGetReturnData(answer.Data() + 2, n, out, pLen);
}

u32 CosApduExtChangeMediaId(u32 slotId, const u8* mediaId, u32 len) {
  if (!mediaId) return COS_ERR_BAD_PARAM;
  // There is no separate limit on len: above 253 bytes the short frame cannot hold the value, and
  // Send returns COS_ERR_BAD_PARAM.
  TagCommand command(COS_ROW_EXT_CHANGE_MEDIA_ID, Frame::kShort, kTagChangeMediaId, 1, len);
  command->Put(mediaId, len);
  return command.Send(slotId, Road::kChannel, nullptr);
}

}  // extern "C"
