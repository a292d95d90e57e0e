// The token library's records as the manager tool reads them: the offsets of
// the fields it uses in the token information, the container information and
// the application information, read with memcpy from byte buffers.
#ifndef KV_MGR_RECORDS_H
#define KV_MGR_RECORDS_H

#include <cstring>

#include "KvTypes.h"

namespace korvane {

// BlkTokenInfoTag, 588 bytes.
constexpr u32 kTokenInfoSize = 588;
constexpr u32 kTokenInfoLabel = 8;
constexpr u32 kTokenInfoLabelRoom = 32;
constexpr u32 kTokenInfoLabelLength = 40;
constexpr u32 kTokenInfoFlags = 128;
// The token's verification kind: kTokenStateFingerprint for a token with a
// fingerprint sensor.
constexpr u32 kTokenInfoState = 572;
constexpr u32 kTokenStateFingerprint = 5;
constexpr u32 kTokenInfoAppMode = 584;
constexpr u32 kTokenFlagNotActivated = 1u << 28;
constexpr u32 kAppModeSingle = 1;
constexpr u32 kAppModeMulti = 2;

// BlkInitTokenParamTag, 392 bytes (all zero: the defaults).
constexpr u32 kInitTokenParamSize = 392;

// Container information of SlotCntGetInfo (room the tool gives it).
constexpr u32 kCntInfoSize = 132;
constexpr u32 kCntInfoName = 0;
constexpr u32 kCntInfoNameLength = 68;
constexpr u32 kCntInfoSignFlags = 76;
constexpr u32 kCntInfoSignType = 80;
constexpr u32 kCntInfoExchangeFlags = 104;
constexpr u32 kCntInfoExchangeType = 108;
constexpr u32 kKeyFlagPair = 2;
constexpr u32 kKeyFlagCert = 4;
constexpr u32 kKeyTypeSm2 = 1;

// Key specs.
constexpr u32 kKeySpecExchange = 1;
constexpr u32 kKeySpecSign = 2;

// Application information of SlotAppGetInfo.
constexpr u32 kAppInfoSize = 49;
constexpr u32 kAppInfoName = 8;

inline u32 ReadU32(const u8* record, u32 offset) {
  u32 value = 0;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The flags and the key type of one key pair in a container record.
inline u32 KeyFlags(const u8* cntInfo, u32 keySpec) {
  return ReadU32(cntInfo, keySpec == kKeySpecSign ? kCntInfoSignFlags : kCntInfoExchangeFlags);
}
inline u32 KeyType(const u8* cntInfo, u32 keySpec) {
  return ReadU32(cntInfo, keySpec == kKeySpecSign ? kCntInfoSignType : kCntInfoExchangeType);
}
// Both the key pair and its certificate are on the token.
inline bool HasCertificate(const u8* cntInfo, u32 keySpec) {
  const u32 both = kKeyFlagPair | kKeyFlagCert;
  return (KeyFlags(cntInfo, keySpec) & both) == both;
}

}  // namespace korvane

#endif
