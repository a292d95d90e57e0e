// This build's driver extension, its token side: the secure road, the serial
// number, random numbers and PIN blocks.
#include <cstring>

#include "CosApdu.h"
#include "CosServices.h"
#include "KvCore.h"
#include "KvDevSlot.h"
#include "KvWiped.h"

namespace {

constexpr u32 kSecureRoad = 4;

}  // namespace

extern "C" {

u32 CosExtTransmit(u32 slotId, const u8* command, u32 commandLen, u8* answer, u32* pAnswerLen) {
  u32 none = 0;
  return DevSlotTransmit(slotId, kSecureRoad, command, commandLen, answer,
                         pAnswerLen ? pAnswerLen : &none);
}


u32 CosExtGetSerialNumber(u32 slotId, u8* out, u32* pLen) {
  kv::Wiped<BlkCosDeviceInfoTag> info;
  const u32 rv = CosCopyDeviceInfo(slotId, &info.value);
  if (rv != KV_OK) return rv;
  const char* serial = info.value.szSerialNumber;
  const u32 size = sizeof info.value.szSerialNumber;
  // All 32 bytes when the field is full, else the text before its NUL.
  const u32 length = serial[size - 1] != '\0' ? size : static_cast<u32>(strnlen(serial, size));
  return KvGetReturnData(serial, length, out, pLen);
}


u32 CosExtGenRand(u32 slotId, u32 road, u8* out, u32 len) {
  return road == 0 ? CosApduGenRandom(slotId, out, len) : CosApduGenRandomChannel(slotId, out, len);
}


u32 CosExtPinToBlock(u32, const u8* pin, u32 pinLen, u8* out, u32* pLen) {
  return KvGetReturnData(pin, pinLen, out, pLen);
}

}  // extern "C"
