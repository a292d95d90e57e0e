// Key store of the containers: the two key pairs of a container made,
// imported, read and used on OpenSSL, and the look-ups and the access rule
// that every key command shares. The token's rules are written in
// VtCardState.h.
#ifndef VT_KEY_STORE_H
#define VT_KEY_STORE_H

#include <cstdint>
#include <vector>

#include "VtApdu.h"
#include "VtCardState.h"
#include "VtPkey.h"

namespace vt {

constexpr uint16_t kSwNothingThere = 0x6A93;

constexpr uint8_t kSpecExchange = 1;
constexpr uint8_t kSpecSignature = 2;
constexpr uint8_t kAlgRsa = 1;
constexpr uint8_t kAlgSm2 = 2;

// The key pair of key spec 1 (exchange) or 2 (signature).
VtKeyPair& KeyOf(VtContainer& container, uint8_t spec);

// The container of a key command: application known and open, container
// known (6A88 otherwise). With needPin, the user PIN must be verified in the
// application (6982), unless a switch lifts that.
VtContainer* KeyContainer(VtCardState& state, uint16_t appId, uint16_t cntId, bool needPin,
                          VtResponse* refusal);

// Stores a key (the public half alone when withPrivate is false) as the
// pair of the key spec and brings the container information up to date.
void StoreKey(VtContainer& container, uint8_t spec, EVP_PKEY* key, bool withPrivate);
// Removes halves of a pair; the container information follows.
void ClearKeyHalves(VtContainer& container, uint8_t spec, bool publicHalf, bool privateHalf);

// A new key of the key spec: RSA of 1024, 2048 or 4096 bits, or SM2 (256).
// The answer: the modulus, or X then Y. 6A80 for another size. RSA takes
// long (the state's LongWork).
VtResponse GenerateKey(const VtCardState& state, VtContainer& container, uint8_t spec,
                       uint8_t algorithm, uint32_t bits);

// The halves of a stored pair as OpenSSL keys; null when absent.
Pkey PrivateKeyOf(const VtKeyPair& pair);
Pkey PublicKeyOf(const VtKeyPair& pair);

// The private half a key command uses: 6A88 when the pair has none, 6A80
// when its algorithm is not the one asked (0: either).
Pkey UsableKey(VtContainer& container, uint8_t spec, uint8_t algorithm, VtResponse* refusal);

// Public key answer of 80 88: u32 bit length, then the modulus and the
// exponent (4 bytes), or X then Y.
std::vector<uint8_t> PublicKeyAnswer(const VtKeyPair& pair);

// The envelope's session key: the wrapped key opened with the private key
// of unwrapSpec (RSA PKCS#1 v1.5, or an SM2 cipher x || y || hash || cipher)
// and checked against the key length of the algorithm code.
bool UnwrapSessionKey(VtContainer& container, uint8_t unwrapSpec, uint32_t algorithm,
                      const std::vector<uint8_t>& wrapped, std::vector<uint8_t>* key);

// The enveloped RSA private key: the DER RSAPrivateKey (PKCS#1 or PKCS#8)
// enciphered with the session key under the algorithm code, PKCS#7 padding,
// an RSA key of the bits given (1024, 2048 or 4096). Null when anything does
// not open or fit.
Pkey OpenEnvelopedRsa(uint32_t algorithm, const std::vector<uint8_t>& sessionKey,
                      const std::vector<uint8_t>& enciphered, uint32_t bits);
// The enveloped SM2 private value: 32 bytes enciphered with the session key
// under the algorithm code, no padding; public X || Y must match it.
Pkey OpenEnvelopedSm2(uint32_t algorithm, const std::vector<uint8_t>& sessionKey,
                      const std::vector<uint8_t>& enciphered, const std::vector<uint8_t>& publicXy);

// Enveloped imports into the pair of targetSpec, the session key opened
// with the private key of unwrapSpec; the status word (9000, or 6A80 for an
// envelope that does not open or fit).
uint16_t ImportRsaEnvelope(VtContainer& container, uint8_t targetSpec, uint8_t unwrapSpec,
                           uint32_t algorithm, const std::vector<uint8_t>& wrapped, uint32_t bits,
                           const std::vector<uint8_t>& enciphered);
// wrapped: x || y || hash || cipher; publicXy: X || Y (64 bytes).
uint16_t ImportSm2Envelope(VtContainer& container, uint8_t targetSpec, uint8_t unwrapSpec,
                           uint32_t algorithm, const std::vector<uint8_t>& wrapped,
                           const std::vector<uint8_t>& publicXy, const std::vector<uint8_t>& encPrivate);

}  // namespace vt

#endif
