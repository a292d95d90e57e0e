/* A value that is wiped whatever way its scope ends: key records, PIN
 * answers, dialog requests and decrypted blocks leave nothing behind on any
 * path. */
#ifndef KV_WIPED_H
#define KV_WIPED_H

#include "KvCore.h"

#ifdef __cplusplus
namespace kv {

template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { Wipe(); }
  void Wipe() { KvMemSafeClear(&value, sizeof value); }
};

}  // namespace kv
#endif

#endif
