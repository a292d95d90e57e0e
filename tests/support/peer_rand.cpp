// Peer roles of the random helpers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KvCore.h"
#include "KvPeerRole.h"

namespace {

// rand [N]: prints N random bytes (default 16) in hexadecimal.
int PrintRandom(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 16;
  std::vector<u8> bytes(n);
  KvGetRand(bytes.data(), n);
  std::string hex;
  for (u8 b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::printf("%s\n", hex.c_str());
  return 0;
}

}  // namespace

KV_PEER_ROLE("rand", PrintRandom);
