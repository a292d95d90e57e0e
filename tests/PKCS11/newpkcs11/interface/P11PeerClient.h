// A client process of the user (the kvp11peer program) that process tests
// drive line by line, and the hold of one of its call's commands at the
// virtual token.
#ifndef KV_TESTS_P11_PEER_CLIENT_H
#define KV_TESTS_P11_PEER_CLIENT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KvTestSupport.h"
#include "VtBench.h"

namespace p11test {

class PeerClient {
 public:
  PeerClient() : peer_(std::vector<std::string>{}, KV_P11_PEER_PATH) {}
  ~PeerClient() {
    peer_.WriteLine("quit");
    EXPECT_EQ(peer_.Wait(), 0);
  }
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;
  std::string Ask(const std::string& line) {
    Send(line);
    return Answer();
  }
  void Send(const std::string& line) { peer_.WriteLine(line); }
  std::string Answer(int timeoutMs = kvtest::kHangGuardMs) { return peer_.ReadLine(timeoutMs); }
  // Started, with a session of its own, logged in with the user PIN.
  void LogIn(const std::string& userPin) {
    ASSERT_EQ(Ask("init"), "0");
    ASSERT_EQ(Ask("open"), "0");
    ASSERT_EQ(Ask("login " + userPin), "0");
  }

 private:
  kvtest::Peer peer_;
};

// Bytes as the client's commands take them.
inline std::string PeerHex(const std::vector<unsigned char>& bytes) {
  std::string text;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// Sends the call with the token holding its command number held (the
// commands before it run as they come; ran: the held one runs and only its
// answer waits). True once the token holds it; false when the call answered
// before it came to that command: *early is that answer, and the hold left
// over takes its release, so that it holds nothing. Client: a PeerClient, or
// any client with its Send and Answer.
template <typename Client>
bool HoldCommandOf(vt::Bench& bench, uint32_t device, Client& client, uint32_t held, bool ran,
                   const std::string& call, std::string* early) {
  EXPECT_EQ(bench.InjectFault(device, vt::Fault::kHoldAnswer, ran ? 1 : 0, held + 1), 0);
  if (held > 0) {
    EXPECT_EQ(bench.InjectFault(device, vt::Fault::kReleaseAnswer, 0, held), 0);
  }
  client.Send(call);
  early->clear();
  bool holding = false;
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    holding = bench.AwaitsRelease(device);
    if (!holding) *early = client.Answer(20);
    return holding || !early->empty();
  }));
  if (!holding) {
    EXPECT_EQ(bench.InjectFault(device, vt::Fault::kReleaseAnswer, 0, 1), 0);
  }
  return holding;
}

}  // namespace p11test

#endif
