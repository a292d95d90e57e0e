// Peer program for tests that need a real second process:
//   kvtestpeer ROLE [ARGS...]
#include <cstdio>
#include <map>
#include <string>

#include "KvPeerRole.h"

namespace kvtest {

namespace {
std::map<std::string, PeerRoleFn>& Roles() {
  static std::map<std::string, PeerRoleFn> roles;
  return roles;
}
}  // namespace

PeerRoleRegistration::PeerRoleRegistration(const char* name, PeerRoleFn fn) {
  Roles()[name] = fn;
}

}  // namespace kvtest

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kvtestpeer ROLE [ARGS]\n");
    return 2;
  }
  const auto& roles = kvtest::Roles();
  const auto it = roles.find(argv[1]);
  if (it == roles.end()) {
    std::fprintf(stderr, "kvtestpeer: unknown role %s\n", argv[1]);
    return 2;
  }
  // The role sees its own name as argv[0].
  return it->second(argc - 1, argv + 1);
}
