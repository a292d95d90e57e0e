// Card-OS state of the virtual token.
#include "VtCardState.h"

#include "VtCosCommon.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace vt {

namespace {

// The device-authentication key a fresh virtual token carries (the usual
// test key of GM/T 0016 tokens); tests change it with 80 12 / 84 12.
constexpr char kDefaultDeviceKey[] = "1234567812345678";
constexpr uint8_t kDeviceAuthTries = 10;

}  // namespace

// Throws when the random generator fails, so no token exists with an all-zero serial.
VtCardState::VtCardState() : serial_(16, 0) {
  if (RAND_bytes(serial_.data(), static_cast<int>(serial_.size())) != 1)
    throw std::runtime_error("no random serial number");
  std::memcpy(deviceKey.data(), kDefaultDeviceKey, deviceKey.size());
  deviceAuth.limit = deviceAuth.tries = kDeviceAuthTries;
  deviceAuth.initial = false;
  // The PIN is kept only as its derived key; sizeof counts the closing NUL, which must stay out of
  // the derivation.
  tokenPin.key = PinKey(reinterpret_cast<const uint8_t*>(kTokenPinDefault),
                        sizeof kTokenPinDefault - 1);
  tokenPin.limit = tokenPin.tries = kTokenPinTries;
}

std::string VtCardState::SerialText() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t b : serial_) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

std::vector<uint8_t> VtCardState::Atr() const {
  // TS 3B, T0 with TD1 present and 8 historical bytes, TD1 = T=1.
  std::vector<uint8_t> atr = {0x3B, 0x88, 0x01};
  atr.insert(atr.end(), serial_.begin(), serial_.begin() + 8);
  uint8_t check = 0;  // TCK: XOR of T0 to the last byte
  // Starts at 1 to leave TS out; with the check byte appended, the XOR from T0 to the end is zero.
  for (std::size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

// Counts the declared sizes of files and objects, written or not, plus the certificates; key pairs
// cost nothing. One file of 0x1000 bytes leaves 0xFF000. The sum is 64-bit and the result stops at
// 0 instead of wrapping.
uint32_t VtCardState::FreeSpace() const {
  uint64_t used = 0;
  for (const auto& [name, app] : applications) {
    for (const auto& [fileName, file] : app.files) used += file.size;
    for (const auto& [cntName, container] : app.containers) {
      used += container.signCert.size() + container.exchangeCert.size();
      for (const auto& [number, object] : container.objects) used += object.size;
    }
  }
  return used >= kTotalSpace ? 0 : static_cast<uint32_t>(kTotalSpace - used);
}

// The handle counters, the queued sensor events and the switches are left as they are.
void VtCardState::ResetVolatile() {
  openApplications.clear();
  security.clear();
  lastChallenge.reset();
  deviceAuthenticated = false;
  remoteChallenge.reset();
  tokenPinVerified = false;
  sessionKeys.clear();
  agreements.clear();
  pieceImport.reset();
  lastChallengeWhole.clear();
  fingerWait = VtFingerWait{};
}

VtApplication* VtCardState::FindApplication(const std::string& name) {
  const auto it = applications.find(name);
  return it == applications.end() ? nullptr : &it->second;
}

void VtCardState::RestoreUserFingerTries(uint16_t appId) {
  // Looks up without inserting, so an application with no finger set gets none here.
  const auto it = fingers.find({appId, 1});
  if (it != fingers.end()) it->second.tries = it->second.limit;
}

void VtCardState::CloseApplication(uint16_t id) {
  openApplications.erase(id);
  // Allows reads only this map and not the open set, so a leftover entry would give a reopened
  // application its old rights.
  security.erase(id);
}

// Scans because the map is keyed by name. The name is written only on a match, and the pointer
// holds until that application is erased.
VtApplication* VtCardState::FindApplication(uint16_t id, std::string* name) {
  for (auto& [appName, app] : applications) {
    if (app.id != id) continue;
    if (name) *name = appName;
    return &app;
  }
  return nullptr;
}

bool VtCardState::TakeChallenge(std::array<uint8_t, 8>* challenge) {
  if (!lastChallenge) return false;
  *challenge = *lastChallenge;
  // Cleared before the caller checks anything, so a failed attempt uses up the challenge too.
  lastChallenge.reset();
  return true;
}

uint8_t VtCardState::SecurityOf(uint16_t id) const {
  const auto it = security.find(id);
  return it == security.end() ? 0 : it->second;
}

bool VtCardState::Allows(uint16_t id, uint32_t rights) const {
  if (relaxed || rights == kRightAnyone) return true;
  // State 0x10 passes rights 0x11 and fails 0x01; rights of 0 let nobody in. The mask keeps other
  // bits of the word from counting.
  return (SecurityOf(id) & rights & (kRightSo | kRightUser)) != 0;
}

int VtCardState::DeviceAuthP2() const {
  const bool before2 = hardwareMajor < 2;
  // The low byte is masked off, so 0x401 selects the 0x400 case: 0x00 for hardware version 2, 0x02
  // for version 1.
  switch (devAuthWord & 0xFFFFFF00u) {
    case 0x00000200u: return 0x01;  // SSF33
    case 0x00000100u: return before2 ? 0x00 : 0x02;  // SM1
    case 0x00000400u: return before2 ? 0x02 : 0x00;  // SM4
    default: return -1;
  }
}

}  // namespace vt
