// Remote authentication of the card OS: 80 3B 02 hands an application's
// remote-authentication parameters to the host, with the public key of the
// token's remote authority.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "VtCosCommon.h"
#include "VtToken.h"

namespace vt {

namespace {

constexpr uint8_t kTagAppId = 0xC0;
constexpr uint8_t kTagData = 0xC1;
constexpr uint8_t kP1Parameters = 0x02;
constexpr std::size_t kRequestHeader = 10;  // C0 0004 appId 0000, C1 length
constexpr std::size_t kCoordinate = 32;
constexpr uint16_t kKeyItemLength = 132;     // key header, X, Y, reserved
constexpr uint8_t kKeyHeader[] = {0x00, 0x00, 0x01, 0x00};  // a 256-bit key

// X then Y of a new SM2 key pair, made with OpenSSL; empty on failure.
std::vector<uint8_t> NewAuthorityKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"),
                                                          EVP_PKEY_free);
  std::vector<uint8_t> xy;
  if (!key) return xy;
  for (const char* name : {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y}) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &value) != 1) return {};
    uint8_t coordinate[kCoordinate];
    const bool ok = BN_bn2binpad(value, coordinate, sizeof coordinate) == sizeof coordinate;
    BN_free(value);
    if (!ok) return {};
    xy.insert(xy.end(), coordinate, coordinate + sizeof coordinate);
  }
  return xy;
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
  if (state.remoteAuthorityKey.empty()) state.remoteAuthorityKey = NewAuthorityKey();
  std::array<uint8_t, 16> challenge{};
  if (state.remoteAuthorityKey.empty() ||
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
  answer.data.insert(answer.data.end(), state.remoteAuthorityKey.begin(),
                     state.remoteAuthorityKey.end());
  answer.data.resize(answer.data.size() + 2 * kCoordinate, 0);
  return answer;
}

}  // namespace

void RegisterRemoteCommands(VtToken& token) { token.dispatch().Register(0x3B, RemoteAuthParameters); }

}  // namespace vt
