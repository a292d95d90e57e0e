// Pieces the card-OS command files share.
#include "VtCosCommon.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace vt {

// A field with no NUL gives all width bytes, because std::find then returns the end; a leading NUL
// gives an empty string.
std::string FieldText(const uint8_t* field, std::size_t width) {
  const uint8_t* end = std::find(field, field + width, 0);
  return std::string(field, end);
}

VtKey PinKey(const uint8_t* pin, std::size_t length) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(pin, length, digest);
  VtKey key;
  std::memcpy(key.data(), digest, key.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

std::vector<uint8_t> KeyBytes(const VtKey& key) { return std::vector<uint8_t>(key.begin(), key.end()); }

VtApplication* CommandApplication(VtCardState& state, uint16_t id, VtResponse* refusal) {
  VtApplication* app = state.FindApplication(id);
  if (!app) {
    *refusal = Sw(kSwNotFound);
    return nullptr;
  }
  // Checked after the look-up, so an unknown id answers kSwNotFound even when relaxed; relaxed
  // waives only the need to be open.
  if (!state.relaxed && !state.openApplications.count(id)) {
    *refusal = Sw(kSwConditions);
    return nullptr;
  }
  return app;
}

VtContainer* ContainerById(VtApplication& app, uint16_t id) {
  for (auto& [name, container] : app.containers)
    if (container.id == id) return &container;
  return nullptr;
}

VtResponse WrongPin(VtCardState& state, VtPin& pin, uint16_t id) {
  // The counter stops at 0 instead of wrapping to 255.
  if (pin.tries > 0) --pin.tries;
  if (id != 0) state.security.erase(id);
  // The low nibble holds at most 15: 2 tries left answer 63C2, 200 left answer 63CF.
  return Sw(static_cast<uint16_t>(kSwWrongPinBase | std::min<uint8_t>(pin.tries, 15)));
}

}  // namespace vt
