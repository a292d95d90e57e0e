// The token's PIN commands as the driver extension builds them: VERIFY with
// an SM4 cryptogram of a fresh challenge, CHANGE PIN and UNBLOCK PIN with the
// new PIN enciphered and the command MACed (SM4 CBC-MAC) under the key of the
// PIN that authorises the change.
#include <cstring>

#include "CosApdu.h"
#include "CosContext.h"
#include "CosPinCmd.h"
#include "CosServices.h"
#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvHash.h"
#include "KvWiped.h"

namespace {

constexpr u32 kBlock = 16;
constexpr u32 kChallenge = 8;
constexpr u32 kHeader = 7;
constexpr u32 kDataStart = 9;

// Bytes 7 and 8 of a PIN command: the application id, or the fixed key id of
// the PIN-type-5 forms.
u32 KeyIdBytes(u32 slotId, u32 appIndex, u32 pinType, u8 fixedHigh, u8 fixedLow, u8* out) {
  BlkCosDeviceContextTag* ctx = nullptr;
  u32 rv = CosGetDeviceContext(slotId, &ctx);
  if (rv != KV_OK) return rv;
  BlkCosSharedAppTag* shared = nullptr;
  rv = CosGetAppShared(ctx, appIndex, &shared);
  if (rv != KV_OK) return rv;
  if (!shared) return COS_ERR_NOT_OPEN;
  if (pinType == 5) {
    out[0] = fixedHigh;
    out[1] = fixedLow;
  } else {
    out[0] = static_cast<u8>(shared->u4AppId >> 8);
    out[1] = static_cast<u8>(shared->u4AppId);
  }
  return KV_OK;
}

// The initial value of the command MAC: a fresh challenge and eight zeros.
u32 MacIv(u32 slotId, u8 iv[kBlock]) {
  std::memset(iv, 0, kBlock);
  return CosApduGenRandom(slotId, iv, kChallenge);
}

u32 Encipher(const u8* key, const u8* in, u32 len, u8* out) {
  u32 outLen = len;
  return KvSymmEncEcb(KV_SYMM_SM4, key, in, len, out, &outLen);
}

u32 Mac(const u8* key, const u8* iv, const u8* data, u32 len, u8* out) {
  u32 macLen = COS_PIN_MAC_SIZE;
  return KvSymmMac(KV_SYMM_SM4, key, iv, data, len, out, &macLen);
}

// {length, 00, PIN, 80} rounded up to whole SM4 blocks.
u32 NewPinBlock(const u8* pin, u32 pinLen, u8* area) {
  area[0] = static_cast<u8>(pinLen);
  area[1] = 0x00;
  std::memcpy(area + 2, pin, pinLen);
  area[2 + pinLen] = 0x80;
  return (pinLen + 3 + kBlock - 1) / kBlock * kBlock;
}

bool ValidPinArgs(const u8* pin, u32 pinLen) { return pin != nullptr || pinLen == 0; }

bool KnownPinType(u32 pinType) { return pinType == 1 || pinType == 2 || pinType == 5; }

// The first nine bytes of VERIFY or CHANGE PIN from their row (P2 1 for the
// user PIN; the type-5 forms are 80 33 with a fixed key id) and the key of
// the PIN that authorises the command.
u32 StartPinCommand(u32 slotId, u32 appIndex, u32 pinType, u32 row, u8 fixedHigh, u8 fixedLow,
                    const u8* pin, u32 pinLen, u8* apdu, u8* key) {
  std::memcpy(apdu, CosApduExtHeaderTable[row], kHeader);
  if (pinType == 1) apdu[3] = 0x01;
  if (pinType == 5) {
    apdu[0] = 0x80;
    apdu[1] = 0x33;
  }
  const u32 rv = KeyIdBytes(slotId, appIndex, pinType, fixedHigh, fixedLow, apdu + kHeader);
  if (rv != KV_OK) return rv;
  return CosPinKey(pin, pinLen, key);
}

}  // namespace

extern "C" {

u32 CosPinKey(const u8* pin, u32 pinLen, u8 key[COS_PIN_KEY_SIZE]) {
  if (!key || !ValidPinArgs(pin, pinLen)) return COS_ERR_BAD_PARAM;
  kv::Wiped<u8[20]> digest;
  static const u8 kEmpty[1] = {0};
  if (KvHashData(KV_HASH_SHA1, pin ? pin : kEmpty, pinLen, digest.value) != 20)
    return KV_ERR_FAILED;
  std::memcpy(key, digest.value, COS_PIN_KEY_SIZE);
  return KV_OK;
}

u32 CosExtVerifyPinCmd(u32 slotId, u32 appIndex, u32 pinType, const u8* pin, u32 pinLen,
                       u8* apdu, u32* pApduLen) {
  if (!KnownPinType(pinType) || !apdu || !pApduLen || !ValidPinArgs(pin, pinLen))
    return COS_ERR_BAD_PARAM;
  kv::Wiped<u8[COS_PIN_KEY_SIZE]> key;
  u32 rv = StartPinCommand(slotId, appIndex, pinType, COS_EXT_ROW_VERIFY_PIN, 0xE1, 0x10, pin,
                           pinLen, apdu, key.value);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[kBlock]> block;
  u8 challenge[kChallenge];
  rv = CosApduGenRandom(slotId, challenge, kChallenge);
  if (rv != KV_OK) return rv;
  if (pinType == 5) {
    std::memcpy(block.value, challenge, kChallenge);
  } else {
    block.value[0] = 0x08;
    std::memcpy(block.value + 2, challenge, kChallenge);
    block.value[2 + kChallenge] = 0x80;
  }
  rv = Encipher(key.value, block.value, kBlock, apdu + kDataStart);
  if (rv != KV_OK) return rv;
  *pApduLen = kDataStart + kBlock;
  return KV_OK;
}

u32 CosExtChangePinCmd(u32 slotId, u32 appIndex, u32 pinType, const u8* oldPin, u32 oldLen,
                       const u8* newPin, u32 newLen, u8* apdu, u32* pApduLen) {
  if (!KnownPinType(pinType) || !apdu || !pApduLen || !ValidPinArgs(oldPin, oldLen) ||
      !ValidPinArgs(newPin, newLen))
    return COS_ERR_BAD_PARAM;
  // The block area holds new PINs of at most 29 bytes.
  if (pinType != 5 && newLen > COS_CHANGE_PIN_MAX_NEW_PIN) return COS_ERR_PIN_LENGTH;
  kv::Wiped<u8[COS_PIN_KEY_SIZE]> key;
  u32 rv = StartPinCommand(slotId, appIndex, pinType, COS_EXT_ROW_CHANGE_PIN, 0xE2, 0x14, oldPin,
                           oldLen, apdu, key.value);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[COS_CHANGE_PIN_BLOCK_AREA]> area;
  u32 blockLen = kBlock;
  if (pinType == 5)
    rv = CosPinKey(newPin, newLen, area.value);
  else
    blockLen = NewPinBlock(newPin, newLen, area.value);
  if (rv != KV_OK) return rv;
  u8* cipher = apdu + kDataStart;
  rv = Encipher(key.value, area.value, blockLen, cipher);
  if (rv != KV_OK) return rv;
  apdu[6] = static_cast<u8>(blockLen + 6);
  u8 iv[kBlock];
  rv = MacIv(slotId, iv);
  if (rv != KV_OK) return rv;
  rv = pinType == 5 ? Mac(key.value, iv, cipher, blockLen, cipher + blockLen)
                    : Mac(key.value, iv, apdu, kDataStart + blockLen, cipher + blockLen);
  if (rv != KV_OK) return rv;
  *pApduLen = kDataStart + blockLen + COS_PIN_MAC_SIZE;
  return KV_OK;
}

u32 CosUnblockPinCmd(u32 slotId, u32 appId, const u8* soPin, u32 soLen, const u8* newPin,
                     u32 newLen) {
  if (!ValidPinArgs(soPin, soLen) || !ValidPinArgs(newPin, newLen)) return COS_ERR_BAD_PARAM;
  // The block area holds new PINs of at most 61 bytes.
  if (newLen > COS_UNBLOCK_PIN_MAX_NEW_PIN) return COS_ERR_PIN_LENGTH;
  kv::Wiped<u8[COS_PIN_KEY_SIZE]> key;
  u32 rv = CosPinKey(soPin, soLen, key.value);
  if (rv != KV_OK) return rv;
  kv::Wiped<u8[COS_UNBLOCK_PIN_BLOCK_AREA]> area;
  const u32 blockLen = NewPinBlock(newPin, newLen, area.value);
  kv::Wiped<u8[kDataStart + COS_UNBLOCK_PIN_BLOCK_AREA + COS_PIN_MAC_SIZE]> apdu;
  u8* command = apdu.value;
  std::memcpy(command, CosApduExtHeaderTable[COS_EXT_ROW_UNBLOCK_PIN], kHeader);
  command[7] = static_cast<u8>(appId >> 8);
  command[8] = static_cast<u8>(appId);
  rv = Encipher(key.value, area.value, blockLen, command + kDataStart);
  if (rv != KV_OK) return rv;
  command[6] = static_cast<u8>(blockLen + 6);
  u8 iv[kBlock];
  rv = MacIv(slotId, iv);
  if (rv != KV_OK) return rv;
  rv = Mac(key.value, iv, command, kDataStart + blockLen, command + kDataStart + blockLen);
  if (rv != KV_OK) return rv;
  rv = CosTransmitChannel(slotId, static_cast<u16>(appId), 0xFFFF, command,
                          kDataStart + blockLen + COS_PIN_MAC_SIZE, nullptr, nullptr);
  return (rv & 0xFFFF0000u) == COS_SW_BASE && (rv & 0xFFFFu) == 0x6986u
             ? COS_ERR_PIN_BLOCKED_STATE
             : rv;
}

}  // extern "C"
