// Key-pair and signature commands of the card OS: 80 54 and 80 70 generate
// the signature key (RSA, SM2), 80 56 and 80 72 import an enveloped exchange
// key, 80 58 and 80 74 sign with the signature key, 80 88 reads a public
// key; 80 5E, 80 76 and 80 7A verify and encrypt with a key in the command. The application and container ids lead the data. The rules they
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
  return GenerateKey(state, *container, kSpecSignature, algorithm, FieldReader(command.data, 4).Be(bitsWidth));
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

// The digest of a token hash code; null for an unknown code.
const EVP_MD* HashOf(uint8_t code) {
  switch (code) {
    case 0x01: return EVP_sm3();
    case 0x02: return EVP_sha1();
    case 0x03: return EVP_sha256();
    case 0x04: return EVP_sha384();
    case 0x05: return EVP_sha512();
    case 0xFF: return EVP_md5();
    default: return nullptr;
  }
}

bool KnownHashCode(uint8_t code) { return HashOf(code) != nullptr; }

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

// 80 5E, P1 and P2 as 80 58: 00 00 bits[2] modulus exponent[4]
// dataLength[4] data signatureLength[2] signature. A datum of the modulus
// length is the block the signature must open to; a shorter one is the
// digest of P2's hash. 6A80 when the signature does not verify.
VtResponse VerifyWithRsa(const VtApdu& command, VtCardState&) {
  if ((command.p1 != 1 && command.p1 != 2) || !KnownHashCode(command.p2)) return Sw(kSwWrongP1P2);
  FieldReader in(command.data);
  const uint32_t zero = in.Be(2);
  const uint32_t bits = in.Be(2);
  if (!in.ok() || zero || (bits != 1024 && bits != 2048 && bits != 4096)) return Sw(kSwWrongData);
  const Bytes modulus = in.Take(bits / 8);
  const Bytes exponent = in.Take(4);
  const Bytes data = in.Take(in.Be(4));
  const Bytes signature = in.Take(in.Be(2));
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  Pkey key = RsaFromParts(modulus, exponent);
  if (!key || signature.size() != modulus.size()) return Sw(kSwWrongData);
  const bool ok = data.size() == modulus.size() ? RsaPublicRaw(key.get(), signature) == data
                                                : RsaVerifyDigest(key.get(), HashOf(command.p2), data, signature);
  return Sw(ok ? kSwOk : kSwWrongData);
}

// The SM2 public key that leads 80 76 and 80 7A: keyLength[4] (32) X Y.
Pkey LeadingSm2Key(FieldReader& in) {
  if (in.Be(4) != 32) return nullptr;
  const Bytes xy = in.Take(64);
  return in.ok() ? Sm2Public(xy.data()) : nullptr;
}

// 80 76: keyLength[4] X Y dataLength[4] data r s. A 32-byte datum is the
// hash; another is the message, hashed with Z of the default id.
VtResponse VerifyWithSm2(const VtApdu& command, VtCardState&) {
  FieldReader in(command.data);
  Pkey key = LeadingSm2Key(in);
  const Bytes data = in.Take(in.Be(4));
  const Bytes rs = in.Take(64);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  if (!key) return Sw(kSwWrongData);
  const bool ok = data.size() == 32 ? Sm2VerifyDigest(key.get(), data, rs)
                                    : Sm2VerifyMessage(key.get(), Sm2DefaultId(), data, rs);
  return Sw(ok ? kSwOk : kSwWrongData);
}

// 80 7A: keyLength[4] X Y dataLength[4] data; answer the GM/T 0016 cipher
// record: X and Y right-aligned in 64-byte fields, hash[32], the cipher
// length (u32, little-endian as the record is kept on the host), cipher.
VtResponse EncryptWithSm2(const VtApdu& command, VtCardState&) {
  FieldReader in(command.data);
  Pkey key = LeadingSm2Key(in);
  const Bytes data = in.Take(in.Be(4));
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  if (!key || data.empty()) return Sw(kSwWrongData);
  const Bytes raw = Sm2Encrypt(key.get(), data);
  if (raw.size() != 96 + data.size()) return Sw(kSwFailure);
  VtResponse answer;
  answer.data.assign(164, 0);
  std::copy(raw.begin(), raw.begin() + 32, answer.data.begin() + 32);
  std::copy(raw.begin() + 32, raw.begin() + 96, answer.data.begin() + 96);  // Y, then the hash
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) answer.data[160 + i] = static_cast<uint8_t>(length >> (8 * i));
  answer.data.insert(answer.data.end(), raw.begin() + 96, raw.end());
  return answer;
}

}  // namespace

void RegisterKeyCommands(VtToken& token) {
  token.dispatch().Register(0x54, GenerateRsa);
  token.dispatch().Register(0x56, ImportRsaPair);
  token.dispatch().Register(0x58, RsaSign);
  token.dispatch().Register(0x5E, VerifyWithRsa);
  token.dispatch().Register(0x70, GenerateSm2);
  token.dispatch().Register(0x72, ImportSm2Pair);
  token.dispatch().Register(0x74, Sm2Sign);
  token.dispatch().Register(0x76, VerifyWithSm2);
  token.dispatch().Register(0x7A, EncryptWithSm2);
  token.dispatch().Register(0x88, ExportPublicKey);
}

}  // namespace vt
