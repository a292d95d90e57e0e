// Commands on the device as a whole, on PINs and on applications: label,
// device authentication and its key, PIN information, VERIFY, CHANGE and
// UNBLOCK PIN, security state, the application commands and GET CHALLENGE.
#include <cstring>

#include "CosCommand.h"
#include "CosPinCmd.h"
#include "KvAlgSymm.h"
#include "KvCore.h"

using cosapdu::Answer;
using cosapdu::Command;
using cosapdu::Road;
using cosapdu::Send;

namespace {

// Bytes asked of the token for the start value of the CHANGE PIN MAC; the value itself is twice as
// long, 16 bytes.
constexpr u32 kChallengeSize = 8;
constexpr u32 kLargestAsk = 2048;
constexpr u32 kOpenAppBytes = 10;

// P2 of the PIN commands: 1 user PIN, 0 SO PIN.
bool PinTypeP2(u32 pinType, u8* p2) {
  // Type 1 gives P2 1 and type 2 gives P2 0. Any other type is refused with *p2 untouched, so
  // callers must test the result before they use it.
  if (pinType != 1 && pinType != 2) return false;
  *p2 = pinType == 1 ? 1 : 0;
  return true;
}

// A command whose data field is one byte string after the header row.
u32 SendBytes(u32 slotId, Road road, u32 row, u8 p2, const void* data, u32 len) {
  // The table row supplies the header, and P2 is patched into the copy at byte 3. The length is
  // set after the data has been put, because it has to count that data.
  Command command(CosApduHeaderTable[row]);
  command.SetByte(3, p2);
  command.Put(data, len);
  command.SetExtendedLc();
  Answer ignored;
  return Send(slotId, road, command, &ignored);
}

// A command whose data field is the application id alone.
u32 SendAppId(u32 slotId, u32 row, u8 p2, u32 appId, Answer* answer) {
  // No length is set here: the rows used with this helper must already carry the one for a
  // two-byte data field.
  Command command(CosApduHeaderTable[row]);
  command.SetByte(3, p2);
  command.PutU16(appId);
  return Send(slotId, Road::kPlain, command, answer);
}

// GET CHALLENGE in pieces: 2048 bytes while more than the token's largest
// piece is missing, never more than what is still missing (so the copy stays
// inside the caller's buffer) and never more than the answer buffer holds.
u32 GenRandom(u32 slotId, Road road, u8* out, u32 len) {
  if (!out) return COS_ERR_BAD_PARAM;
  BlkCosDeviceInfoTag info;
  const u32 rv = CosCopyDeviceInfo(slotId, &info);
  if (rv != KV_OK) return rv;
  const u32 largest = info.u2MaxPiece;
  // With 5000 bytes wanted and a largest piece of 1000, the loop asks for 2048, 2048 and 904.
  // Since ask is never 0 while bytes are missing, each round moves on; len 0 sends no command and
  // succeeds.
  for (u32 done = 0; done < len;) {
    const u32 remaining = len - done;
    const bool inPieces = largest < remaining || remaining > COS_APDU_BUFFER_SIZE;
    const u32 ask = inPieces && remaining > kLargestAsk ? kLargestAsk : remaining;
    Command command(CosApduHeaderTable[COS_ROW_GEN_RANDOM]);
    // The expected length goes high byte first into header bytes 5 and 6, so 2048 is sent as 08
    // 00.
    command.SetByte(5, static_cast<u8>(ask >> 8));
    command.SetByte(6, static_cast<u8>(ask));
    Answer answer;
    const u32 sent = Send(slotId, road, command, &answer);
    if (sent != KV_OK) return sent;
    // A piece must have exactly the length asked for. On this error, as on a failed send, the
    // caller's buffer may already hold earlier pieces, so its content counts only when the result
    // is KV_OK.
    if (answer.Length() != ask) return COS_ERR_NO_ENTRY;
    std::memcpy(out + done, answer.Data(), ask);
    done += ask;
  }
  return KV_OK;
}

}  // namespace

namespace cosapdu {

// Rewrites the record in place into the token's byte order. On a little-endian host the numbers no
// longer read correctly afterwards, and a second call on the same record would turn them again, so
// it must run once per filled record.
void AppRecordToWire(BlkCosAppCreateTag* pRecord) {
  u8* record = reinterpret_cast<u8*>(pRecord);
  CosPutU32(record + 48, pRecord->u4SoPinRetry);
  CosPutU32(record + 68, pRecord->u4UserPinRetry);
  CosPutU32(record + 72, pRecord->u4Rights);
  // The value is taken out first because the two stores below overwrite bytes 78 and 79 of the
  // same record.
  const u16 param = pRecord->u2Param78;
  record[78] = static_cast<u8>(param >> 8);
  record[79] = static_cast<u8>(param);
}

}  // namespace cosapdu

extern "C" {

// The codes of SM1 and SM4 change places at version 2: SM4 is 02 for version bytes 0 and 1, and 00
// from 2 on. SSF33 is 01 in both. An unknown cipher leaves *pP2 unwritten.
u32 CosAuthAlgToP2(u32 cipherId, u32 versionByte, u8* pP2) {
  if (!pP2) return COS_ERR_BAD_PARAM;
  const bool newer = versionByte >= 2;
  switch (cipherId) {
    case KV_SYMM_SSF33: *pP2 = 0x01; return KV_OK;
    case KV_SYMM_SM1: *pP2 = newer ? 0x02 : 0x00; return KV_OK;
    case KV_SYMM_SM4: *pP2 = newer ? 0x00 : 0x02; return KV_OK;
    default: return COS_ERR_BAD_PARAM;
  }
}

u32 CosApduSetLabel(u32 slotId, const char* label, u32 len) {
  // The label is measured by len and not by a NUL; 1 to 32 bytes are accepted.
  if (!label || len == 0 || len > 32) return COS_ERR_BAD_PARAM;
  return SendBytes(slotId, Road::kPlain, COS_ROW_SET_LABEL, 0, label, len);
}

u32 CosApduDevAuth(u32 slotId, u32 cipherId, const u8* cryptogram, u32 len, const u8* pVersion) {
  u8 p2 = 0;
  // The order of the tests matters: pVersion is checked for null before it is read to choose the
  // code. A cipher without a code ends in the same error as a null pointer.
  if (!cryptogram || !pVersion || CosAuthAlgToP2(cipherId, *pVersion, &p2) != KV_OK)
    return COS_ERR_BAD_PARAM;
  return SendBytes(slotId, Road::kChannel, COS_ROW_DEV_AUTH, p2, cryptogram, len);
}

u32 CosApduChangeDevAuthKey(u32 slotId, u32 cipherId, const u8* data, u32 len,
                            const u8* pVersion) {
  // Takes the same version-dependent P2 as CosApduDevAuth, so the cipher is named to the token
  // alike when a key is used and when it is replaced.
  u8 p2 = 0;
  if (!data || !pVersion || CosAuthAlgToP2(cipherId, *pVersion, &p2) != KV_OK)
    return COS_ERR_BAD_PARAM;
  return SendBytes(slotId, Road::kChannel, COS_ROW_CHANGE_DEV_AUTH_KEY, p2, data, len);
}

u32 CosApduChangeDevAuthKeyEx(u32 slotId, u32 cipherId, const u8* data, u32 len) {
  if (!data) return COS_ERR_BAD_PARAM;
  // Data of exactly 16 bytes takes a form of its own: the class byte becomes 80 and P2 FF, and
  // cipherId is not looked at, so even an unknown cipher passes here.
  if (len == 16) {
    Command command(CosApduHeaderTable[COS_ROW_CHANGE_DEV_AUTH_KEY]);
    command.SetByte(0, 0x80);
    command.SetByte(3, 0xFF);
    command.Put(data, len);
    command.SetExtendedLc();
    Answer ignored;
    return Send(slotId, Road::kChannel, command, &ignored);
  }
  // The version-independent codes of the key change.
  u8 p2 = 0;
  // These equal what CosAuthAlgToP2 gives for a version byte below 2. They are kept apart because
  // this call has no version byte to go by.
  switch (cipherId) {
    case KV_SYMM_SM1: p2 = 0x00; break;
    case KV_SYMM_SM4: p2 = 0x02; break;
    case KV_SYMM_SSF33: p2 = 0x01; break;
    default: return COS_ERR_BAD_PARAM;
  }
  return SendBytes(slotId, Road::kChannel, COS_ROW_CHANGE_DEV_AUTH_KEY, p2, data, len);
}

u32 CosApduGetPinInfo(u32 slotId, u32 appId, u32 pinType, u32* pTriesLeft, u32* pRetryLimit,
                      u32* pInitialPin) {
  u8 p2 = 0;
  if (!PinTypeP2(pinType, &p2)) return COS_ERR_BAD_PARAM;
  Answer answer;
  const u32 rv = SendAppId(slotId, COS_ROW_GET_PIN_INFO, p2, appId, &answer);
  if (rv != KV_OK) return rv;
  // Three bytes are read below, so a shorter answer is refused before an output is written. Longer
  // answers pass and their further bytes are ignored.
  if (answer.Length() < 3) return COS_ERR_BAD_ANSWER;
  // The token answers the limit first and the tries left second, the reverse of the parameter
  // order. Each output may be null.
  if (pRetryLimit) *pRetryLimit = answer.Data()[0];
  if (pTriesLeft) *pTriesLeft = answer.Data()[1];
  if (pInitialPin) *pInitialPin = answer.Data()[2];
  return KV_OK;
}

u32 CosApduVerifyPin(u32 slotId, u32 appId, u32 pinType, const u8* cryptogram, u32 len) {
  u8 p2 = 0;
  // The row's Lc 00 12 counts the application id and a 16-byte cryptogram.
  if (!PinTypeP2(pinType, &p2) || !cryptogram || len != 16) return COS_ERR_BAD_PARAM;
  // The length stays as the row has it, hex 12 for 2 + 16 bytes, which is why no other cryptogram
  // length may pass the check above.
  Command command(CosApduHeaderTable[COS_ROW_VERIFY_PIN]);
  command.SetByte(3, p2);
  command.PutU16(appId);
  command.Put(cryptogram, len);
  Answer ignored;
  return Send(slotId, Road::kChannel, command, &ignored);
}

// The new PIN arrives as a finished block. The old PIN itself does not go into the command: it
// only yields the key of the MAC that proves the caller knows it.
u32 CosApduChangePin(u32 slotId, u32 appId, u32 pinType, const u8* oldPin, u32 oldLen,
                     const u8* newBlock, u32 blockLen) {
  u8 p2 = 0;
  if (!PinTypeP2(pinType, &p2) || !oldPin || !newBlock || blockLen == 0)
    return COS_ERR_BAD_PARAM;
  if (blockLen > COS_CHANGE_PIN_BLOCK_AREA) return COS_ERR_PIN_LENGTH;
  kv::Wiped<u8[kChallengeSize * 2]> iv;
  // The challenge has to be fetched before the command is built and sent, since the MAC starts
  // from it.
  u32 rv = CosApduGenRandom(slotId, iv.value, kChallengeSize);
  if (rv != KV_OK) return rv;
  Command command(CosApduHeaderTable[COS_ROW_CHANGE_PIN]);
  command.SetByte(3, p2);
  // The length is set by hand because the MAC is not appended yet but must be counted, and because
  // the MAC covers the header too. It counts the id, the block and four bytes more: a 16-byte
  // block gives 22.
  command.SetByte(6, static_cast<u8>(blockLen + 6));
  command.PutU16(appId);
  command.Put(newBlock, blockLen);
  // The MAC key is the old PIN's key.
  kv::Wiped<u8[COS_PIN_KEY_SIZE]> key;
  rv = CosPinKey(oldPin, oldLen, key.value);
  if (rv != KV_OK) return rv;
  u8 mac[COS_PIN_MAC_SIZE];
  u32 macLen = sizeof mac;
  // Covers all that has been put so far, header, application id and block. A change to any of
  // these bytes after this point would make the MAC wrong.
  rv = KvSymmMac(KV_SYMM_SM4, key.value, iv.value, command.Bytes(), command.Length(), mac,
                 &macLen);
  if (rv != KV_OK) return rv;
  command.Put(mac, COS_PIN_MAC_SIZE);
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduUnblockPin(u32 slotId, u32 appId, const u8* data, u32 len) {
  if (!data || len == 0) return COS_ERR_BAD_PARAM;
  // The data is the new PIN's block with its MAC already appended by the caller, so the limit is
  // the sum of both.
  if (len > COS_UNBLOCK_PIN_BLOCK_AREA + COS_PIN_MAC_SIZE) return COS_ERR_PIN_LENGTH;
  Command command(CosApduHeaderTable[COS_ROW_UNBLOCK_PIN]);
  command.PutU16(appId);
  command.Put(data, len);
  command.SetExtendedLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduClearSecureState(u32 slotId, u32 appId) {
  return SendAppId(slotId, COS_ROW_CLEAR_SECURE_STATE, 0, appId, nullptr);
}

u32 CosApduCreateApp(u32 slotId, BlkCosAppCreateTag* pRecord) {
  if (!pRecord) return COS_ERR_BAD_PARAM;
  // The caller's record is converted, not a copy. Fill it anew before another call, also after a
  // failure.
  cosapdu::AppRecordToWire(pRecord);
  Command command(CosApduHeaderTable[COS_ROW_CREATE_APP]);
  command.Put(pRecord, sizeof *pRecord);
  command.SetExtendedLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduEnumApp(u32 slotId, u8* out, u32* pLen) {
  if (!pLen) return COS_ERR_BAD_PARAM;
  const Command command(CosApduHeaderTable[COS_ROW_ENUM_APP]);
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  // Status 6A88 is taken as a token without applications and becomes an empty list instead of an
  // error.
  if (cosapdu::IsStatus(rv, 0x6A88)) return cosapdu::ReturnEmptyList(out, pLen);
  if (rv != KV_OK) return rv;
  return cosapdu::ReturnAnswer(answer, out, pLen);
}

u32 CosApduDeleteApp(u32 slotId, const char* name, u32 len) {
  if (!name) return COS_ERR_BAD_PARAM;
  return SendBytes(slotId, Road::kPlain, COS_ROW_DELETE_APP, 0, name, len);
}

u32 CosApduOpenApp(u32 slotId, const char* name, u32 len, BlkCosOpenAppTag* pRecord) {
  if (!name || !pRecord) return COS_ERR_BAD_PARAM;
  Command command(CosApduHeaderTable[COS_ROW_OPEN_APP]);
  command.Put(name, len);
  command.SetExtendedLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kPlain, command, &answer);
  if (rv != KV_OK) return rv;
  // The first ten answer bytes, fewer when the answer is shorter.
  u8 head[kOpenAppBytes] = {};
  const u32 n = answer.Length() < kOpenAppBytes ? answer.Length() : kOpenAppBytes;
  std::memcpy(head, answer.Data(), n);
  std::memcpy(reinterpret_cast<u8*>(pRecord), head, kOpenAppBytes);
  // The raw copy above has these fields in the token's order; they are now stored again as host
  // numbers. Answer bytes 8 and 9 of 00 05 give application id 5.
  pRecord->u4Word0 = cosapdu::LoadBe32(head);
  pRecord->u2Word6 = cosapdu::LoadBe16(head + 6);
  pRecord->u2AppId = cosapdu::LoadBe16(head + 8);
  const bool longForm = answer.Length() > kOpenAppBytes;
  pRecord->u4NameForm = longForm ? 1 : 0;
  // Byte 11 is the twelfth, so an answer of exactly 11 bytes is the long form with value 0. In the
  // short form u4Byte11 keeps what the caller had there.
  if (longForm) pRecord->u4Byte11 = answer.Length() > 11 ? answer.Data()[11] : 0;
  return KV_OK;
}

u32 CosApduCloseApp(u32 slotId, u32 appId) {
  return SendAppId(slotId, COS_ROW_CLOSE_APP, 0, appId, nullptr);
}

u32 CosApduGenRandom(u32 slotId, u8* out, u32 len) {
  // CosApduChangePin draws its challenge through this road; the variant below differs in the road
  // alone.
  return GenRandom(slotId, Road::kPlain, out, len);
}

u32 CosApduGenRandomChannel(u32 slotId, u8* out, u32 len) {
  return GenRandom(slotId, Road::kChannel, out, len);
}

}  // extern "C"
