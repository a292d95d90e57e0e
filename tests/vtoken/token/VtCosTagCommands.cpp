// The card OS's command family under 80 33 whose data field is one TLV:
// E0 token parameters, E3 PIN state of PIN type 5, E5 to E9 container
// objects, EA key generation, EB and EC key and certificate removal, ED
// private-key operations, EF key imports (plain, enveloped, in three pieces),
// F7 session-key import, D0 and D1 the media id. The rules they follow are
// written in VtCardState.h.
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "VtCipher.h"
#include "VtCosCommon.h"
#include "VtKeyStore.h"
#include "VtToken.h"

namespace vt {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kLongestParam = 247;
constexpr std::size_t kLongestMediaId = 32;
constexpr uint8_t kMostObjects = 6;
constexpr uint32_t kPieceBytes = 1280;  // second piece of a three-piece import

// The TLV's value; false (6700) when the length bytes do not match the data.
bool TagValue(const VtApdu& command, bool twoByteLength, Bytes* value) {
  const Bytes& d = command.data;
  const std::size_t header = twoByteLength ? 3 : 2;
  if (d.size() < header) return false;
  const std::size_t length = twoByteLength ? Be16(d, 1) : d[1];
  if (d.size() - header != length) return false;
  value->assign(d.begin() + static_cast<std::ptrdiff_t>(header), d.end());
  return true;
}

// A tag handler over the value, which leads with appId and cntId when the
// container is asked for.
using ValueHandler = VtResponse (*)(const Bytes& value, const VtApdu& command, VtCardState& state);

template <bool TwoByteLength, ValueHandler Handler>
VtResponse Tagged(const VtApdu& command, VtCardState& state) {
  Bytes value;
  if (!TagValue(command, TwoByteLength, &value)) return Sw(kSwWrongLength);
  VtResponse answer = Handler(value, command, state);
  OPENSSL_cleanse(value.data(), value.size());
  return answer;
}

VtContainer* ValueContainer(const Bytes& value, VtCardState& state, bool needPin, VtResponse* refusal) {
  if (value.size() < 4) {
    *refusal = Sw(kSwWrongLength);
    return nullptr;
  }
  return KeyContainer(state, Be16(value, 0), Be16(value, 2), needPin, refusal);
}

// Key spec byte of the commands: 1 the signature key, 0 the exchange key.
bool SpecByte(uint8_t b, uint8_t* spec) {
  if (b > 1) return false;
  *spec = b == 1 ? kSpecSignature : kSpecExchange;
  return true;
}

// E0: no value resets the token parameters, a value replaces them.
VtResponse Params(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() > kLongestParam) return Sw(kSwWrongLength);
  state.tokenParams = value;
  return Sw(kSwOk);
}

// E3: 00 00 00 selector (0); answer E3 03 retry limit, tries left, initial.
VtResponse TypeFivePinState(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 4) return Sw(kSwWrongLength);
  if (value[0] || value[1] || value[2] || value[3]) return Sw(kSwWrongP1P2);
  VtResponse answer;
  const VtPin& pin = state.tokenPin;
  answer.data = {0xE3, 0x03, pin.limit, pin.tries, static_cast<uint8_t>(pin.initial ? 1 : 0)};
  return answer;
}

// E5: appId cntId number size[4] read[4] write[4] use[4]; needs the user PIN.
VtResponse CreateObject(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 21) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtContainer* container = ValueContainer(value, state, true, &refusal);
  if (!container) return refusal;
  const uint8_t number = value[4];
  if (number < 1 || number > kMostObjects) return Sw(kSwWrongData);
  VtObject object;
  object.size = Be32(value, 5);
  object.readRights = Be32(value, 9);
  object.writeRights = Be32(value, 13);
  object.useRights = Be32(value, 17);
  const auto old = container->objects.find(number);
  const uint64_t freed = old == container->objects.end() ? 0 : old->second.size;
  if (object.size > uint64_t{state.FreeSpace()} + freed) return Sw(kSwNoSpace);
  object.data.assign(object.size, 0);
  container->objects[number] = std::move(object);
  return Sw(kSwOk);
}

// E6: appId cntId; seven u32: the object sizes of the signature key
// (certificate 6, public 4, private 5), of the exchange key (3, 1, 2), and 0.
VtResponse ObjectSizes(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 4) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = ValueContainer(value, state, false, &answer);
  if (!container) return answer;
  for (const uint8_t number : {6, 4, 5, 3, 1, 2}) {
    const auto it = container->objects.find(number);
    AppendBe(answer.data, it == container->objects.end() ? 0 : it->second.size, 4);
  }
  AppendBe(answer.data, 0, 4);
  return answer;
}

// E7: appId cntId number size[4]; answer: u32 object size, then the first
// size bytes (0: all; at most the object).
VtResponse ReadObject(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 9) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = ValueContainer(value, state, false, &answer);
  if (!container) return answer;
  const auto it = container->objects.find(value[4]);
  if (it == container->objects.end()) return Sw(kSwNotFound);
  if (!state.Allows(Be16(value, 0), it->second.readRights)) return Sw(kSwSecurity);
  const uint32_t asked = Be32(value, 5);
  const uint32_t count = asked == 0 || asked > it->second.size ? it->second.size : asked;
  AppendBe(answer.data, it->second.size, 4);
  answer.data.insert(answer.data.end(), it->second.data.begin(), it->second.data.begin() + count);
  return answer;
}

// E8: appId cntId number length[4] data, from the object's start.
VtResponse WriteObject(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() < 9 || value.size() - 9 != Be32(value, 5)) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtContainer* container = ValueContainer(value, state, false, &refusal);
  if (!container) return refusal;
  const auto it = container->objects.find(value[4]);
  if (it == container->objects.end()) return Sw(kSwNotFound);
  if (!state.Allows(Be16(value, 0), it->second.writeRights)) return Sw(kSwSecurity);
  if (value.size() - 9 > it->second.size) return Sw(kSwNoSpace);
  std::copy(value.begin() + 9, value.end(), it->second.data.begin());
  return Sw(kSwOk);
}

// E9: appId cntId number subKind. Sub-kind 0 removes the object; sub-kind
// 1 removes what the number names: 1 and 4 the public half of the exchange
// and signature key, 2 and 5 their private halves, 3 and 6 their
// certificates (and the object of that number). 6A93 when nothing is there.
VtResponse DeleteObject(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 6) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtContainer* container = ValueContainer(value, state, true, &refusal);
  if (!container) return refusal;
  const uint8_t number = value[4];
  if (number < 1 || number > kMostObjects || value[5] > 1) return Sw(kSwWrongData);
  bool removed = container->objects.erase(number) > 0;
  if (value[5] == 1) {
    const uint8_t spec = number > 3 ? kSpecSignature : kSpecExchange;
    VtKeyPair& pair = KeyOf(*container, spec);
    switch ((number - 1) % 3) {
      case 0:
        removed = removed || !pair.publicDer.empty();
        ClearKeyHalves(*container, spec, true, false);
        break;
      case 1:
        removed = removed || !pair.privateDer.empty();
        ClearKeyHalves(*container, spec, false, true);
        break;
      default: {
        Bytes& cert = spec == kSpecSignature ? container->signCert : container->exchangeCert;
        removed = removed || !cert.empty();
        cert.clear();
      }
    }
  }
  return Sw(removed ? kSwOk : kSwNothingThere);
}

// EA: appId cntId keyCode[4]: 0x0101, 0x0201, 0x0401 RSA of 1024, 2048,
// 4096 bits, 0x8101 SM2, for the signature key; low byte 02 for the
// exchange key.
VtResponse GenerateByCode(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 8) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtContainer* container = ValueContainer(value, state, true, &refusal);
  if (!container) return refusal;
  const uint32_t code = Be32(value, 4);
  const uint8_t size = static_cast<uint8_t>(code >> 8);
  if (code >> 16 || (size != 0x01 && size != 0x02 && size != 0x04 && size != 0x81) ||
      ((code & 0xFF) != 1 && (code & 0xFF) != 2))
    return Sw(kSwWrongData);
  const uint8_t spec = (code & 0xFF) == 1 ? kSpecSignature : kSpecExchange;
  return size == 0x81 ? GenerateKey(state, *container, spec, kAlgSm2, 256)
                      : GenerateKey(state, *container, spec, kAlgRsa, uint32_t{size} * 1024);
}

// EB (key pair) and EC (certificate): appId cntId 00 00 00 spec.
template <bool Certificate>
VtResponse DeleteItem(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() != 8) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtContainer* container = ValueContainer(value, state, true, &refusal);
  if (!container) return refusal;
  uint8_t spec = 0;
  if (value[4] || value[5] || value[6] || !SpecByte(value[7], &spec)) return Sw(kSwWrongData);
  if (Certificate) {
    Bytes& cert = spec == kSpecSignature ? container->signCert : container->exchangeCert;
    if (cert.empty()) return Sw(kSwNothingThere);
    cert.clear();
    return Sw(kSwOk);
  }
  const VtKeyPair& pair = KeyOf(*container, spec);
  if (pair.publicDer.empty() && pair.privateDer.empty()) return Sw(kSwNothingThere);
  ClearKeyHalves(*container, spec, true, true);
  return Sw(kSwOk);
}

VtResponse LengthThen(const Bytes& result) {
  VtResponse answer;
  AppendBe(answer.data, static_cast<uint32_t>(result.size()), 4);
  answer.data.insert(answer.data.end(), result.begin(), result.end());
  return answer;
}

// ED: appId cntId 00 spec, then by the key: RSA length[4] block (the raw
// private-key operation); SM2 bits[4] (256) x y hash c2Length[4] c2 (the
// decryption), or firstLength[4] first secondLength[4] second (the
// signature: of the 32-byte hash second when first is empty, else of the
// message second with Z of the signer id first). Results: length[4] result,
// or n[4] (32) r s.
VtResponse PrivateKeyOperation(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() < 10) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = ValueContainer(value, state, true, &answer);
  if (!container) return answer;
  uint8_t spec = 0;
  if (value[4] || !SpecByte(value[5], &spec)) return Sw(kSwWrongData);
  Pkey key = UsableKey(*container, spec, 0, &answer);
  if (!key) return answer;
  FieldReader in(value, 6);
  const uint32_t word = in.Be(4);
  if (!IsSm2(key.get())) {
    const Bytes block = in.Take(word);
    if (!in.AtEnd() || block.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get())))
      return Sw(kSwWrongLength);
    const Bytes result = RsaPrivate(key.get(), block, RSA_NO_PADDING, nullptr);
    return result.empty() ? Sw(kSwWrongData) : LengthThen(result);
  }
  if (word == 256 && in.left() >= 100 && Be32(value, 6 + 4 + 96) == in.left() - 100) {
    Bytes cipher = in.Take(96);
    in.Be(4);
    const Bytes c2 = in.Take(in.left());
    cipher.insert(cipher.end(), c2.begin(), c2.end());
    Bytes plain;
    if (!Sm2Decrypt(key.get(), cipher, &plain)) return Sw(kSwWrongData);
    answer = LengthThen(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return answer;
  }
  const Bytes first = in.Take(word);
  const Bytes second = in.Take(in.Be(4));
  if (!in.AtEnd() || (first.empty() && second.size() != 32)) return Sw(kSwWrongLength);
  const Bytes signature = first.empty() ? Sm2SignDigest(key.get(), second)
                                        : Sm2SignMessage(key.get(), first, second);
  if (signature.size() != 64) return Sw(kSwFailure);
  AppendBe(answer.data, 32, 4);
  answer.data.insert(answer.data.end(), signature.begin(), signature.end());
  return answer;
}

// EF plain: kind[4] bufferLength[4] bits[4] key bytes, into the exchange
// key. Kinds 0 RSA public (modulus, exponent[4]), 1 RSA pair (modulus,
// exponent[4], private exponent, then p, q, dp, dq, qinv of half the
// modulus length), 128 SM2 public (X, Y), 129 SM2 private value. Bytes after
// the key are not read.
VtResponse PlainImport(VtContainer& container, FieldReader& in) {
  const uint32_t kind = in.Be(4);
  const uint32_t bufferLength = in.Be(4);
  if (!in.ok() || bufferLength != in.left() || bufferLength < 4) return Sw(kSwWrongLength);
  uint32_t bits = in.Be(4);
  const auto known = [](uint32_t b) { return b == 256 || b == 1024 || b == 2048 || b == 4096; };
  if (!known(bits)) {  // the host's buffer as it stands: bit length in little-endian order
    bits = (bits >> 24) | ((bits >> 8) & 0xFF00) | ((bits << 8) & 0xFF0000) | (bits << 24);
    if (!known(bits)) return Sw(kSwWrongData);
  }
  const std::size_t k = bits / 8;
  Pkey key;
  bool withPrivate = true;
  if (kind == 0 || kind == 1) {
    if (bits == 256) return Sw(kSwWrongData);
    const Bytes n = in.Take(k);
    const Bytes e = in.Take(4);
    withPrivate = kind == 1;
    if (withPrivate) {
      Bytes parts[6];
      parts[0] = in.Take(k);
      for (int i = 1; i < 6; ++i) parts[i] = in.Take(k / 2);
      if (in.ok()) key = RsaFromParts(n, e, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
      for (Bytes& part : parts) OPENSSL_cleanse(part.data(), part.size());
    } else if (in.ok()) {
      key = RsaFromParts(n, e);
    }
  } else if (kind == 128 || kind == 129) {
    if (bits != 256) return Sw(kSwWrongData);
    withPrivate = kind == 129;
    Bytes bytes = in.Take(withPrivate ? 32 : 64);
    if (in.ok()) key = withPrivate ? Sm2FromPrivate(bytes.data()) : Sm2Public(bytes.data());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  } else {
    return Sw(kSwWrongData);
  }
  if (!in.ok()) return Sw(kSwWrongLength);
  if (!key) return Sw(kSwWrongData);
  StoreKey(container, kSpecExchange, key.get(), withPrivate);
  return Sw(kSwOk);
}

// EF enveloped RSA, one piece: restLength algCode W wrapped bits E
// enciphered; or three pieces (piece number in bits 16 and 17 of the key
// code): restLength algCode W wrapped; 1288 4096 1280 and 1280 enciphered
// bytes; restLength and the rest of the enciphered bytes.
VtResponse RsaEnvelope(VtContainer& container, VtCardState& state, const Bytes& value, FieldReader& in,
                       uint32_t code, uint8_t targetSpec, uint8_t unwrapSpec) {
  const uint32_t piece = code >> 16;
  const uint32_t rest = in.Be(4);
  if (!in.ok() || rest != in.left()) return Sw(kSwWrongLength);
  if (piece == 0) {
    const uint32_t algorithm = in.Be(4);
    const Bytes wrapped = in.Take(in.Be(4));
    const uint32_t bits = in.Be(4);
    const Bytes enciphered = in.Take(in.Be(4));
    if (!in.AtEnd()) return Sw(kSwWrongLength);
    return Sw(ImportRsaEnvelope(container, targetSpec, unwrapSpec, algorithm, wrapped, bits, enciphered));
  }
  const uint16_t appId = Be16(value, 0), cntId = Be16(value, 2);
  const uint32_t keyCode = code & 0xFFFF;
  if (piece == 1) {
    VtPieceImport pending;
    pending.appId = appId;
    pending.cntId = cntId;
    pending.keyCode = keyCode;
    pending.algorithm = in.Be(4);
    pending.wrapped = in.Take(in.Be(4));
    if (!in.AtEnd()) return Sw(kSwWrongLength);
    state.pieceImport = std::move(pending);
    return Sw(kSwOk);
  }
  std::optional<VtPieceImport>& pending = state.pieceImport;
  if (!pending || pending->appId != appId || pending->cntId != cntId || pending->keyCode != keyCode ||
      pending->nextPiece != piece) {
    pending.reset();
    return Sw(kSwConditions);
  }
  if (piece == 2) {
    pending->bits = in.Be(4);
    const Bytes bytes = in.Take(in.Be(4));
    if (!in.AtEnd() || bytes.size() != kPieceBytes || pending->bits != 4096) {
      pending.reset();
      return Sw(kSwWrongLength);
    }
    pending->enciphered = bytes;
    pending->nextPiece = 3;
    return Sw(kSwOk);
  }
  const Bytes bytes = in.Take(in.left());
  pending->enciphered.insert(pending->enciphered.end(), bytes.begin(), bytes.end());
  const uint16_t sw = ImportRsaEnvelope(container, targetSpec, unwrapSpec, pending->algorithm,
                                        pending->wrapped, pending->bits, pending->enciphered);
  OPENSSL_cleanse(pending->enciphered.data(), pending->enciphered.size());
  pending.reset();
  return Sw(sw);
}

// EF enveloped SM2: restLength algorithm bits x y hash L cipher publicBits
// X Y 00000020 encrypted private value[32].
VtResponse Sm2Envelope(VtContainer& container, FieldReader& in, uint8_t targetSpec, uint8_t unwrapSpec) {
  const uint32_t rest = in.Be(4);
  if (!in.ok() || rest != in.left()) return Sw(kSwWrongLength);
  const uint32_t algorithm = in.Be(4);
  const uint32_t bits = in.Be(4);
  Bytes wrapped = in.Take(96);
  const Bytes cipher = in.Take(in.Be(4));
  wrapped.insert(wrapped.end(), cipher.begin(), cipher.end());
  const uint32_t publicBits = in.Be(4);
  const Bytes publicXy = in.Take(64);
  const Bytes encPrivate = in.Take(in.Be(4) == 32 ? 32 : in.left() + 1);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  if (bits != 256 || publicBits != 256) return Sw(kSwWrongData);
  return Sw(ImportSm2Envelope(container, targetSpec, unwrapSpec, algorithm, wrapped, publicXy, encPrivate));
}

// EF: appId cntId then a plain import (kinds below 0x100) or an enveloped
// one (key code: 0x0102 RSA and 0x0182 SM2 into the exchange key, 0x0302
// and 0x0382 into the signature key; plus 0x0400 when the session key is
// wrapped under the signature key, else under the exchange key).
VtResponse ImportKey(const Bytes& value, const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  VtResponse refusal;
  VtContainer* container = ValueContainer(value, state, true, &refusal);
  if (!container) return refusal;
  FieldReader in(value, 4);
  const uint32_t code = FieldReader(value, 4).Be(4);
  if (code < 0x100) return PlainImport(*container, in);
  in.Be(4);
  const uint32_t low = code & 0xFFFF;
  const uint32_t base = low & ~0x0400u;
  if ((code >> 16) > 3 || (base != 0x0102 && base != 0x0182 && base != 0x0302 && base != 0x0382))
    return Sw(kSwWrongData);
  const uint8_t targetSpec = (base >> 8) == 0x03 ? kSpecSignature : kSpecExchange;
  const uint8_t unwrapSpec = low & 0x0400 ? kSpecSignature : kSpecExchange;
  if ((base & 0xFF) == 0x82) {
    if (code >> 16) return Sw(kSwWrongData);
    return Sm2Envelope(*container, in, targetSpec, unwrapSpec);
  }
  return RsaEnvelope(*container, state, value, in, code, targetSpec, unwrapSpec);
}

// F7: appId cntId algCode[4] length[2] key; answer the key's handle[2].
VtResponse ImportSessionKey(const Bytes& value, const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  if (value.size() < 10 || value.size() - 10 != Be16(value, 8)) return Sw(kSwWrongLength);
  VtResponse answer;
  // A key at the device level belongs to no container.
  const bool deviceLevel = Be16(value, 0) == 0xFFFF && Be16(value, 2) == 0xFFFF;
  if (!deviceLevel && !ValueContainer(value, state, false, &answer)) return answer;
  const uint32_t algorithm = Be32(value, 4);
  const std::size_t length = value.size() - 10;
  if (length < 8 || length > 32 || (VtCodeKeyLength(algorithm) && VtCodeKeyLength(algorithm) != length))
    return Sw(kSwWrongData);
  uint16_t handle = 0;
  do {
    handle = state.nextSessionKey++;
  } while (handle == 0 || state.sessionKeys.count(handle));
  VtSessionKey& key = state.sessionKeys[handle];
  key.appId = Be16(value, 0);
  key.cntId = Be16(value, 2);
  key.algorithm = algorithm;
  key.key.assign(value.begin() + 10, value.end());
  AppendBe(answer.data, handle, 2);
  return answer;
}

// D1: as many zero bytes as the id may have; answer D1 n id.
VtResponse ReadMediaId(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.size() < state.mediaId.size()) return Sw(kSwWrongLength);
  VtResponse answer;
  answer.data = {0xD1, static_cast<uint8_t>(state.mediaId.size())};
  answer.data.insert(answer.data.end(), state.mediaId.begin(), state.mediaId.end());
  return answer;
}

// D0: the new media id, 1 to 32 bytes.
VtResponse ChangeMediaId(const Bytes& value, const VtApdu&, VtCardState& state) {
  if (value.empty() || value.size() > kLongestMediaId) return Sw(kSwWrongLength);
  state.mediaId = value;
  return Sw(kSwOk);
}

}  // namespace

void RegisterTagCommands(VtToken& token) {
  VtCommandDispatch& d = token.dispatch();
  d.RegisterTag(0xE0, Tagged<false, Params>);
  d.RegisterTag(0xE3, Tagged<false, TypeFivePinState>);
  d.RegisterTag(0xE5, Tagged<false, CreateObject>);
  d.RegisterTag(0xE6, Tagged<false, ObjectSizes>);
  d.RegisterTag(0xE7, Tagged<false, ReadObject>);
  d.RegisterTag(0xE8, Tagged<true, WriteObject>);
  d.RegisterTag(0xE9, Tagged<false, DeleteObject>);
  d.RegisterTag(0xEA, Tagged<false, GenerateByCode>);
  d.RegisterTag(0xEB, Tagged<false, DeleteItem<false>>);
  d.RegisterTag(0xEC, Tagged<false, DeleteItem<true>>);
  d.RegisterTag(0xED, Tagged<true, PrivateKeyOperation>);
  d.RegisterTag(0xEF, Tagged<true, ImportKey>);
  d.RegisterTag(0xF7, Tagged<true, ImportSessionKey>);
  d.RegisterTag(0xD0, Tagged<false, ChangeMediaId>);
  d.RegisterTag(0xD1, Tagged<false, ReadMediaId>);
}

}  // namespace vt
