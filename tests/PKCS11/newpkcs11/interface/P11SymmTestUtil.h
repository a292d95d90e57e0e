// Shared by the block-cipher suites on the virtual token.
#ifndef P11_SYMM_TEST_UTIL_H
#define P11_SYMM_TEST_UTIL_H

#include <cstdio>
#include <string>

namespace p11symmtest {

// The instruction bytes of a token's command log, "33 a4 a8 " and so on.
template <typename Records>
std::string InsLog(const Records& records) {
  std::string out;
  for (const auto& c : records) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", c.ins);
    out += hex;
  }
  return out;
}

}  // namespace p11symmtest

#endif
