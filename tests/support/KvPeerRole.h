// Roles of the peer program. Each peer_*.cpp file registers its roles with
// KV_PEER_ROLE; the program runs the role named by its first argument with the
// remaining arguments. Roles report on stdout, one result per line, and read
// commands from stdin where they need them.
#ifndef KV_PEER_ROLE_H
#define KV_PEER_ROLE_H

namespace kvtest {

using PeerRoleFn = int (*)(int argc, char** argv);

struct PeerRoleRegistration {
  PeerRoleRegistration(const char* name, PeerRoleFn fn);
};

}  // namespace kvtest

#define KV_PEER_ROLE_CAT2(a, b) a##b
#define KV_PEER_ROLE_CAT(a, b) KV_PEER_ROLE_CAT2(a, b)
#define KV_PEER_ROLE(name, fn) \
  static ::kvtest::PeerRoleRegistration KV_PEER_ROLE_CAT(kvPeerRole_, __LINE__)(name, fn)

#endif
