// PIN and device-authentication commands of the card OS: 80 10 device
// authentication, 80 12 / 84 12 device key, 80 14 PIN information, 80 18
// VERIFY, 84 16 CHANGE PIN, 84 1A UNBLOCK PIN, 80 1C clear security state,
// and VERIFY (E1 10) and CHANGE (E2 14) of the token-level PIN under 80 33.
// The rules they follow are written in VtCardState.h.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "VtCipher.h"
#include "VtCosCommon.h"
#include "VtToken.h"

namespace vt {

namespace {

constexpr std::size_t kMacLength = 4;
constexpr std::size_t kLargestPinBlock = 64;

// P2 of the PIN commands: 1 the user PIN, 0 the SO PIN.
VtPin* PinOf(VtApplication& app, uint8_t p2) {
  if (p2 == 1) return &app.user;
  if (p2 == 0) return &app.so;
  return nullptr;
}

// The command as sent, header and length field included, up to its MAC.
std::vector<uint8_t> MacCovered(const VtApdu& command) {
  std::vector<uint8_t> covered = {command.cla, command.ins, command.p1, command.p2};
  const std::size_t lc = command.data.size();
  if (command.extended) covered.push_back(0);
  if (command.extended) covered.push_back(static_cast<uint8_t>(lc >> 8));
  covered.push_back(static_cast<uint8_t>(lc));
  covered.insert(covered.end(), command.data.begin(), command.data.end() - kMacLength);
  return covered;
}

// A 4-byte SM4 CBC-MAC under key over covered, with the challenge and eight
// zero bytes as the initial value.
bool MacOver(const std::vector<uint8_t>& covered, const uint8_t* mac, const VtKey& key,
             const std::array<uint8_t, 8>& challenge) {
  std::vector<uint8_t> iv(challenge.begin(), challenge.end());
  iv.resize(16, 0);
  const std::vector<uint8_t> expected = VtCbcMac(true, KeyBytes(key), covered, iv);
  return expected.size() == kMacLength && CRYPTO_memcmp(expected.data(), mac, kMacLength) == 0;
}

// The MAC of a CHANGE-style command under key with the challenge.
bool MacHolds(const VtApdu& command, const VtKey& key, const std::array<uint8_t, 8>& challenge) {
  return MacOver(MacCovered(command), command.data.data() + command.data.size() - kMacLength, key,
                 challenge);
}

// A 16-byte cryptogram of the last challenge and eight zero bytes under key
// (device authentication, the token-level PIN): a wrong one costs a try, a
// right one restores the tries.
VtResponse CheckCryptogram(const VtApdu& command, VtCardState& state, VtPin& pin, const VtKey& key,
                           const uint8_t* cryptogram, bool* verified) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  if (pin.tries == 0) return Sw(kSwBlocked);
  std::array<uint8_t, 8> challenge;
  if (!state.TakeChallenge(&challenge)) return Sw(kSwConditions);
  std::vector<uint8_t> block(challenge.begin(), challenge.end());
  block.resize(16, 0);
  std::vector<uint8_t> expected;
  if (!VtEcb(true, true, KeyBytes(key), block, &expected)) return Sw(kSwFailure);
  if (CRYPTO_memcmp(expected.data(), cryptogram, 16) != 0) {
    *verified = false;
    return WrongPin(state, pin, 0);
  }
  pin.tries = pin.limit;
  *verified = true;
  return Sw(kSwOk);
}

// Deciphers a new-PIN block {length, 00, PIN, 80, zeros} under key; false
// for a block of another shape.
bool OpenPinBlock(const VtKey& key, const uint8_t* cipher, std::size_t length,
                  std::vector<uint8_t>* pin) {
  std::vector<uint8_t> plain;
  if (!VtEcb(true, false, KeyBytes(key), std::vector<uint8_t>(cipher, cipher + length), &plain))
    return false;
  bool ok = plain.size() >= 16 && plain[1] == 0;
  const std::size_t n = ok ? plain[0] : 0;
  ok = ok && n > 0 && (n + 3 + 15) / 16 * 16 == plain.size() && plain[2 + n] == 0x80 &&
       std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(3 + n), plain.end(),
                   [](uint8_t b) { return b == 0; });
  if (ok) pin->assign(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

// Data of CHANGE and UNBLOCK: application id, whole SM4 blocks, MAC.
bool ChangeDataFits(const VtApdu& command) {
  const std::size_t n = command.data.size();
  return n >= 2 + 16 + kMacLength && n <= 2 + kLargestPinBlock + kMacLength &&
         (n - 2 - kMacLength) % 16 == 0;
}

VtResponse GetPinInfo(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 2) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, Be16(command.data, 0), &refusal);
  if (!app) return refusal;
  const VtPin* pin = PinOf(*app, command.p2);
  if (!pin || command.p1) return Sw(kSwWrongP1P2);
  VtResponse answer;
  answer.data = {pin->limit, pin->tries, static_cast<uint8_t>(pin->initial ? 1 : 0)};
  return answer;
}

VtResponse Verify(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 18) return Sw(kSwWrongLength);
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  const uint16_t id = Be16(command.data, 0);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, id, &refusal);
  if (!app) return refusal;
  VtPin* pin = PinOf(*app, command.p2);
  if (!pin || command.p1) return Sw(kSwWrongP1P2);
  if (pin->tries == 0) return Sw(kSwBlocked);
  std::array<uint8_t, 8> challenge;
  if (!state.TakeChallenge(&challenge)) return Sw(kSwConditions);
  std::vector<uint8_t> block = {0x08, 0x00};
  block.insert(block.end(), challenge.begin(), challenge.end());
  block.push_back(0x80);
  block.resize(16, 0);
  std::vector<uint8_t> plain;
  const std::vector<uint8_t> cipher(command.data.begin() + 2, command.data.end());
  if (!VtEcb(true, false, KeyBytes(pin->key), cipher, &plain) || plain != block)
    return WrongPin(state, *pin, id);
  pin->tries = pin->limit;
  if (pin == &app->user) state.RestoreUserFingerTries(id);
  state.security[id] |= command.p2 == 1 ? kRightUser : kRightSo;
  return Sw(kSwOk);
}

// CHANGE PIN under the PIN's own key, UNBLOCK PIN under the SO PIN's.
VtResponse ChangeOrUnblock(const VtApdu& command, VtCardState& state, bool unblock) {
  if (!ChangeDataFits(command)) return Sw(kSwWrongLength);
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  const uint16_t id = Be16(command.data, 0);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, id, &refusal);
  if (!app) return refusal;
  VtPin* holder = unblock ? (command.p2 == 0 ? &app->so : nullptr) : PinOf(*app, command.p2);
  if (!holder || command.p1) return Sw(kSwWrongP1P2);
  if (holder->tries == 0) return Sw(kSwBlocked);
  std::array<uint8_t, 8> challenge;
  if (!state.TakeChallenge(&challenge)) return Sw(kSwConditions);
  if (!MacHolds(command, holder->key, challenge)) return WrongPin(state, *holder, id);
  holder->tries = holder->limit;
  std::vector<uint8_t> pin;
  if (!OpenPinBlock(holder->key, command.data.data() + 2, command.data.size() - 2 - kMacLength, &pin))
    return Sw(kSwWrongData);
  VtPin& target = unblock ? app->user : *holder;
  target.key = PinKey(pin.data(), pin.size());
  target.tries = target.limit;
  target.initial = unblock;
  if (&target == &app->user) state.RestoreUserFingerTries(id);
  OPENSSL_cleanse(pin.data(), pin.size());
  return Sw(kSwOk);
}

VtResponse ChangePin(const VtApdu& command, VtCardState& state) {
  return ChangeOrUnblock(command, state, false);
}

VtResponse UnblockPin(const VtApdu& command, VtCardState& state) {
  return ChangeOrUnblock(command, state, true);
}

VtResponse ClearSecurityState(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 2) return Sw(kSwWrongLength);
  const uint16_t id = Be16(command.data, 0);
  if (!state.FindApplication(id)) return Sw(kSwNotFound);
  state.security.erase(id);
  return Sw(kSwOk);
}

// 80 10: P2 names the device-authentication cipher for the hardware version.
VtResponse DeviceAuthentication(const VtApdu& command, VtCardState& state) {
  if (command.p1 || command.p2 != state.DeviceAuthP2()) return Sw(kSwWrongP1P2);
  if (command.data.size() != 16) return Sw(kSwWrongLength);
  return CheckCryptogram(command, state, state.deviceAuth, state.deviceKey, command.data.data(),
                         &state.deviceAuthenticated);
}

// 80 12 00 FF: a plain new key after device authentication; 84 12 00 00:
// the new key block enciphered and MAC-ed under the current key.
VtResponse ChangeDeviceKey(const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  if (command.cla == 0x80) {
    if (command.p1 || command.p2 != 0xFF) return Sw(kSwWrongP1P2);
    if (command.data.size() != 16) return Sw(kSwWrongLength);
    if (!state.deviceAuthenticated && !state.relaxed) return Sw(kSwSecurity);
    std::memcpy(state.deviceKey.data(), command.data.data(), 16);
    return Sw(kSwOk);
  }
  if (command.cla != 0x84 || command.p1 || command.p2 != state.DeviceAuthP2())
    return Sw(kSwWrongP1P2);
  if (command.data.size() != 32 + kMacLength) return Sw(kSwWrongLength);
  if (state.deviceAuth.tries == 0) return Sw(kSwBlocked);
  std::array<uint8_t, 8> challenge;
  if (!state.TakeChallenge(&challenge)) return Sw(kSwConditions);
  if (!MacHolds(command, state.deviceKey, challenge)) {
    state.deviceAuthenticated = false;
    return WrongPin(state, state.deviceAuth, 0);
  }
  state.deviceAuth.tries = state.deviceAuth.limit;
  std::vector<uint8_t> key;
  if (!OpenPinBlock(state.deviceKey, command.data.data(), 32, &key) || key.size() != 16)
    return Sw(kSwWrongData);
  std::memcpy(state.deviceKey.data(), key.data(), 16);
  OPENSSL_cleanse(key.data(), key.size());
  return Sw(kSwOk);
}

// The token-level PIN's commands: 80 33 00 00, the key id, then the data.
constexpr uint8_t kTokenVerifyId[] = {0xE1, 0x10};
constexpr uint8_t kTokenChangeId[] = {0xE2, 0x14};
constexpr std::size_t kKeyIdLength = 2;

// 0 when the command has the shape of the key id's command, else the status.
uint16_t TokenPinShape(const VtApdu& command, const uint8_t (&keyId)[kKeyIdLength],
                       std::size_t length) {
  if (command.p1 || command.p2) return kSwWrongP1P2;
  if (command.data.size() != length) return kSwWrongLength;
  return command.data[1] == keyId[1] ? 0 : kSwWrongData;
}

VtResponse TokenPinVerify(const VtApdu& command, VtCardState& state) {
  if (const uint16_t sw = TokenPinShape(command, kTokenVerifyId, kKeyIdLength + 16)) return Sw(sw);
  return CheckCryptogram(command, state, state.tokenPin, state.tokenPin.key,
                         command.data.data() + kKeyIdLength, &state.tokenPinVerified);
}

VtResponse TokenPinChange(const VtApdu& command, VtCardState& state) {
  if (const uint16_t sw = TokenPinShape(command, kTokenChangeId, kKeyIdLength + 16 + kMacLength))
    return Sw(sw);
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  VtPin& pin = state.tokenPin;
  if (pin.tries == 0) return Sw(kSwBlocked);
  std::array<uint8_t, 8> challenge;
  if (!state.TakeChallenge(&challenge)) return Sw(kSwConditions);
  const std::vector<uint8_t> cipher(command.data.begin() + kKeyIdLength,
                                    command.data.begin() + kKeyIdLength + 16);
  if (!MacOver(cipher, command.data.data() + kKeyIdLength + 16, pin.key, challenge)) {
    state.tokenPinVerified = false;
    return WrongPin(state, pin, 0);
  }
  std::vector<uint8_t> key;
  if (!VtEcb(true, false, KeyBytes(pin.key), cipher, &key) || key.size() != 16)
    return Sw(kSwWrongData);
  std::memcpy(pin.key.data(), key.data(), 16);
  OPENSSL_cleanse(key.data(), key.size());
  pin.tries = pin.limit;
  pin.initial = false;
  return Sw(kSwOk);
}

}  // namespace

void RegisterPinCommands(VtToken& token) {
  token.dispatch().Register(0x10, DeviceAuthentication);
  token.dispatch().Register(0x12, ChangeDeviceKey);
  token.dispatch().Register(0x14, GetPinInfo);
  token.dispatch().Register(0x18, Verify);
  token.dispatch().Register(0x16, ChangePin);
  token.dispatch().Register(0x1A, UnblockPin);
  token.dispatch().Register(0x1C, ClearSecurityState);
  token.dispatch().RegisterTag(kTokenVerifyId[0], TokenPinVerify);
  token.dispatch().RegisterTag(kTokenChangeId[0], TokenPinChange);
}

}  // namespace vt
