// Remote authentication of the card OS: 80 3B 02 hands an application's
// remote-authentication parameters to the host, with the public key of the
// token's remote authority; 80 3B 03 unblocks the user PIN with the
// authority's signed authorisation. The rules are written in VtCardState.h.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "VtCosCommon.h"
#include "VtDeviceKeys.h"
#include "VtPkey.h"
#include "VtToken.h"

namespace vt {

namespace {

constexpr uint8_t kTagAppId = 0xC0;
constexpr uint8_t kTagData = 0xC1;
constexpr uint8_t kP1Parameters = 0x02;
constexpr std::size_t kRequestHeader = 10;  // C0 0004 appId 0000, C1 length
constexpr uint8_t kTagNewPin = 0xC2;
constexpr uint8_t kP1Unblock = 0x03;
constexpr uint8_t kHashSm3 = 0x01;
constexpr std::size_t kCoordinate = 32;
constexpr std::size_t kSignature = 2 * kCoordinate;  // r || s
constexpr std::size_t kLargestPin = 64;
constexpr uint16_t kKeyItemLength = 132;     // key header, X, Y, reserved
constexpr uint8_t kKeyHeader[] = {0x00, 0x00, 0x01, 0x00};  // a 256-bit key

// The authority's key pair, taken from the test key at first use; null on
// failure.
Pkey Authority(VtCardState& state) {
  if (state.remoteAuthority.empty()) {
    const Pkey key = LoadPem(kRemoteAuthoritySm2Pem);
    if (!key) return nullptr;
    state.remoteAuthority = PrivateDer(key.get());
  }
  return FromPrivateDer(state.remoteAuthority);
}

// Request: C0 0004 appId 0000 C1 length[2] data. Answer: C0 length[2] item
// (a fresh 16-byte challenge, then SHA-256 of the request data), then
// C1 0084 with the key header, the authority's X and Y and 64 reserved zeros.
VtResponse RemoteAuthParameters(const VtApdu& command, VtCardState& state) {
  if (command.p1 != kP1Parameters || command.p2 != 0) return Sw(kSwWrongP1P2);
  const std::vector<uint8_t>& d = command.data;
  if (d.size() < kRequestHeader || d[0] != kTagAppId || Be16(d, 1) != 4 || d[5] != 0 ||
      d[6] != 0 || d[7] != kTagData || Be16(d, 8) != d.size() - kRequestHeader)
    return Sw(kSwWrongData);
  VtResponse refusal;
  if (!CommandApplication(state, Be16(d, 3), &refusal)) return refusal;
  const Pkey authority = Authority(state);
  const std::vector<uint8_t> point = authority ? Sm2Point(authority.get()) : std::vector<uint8_t>();
  std::array<uint8_t, 16> challenge{};
  if (point.size() != 2 * kCoordinate ||
      RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
    return Sw(kSwFailure);
  state.remoteChallenge = challenge;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(d.data() + kRequestHeader, d.size() - kRequestHeader, digest);

  VtResponse answer;
  answer.data.push_back(kTagAppId);
  AppendBe(answer.data, challenge.size() + sizeof digest, 2);
  answer.data.insert(answer.data.end(), challenge.begin(), challenge.end());
  answer.data.insert(answer.data.end(), digest, digest + sizeof digest);
  answer.data.push_back(kTagData);
  AppendBe(answer.data, kKeyItemLength, 2);
  answer.data.insert(answer.data.end(), kKeyHeader, kKeyHeader + sizeof kKeyHeader);
  answer.data.insert(answer.data.end(), point.begin(), point.end());
  answer.data.resize(answer.data.size() + 2 * kCoordinate, 0);
  return answer;
}

// One item of the unblock data: tag, length[2], value; false when the tag
// differs or the value runs past the data.
bool TakeItem(FieldReader& in, uint8_t tag, std::vector<uint8_t>* value) {
  if (in.Be(1) != tag) return false;
  *value = in.Take(in.Be(2));
  return in.ok();
}

// Data: C0 0004 appId 0000, C1 length[2] authorisation, C2 length[2] the
// new PIN enciphered under the authority's key.
VtResponse UnblockRemote(const VtApdu& command, VtCardState& state) {
  if (command.p2 != kHashSm3) return Sw(kSwWrongP1P2);
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  FieldReader in(command.data);
  const bool appItem = in.Be(1) == kTagAppId && in.Be(2) == 4;
  const uint16_t id = static_cast<uint16_t>(in.Be(2));
  std::vector<uint8_t> signature, cipher;
  if (!appItem || in.Be(2) != 0 || !TakeItem(in, kTagData, &signature) ||
      !TakeItem(in, kTagNewPin, &cipher) || !in.AtEnd())
    return Sw(kSwWrongData);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, id, &refusal);
  if (!app) return refusal;
  if (!state.remoteChallenge) return Sw(kSwConditions);
  const std::array<uint8_t, 16> challenge = *state.remoteChallenge;
  state.remoteChallenge.reset();
  const Pkey authority = Authority(state);
  if (!authority) return Sw(kSwFailure);

  std::vector<uint8_t> signed_(challenge.begin(), challenge.end());
  AppendBe(signed_, id, 2);
  if (signature.size() != kSignature ||
      !Sm2VerifyMessage(authority.get(), Sm2DefaultId(), signed_, signature))
    return Sw(kSwSecurity);
  std::vector<uint8_t> pin;
  const bool opened = Sm2Decrypt(authority.get(), cipher, &pin);
  const bool fits = opened && !pin.empty() && pin.size() <= kLargestPin;
  if (fits) {
    app->user.key = PinKey(pin.data(), pin.size());
    app->user.tries = app->user.limit;
    app->user.initial = true;
    state.RestoreUserFingerTries(id);
  }
  OPENSSL_cleanse(pin.data(), pin.size());
  return Sw(fits ? kSwOk : kSwWrongData);
}

VtResponse Remote(const VtApdu& command, VtCardState& state) {
  if (command.p1 == kP1Unblock) return UnblockRemote(command, state);
  return RemoteAuthParameters(command, state);
}

}  // namespace

void RegisterRemoteCommands(VtToken& token) { token.dispatch().Register(0x3B, Remote); }

}  // namespace vt
