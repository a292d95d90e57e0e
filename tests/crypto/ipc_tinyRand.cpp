// The library generator across processes: processes started together draw
// different bytes, a process without an OS source fails cleanly, the pool
// survives a thread cancelled inside it, and the pool is gone after its exit
// handler.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace {

std::map<std::string, std::string> ReadReport(kvtest::Peer& peer) {
  std::map<std::string, std::string> values;
  for (std::string line = peer.ReadLine(); !line.empty(); line = peer.ReadLine()) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST(TinyRandProcesses, ProcessesStartedTogetherDrawDifferentBytes) {
  constexpr int kProcesses = 6;
  std::vector<std::unique_ptr<kvtest::Peer>> peers;
  for (int i = 0; i < kProcesses; ++i)
    peers.push_back(std::make_unique<kvtest::Peer>(std::vector<std::string>{"rand", "32"}));
  std::set<std::string> draws;
  for (auto& peer : peers) {
    const std::string hex = peer->ReadLine();
    ASSERT_EQ(hex.size(), 64u) << hex;
    draws.insert(hex);
    EXPECT_EQ(peer->Wait(), 0);
  }
  EXPECT_EQ(draws.size(), static_cast<size_t>(kProcesses));
}

// Two children made from one seeded pool, with the process id and the clock
// equal in parent and children (as in separate PID namespaces within one
// microsecond, forked by a namespace's init): each must take fresh bytes from
// the OS before it draws, or both hand out the same bytes, which as signature
// nonces give away the key. The raw clone runs no fork handler. The parent
// keeps its seeding: it draws on without an OS source.
TEST(TinyRandProcesses, ForkedChildrenWithEqualIdAndClockDrawDifferentBytes) {
  for (const char* mode : {"fork", "clone"}) {
    kvtest::Peer peer({"rand-fork", "32", mode});
    std::vector<std::string> draws;
    for (int i = 0; i < 2; ++i) draws.push_back(peer.ReadLine());
    EXPECT_EQ(peer.ReadLine(), "parent=00000000") << mode;
    EXPECT_EQ(peer.Wait(), 0) << mode;
    for (const std::string& line : draws)
      ASSERT_EQ(line.substr(0, 15), "child=00000000 ") << mode << ": " << line;
    EXPECT_EQ(draws[0].size(), 15u + 64u) << mode;
    EXPECT_NE(draws[0], draws[1]) << mode << ": both children drew the parent's next bytes";
  }
}

// A child that cannot read the OS has no entropy of its own: its draws fail
// rather than hand out what the parent's pool would give next.
TEST(TinyRandProcesses, ForkedChildWithoutAnOsSourceFailsToDraw) {
  kvtest::Peer peer({"rand-fork", "16", "no-os"});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(peer.ReadLine().substr(0, 15), "child=E0600018 ");
  EXPECT_EQ(peer.ReadLine(), "parent=00000000");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(TinyRandProcesses, WithoutAnOsSourceDrawsFailCleanly) {
  kvtest::Peer peer({"rand-no-os"});
  const auto report = ReadReport(peer);
  EXPECT_EQ(peer.Wait(), 0);
  const std::map<std::string, std::string> want = {
      {"ex", "E0600018"},           {"bytes", "E0600018"},  {"afterHelpers", "E0600018"},
      {"status", "0"},              {"uuid", ""},           {"seed", "00000000"},
      {"seededBytes", "00000000"},  {"seededEx", "E0600018"},
  };
  EXPECT_EQ(report, want);
}

// A fresh process, so that the first draw polls under the pool's lock.
TEST(TinyRandProcesses, ThreadCancelledWhilePollingLeavesThePoolUsable) {
  kvtest::Peer peer({"rand-cancel-in-poll"});
  const auto report = ReadReport(peer);
  EXPECT_EQ(report, (std::map<std::string, std::string>{{"cancelled", "1"}, {"after", "1"}}))
      << "a later draw blocks on a lock the cancelled thread never released";
  if (report.count("after")) {
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST(TinyRandProcesses, PoolIsGoneAfterItsExitHandler) {
  kvtest::Peer peer({"rand-after-exit"});
  const auto report = ReadReport(peer);
  EXPECT_EQ(peer.Wait(), 0);
  const std::map<std::string, std::string> want = {
      {"before", "00000000"}, {"bytes", "0"}, {"tiny", "E0600018"}, {"status", "0"}};
  EXPECT_EQ(report, want);
}

}  // namespace
