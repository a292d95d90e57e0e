// Key-pair and signature commands of the card OS: 80 54 and 80 70 generate
// the signature key (RSA, SM2), 80 56 and 80 72 import an enveloped exchange
// key, 80 58 and 80 74 sign with the signature key, 80 88 reads a public
// key. The application and container ids lead the data. The rules they
// follow are written in VtCardState.h.
#include <openssl/rsa.h>

#include <algorithm>

#include "VtCosCommon.h"
#include "VtKeyStore.h"
#include "VtToken.h"

namespace vt {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSm2Id = 0x00020100;  // first word of the second 80 72 layout

// appId cntId then the rest of the data, at least minimum bytes in all.
VtContainer* IdsFirst(const VtApdu& command, VtCardState& state, std::size_t minimum, bool needPin,
                      VtResponse* refusal) {
  if (command.data.size() < std::max<std::size_t>(minimum, 4)) {
    *refusal = Sw(kSwWrongLength);
    return nullptr;
  }
  return KeyContainer(state, Be16(command.data, 0), Be16(command.data, 2), needPin, refusal);
}

// 80 54: appId cntId bits[2]; 80 70: appId cntId bits[4].
VtResponse GenerateSignatureKey(const VtApdu& command, VtCardState& state, uint8_t algorithm,
                                std::size_t bitsWidth) {
  if (command.data.size() != 4 + bitsWidth) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtContainer* container = IdsFirst(command, state, 4 + bitsWidth, true, &refusal);
  if (!container) return refusal;
  return GenerateKey(*container, kSpecSignature, algorithm, FieldReader(command.data, 4).Be(bitsWidth));
}

VtResponse GenerateRsa(const VtApdu& command, VtCardState& state) {
  return GenerateSignatureKey(command, state, kAlgRsa, 2);
}

VtResponse GenerateSm2(const VtApdu& command, VtCardState& state) {
  return GenerateSignatureKey(command, state, kAlgSm2, 4);
}

// P1 01 key spec 1, 00 key spec 2; appId cntId.
VtResponse ExportPublicKey(const VtApdu& command, VtCardState& state) {
  if (command.p1 > 1 || command.p2) return Sw(kSwWrongP1P2);
  if (command.data.size() != 4) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = IdsFirst(command, state, 4, false, &answer);
  if (!container) return answer;
  answer.data = PublicKeyAnswer(KeyOf(*container, command.p1 == 1 ? kSpecExchange : kSpecSignature));
  if (answer.data.empty()) answer.sw = kSwNotFound;
  return answer;
}

bool KnownHashCode(uint8_t code) { return (code >= 0x01 && code <= 0x05) || code == 0xFF; }

// P1 01 or 02, P2 a hash code; appId cntId block. A block of the modulus
// length is signed raw; a shorter one is taken as a DigestInfo and padded
// (PKCS#1 v1.5 type 1).
VtResponse RsaSign(const VtApdu& command, VtCardState& state) {
  if ((command.p1 != 1 && command.p1 != 2) || !KnownHashCode(command.p2)) return Sw(kSwWrongP1P2);
  VtResponse answer;
  VtContainer* container = IdsFirst(command, state, 5, true, &answer);
  if (!container) return answer;
  Pkey key = UsableKey(*container, kSpecSignature, kAlgRsa, &answer);
  if (!key) return answer;
  const Bytes block(command.data.begin() + 4, command.data.end());
  const std::size_t width = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  if (block.size() > width) return Sw(kSwWrongLength);
  answer.data = RsaPrivate(key.get(), block, block.size() == width ? RSA_NO_PADDING : RSA_PKCS1_PADDING,
                           nullptr);
  if (answer.data.empty()) answer.sw = kSwWrongData;  // a raw block not below the modulus
  return answer;
}

// P1 02: appId cntId hash (32 bytes); P1 01: appId cntId idLength[4] id
// message, the token hashing with Z of the id. Answer: u32 256, r, s.
VtResponse Sm2Sign(const VtApdu& command, VtCardState& state) {
  if ((command.p1 != 1 && command.p1 != 2) || command.p2) return Sw(kSwWrongP1P2);
  VtResponse answer;
  VtContainer* container = IdsFirst(command, state, 5, true, &answer);
  if (!container) return answer;
  Bytes signature;
  FieldReader in(command.data, 4);
  if (command.p1 == 2) {
    if (in.left() != 32) return Sw(kSwWrongLength);
    Pkey key = UsableKey(*container, kSpecSignature, kAlgSm2, &answer);
    if (!key) return answer;
    signature = Sm2SignDigest(key.get(), in.Take(32));
  } else {
    const Bytes id = in.Take(in.Be(4));
    if (!in.ok() || id.empty() || id.size() > 0x1FFF) return Sw(kSwWrongLength);
    Pkey key = UsableKey(*container, kSpecSignature, kAlgSm2, &answer);
    if (!key) return answer;
    signature = Sm2SignMessage(key.get(), id, in.Take(in.left()));
  }
  if (signature.size() != 64) return Sw(kSwFailure);
  AppendBe(answer.data, 256, 4);
  answer.data.insert(answer.data.end(), signature.begin(), signature.end());
  return answer;
}

// appId cntId algCode[4] wrappedLength[4] wrapped bits[4] encLength[4]
// enciphered: the exchange key, its session key wrapped under the signature
// key.
VtResponse ImportRsaPair(const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  VtResponse refusal;
  VtContainer* container = IdsFirst(command, state, 4, true, &refusal);
  if (!container) return refusal;
  FieldReader in(command.data, 4);
  const uint32_t algorithm = in.Be(4);
  const Bytes wrapped = in.Take(in.Be(4));
  const uint32_t bits = in.Be(4);
  const Bytes enciphered = in.Take(in.Be(4));
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  return Sw(ImportRsaEnvelope(*container, kSpecExchange, kSpecSignature, algorithm, wrapped, bits,
                              enciphered));
}

// appId cntId, then the first layout (u32 1, algorithm, bits, u32 32,
// encrypted private value, X, Y, public bits, cipher x, y, hash, length,
// cipher) or the second (u32 0x00020100, algorithm, bits, cipher x, y,
// hash, length, cipher, public bits, X, Y, u32 32, encrypted private value):
// the exchange key, its session key wrapped under the signature key.
VtResponse ImportSm2Pair(const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  VtResponse refusal;
  VtContainer* container = IdsFirst(command, state, 8, true, &refusal);
  if (!container) return refusal;
  FieldReader in(command.data, 4);
  const uint32_t layout = in.Be(4);
  const uint32_t algorithm = in.Be(4);
  const uint32_t bits = in.Be(4);
  if (bits != 256 || (layout != 1 && layout != kSm2Id)) return Sw(kSwWrongData);
  Bytes wrapped, publicXy, encPrivate;
  uint32_t publicBits = 0;
  const auto cipher = [&] {
    wrapped = in.Take(96);
    const Bytes c = in.Take(in.Be(4));
    wrapped.insert(wrapped.end(), c.begin(), c.end());
  };
  const auto privateValue = [&] { encPrivate = in.Take(in.Be(4) == 32 ? 32 : in.left() + 1); };
  if (layout == 1) {
    privateValue();
    publicXy = in.Take(64);
    publicBits = in.Be(4);
    cipher();
  } else {
    cipher();
    publicBits = in.Be(4);
    publicXy = in.Take(64);
    privateValue();
  }
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  if (publicBits != 256) return Sw(kSwWrongData);
  return Sw(ImportSm2Envelope(*container, kSpecExchange, kSpecSignature, algorithm, wrapped, publicXy,
                              encPrivate));
}

}  // namespace

void RegisterKeyCommands(VtToken& token) {
  token.dispatch().Register(0x54, GenerateRsa);
  token.dispatch().Register(0x56, ImportRsaPair);
  token.dispatch().Register(0x58, RsaSign);
  token.dispatch().Register(0x70, GenerateSm2);
  token.dispatch().Register(0x72, ImportSm2Pair);
  token.dispatch().Register(0x74, Sm2Sign);
  token.dispatch().Register(0x88, ExportPublicKey);
}

}  // namespace vt
