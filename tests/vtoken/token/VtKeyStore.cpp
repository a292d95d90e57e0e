// Key store of the containers, on OpenSSL directly.
#include "VtKeyStore.h"

#include <openssl/crypto.h>

#include "VtCipher.h"
#include "VtCosCommon.h"

namespace vt {

namespace {

using Bytes = std::vector<uint8_t>;

// clear() alone would only drop the size and leave the old key bytes in the buffer, so they are
// overwritten first, while size() still covers them.
void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Type and bit lengths of the container information follow the pairs: the
// type is the newest pair's (newest: the algorithm of a pair just stored, 0
// after a removal), else that of a pair that stays.
void UpdateInformation(VtContainer& c, uint8_t newest = 0) {
  // Either half keeps a pair alive; only one with neither is reset, and that must come before its
  // bits and algorithm are read below.
  const auto present = [](const VtKeyPair& p) { return !p.publicDer.empty() || !p.privateDer.empty(); };
  if (!present(c.signKey)) c.signKey = VtKeyPair();
  if (!present(c.exchangeKey)) c.exchangeKey = VtKeyPair();
  c.signBits = c.signKey.bits;
  c.exchangeBits = c.exchangeKey.bits;
  // Example: an SM2 signature pair stored beside an RSA exchange pair makes the type 2. Once the
  // signature pair is removed, 2 matches neither pair and the type falls back to the exchange
  // pair's 1.
  if (newest)
    c.type = newest;
  else if (c.type != c.signKey.algorithm && c.type != c.exchangeKey.algorithm)
    c.type = c.signKey.algorithm ? c.signKey.algorithm : c.exchangeKey.algorithm;
}

}  // namespace

VtKeyPair& KeyOf(VtContainer& container, uint8_t spec) {
  // Any value but 2 selects the exchange pair, 0 included; the range is not checked here.
  return spec == kSpecSignature ? container.signKey : container.exchangeKey;
}

// The checks run in the order application, container, PIN, so an unknown container answers 6A88
// even when the PIN is not verified.
VtContainer* KeyContainer(VtCardState& state, uint16_t appId, uint16_t cntId, bool needPin,
                          VtResponse* refusal) {
  VtApplication* app = CommandApplication(state, appId, refusal);
  if (!app) return nullptr;
  VtContainer* container = ContainerById(*app, cntId);
  if (!container) {
    *refusal = Sw(kSwNotFound);
    return nullptr;
  }
  if (needPin && !state.keysWithoutPin && !state.Allows(appId, kRightUser)) {
    *refusal = Sw(kSwSecurity);
    return nullptr;
  }
  return container;
}

void StoreKey(VtContainer& container, uint8_t spec, EVP_PKEY* key, bool withPrivate) {
  VtKeyPair& pair = KeyOf(container, spec);
  // The old private half goes even when only a public key is stored; otherwise it would stay
  // beside a public half it does not belong to.
  Wipe(pair.privateDer);
  pair.algorithm = IsSm2(key) ? kAlgSm2 : kAlgRsa;
  pair.bits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
  pair.publicDer = PublicDer(key);
  if (withPrivate) pair.privateDer = PrivateDer(key);
  UpdateInformation(container, pair.algorithm);
}

void ClearKeyHalves(VtContainer& container, uint8_t spec, bool publicHalf, bool privateHalf) {
  VtKeyPair& pair = KeyOf(container, spec);
  if (publicHalf) pair.publicDer.clear();
  if (privateHalf) Wipe(pair.privateDer);
  // No newest algorithm is passed, so the type changes only when no remaining pair has it.
  UpdateInformation(container);
}

Pkey PrivateKeyOf(const VtKeyPair& pair) {
  return pair.privateDer.empty() ? nullptr : FromPrivateDer(pair.privateDer);
}

Pkey PublicKeyOf(const VtKeyPair& pair) {
  if (!pair.publicDer.empty()) return FromPublicDer(pair.publicDer);
  Pkey whole = PrivateKeyOf(pair);  // a private half alone still names its public key
  return whole ? FromPublicDer(PublicDer(whole.get())) : nullptr;
}

VtResponse GenerateKey(const VtCardState& state, VtContainer& container, uint8_t spec,
                       uint8_t algorithm, uint32_t bits) {
  Pkey key;
  if (algorithm == kAlgRsa && (bits == 1024 || bits == 2048 || bits == 4096)) {
    state.LongWork();  // the prime search: the host polls meanwhile
    key = NewRsaKey(bits);
  } else if (algorithm == kAlgSm2 && bits == 256) {
    key = NewSm2Key();
  } else {
    return Sw(kSwWrongData);
  }
  // StoreKey comes last, so a failed generation leaves the container's present pair untouched.
  if (!key) return Sw(kSwFailure);
  VtResponse answer;
  answer.data = algorithm == kAlgRsa ? RsaModulus(key.get()) : Sm2Point(key.get());
  StoreKey(container, spec, key.get(), true);
  return answer;
}

Pkey UsableKey(VtContainer& container, uint8_t spec, uint8_t algorithm, VtResponse* refusal) {
  const VtKeyPair& pair = KeyOf(container, spec);
  Pkey key = PrivateKeyOf(pair);
  if (!key) {
    *refusal = Sw(kSwNotFound);
    return nullptr;
  }
  // The missing key is tested first, so an absent private half gives 6A88 whatever algorithm was
  // asked.
  if (algorithm && pair.algorithm != algorithm) {
    *refusal = Sw(kSwWrongData);
    return nullptr;
  }
  return key;
}

// Empty when no public key can be had from either half. For SM2 the answer is 4 + 64 = 68 bytes;
// only RSA has the exponent appended.
Bytes PublicKeyAnswer(const VtKeyPair& pair) {
  Pkey key = PublicKeyOf(pair);
  if (!key) return {};
  Bytes answer;
  AppendBe(answer, pair.bits, 4);
  const Bytes body = pair.algorithm == kAlgSm2 ? Sm2Point(key.get()) : RsaModulus(key.get());
  answer.insert(answer.end(), body.begin(), body.end());
  if (pair.algorithm == kAlgRsa) {
    const Bytes e = RsaExponent4(key.get());
    answer.insert(answer.end(), e.begin(), e.end());
  }
  return answer;
}

bool UnwrapSessionKey(VtContainer& container, uint8_t unwrapSpec, uint32_t algorithm,
                      const Bytes& wrapped, Bytes* key) {
  key->clear();
  VtResponse ignored;
  Pkey unwrapping = UsableKey(container, unwrapSpec, 0, &ignored);
  if (!unwrapping) return false;
  const bool ok = IsSm2(unwrapping.get()) ? Sm2Decrypt(unwrapping.get(), wrapped, key)
                                           : RsaPrivateDecrypt(unwrapping.get(), wrapped, key);
  // The empty test matters should the code's key length be 0: an empty result would then pass the
  // comparison.
  if (ok && key->size() == VtCodeKeyLength(algorithm) && !key->empty()) return true;
  Wipe(*key);
  return false;
}

Pkey OpenEnvelopedRsa(uint32_t algorithm, const Bytes& sessionKey, const Bytes& enciphered,
                      uint32_t bits) {
  Bytes der;
  if (!VtCodeDecrypt(algorithm, sessionKey, enciphered, true, &der)) return nullptr;
  Pkey key = FromPrivateDer(der);
  Wipe(der);
  // The announced size must be a supported one and also the key's real one: a 2048-bit key
  // announced as 1024 is refused.
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1 || (bits != 1024 && bits != 2048 && bits != 4096) ||
      EVP_PKEY_get_bits(key.get()) != static_cast<int>(bits))
    return nullptr;
  return key;
}

Pkey OpenEnvelopedSm2(uint32_t algorithm, const Bytes& sessionKey, const Bytes& enciphered,
                      const Bytes& publicXy) {
  Bytes d;
  if (enciphered.size() != 32 || !VtCodeDecrypt(algorithm, sessionKey, enciphered, false, &d))
    return nullptr;
  // Sm2FromPrivate gets a bare pointer without a length, so the 32 bytes must be assured before
  // the call.
  Pkey key = d.size() == 32 ? Sm2FromPrivate(d.data()) : nullptr;
  Wipe(d);
  // Without padding, a wrong session key can still yield 32 bytes; comparing the derived point
  // with the given one is what catches it.
  if (!key || Sm2Point(key.get()) != publicXy) return nullptr;
  return key;
}

// The target is written only after the envelope has opened and fitted, so a refusal changes
// nothing. targetSpec may equal unwrapSpec, since the unwrapping key has done its work before
// StoreKey replaces it.
uint16_t ImportRsaEnvelope(VtContainer& container, uint8_t targetSpec, uint8_t unwrapSpec,
                           uint32_t algorithm, const Bytes& wrapped, uint32_t bits,
                           const Bytes& enciphered) {
  Bytes sessionKey;
  if (!UnwrapSessionKey(container, unwrapSpec, algorithm, wrapped, &sessionKey)) return kSwWrongData;
  Pkey key = OpenEnvelopedRsa(algorithm, sessionKey, enciphered, bits);
  // Wiped before the result is tested, so the refusal path clears the session key too.
  Wipe(sessionKey);
  if (!key) return kSwWrongData;
  StoreKey(container, targetSpec, key.get(), true);
  return kSwOk;
}

uint16_t ImportSm2Envelope(VtContainer& container, uint8_t targetSpec, uint8_t unwrapSpec,
                           uint32_t algorithm, const Bytes& wrapped, const Bytes& publicXy,
                           const Bytes& encPrivate) {
  Bytes sessionKey;
  if (!UnwrapSessionKey(container, unwrapSpec, algorithm, wrapped, &sessionKey)) return kSwWrongData;
  Pkey key = OpenEnvelopedSm2(algorithm, sessionKey, encPrivate, publicXy);
  Wipe(sessionKey);
  if (!key) return kSwWrongData;
  // The stored public half is derived from the opened private value, not copied from publicXy; the
  // two were already found equal.
  StoreKey(container, targetSpec, key.get(), true);
  return kSwOk;
}

}  // namespace vt
