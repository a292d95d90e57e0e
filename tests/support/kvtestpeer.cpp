// Peer program for tests that need a real second process. The first argument
// names the role; each role prints its results on stdout, one per line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvCore.h"

namespace {

int PrintRandom(int argc, char** argv) {
  const unsigned n = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 16;
  std::string hex;
  u8 byte = 0;
  for (unsigned i = 0; i < n; ++i) {
    KvGetRand(&byte, 1);
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  std::printf("%s\n", hex.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kvtestpeer ROLE [ARGS]\n");
    return 2;
  }
  const std::string role = argv[1];
  if (role == "rand") return PrintRandom(argc, argv);
  std::fprintf(stderr, "kvtestpeer: unknown role %s\n", role.c_str());
  return 2;
}
