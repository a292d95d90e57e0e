// SM2 key agreement (GM/T 0003.3) on OpenSSL's EC arithmetic, as the token
// model computes it: temporary keys, the identifier hash Z and the shared
// key of either side.
#ifndef VT_SM2_AGREEMENT_H
#define VT_SM2_AGREEMENT_H

#include <cstdint>
#include <vector>

namespace vt {

// A fresh temporary key: r (32 bytes) and R = rG (X || Y); false on failure.
bool Sm2TemporaryKey(std::vector<uint8_t>* r, std::vector<uint8_t>* point);

// Z = SM3(ENTL || id || a || b || xG || yG || x || y) of a public point
// X || Y; empty on failure.
std::vector<uint8_t> Sm2Z(const std::vector<uint8_t>& id, const std::vector<uint8_t>& xy);

// The shared key of one side: d and r its own private and temporary values,
// ownTemp its temporary point, otherPublic and otherTemp the other side's
// points (all X || Y), zInitiator and zResponder in that order; klen bytes.
// Empty when a point is not on the curve or OpenSSL fails.
std::vector<uint8_t> Sm2AgreedKey(const std::vector<uint8_t>& d, const std::vector<uint8_t>& r,
                                  const std::vector<uint8_t>& ownTemp,
                                  const std::vector<uint8_t>& otherPublic,
                                  const std::vector<uint8_t>& otherTemp,
                                  const std::vector<uint8_t>& zInitiator,
                                  const std::vector<uint8_t>& zResponder, std::size_t klen);

}  // namespace vt

#endif
