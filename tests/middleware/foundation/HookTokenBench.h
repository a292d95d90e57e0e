// What the hook suites on the real slot layer share: a virtual token with one
// application (user and SO PIN set, both still initial), and the build
// profile, which a test may change, given back as it was.
#ifndef KV_HOOK_TOKEN_BENCH_H
#define KV_HOOK_TOKEN_BENCH_H

#include <gtest/gtest.h>

#include <string>

#include "KvProfile.h"
#include "SlotLayerFixture.h"

namespace hooktoken {

inline const std::string kSo = "87654321", kUser = "123456", kApp = "HOOKAPP";
constexpr u32 kUserTries = 6;

inline const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
inline u32 L(const std::string& s) { return static_cast<u32>(s.size()); }
// The token's refusal of a wrong PIN, with the tries left in its last digit.
inline bool IsWrongPin(u32 rv) { return (rv & 0xFFFFFFF0u) == 0xE06163C0u; }

class TokenBench {
 protected:
  // Starts the bench and keeps the profile.
  void StartBench() {
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    BlkProfileTag* profile = nullptr;
    ASSERT_EQ(LoadConfig(&profile), 0u);
    profile_ = profile;
    saved_ = *profile;
  }
  // Plugs the token and makes its application; the slot layer runs.
  void PlugToken() {
    ASSERT_NO_FATAL_FAILURE(
        slottest::PlugTokenWithApp(bench_, kApp, kSo, kUser, kUserTries, &device_, &handle_));
    slot_ = handle_ & 0xFF;
  }
  void RestoreProfile() {
    if (profile_) *profile_ = saved_;
  }

  vt::Bench bench_;
  bool started_ = false;
  BlkProfileTag* profile_ = nullptr;
  BlkProfileTag saved_{};
  uint32_t device_ = 0;
  u32 handle_ = 0;
  u32 slot_ = 0;
};

}  // namespace hooktoken

#endif
