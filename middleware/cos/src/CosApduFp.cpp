// Fingerprint commands (80 57) and the remote-authentication commands
// (80 3B): the builders and the parsers of the fingerprint list and of the
// remote-authentication parameters.
#include <cstring>

#include "CosApduFp.h"
#include "CosCommand.h"
#include "KvCore.h"

using cosapdu::Answer;
using cosapdu::Command;
using cosapdu::IsStatus;
using cosapdu::LoadBe16;
using cosapdu::Road;
using cosapdu::Send;

namespace {

constexpr u32 kShortHeader = 5;
constexpr u32 kListMinimum = 19;
// An entry with an alias is one finger byte followed by the alias field at its full width.
constexpr u32 kAliasedEntry = 1 + COS_FP_ALIAS_SIZE;
constexpr u32 kGetStateAnswer = 5;
constexpr u8 kTagApp = 0xC0;
constexpr u8 kTagFirst = 0xC1;
constexpr u8 kTagSecond = 0xC2;
constexpr u32 kItemHeader = 3;
constexpr u32 kPublicKeyItem = 132;
constexpr u32 kPublicKeySkip = 4;
// Bytes the command data holds besides the caller's own: the application item takes 3 + 4 = 7 and
// the C1 item header 3, which leaves 0xFF - 10 = 245 bytes under a one-byte Lc.
constexpr u32 kRemoteParamFixed = 10;

// A short command: the row's five header bytes, the data, Lc patched.
class ShortCommand : public Command {
 public:
  explicit ShortCommand(u32 row) : Command(CosApduHeaderTable[row], kShortHeader) {}
  // Lc (byte 4) takes the data length; a field of 256 bytes or more refuses.
  void SetShortLc() {
    // Must run after the last Put, because Lc is taken from the length reached so far: a command
    // of 15 bytes gets Lc 10.
    if (Length() - kShortHeader > 0xFF) Refuse();
    SetByte(4, static_cast<u8>(Length() - kShortHeader));
  }
};

// The application id and the PIN-kind byte that open every fingerprint
// command's data.
void PutAppKind(Command& command, u32 appId, u32 kind) {
  command.PutU16(appId);
  command.PutU8(kind);
}

// An item of the remote-authentication commands: tag, u16 length, value.
void PutItem(Command& command, u8 tag, const u8* value, u32 len) {
  // A null value with length 0 still gives a valid empty item. Callers do not test for the
  // refusal; it stays with the command that they go on to pass to Send.
  if (len > 0xFFFF || (!value && len != 0)) {
    command.Refuse();
    return;
  }
  command.PutU8(tag);
  command.PutU16(len);
  if (len != 0) command.Put(value, len);
}

// The application item: C0 00 04, the application id and two zero bytes.
void PutAppItem(Command& command, u32 appId) {
  // High byte first, and bits above the low 16 are dropped: id 0x1234 goes out as C0 00 04 12 34
  // 00 00.
  const u8 value[4] = {static_cast<u8>(appId >> 8), static_cast<u8>(appId), 0, 0};
  PutItem(command, kTagApp, value, sizeof value);
}

// One group of the list answer, starting at its count byte, into a record.
u32 ParseGroup(const u8* group, u32 available, u32 aliasFlag, BlkCosFpListTag* record,
               u32* pUsed) {
  const u32 count = group[0];
  // The count byte does not count itself, hence the + 1 against the bytes available. A remainder
  // of 1 rules out a count of 0, so the kind byte exists, and makes count - 1 a multiple of
  // kAliasedEntry. The loop below therefore reaches exactly 0 with either entry size and its
  // unsigned subtraction cannot wrap.
  if (count % kAliasedEntry != 1 || count + 1 > available) return COS_ERR_BAD_ANSWER;
  std::memset(record, 0, sizeof *record);
  record->u1Kind = group[1];
  record->u4AliasFlag = aliasFlag;
  const u32 entryBytes = aliasFlag ? kAliasedEntry : 1;
  const u8* entry = group + 2;
  u32 entries = 0;
  for (u32 left = count - 1; left > 0;) {
    // Tested before the slot is taken, so a group with more entries than the record's array ends
    // in an error instead of a write past it.
    if (entries == COS_FP_LIST_ENTRIES) return COS_ERR_SHORT_OUTPUT;
    BlkCosFpListEntryTag& out = record->astEntry[entries++];
    out.u1Finger = entry[0];
    // Without the flag the alias keeps the zeros of the memset above.
    if (aliasFlag) std::memcpy(out.au1Alias, entry + 1, COS_FP_ALIAS_SIZE);
    entry += entryBytes;
    left -= entryBytes;
  }
  record->u1Count = static_cast<u8>(entries);
  *pUsed = count + 1;
  return KV_OK;
}

// Nothing registered: empty records for the kind or for kinds 0 and 1. The
// count says how many were filled, so no caller reads records left as they
// were.
u32 EmptyList(u32 kind, BlkCosFpListTag* records, u32* pCount) {
  // Kind "all" promises one record for each of the two kinds, so it needs room for two.
  const u32 needed = kind == COS_FP_KIND_ALL ? 2 : 1;
  if (*pCount < needed) return COS_ERR_SHORT_OUTPUT;
  *pCount = needed;
  // Clears before the kinds are set; u1Count stays 0, which marks each record as empty.
  std::memset(records, 0, needed * sizeof *records);
  if (kind == COS_FP_KIND_ALL) {
    records[0].u1Kind = 0;
    records[1].u1Kind = 1;
  } else {
    records[0].u1Kind = static_cast<u8>(kind);
  }
  return KV_OK;
}

}  // namespace

extern "C" {

// On entry *pCount is the number of records the caller has room for, on success the number filled.
// If a later group fails, earlier records may already be written while *pCount still holds the
// capacity, so the records count only after KV_OK.
u32 CosApduFpEnum(u32 slotId, u32 appId, u32 kind, u32 aliasFlag, BlkCosFpListTag* records,
                  u32* pCount) {
  if (!records || !pCount) return COS_ERR_BAD_PARAM;
  ShortCommand command(COS_ROW_FP_ENUM);
  command.PutU16(appId);
  u8 p2 = 0x00;
  if (kind != COS_FP_KIND_ALL) {
    command.PutU8(kind);
    p2 = 0x01;
  }
  // Bit 0 of P2 says that a kind byte follows the application id, bit 7 asks for aliases: one kind
  // with aliases gives 0x81, all kinds without them 0x00.
  command.SetByte(3, static_cast<u8>(p2 | (aliasFlag ? 0x80 : 0x00)));
  command.SetShortLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  // The token reports an empty list as an error status; callers get it as success with empty
  // records.
  if (IsStatus(rv, 0x6A83)) return EmptyList(kind, records, pCount);
  if (rv != KV_OK) return rv;
  if (answer.Length() < kListMinimum) return COS_ERR_BAD_ANSWER;
  u32 groups = 0;
  // Groups lie back to back. ParseGroup uses at least two bytes for each one it accepts, so the
  // loop moves forward and ends at the answer's last byte.
  for (u32 at = 0; at < answer.Length();) {
    if (groups == *pCount) return COS_ERR_SHORT_OUTPUT;
    // Parsed into a local first, so a malformed group leaves the caller's slot untouched.
    BlkCosFpListTag record;
    u32 used = 0;
    const u32 parsed =
        ParseGroup(answer.Data() + at, answer.Length() - at, aliasFlag, &record, &used);
    if (parsed != KV_OK) return parsed;
    records[groups++] = record;
    at += used;
  }
  *pCount = groups;
  return KV_OK;
}

// Mind the parameter order: pSecond comes before pFirst, though the answer carries the first value
// first. An answer of 00 05 00 03 01 gives *pFirst 5, *pSecond 3 and *pFlag 2. Bytes after the
// fifth are ignored.
u32 CosApduFpGetState(u32 slotId, u32 appId, u32 kind, u32 extended, u32* pSecond, u32* pFirst,
                      u32* pFlag) {
  if (!pSecond || !pFirst || !pFlag) return COS_ERR_BAD_PARAM;
  ShortCommand command(COS_ROW_FP_GET_STATE);
  PutAppKind(command, appId, kind);
  command.PutU8(extended ? 3 : 0);
  command.SetShortLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  if (answer.Length() < kGetStateAnswer) return COS_ERR_BAD_ANSWER;
  *pFirst = LoadBe16(answer.Data());
  *pSecond = LoadBe16(answer.Data() + 2);
  *pFlag = answer.Data()[4] ? 2 : 0;
  return KV_OK;
}

u32 CosApduFpRegister(u32 slotId, u32 appId, u32 kind, u32 finger,
                      const BlkCosFpRegisterTag* pRecord) {
  if (!pRecord) return COS_ERR_BAD_PARAM;
  // Read by value: the record is packed.
  BlkCosFpRegisterTag record;
  std::memcpy(&record, pRecord, sizeof record);
  // The bounded search also copes with an alias that fills its array without a terminator. An
  // alias longer than the command's field is refused, not cut; a shorter one is padded with zeros.
  const size_t aliasLen = strnlen(record.szAlias, sizeof record.szAlias);
  if (aliasLen > COS_FP_ALIAS_SIZE) return COS_ERR_BAD_PARAM;
  u8 alias[COS_FP_ALIAS_SIZE] = {};
  std::memcpy(alias, record.szAlias, aliasLen);
  ShortCommand command(COS_ROW_FP_REGISTER);
  // P2 tells the token whether the third value follows, so it has to agree with the condition on
  // the last PutU16 below.
  command.SetByte(3, record.u4HasThird ? 0x00 : 0x01);
  PutAppKind(command, appId, kind);
  command.PutU8(finger);
  command.Put(alias, sizeof alias);
  command.PutU16(record.u2First);
  command.PutU16(record.u2Second);
  if (record.u4HasThird) command.PutU16(record.u4Third & 0xFFFF);
  command.SetShortLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

// Tries the newer command when asked to and falls back to the old one, so a single call may send
// two commands.
u32 CosApduFpVerify(u32 slotId, u32 appId, u32 kind, u32 newForm) {
  if (newForm) {
    ShortCommand command(COS_ROW_FP_VERIFY);
    PutAppKind(command, appId, kind);
    command.PutU16(0);
    command.SetShortLc();
    const u32 rv = Send(slotId, Road::kChannel, command, nullptr);
    // Only 6A86, which ISO 7816-4 defines as incorrect P1 or P2, leads on to the old form. Success
    // and every other status, a failed match included, are final here.
    if (!IsStatus(rv, 0x6A86)) return rv;
  }
  ShortCommand command(COS_ROW_FP_VERIFY_OLD);
  PutAppKind(command, appId, kind);
  command.SetShortLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduFpDelete(u32 slotId, u32 appId, u32 kind, u32 finger) {
  ShortCommand command(COS_ROW_FP_DELETE);
  PutAppKind(command, appId, kind);
  // For all fingers the row's own P2 stays and no finger byte is sent; P2 01 announces the byte.
  if (finger != COS_FP_FINGER_ALL) {
    command.SetByte(3, 0x01);
    command.PutU8(finger);
  }
  command.SetShortLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

u32 CosApduFpCancel(u32 slotId) {
  // Carries no data, so the row goes out as it stands, without an Lc patch.
  const ShortCommand command(COS_ROW_FP_CANCEL);
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduFpSetAlias(u32 slotId, u32 appId, u32 kind, u32 finger, const u8* alias, u32 len) {
  if ((!alias && len != 0) || len > COS_FP_ALIAS_SIZE) return COS_ERR_BAD_PARAM;
  // The field has a fixed width and is zero-padded; a null alias with length 0 sends it all zeros.
  u8 field[COS_FP_ALIAS_SIZE] = {};
  if (len != 0) std::memcpy(field, alias, len);
  ShortCommand command(COS_ROW_FP_SET_ALIAS);
  PutAppKind(command, appId, kind);
  command.PutU8(finger);
  command.Put(field, sizeof field);
  command.SetShortLc();
  return Send(slotId, Road::kPlain, command, nullptr);
}

u32 CosApduFpVerifyHmac(u32 slotId, u32 appId, u32 kind, u32 hashId, const u8* data, u32 len) {
  const u8 hashCode = CosHashCode(hashId);
  // CosHashCode answers 0xFF for a hash it cannot map. The data must have exactly the expected
  // size, since no length goes with it.
  if (!data || len != COS_FP_HMAC_DATA_SIZE || hashCode == 0xFF) return COS_ERR_BAD_PARAM;
  ShortCommand command(COS_ROW_FP_VERIFY_HMAC);
  PutAppKind(command, appId, kind);
  command.PutU8(hashCode);
  command.Put(data, len);
  command.SetShortLc();
  const u32 rv = Send(slotId, Road::kChannel, command, nullptr);
  // The same 6A83 that means an empty list in CosApduFpEnum is reported here as nothing cached.
  if (IsStatus(rv, 0x6A83) || IsStatus(rv, 0x6A8C)) return COS_ERR_NOT_CACHED;
  if (IsStatus(rv, 0x6300)) return COS_ERR_FP_MISMATCH;
  return rv;
}

u32 CosApduGetRemoteAuthParam(u32 slotId, u32 appId, const u8* data, u32 len, u8* out,
                              u32* pOutLen, u8* pPublicKey) {
  if (!pOutLen || !pPublicKey || (!data && len != 0)) return COS_ERR_BAD_PARAM;
  if (len > 0xFF - kRemoteParamFixed) return COS_ERR_BAD_PARAM;
  ShortCommand command(COS_ROW_GET_REMOTE_AUTH_PARAM);
  PutAppItem(command, appId);
  PutItem(command, kTagFirst, data, len);
  command.SetShortLc();
  Answer answer;
  const u32 rv = Send(slotId, Road::kChannel, command, &answer);
  if (rv != KV_OK) return rv;
  // C0 L value, then C1 0084 with 132 bytes, each inside the answer.
  const u8* a = answer.Data();
  const u32 n = answer.Length();
  // Seven bytes are one item header and four bytes more; the test also keeps n - kItemHeader below
  // from wrapping.
  if (n < 7 || a[0] != kTagApp) return COS_ERR_BAD_ANSWER;
  const u32 appLen = LoadBe16(a + 1);
  // The first comparison must come first, as it keeps the second subtraction from wrapping. With
  // appLen 4 the answer needs at least 3 + 4 + 3 + 132 = 142 bytes.
  if (appLen > n - kItemHeader || n - kItemHeader - appLen < kItemHeader + kPublicKeyItem)
    return COS_ERR_BAD_ANSWER;
  const u8* key = a + kItemHeader + appLen;
  if (key[0] != kTagFirst || LoadBe16(key + 1) != kPublicKeyItem) return COS_ERR_BAD_ANSWER;
  // Delivered before the key is copied, so if the caller's buffer does not suit, pPublicKey is
  // left unwritten.
  const u32 delivered = KvGetReturnData(a + kItemHeader, appLen, out, pOutLen);
  if (delivered != KV_OK) return delivered;
  std::memcpy(pPublicKey, key + kItemHeader + kPublicKeySkip, COS_REMOTE_PUBKEY_SIZE);
  return KV_OK;
}

u32 CosApduUnblockPinRemote(u32 slotId, u32 appId, u32 hashId, const u8* first, u32 firstLen,
                            const u8* second, u32 secondLen) {
  const u8 hashCode = CosHashCode(hashId);
  if (hashCode == 0xFF) return COS_ERR_BAD_PARAM;
  // Built with an extended Lc, because two items with u16 lengths can exceed the 255 bytes of a
  // short command. Null pointers with a length are caught by PutItem.
  Command command(CosApduHeaderTable[COS_ROW_UNBLOCK_PIN_REMOTE]);
  command.SetByte(3, hashCode);
  PutAppItem(command, appId);
  PutItem(command, kTagFirst, first, firstLen);
  PutItem(command, kTagSecond, second, secondLen);
  command.SetExtendedLc();
  return Send(slotId, Road::kChannel, command, nullptr);
}

}  // extern "C"
