// dtls-exit MODULE: loads MODULE (dtls_module.cpp), uses its thread-local
// storage on the main thread, says "touched" and returns, so that the
// sanitizer's leak check runs at the end of a process whose main thread holds
// a loaded module's dynamic thread-local block.
#include <dlfcn.h>

#include <cstdio>

#include "KvPeerRole.h"

namespace {

int DynamicTlsExitRole(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dtls-exit MODULE\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW);
  if (!module) {
    std::fprintf(stderr, "dtls-exit: %s\n", dlerror());
    return 1;
  }
  const auto touch = reinterpret_cast<int (*)()>(dlsym(module, "KvTestTouchDynamicTls"));
  if (!touch || touch() != 1) return 1;
  std::printf("touched\n");
  // The module stays loaded: its block is the main thread's until the end.
  return 0;
}

}  // namespace

KV_PEER_ROLE("dtls-exit", DynamicTlsExitRole);
