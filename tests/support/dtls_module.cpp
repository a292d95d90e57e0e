// A module for the peer role "dtls-exit" (peer_dtls.cpp): loaded with
// dlopen, so its thread-local block is made by the loader on first use, one
// block per thread, from the process's malloc. Its size makes that block
// fill one allocator chunk of a page exactly when the sanitizer's redzones
// are at their least (redzone=16:max_redzone=16), so the block starts 16
// bytes into a page.
#include <cstdlib>
#include <cstring>

namespace {
thread_local char t_block[4080];
}  // namespace

// Uses the block, and keeps a heap block that only the thread-local block
// holds: the leak check must see it as reachable.
extern "C" __attribute__((visibility("default"))) int KvTestTouchDynamicTls() {
  void* held = std::malloc(64);
  if (!held) return 0;
  std::memcpy(t_block + 8, &held, sizeof held);
  t_block[0] = 1;
  return 1;
}
