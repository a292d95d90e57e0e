// Session-key commands of the card OS: keys generated and handed out wrapped
// under a public key, wrapped again, imported wrapped or plain, closed, the
// stepwise encryption, decryption and CBC-MAC over them, and the three SM2
// key-agreement commands that leave a session key on the token. The rules they
// follow are written in VtCardState.h.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "VtCipher.h"
#include "VtCosCommon.h"
#include "VtKeyStore.h"
#include "VtSm2Agreement.h"
#include "VtToken.h"

namespace vt {

namespace {

using Bytes = std::vector<uint8_t>;

// Both ids at this value name the device itself. The container id alone at this value names an
// application without a container.
constexpr uint16_t kDeviceLevel = 0xFFFF;
// The mode stands in the low byte of an algorithm code and the cipher in the upper three bytes.
// Code that cares only about the cipher masks with FFFFFF00, so 0x00000402 becomes 0x00000400
// before a mode is put back.
constexpr uint8_t kModeEcb = 0x01;
constexpr uint8_t kModeCbc = 0x02;
constexpr uint8_t kModeMac = 0x10;
// Values of a session key's operation field while a stepwise run is open. Zero means that none is
// open, and the final step writes it back.
constexpr uint8_t kOpEncrypt = 1;
constexpr uint8_t kOpDecrypt = 2;
constexpr uint8_t kOpMac = 3;

// The application and container of a session-key command; the device level
// needs neither.
bool Owner(VtCardState& state, uint16_t appId, uint16_t cntId, VtContainer** container,
           VtResponse* refusal) {
  *container = nullptr;
  if (appId == kDeviceLevel && cntId == kDeviceLevel) return true;
  // Success here leaves the container pointer null, so callers must go by the return value and not
  // by the pointer.
  if (cntId == kDeviceLevel) return CommandApplication(state, appId, refusal) != nullptr;
  *container = KeyContainer(state, appId, cntId, false, refusal);
  return *container != nullptr;
}

// The key length of a code the token keeps session keys for.
std::size_t KeptLength(uint32_t code) { return VtCodeKeyLength((code & 0xFFFFFF00u) | kModeEcb); }

// Stores a copy of the key under a fresh handle and returns the handle. The counter runs on from
// the last try, passing over zero and handles still in use: with the counter at 7 and handles 7
// and 8 open, the key gets 9 and the counter stands at 10. The caller still owns its own copy and
// has to wipe it.
uint16_t Keep(VtCardState& state, uint16_t appId, uint16_t cntId, uint32_t code, const Bytes& key) {
  uint16_t handle = 0;
  do {
    handle = state.nextSessionKey++;
  } while (handle == 0 || state.sessionKeys.count(handle));
  VtSessionKey& kept = state.sessionKeys[handle];
  kept.appId = appId;
  kept.cntId = cntId;
  kept.algorithm = code;
  kept.key = key;
  return handle;
}

// Finds a key only under the application and container it was kept for. A wrong owner gives the
// same null as an unknown handle, and callers answer both with kSwNotFound. The pointer leads into
// state.sessionKeys and must not be used after that entry is erased.
VtSessionKey* Kept(VtCardState& state, uint16_t appId, uint16_t cntId, uint16_t handle) {
  auto it = state.sessionKeys.find(handle);
  if (it == state.sessionKeys.end() || it->second.appId != appId || it->second.cntId != cntId)
    return nullptr;
  return &it->second;
}

// An empty result means that the random generator failed, so callers have to test for it before
// they keep the key.
Bytes NewKey(std::size_t length) {
  Bytes key(length);
  if (RAND_bytes(key.data(), static_cast<int>(length)) != 1) key.clear();
  return key;
}

// An SM2 cipher x || y || hash || cipher as bits[4] X Y hash length[4] cipher.
Bytes Sm2Answer(const Bytes& raw) {
  // The caller must have checked that raw holds at least 96 bytes (x, y and hash of 32 each),
  // because the iterators below have no bounds check. A 16-byte session key gives 112 raw bytes
  // and an answer of 4 + 96 + 4 + 16 = 120.
  Bytes out;
  AppendBe(out, 256, 4);
  out.insert(out.end(), raw.begin(), raw.begin() + 96);
  AppendBe(out, static_cast<uint32_t>(raw.size() - 96), 4);
  out.insert(out.end(), raw.begin() + 96, raw.end());
  return out;
}

// 80 5A: appId cntId code[4] bits[4] modulus exponent[4].
VtResponse RsaCreate(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t code = in.Be(4);
  const uint32_t bits = in.Be(4);
  const Bytes n = in.Take(bits / 8);
  const Bytes e = in.Take(4);
  // With bits at zero the modulus would be empty and the other fields could still fill the data
  // exactly, so zero needs its own test.
  if (!in.AtEnd() || bits == 0) return Sw(kSwWrongLength);
  VtContainer* container = nullptr;
  VtResponse answer;
  // The answer doubles as the refusal: Owner fills it when it fails, and otherwise the result is
  // appended to it.
  if (!Owner(state, appId, cntId, &container, &answer)) return answer;
  const std::size_t length = KeptLength(code);
  Pkey wrapKey = RsaFromParts(n, e);
  if (!length || !wrapKey) return Sw(kSwWrongData);
  Bytes key = NewKey(length);
  const Bytes wrapped = RsaPublicEncrypt(wrapKey.get(), key);
  // Both results are tested before Keep runs, so a failed wrap leaves no entry in the session-key
  // table.
  if (key.empty() || wrapped.empty()) return Sw(kSwFailure);
  // The handle leads the answer here, while Sm2Create puts it after the cipher.
  AppendBe(answer.data, Keep(state, appId, cntId, code, key), 2);
  answer.data.insert(answer.data.end(), wrapped.begin(), wrapped.end());
  OPENSSL_cleanse(key.data(), key.size());
  return answer;
}

// 80 78: appId cntId bits[4] X Y code[4].
VtResponse Sm2Create(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t bits = in.Be(4);
  const Bytes xy = in.Take(64);
  const uint32_t code = in.Be(4);
  if (!in.AtEnd() || bits != 256) return Sw(kSwWrongLength);
  VtContainer* container = nullptr;
  VtResponse answer;
  if (!Owner(state, appId, cntId, &container, &answer)) return answer;
  const std::size_t length = KeptLength(code);
  // Sm2Public gets a bare pointer without a length, so the AtEnd test above, which proves that all
  // 64 bytes arrived, has to come first.
  Pkey wrapKey = Sm2Public(xy.data());
  if (!length || !wrapKey) return Sw(kSwWrongData);
  Bytes key = NewKey(length);
  const Bytes raw = Sm2Encrypt(wrapKey.get(), key);
  // Sm2Answer cuts raw at byte 96, so anything shorter must be stopped here.
  if (key.empty() || raw.size() < 96) return Sw(kSwFailure);
  answer.data = Sm2Answer(raw);
  AppendBe(answer.data, Keep(state, appId, cntId, code, key), 2);
  OPENSSL_cleanse(key.data(), key.size());
  return answer;
}

// 80 5C: appId cntId handle bits[4] modulus exponent.
VtResponse RsaExport(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint16_t handle = static_cast<uint16_t>(in.Be(2));
  const uint32_t bits = in.Be(4);
  if (!in.ok() || (bits != 0x400 && bits != 0x800)) return Sw(kSwWrongLength);
  const Bytes n = in.Take(bits / 8);
  // The exponent has no length field: whatever follows the modulus is taken, and 1 to 4 bytes
  // pass. Both 01 00 01 and 00 01 00 01 are accepted.
  const Bytes e = in.Take(in.left());
  if (!in.ok() || e.empty() || e.size() > 4) return Sw(kSwWrongLength);
  VtSessionKey* key = Kept(state, appId, cntId, handle);
  Pkey wrapKey = RsaFromParts(n, e);
  if (!key) return Sw(kSwNotFound);
  if (!wrapKey) return Sw(kSwWrongData);
  VtResponse answer;
  // Only a wrapped copy leaves the token; the key stays open under its handle.
  answer.data = RsaPublicEncrypt(wrapKey.get(), key->key);
  if (answer.data.empty()) return Sw(kSwFailure);
  return answer;
}

// 80 80: appId cntId handle keyLength[4] X Y; the GM/T 0016 cipher record.
VtResponse Sm2Export(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint16_t handle = static_cast<uint16_t>(in.Be(2));
  const uint32_t length = in.Be(4);
  const Bytes xy = in.Take(64);
  if (!in.AtEnd() || length != 32) return Sw(kSwWrongLength);
  VtSessionKey* key = Kept(state, appId, cntId, handle);
  if (!key) return Sw(kSwNotFound);
  Pkey wrapKey = Sm2Public(xy.data());
  if (!wrapKey) return Sw(kSwWrongData);
  const Bytes raw = Sm2Encrypt(wrapKey.get(), key->key);
  if (raw.size() < 96) return Sw(kSwFailure);
  VtResponse answer;
  // The record has 64-byte fields for x and y, each with the 32-byte value right-aligned behind 32
  // zeros, so x lands at 32 and y at 96. The hash follows at 128, the cipher length at 160 and the
  // cipher at 164. A 16-byte key makes 180 bytes in all.
  answer.data.assign(164, 0);
  std::copy(raw.begin(), raw.begin() + 32, answer.data.begin() + 32);
  std::copy(raw.begin() + 32, raw.begin() + 64, answer.data.begin() + 96);
  std::copy(raw.begin() + 64, raw.begin() + 96, answer.data.begin() + 128);
  const uint32_t cipherLength = static_cast<uint32_t>(raw.size() - 96);
  // The length is little-endian in this record, unlike the fields written with AppendBe: 16
  // becomes 10 00 00 00.
  for (int i = 0; i < 4; ++i) answer.data[160 + i] = static_cast<uint8_t>(cipherLength >> (8 * i));
  answer.data.insert(answer.data.end(), raw.begin() + 96, raw.end());
  return answer;
}

// 80 A0: appId cntId code[4] length[4] wrapped.
VtResponse ImportWrapped(const VtApdu& command, VtCardState& state) {
  // This test precedes the parsing, so a refused command gets kSwSecurity even when its data is
  // malformed.
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t code = in.Be(4);
  const Bytes wrapped = in.Take(in.Be(4));
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  VtResponse answer;
  // The true asks for the user PIN, as the container's private key is about to be used. The device
  // level has no such key, so Owner is not used here.
  VtContainer* container = KeyContainer(state, appId, cntId, true, &answer);
  if (!container) return answer;
  if (!KeptLength(code)) return Sw(kSwWrongData);
  Bytes key;
  // The command does not say which key wrapped the session key. The exchange key is tried first,
  // then the signature key, and the first that unwraps it ends the search.
  for (const uint8_t spec : {kSpecExchange, kSpecSignature}) {
    const VtKeyPair& pair = KeyOf(*container, spec);
    if (pair.privateDer.empty()) continue;
    Bytes form = wrapped;
    if (pair.algorithm == kAlgSm2) {
      // bits[4] x y hash length[4] cipher to x || y || hash || cipher.
      FieldReader sm2(wrapped);
      const uint32_t bits = sm2.Be(4);
      form = sm2.Take(96);
      const Bytes cipher = sm2.Take(sm2.Be(4));
      // A layout that does not fit SM2 only rules out this pair; the other one may be an RSA pair
      // that takes the same bytes as they stand.
      if (!sm2.AtEnd() || bits != 256) continue;
      form.insert(form.end(), cipher.begin(), cipher.end());
    }
    // The mode byte is set to ECB as in KeptLength, so that only the cipher matters for the
    // unwrapping. Keep below still stores the code as it was sent.
    if (UnwrapSessionKey(*container, spec, (code & 0xFFFFFF00u) | kModeEcb, form, &key)) break;
  }
  if (key.empty()) return Sw(kSwWrongData);
  AppendBe(answer.data, Keep(state, appId, cntId, code, key), 2);
  OPENSSL_cleanse(key.data(), key.size());
  return answer;
}

// 80 A2: appId cntId code[4] length[2] key.
VtResponse ImportPlain(const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t code = in.Be(4);
  const Bytes key = in.Take(in.Be(2));
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  VtContainer* container = nullptr;
  VtResponse answer;
  if (!Owner(state, appId, cntId, &container, &answer)) return answer;
  // An unknown code has length zero, which an empty key would match, so zero is refused
  // separately.
  if (!KeptLength(code) || KeptLength(code) != key.size()) return Sw(kSwWrongData);
  AppendBe(answer.data, Keep(state, appId, cntId, code, key), 2);
  return answer;
}

// 80 C4: appId cntId handle.
VtResponse CloseHandle(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 6) return Sw(kSwWrongLength);
  const uint16_t handle = Be16(command.data, 4);
  if (!Kept(state, Be16(command.data, 0), Be16(command.data, 2), handle)) return Sw(kSwNotFound);
  // The lookup above must have succeeded first, since operator[] would create an entry for an
  // unknown handle.
  VtSessionKey& key = state.sessionKeys[handle];
  // Erasing the entry frees the memory without clearing it, so the wipe has to come before.
  OPENSSL_cleanse(key.key.data(), key.key.size());
  state.sessionKeys.erase(handle);
  return Sw(kSwOk);
}

// 80 A4 / 80 AC / 80 BC: appId cntId handle code[4] ivLength[2] iv
// padding[4] feedback[4].
template <uint8_t Op>
VtResponse Start(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint16_t handle = static_cast<uint16_t>(in.Be(2));
  const uint32_t code = in.Be(4);
  const Bytes iv = in.Take(in.Be(2));
  const uint32_t padding = in.Be(4);
  // The feedback field is read and dropped; without this read AtEnd could not hold.
  in.Be(4);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  VtSessionKey* key = Kept(state, appId, cntId, handle);
  if (!key) return Sw(kSwNotFound);
  const uint8_t mode = code & 0xFF;
  const bool modeFits = Op == kOpMac ? mode == kModeMac : (mode == kModeEcb || mode == kModeCbc);
  // The cipher must be the one the key was kept for, but the mode may differ: a key kept with an
  // ECB code can be started in CBC or MAC mode.
  if ((code & 0xFFFFFF00u) != (key->algorithm & 0xFFFFFF00u) || !modeFits || padding != 0)
    return Sw(kSwWrongData);
  const std::size_t block = VtCodeBlock(code);
  // A key has room for one operation, so a new start replaces one that is still open, whatever its
  // kind.
  key->operation = Op;
  key->operationCode = code;
  // The chain is sized for ECB too, because Step takes the block size from it. A short iv is
  // filled up with zeros and a long one cut: with 16-byte blocks, an 8-byte iv leaves eight zeros
  // at the end.
  key->chain.assign(block, 0);
  for (std::size_t i = 0; i < iv.size() && i < block; ++i) key->chain[i] = iv[i];
  return Sw(kSwOk);
}

// Updates and finals: appId cntId handle data (whole blocks).
template <uint8_t Op, bool Final>
VtResponse Step(const VtApdu& command, VtCardState& state) {
  if (command.data.size() < 6) return Sw(kSwWrongLength);
  VtSessionKey* key = Kept(state, Be16(command.data, 0), Be16(command.data, 2), Be16(command.data, 4));
  if (!key) return Sw(kSwNotFound);
  // The step must belong to the operation that Start opened. After a final the field is zero, so a
  // further step needs a new start.
  if (key->operation != Op) return Sw(kSwConditions);
  const Bytes data(command.data.begin() + 6, command.data.end());
  const std::size_t block = key->chain.size();
  // Empty data passes, as zero is a multiple of the block, so a final may come without data.
  if (block == 0 || data.size() % block != 0) return Sw(kSwWrongLength);
  const uint8_t mode = key->operationCode & 0xFF;
  // MAC mode counts as CBC here: it enciphers with chaining like CBC encryption and differs only
  // in what is answered.
  const bool cbc = mode != kModeEcb;
  VtResponse answer;
  Bytes out;
  if (!VtCodeCrypt(key->algorithm, cbc, Op != kOpDecrypt, key->key, cbc ? key->chain : Bytes{}, data, &out))
    return Sw(kSwWrongData);
  // Carries the chaining over to the next command. CBC chains on the last cipher block, which is
  // the input when decrypting and the output otherwise; after 48 bytes in 16-byte blocks that is
  // bytes 32 to 47. Without data there is no last block, and the old chain stays.
  if (cbc && !data.empty()) {
    const Bytes& last = Op == kOpDecrypt ? data : out;
    key->chain.assign(last.end() - static_cast<std::ptrdiff_t>(block), last.end());
  }
  // MAC updates answer with no data. The final returns the chain, which is the last cipher block,
  // and it has to be copied before the wipe below.
  if (Op == kOpMac) {
    if (Final) answer.data = key->chain;
  } else {
    answer.data = out;
  }
  if (Final) {
    key->operation = 0;
    OPENSSL_cleanse(key->chain.data(), key->chain.size());
    key->chain.clear();
  }
  return answer;
}

// The SM2 exchange pair of a container: its private value d and its public
// point; false when it has none.
bool ExchangeSm2(VtContainer& container, Bytes* d, Bytes* point) {
  const VtKeyPair& pair = KeyOf(container, kSpecExchange);
  if (pair.algorithm != kAlgSm2) return false;
  Pkey key = PrivateKeyOf(pair);
  BIGNUM* value = nullptr;
  // With value null on entry, OpenSSL allocates the BIGNUM, so it must be freed here;
  // BN_clear_free also wipes the private value.
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value) != 1) return false;
  d->assign(32, 0);
  // The padding keeps d at 32 bytes even when its leading bytes are zero; a plain conversion would
  // return fewer.
  const bool ok = BN_bn2binpad(value, d->data(), 32) == 32;
  BN_clear_free(value);
  *point = Sm2Point(key.get());
  return ok && point->size() == 64;
}

// key(P): bits[4] X Y of 256 bits.
Bytes AgreementKey(FieldReader& in) {
  // On another bit length the point is left unread and the reader stands in the wrong place.
  // Callers must therefore refuse a result that is not 64 bytes long.
  if (in.Be(4) != 256) return {};
  return in.Take(64);
}

// Always 4 + 64 + 4 = 72 bytes for a 64-byte point. The handle names an open agreement in
// AgreementData and a finished session key in AgreementDataAndKey.
Bytes TemporaryAnswer(const Bytes& point, uint32_t handle) {
  Bytes out;
  AppendBe(out, 256, 4);
  out.insert(out.end(), point.begin(), point.end());
  AppendBe(out, handle, 4);
  return out;
}

// 80 82: appId cntId code[4] idLength[4] id.
VtResponse AgreementData(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t code = in.Be(4);
  const Bytes id = in.Take(in.Be(4));
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = KeyContainer(state, appId, cntId, true, &answer);
  if (!container) return answer;
  Bytes d, point;
  // The algorithm and the exchange pair are tested now, so that an agreement which could not be
  // finished is not opened.
  if (!KeptLength(code) || !ExchangeSm2(*container, &d, &point)) return Sw(kSwWrongData);
  // Only the existence of the pair mattered; AgreementFinish reads the private value again.
  OPENSSL_cleanse(d.data(), d.size());
  VtAgreement agreement;
  agreement.appId = appId;
  agreement.cntId = cntId;
  agreement.code = code;
  agreement.id = id;
  if (!Sm2TemporaryKey(&agreement.temporary, &agreement.point)) return Sw(kSwFailure);
  uint32_t handle = 0;
  do {
    handle = state.nextAgreement++;
  } while (handle == 0 || state.agreements.count(handle));
  // This reads the point from the record and so must precede the move in the next line.
  answer.data = TemporaryAnswer(agreement.point, handle);
  state.agreements[handle] = std::move(agreement);
  return answer;
}

// 80 84: appId cntId code[4] key(initiator) key(initiator's temporary)
// initiatorIdLength[4] initiatorId ownIdLength[4] ownId.
VtResponse AgreementDataAndKey(const VtApdu& command, VtCardState& state) {
  // The responder has both of the initiator's points already, so the key is derived within this
  // one command and no agreement record is kept.
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t code = in.Be(4);
  const Bytes initiator = AgreementKey(in);
  const Bytes initiatorTemp = AgreementKey(in);
  const Bytes initiatorId = in.Take(in.Be(4));
  const Bytes ownId = in.Take(in.Be(4));
  if (!in.AtEnd() || initiator.size() != 64 || initiatorTemp.size() != 64) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = KeyContainer(state, appId, cntId, true, &answer);
  if (!container) return answer;
  Bytes d, own, r, point;
  const std::size_t length = KeptLength(code);
  if (!length || !ExchangeSm2(*container, &d, &own)) return Sw(kSwWrongData);
  if (!Sm2TemporaryKey(&r, &point)) return Sw(kSwFailure);
  // The Z values go in with the initiator's first and the responder's second, here and in
  // AgreementFinish. If the order differed between the two, the sides would derive different keys.
  Bytes key = Sm2AgreedKey(d, r, point, initiator, initiatorTemp, Sm2Z(initiatorId, initiator),
                           Sm2Z(ownId, own), length);
  OPENSSL_cleanse(d.data(), d.size());
  OPENSSL_cleanse(r.data(), r.size());
  if (key.empty()) return Sw(kSwWrongData);
  answer.data = TemporaryAnswer(point, Keep(state, appId, cntId, code, key));
  OPENSSL_cleanse(key.data(), key.size());
  return answer;
}

// 80 86: appId cntId agreementHandle[4] key(responder) key(responder's
// temporary) idLength[4] responderId.
VtResponse AgreementFinish(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2)), cntId = static_cast<uint16_t>(in.Be(2));
  const uint32_t handle = in.Be(4);
  const Bytes responder = AgreementKey(in);
  const Bytes responderTemp = AgreementKey(in);
  const Bytes responderId = in.Take(in.Be(4));
  if (!in.AtEnd() || responder.size() != 64 || responderTemp.size() != 64) return Sw(kSwWrongLength);
  VtResponse answer;
  VtContainer* container = KeyContainer(state, appId, cntId, true, &answer);
  if (!container) return answer;
  auto it = state.agreements.find(handle);
  if (it == state.agreements.end() || it->second.appId != appId || it->second.cntId != cntId)
    return Sw(kSwNotFound);
  // The record is taken out before the derivation, so its temporary key serves one attempt. If a
  // later step fails, the host has to begin again with AgreementData; the refusals above leave the
  // record in place.
  VtAgreement agreement = std::move(it->second);
  state.agreements.erase(it);
  Bytes d, own;
  if (!ExchangeSm2(*container, &d, &own)) return Sw(kSwWrongData);
  Bytes key = Sm2AgreedKey(d, agreement.temporary, agreement.point, responder, responderTemp,
                           Sm2Z(agreement.id, own), Sm2Z(responderId, responder),
                           KeptLength(agreement.code));
  OPENSSL_cleanse(d.data(), d.size());
  OPENSSL_cleanse(agreement.temporary.data(), agreement.temporary.size());
  if (key.empty()) return Sw(kSwWrongData);
  // The handle is widened to four bytes here, while the create and import commands answer with
  // two: handle 5 goes out as 00 00 00 05.
  AppendBe(answer.data, Keep(state, appId, cntId, agreement.code, key), 4);
  OPENSSL_cleanse(key.data(), key.size());
  return answer;
}

}  // namespace

void RegisterSessionKeyCommands(VtToken& token) {
  VtCommandDispatch& d = token.dispatch();
  d.Register(0x5A, RsaCreate);
  d.Register(0x5C, RsaExport);
  d.Register(0x78, Sm2Create);
  d.Register(0x80, Sm2Export);
  d.Register(0xA0, ImportWrapped);
  d.Register(0xA2, ImportPlain);
  d.Register(0xC4, CloseHandle);
  // Start, update and final of each operation belong together: A4, A8, AA encrypt, AC, B0, B2
  // decrypt, and BC, C0, C2 compute the MAC. Each registration is its own template instance, and
  // the operation number ties the three to one another through the key's state.
  d.Register(0xA4, Start<kOpEncrypt>);
  d.Register(0xAC, Start<kOpDecrypt>);
  d.Register(0xBC, Start<kOpMac>);
  d.Register(0xA8, Step<kOpEncrypt, false>);
  d.Register(0xAA, Step<kOpEncrypt, true>);
  d.Register(0xB0, Step<kOpDecrypt, false>);
  d.Register(0xB2, Step<kOpDecrypt, true>);
  d.Register(0xC0, Step<kOpMac, false>);
  d.Register(0xC2, Step<kOpMac, true>);
  d.Register(0x82, AgreementData);
  d.Register(0x84, AgreementDataAndKey);
  d.Register(0x86, AgreementFinish);
}

}  // namespace vt
