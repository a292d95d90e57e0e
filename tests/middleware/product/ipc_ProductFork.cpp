// A child forked by a client of the installed token library initialises the
// library and logs in as a process of its own, and its parent then ends
// (kvproductfork, a C program with nothing but the dynamic loader): by
// exit(0), by C_Finalize while it lives on, or by exit(0) or _exit(0) right
// after the fork while four of its threads are inside C_Sign, as a program
// does that puts itself in the background (_exit stops them wherever they
// are, in the middle of sending a command too). The child signs before the
// parent's end and again after it, both times with CKR_OK. A child forked
// while its parent holds the token through SKF_LockDev returns from
// C_Initialize before the parent lets go, and from C_Finalize too, leaving
// its parent's login alone.
// A child that starts only after its parent's end (it holds no share of the
// application then) neither closes the application that another process of
// the user logged in to since at its own end, nor loses its own login to
// that process's end. A child started while its parent held SKF_LockDev
// counts its share in at its next call that takes the slot's lock, and one
// whose first calls are SKF calls on what it inherited counts its share
// once: the application stays open while either lives and is closed on the
// token when both have ended, also when the child never starts the library
// and just exits. A parent that logged in through SKF and ends right after
// the fork, before its child has made a call (also once the child's start
// found the parent's SKF_LockDev in the way), leaves the application and
// its login to the child, and a child that ends, dies or execs first keeps
// nothing open; one that dies or execs after its parent's end leaves the
// application to the next process of the user, whose first access closes
// it, and one that unloads the library keeps nothing of the token state's
// hold file. A child that logged in ends at once while a sibling
// process holds the token through SKF_LockDev, and its share is not left
// counted: the application is closed on the token at the sibling's release.
// Every step waits for the processes' answer lines.
// And children forked while another thread of their parent starts and stops
// the library each start it, log in, sign and end within a bound, none
// waiting for ever; a child forked while another thread's open
// of the token waits for the token's device information logs in and signs,
// and so does one whose prepare steps ran before another thread began the
// first C_Initialize of the library's load.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KvForkedChildren.h"
#include "KvTestSupport.h"
#include "P11ClientFixture.h"
#include "ProductClientFixture.h"
#include "SkfClientPeer.h"
#include "kvproductck.h"

namespace {

struct Ending {
  const char* how;    // exit, final, daemon or detach
  const char* login;  // whether the parent logs in: login or nologin
};

constexpr Ending kEndings[] = {{"exit", "nologin"},  {"exit", "login"}, {"final", "nologin"},
                               {"final", "login"},   {"daemon", "login"},
                               {"detach", "login"}};
constexpr int kRunsEach = 4;

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.how << " " << ending.login; }

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The signers' key is made and the test's own slot layer lets go of the
// token: the parent and its child are then its only users.
using ProductForkTest = producttest::ProductSignersTest;

class ProductFork : public ProductForkTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ProductFork, ChildSignsAfterItsParentsEnd) {
  const Ending& ending = GetParam();
  const std::string how = ending.how;
  for (int run = 0; run < kRunsEach; ++run) {
    const std::string what = how + " " + ending.login + ", run " + std::to_string(run);
    kvtest::Peer parent({KV_P11_MODULE_PATH, ending.how, ending.login, p11clients::kUser},
                        KV_PRODUCT_FORK_PATH);
    // The daemon's parent ends right after the fork, while the child does its
    // part: its end is over once it is reaped.
    if (how == "daemon" || how == "detach") {
      const int status = parent.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
    }
    ASSERT_EQ(parent.ReadLine(), "child signed 0") << what;
    if (how == "exit") {
      ASSERT_EQ(parent.ReadLine(), "parent ending") << what;
      const int status = parent.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
    } else if (how == "final") {
      ASSERT_EQ(parent.ReadLine(), "parent ending 0") << what;
    }
    parent.WriteLine("go");
    EXPECT_EQ(parent.ReadLine(), "child after 0") << what;
    // The child's end closes the output that it shares with its parent.
    EXPECT_EQ(parent.ReadLine(), "") << what;
    EXPECT_TRUE(parent.AtEnd()) << what;
    if (how == "final") {
      const int status = parent.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ProductFork, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.how) + "_" + info.param.login;
                         });

// The parent holds SKF_LockDev across the fork and lets go only once its
// child has reported the end of its C_Initialize (or after 10 s without it).
// The child then logs in and signs, and signs again after its parent's exit.
TEST_F(ProductForkTest, ChildStartsWhileItsParentHoldsTheToken) {
  kvtest::Peer parent({KV_P11_MODULE_PATH, "locked", "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  const std::string started = parent.ReadLine();
  ASSERT_EQ(started.rfind("child started 0 in ", 0), 0u) << started;
  ASSERT_EQ(parent.ReadLine(), "parent unlocks after the child's start");
  ASSERT_EQ(parent.ReadLine(), "child signed 0");
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  parent.WriteLine("go");
  EXPECT_EQ(parent.ReadLine(), "child after 0");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
}

// The parent holds SKF_LockDev across the fork and lets go only once its
// child's C_Initialize and C_Finalize have both returned (or after 10 s
// without that). The parent's login is left to it: it signs after the
// child's end.
TEST_F(ProductForkTest, ChildEndsWhileItsParentHoldsTheToken) {
  kvtest::Peer parent({KV_P11_MODULE_PATH, "lockedend", "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "child ending 0");
  ASSERT_EQ(parent.ReadLine(), "parent unlocks after the child's end");
  EXPECT_EQ(parent.ReadLine(), "parent signed 0");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  const int status = parent.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

// The token's command that closes an application: the virtual token counts
// it, so the tests see when the last holder of the application let it go.
constexpr uint8_t kInsCloseApp = 0x28;

// The parent logs in through SKF and holds SKF_LockDev across the fork, so
// that its child's C_Initialize adds no share of its own; the parent lets go
// once the child has started, and the child's next call that takes the
// slot's lock (C_GetSlotInfo) counts the child in. The parent's exit then
// leaves the application open, with the login on it: the child signs with
// the container it inherited, without a login of its own, and its own end
// closes the application.
TEST_F(ProductForkTest, ChildCountsInAtItsFirstLockAfterAStartBesideItsParentsHold) {
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skfadopt", "exit", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "child started 0");
  ASSERT_EQ(parent.ReadLine(), "parent unlocks after the child's start");
  ASSERT_EQ(parent.ReadLine(), "child locked 0");
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes)
      << "the parent's end closed the application under its child";
  parent.WriteLine("go");
  EXPECT_EQ(parent.ReadLine(), "child signed 0");
  EXPECT_EQ(parent.ReadLine(), "child ending 0");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "the child's end, the last holder's, left the application open";
}

// A child whose first calls are SKF calls on what it inherited (its parent
// logged in through SKF) counts its share once, whether its parent still
// lives at its first use (childfirst: the parent's end then leaves the
// child's login, and the child signs again) or has ended before it
// (parentfirst: the parent's end leaves the application open for the child
// all the same, and the child logs in again and signs); its C_Initialize
// afterwards adds nothing, and its end, the last holder's, closes the
// application on the token. A child that never starts the library
// (childexits) gives its share back at its exit all the same.
class ProductForkSkfFirst : public ProductForkTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(ProductForkSkfFirst, ChildCountsItsShareOnce) {
  const std::string order = GetParam();
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skffirst", order, p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  const bool childFirst = order != "parentfirst";
  if (childFirst) {
    ASSERT_EQ(parent.ReadLine(), "child signed 0");
  }
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  // The parent's end never closes the application under its child, whether
  // the child has counted itself in or not yet.
  const uint32_t afterParent = closes;
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), afterParent);
  parent.WriteLine("go");
  if (childFirst) {
    EXPECT_EQ(parent.ReadLine(), "child after 0");
  } else {
    EXPECT_EQ(parent.ReadLine(), "child login 0");
    EXPECT_EQ(parent.ReadLine(), "child signed 0");
  }
  if (order == "childexits") {
    parent.WriteLine("exit");
    EXPECT_EQ(parent.ReadLine(), "child ending");
  } else {
    EXPECT_EQ(parent.ReadLine(), "child started 0");
    parent.WriteLine("final");
    EXPECT_EQ(parent.ReadLine(), "child ending 0");
  }
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), afterParent + 1)
      << "the child's end left the application open";
}

INSTANTIATE_TEST_SUITE_P(Orders, ProductForkSkfFirst,
                         ::testing::Values("childfirst", "parentfirst", "childexits"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A program that logs in through SKF, signs and goes to the background:
// the parent forks and ends at once, before its child has made a call
// (exit), once the child's C_Initialize has found the parent's SKF_LockDev
// in the way (locked), or killed (killed). The parent's end leaves the
// application open with its login: the child signs with the handles it
// inherited, without a login of its own. Once both have ended (the parent
// by exit), no share is left counted: the application is closed on the
// token. A killed parent's share stays counted, as any killed process's.
class ProductForkSkfKeeps : public ProductForkTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(ProductForkSkfKeeps, ChildSignsOnItsInheritedHandlesAfterItsParentsEnd) {
  const std::string how = GetParam();
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skfkeep", how, p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  if (how == "locked") {
    ASSERT_EQ(parent.ReadLine(), "child started 0");
    ASSERT_EQ(parent.ReadLine(), "parent unlocks after the child's start");
  }
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  if (how == "killed") {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << Describe(status);
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  }
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes)
      << "the parent's end closed the application under its child";
  parent.WriteLine("go");
  EXPECT_EQ(parent.ReadLine(), "child signed 0") << "0xa00002d: not logged in";
  parent.WriteLine("exit");
  EXPECT_EQ(parent.ReadLine(), "child ending");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  if (how != "killed") {
    EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
        << "a share was left counted once both had ended";
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ProductForkSkfKeeps,
                         ::testing::Values("exit", "locked", "killed"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Two children inherit the parent's SKF login; the parent ends, then the
// first child: neither end closes the application under the second child,
// which signs on its inherited handles without a login of its own. Its own
// end, the last, closes it on the token.
TEST_F(ProductForkTest, SecondChildSignsAfterItsParentsAndItsSiblingsEnds) {
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skfkeep", "twochildren", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  parent.WriteLine("go");
  ASSERT_EQ(parent.ReadLine(), "first child ending");
  EXPECT_EQ(parent.ReadLine(), "second child signed 0") << "0xa00002d: not logged in";
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes)
      << "an end closed the application under the second child";
  parent.WriteLine("exit");
  EXPECT_EQ(parent.ReadLine(), "child ending");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "a share was left counted once all three had ended";
}

// The mirror: the child ends first, by exit (its library's end lets go of
// what it inherited) or _exit (the kernel does), or replaces itself with a
// program that never uses the library and lives on; the parent's end then
// closes the application on the token, as its last holder's.
class ProductForkSkfChildGoes : public ProductForkTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(ProductForkSkfChildGoes, ParentsEndClosesTheApplication) {
  const std::string how = GetParam();
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skfkeep", how, p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "a child that " << how << " kept the application open";
  if (how == "exec") {
    parent.WriteLine("exit");
    EXPECT_EQ(parent.ReadLine(), "idle ending");
  }
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
}

INSTANTIATE_TEST_SUITE_P(Endings, ProductForkSkfChildGoes,
                         ::testing::Values("childends", "childdies", "exec"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The parent ends while its child holds the application, and the child
// then ends by _exit(0) (laterdies) or replaces itself with a program that
// never uses the library (laterexecs): neither runs the library's end, the
// kernel lets go of the child's hold, and the application stays open on the
// token, with its login, until the next process of the user takes the
// slot's lock. That process's first access (pkcs11-tool listing the slots)
// closes it.
class ProductForkSkfLeft : public ProductForkTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(ProductForkSkfLeft, NextProcesssFirstAccessClosesTheApplication) {
  const std::string how = GetParam();
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skfkeep", how, p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  parent.WriteLine("go");
  if (how == "laterexecs") {
    ASSERT_EQ(parent.ReadLine(), "idle started");
  } else {
    ASSERT_EQ(parent.ReadLine(), "");
    ASSERT_TRUE(parent.AtEnd());
  }
  ASSERT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes)
      << "the application was closed before the next process came";
  int toolStatus = -1;
  const std::string listed = Tool({"--list-slots"}, &toolStatus);
  ASSERT_EQ(toolStatus, 0) << listed;
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "the next process left open the application that nobody held";
  if (how == "laterexecs") {
    parent.WriteLine("exit");
    EXPECT_EQ(parent.ReadLine(), "idle ending");
    EXPECT_EQ(parent.ReadLine(), "");
    EXPECT_TRUE(parent.AtEnd());
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ProductForkSkfLeft, ::testing::Values("laterdies", "laterexecs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The descriptors of the token state's hold file that a process has open.
int HoldFileDescriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (!fds) return -1;
  int found = 0;
  while (const dirent* entry = readdir(fds)) {
    char target[PATH_MAX];
    const ssize_t n =
        readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strstr(target, "/hld.")) ++found;
  }
  closedir(fds);
  return found;
}

// A child that inherited its parent's SKF login and outlived it signs, and
// then unloads the library (dlclose) and lives on: the unloading gives back
// its share, closing the application on the token, and lets go of the token
// state's hold file, of which the child keeps no descriptor.
TEST_F(ProductForkTest, ChildsUnloadKeepsNothingOfTheHoldFile) {
  const uint32_t closes = bench_.CommandCount(device_, kInsCloseApp);
  kvtest::Peer parent({KV_P11_MODULE_PATH, "skfkeep", "unload", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "parent ending");
  const int status = parent.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  parent.WriteLine("go");
  EXPECT_EQ(parent.ReadLine(), "child signed 0");
  const std::string unloaded = parent.ReadLine();
  ASSERT_EQ(unloaded.rfind("child unloaded 0 ", 0), 0u) << unloaded;
  const pid_t child = static_cast<pid_t>(std::atoi(unloaded.c_str() + 17));
  EXPECT_EQ(HoldFileDescriptors(child), 0) << "the child kept the hold file after its unload";
  EXPECT_EQ(bench_.CommandCount(device_, kInsCloseApp), closes + 1)
      << "the child's unload left the application open";
  parent.WriteLine("exit");
  EXPECT_EQ(parent.ReadLine(), "child ending");
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
}

// The parent logs in and ends (exit or C_Finalize) before its child calls
// C_Initialize; then another process of the user logs in and signs. One of
// the two ends (by C_Finalize or exit), the child having logged in itself
// first when it is the other that ends; the one left signs again.
struct Share {
  const char* parent;  // exitfirst or finalfirst
  const char* ends;    // child or other
  const char* how;     // final or exit
};

constexpr Share kShares[] = {{"exitfirst", "child", "final"},
                             {"finalfirst", "child", "exit"},
                             {"exitfirst", "other", "exit"},
                             {"finalfirst", "other", "final"}};

void PrintTo(const Share& share, std::ostream* os) {
  *os << share.parent << " " << share.ends << " " << share.how;
}

class ProductForkShares : public ProductForkTest, public ::testing::WithParamInterface<Share> {
 protected:
  // Has `peer` (the child, or the other process) end as `how` says and waits
  // until its end is over: its output, shared with nobody left, closes.
  static void End(kvtest::Peer& peer, const std::string& who, const std::string& how,
                  const std::string& what) {
    peer.WriteLine(how);
    ASSERT_EQ(peer.ReadLine(), who + (how == "final" ? " ending 0" : " ending")) << what;
    ASSERT_EQ(peer.ReadLine(), "") << what;
    ASSERT_TRUE(peer.AtEnd()) << what;
  }
};

TEST_P(ProductForkShares, OneEndLeavesTheOthersLogin) {
  const Share& share = GetParam();
  const std::string parentEnd = share.parent;
  const std::string ends = share.ends;
  const std::string what = parentEnd + " " + ends + " " + share.how;
  kvtest::Peer parent({KV_P11_MODULE_PATH, share.parent, "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), parentEnd == "exitfirst" ? "parent ending" : "parent ending 0")
      << what;
  ASSERT_EQ(parent.ReadLine(), "child started 0") << what;
  kvtest::Peer other({KV_P11_MODULE_PATH, "other", "login", p11clients::kUser},
                     KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(other.ReadLine(), "other signed 0") << what;
  if (ends == "child") {
    End(parent, "child", share.how, what);
    if (HasFatalFailure()) return;
    other.WriteLine("sign");
    EXPECT_EQ(other.ReadLine(), "other after 0") << what;
    End(other, "other", "final", what);
  } else {
    parent.WriteLine("login");
    ASSERT_EQ(parent.ReadLine(), "child signed 0") << what;
    End(other, "other", share.how, what);
    if (HasFatalFailure()) return;
    parent.WriteLine("sign");
    EXPECT_EQ(parent.ReadLine(), "child after 0") << what;
    End(parent, "child", "final", what);
  }
  if (HasFatalFailure()) return;
  for (kvtest::Peer* peer : {&parent, &other}) {
    const int status = peer->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, ProductForkShares, ::testing::ValuesIn(kShares),
                         [](const ::testing::TestParamInfo<Share>& info) {
                           return std::string(info.param.parent) + "_" + info.param.ends + "_" +
                                  info.param.how;
                         });

// The parent logs in and ends by C_Finalize before its child starts; the
// child logs in, and ends by C_Finalize while the SKF client, a sibling of
// the user, holds the token. The end answers within the bound, though the
// sibling lets go only after it, and the child's share is given back all the
// same: the sibling's end, whose connection holds the other share, closes
// the application on the token (the virtual token's count of
// close-application commands), which a share left counted would keep open.
TEST_F(ProductForkTest, LoggedInChildEndsAtOnceWhileASiblingHoldsTheToken) {
  constexpr int kEndAnswerMs = 1000;
  constexpr uint8_t kCloseApplication = 0x28;
  kvtest::Peer parent({KV_P11_MODULE_PATH, "finalfirst", "login", p11clients::kUser},
                      KV_PRODUCT_FORK_PATH);
  ASSERT_EQ(parent.ReadLine(), "parent ending 0");
  ASSERT_EQ(parent.ReadLine(), "child started 0");
  parent.WriteLine("login");
  ASSERT_EQ(parent.ReadLine(), "child signed 0");
  auto sibling = std::make_unique<skftest::ClientBase>();
  const std::vector<std::string> devices = skftest::Words(sibling->Ask("enum 1"));
  ASSERT_EQ(devices.size(), 3u);
  const std::string dev = sibling->Connect(devices[2]);
  ASSERT_EQ(sibling->Rv("lock " + dev + " 5000"), 0u);
  const uint32_t closes = bench_.CommandCount(device_, kCloseApplication);

  parent.WriteLine("final");
  const std::string answer = parent.ReadLine(kEndAnswerMs);
  // An end that waits for the hold gets it now, and the test goes on.
  EXPECT_EQ(sibling->Rv("unlock " + dev), 0u);
  ASSERT_EQ(answer, "child ending 0") << "the child's C_Finalize waited for the sibling's hold";
  EXPECT_EQ(parent.ReadLine(), "");
  EXPECT_TRUE(parent.AtEnd());
  EXPECT_EQ(bench_.CommandCount(device_, kCloseApplication), closes);
  EXPECT_EQ(sibling->Rv("disconnect " + dev), 0u);
  sibling.reset();
  EXPECT_EQ(bench_.CommandCount(device_, kCloseApplication), closes + 1)
      << "the child's share was left counted";
  const int status = parent.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}
// The installed library loaded into the test's own process, so that the
// children forked beside its calls are the test's and their watchdog can tell
// one that the sanitizer's allocator stopped (KvForkedChildren.h).
class ProductForkBeside : public ProductForkTest {
 protected:
  void SetUp() override {
    ProductForkTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Load());
  }
  void TearDown() override {
    Unload();
    ProductForkTest::TearDown();
  }
  // Loads the library and finds its entries.
  void Load() {
    library_ = dlopen(KV_P11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    initialize_ = reinterpret_cast<init_fn>(Need("C_Initialize"));
    finalize_ = reinterpret_cast<init_fn>(Need("C_Finalize"));
    slotList_ = reinterpret_cast<slot_list_fn>(Need("C_GetSlotList"));
    open_ = reinterpret_cast<open_fn>(Need("C_OpenSession"));
    login_ = reinterpret_cast<login_fn>(Need("C_Login"));
    findInit_ = reinterpret_cast<find_init_fn>(Need("C_FindObjectsInit"));
    find_ = reinterpret_cast<find_fn>(Need("C_FindObjects"));
    findFinal_ = reinterpret_cast<find_final_fn>(Need("C_FindObjectsFinal"));
    signInit_ = reinterpret_cast<sign_init_fn>(Need("C_SignInit"));
    sign_ = reinterpret_cast<sign_fn>(Need("C_Sign"));
  }
  void Unload() {
    if (library_) dlclose(library_);
    library_ = nullptr;
  }
  void* Need(const char* name) {
    void* entry = dlsym(library_, name);
    EXPECT_NE(entry, nullptr) << name;
    return entry;
  }
  // The first slot with a token, 0 for none.
  ck_ulong FirstSlot() {
    ck_ulong slots[8];
    ck_ulong count = 8;
    return slotList_(1, slots, &count) == 0 && count != 0 ? slots[0] : 0;
  }
  // In a forked child: logs in to the session, finds the key and signs. A
  // failed step ends the child (ChildFailed, below).
  void LogInAndSign(ck_ulong session, const char* forkedIn);
  // A forked child's whole life: it starts the library, lists the slots,
  // opens a session, where `sign` logs in, finds the key and signs, and
  // finalises; it ends with 0, or with the number of the step that failed.
  [[noreturn]] void RunChild(const char* forkedIn, bool sign);

  // Waits for a round's one child (killing it past twice its bound), then
  // ends the round's start of the library. False when the sanitizer's
  // allocator stopped the child, for the round to be made again; else the
  // child must have signed.
  bool SettleTheChild(kvtest::ForkedChildren& children, int boundMs) {
    kvtest::WaitUntil(
        [&] {
          children.Look();
          return children.Running() == 0;
        },
        2 * boundMs);
    children.KillRunning();
    EXPECT_EQ(finalize_(nullptr), 0u);
    if (children.InSanitizer() != 0) return false;
    EXPECT_EQ(children.Succeeded(), 1u);
    for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
    return true;
  }

  // The call of its round that the cycling thread is inside.
  enum Phase : int { kNone, kInitialize, kSlotsAndSession, kFinalize };
  // Starts the cycling thread: until `stop` it makes rounds of C_Initialize,
  // C_GetSlotList and C_OpenSession, and C_Finalize, with `phase` the call it
  // is inside (kNone between rounds); it counts its rounds, and in `failures`
  // those whose calls failed.
  std::thread StartCycling(const std::atomic<bool>& stop, std::atomic<int>& phase,
                           std::atomic<unsigned>& rounds, std::atomic<unsigned>& failures) {
    return std::thread([&, this] {
      while (!stop.load()) {
        phase.store(kInitialize);
        ck_ulong rv = initialize_(nullptr);
        phase.store(kSlotsAndSession);
        const ck_ulong slot = rv == 0 ? FirstSlot() : 0;
        ck_ulong session = 0;
        if (rv == 0)
          rv = slot != 0 ? open_(slot, CKF_RW_SERIAL_SESSION, nullptr, nullptr, &session) : 1;
        phase.store(kFinalize);
        const ck_ulong finalRv = finalize_(nullptr);
        phase.store(kNone);
        if (rv != 0 || finalRv != 0) failures.fetch_add(1);
        rounds.fetch_add(1);
      }
    });
  }

  void* library_ = nullptr;
  init_fn initialize_ = nullptr;
  init_fn finalize_ = nullptr;
  slot_list_fn slotList_ = nullptr;
  open_fn open_ = nullptr;
  login_fn login_ = nullptr;
  find_init_fn findInit_ = nullptr;
  find_fn find_ = nullptr;
  find_final_fn findFinal_ = nullptr;
  sign_init_fn signInit_ = nullptr;
  sign_fn sign_ = nullptr;
};

// Ends a forked child whose step failed with the step's number, after a
// line on its standard error with the step's answer and the call its
// parent's other thread was in at the fork.
[[noreturn]] void ChildFailed(int step, const char* name, ck_ulong rv, const char* forkedIn) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "child %d: %s answered 0x%lx, forked during %s\n",
                              static_cast<int>(getpid()), name, rv, forkedIn);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) (void)!write(STDERR_FILENO, line, n);
  _exit(step);
}

void ProductForkBeside::LogInAndSign(ck_ulong session, const char* forkedIn) {
  const std::string pin = p11clients::kUser;
  ck_ulong rv =
      login_(session, CKU_USER, reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
  if (rv != 0) ChildFailed(14, "C_Login", rv, forkedIn);
  ck_ulong cls = CKO_PRIVATE_KEY;
  ck_attribute search = {CKA_CLASS, &cls, sizeof cls};
  ck_ulong key = 0;
  ck_ulong count = 0;
  rv = findInit_(session, &search, 1);
  if (rv == 0) rv = find_(session, &key, 1, &count);
  if (rv == 0) rv = findFinal_(session);
  if (rv != 0 || count != 1) ChildFailed(15, "C_FindObjects", rv, forkedIn);
  ck_mechanism mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char data[32] = {1, 2, 3};
  unsigned char signature[512];
  ck_ulong length = sizeof signature;
  rv = signInit_(session, &mechanism, key);
  if (rv == 0) rv = sign_(session, data, sizeof data, signature, &length);
  if (rv != 0) ChildFailed(16, "C_Sign", rv, forkedIn);
}

void ProductForkBeside::RunChild(const char* forkedIn, bool sign) {
  ck_ulong rv = initialize_(nullptr);
  if (rv != 0) ChildFailed(11, "C_Initialize", rv, forkedIn);
  const ck_ulong slot = FirstSlot();
  if (slot == 0) ChildFailed(12, "C_GetSlotList", 0, forkedIn);
  ck_ulong session = 0;
  rv = open_(slot, CKF_RW_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != 0) ChildFailed(13, "C_OpenSession", rv, forkedIn);
  if (sign) LogInAndSign(session, forkedIn);
  rv = finalize_(nullptr);
  if (rv != 0) ChildFailed(17, "C_Finalize", rv, forkedIn);
  _exit(0);
}

// A thread cycles C_Initialize, C_GetSlotList, C_OpenSession and C_Finalize
// while the test forks children, each while the thread is inside one of
// those calls in turn (any start or stop lock of any layer may be held at the
// fork, and the slot layer's token objects may be half made or half ended).
// Each child must initialise, open a session, log in, find its key, sign and
// finalise; a failed step ends it with the step's number and its answer on
// its standard error. One that has not ended within the bound is killed and
// counted as hung.
TEST_F(ProductForkBeside, ChildrenForkedBesideStartsAndStopsOfAnotherThreadEndWhole) {
  constexpr unsigned kChildren = 15;
  constexpr unsigned kAtOnce = 3;
  constexpr int kChildBoundMs = 30000;
  // Children that the sanitizer's allocator stopped are replaced, at most so
  // many times (see KvForkedChildren.h).
  constexpr unsigned kMostReplaced = 4 * kChildren;

  std::atomic<bool> stop{false};
  std::atomic<int> phase{kNone};
  std::atomic<unsigned> rounds{0};
  std::atomic<unsigned> failures{0};
  std::thread cycling = StartCycling(stop, phase, rounds, failures);

  kvtest::ForkedChildren children(kChildBoundMs);
  // Each fork waits for a round of the thread's since the last one and then
  // for the thread to be inside the next call of the three in turn.
  unsigned seen = 0;
  unsigned forks = 0;
  const auto ready = [&] {
    if (rounds.load() <= seen) return false;
    if (phase.load() != kInitialize + static_cast<int>(forks % 3)) return false;
    seen = rounds.load();
    ++forks;
    return true;
  };
  const auto child = [&] {
    // The thread's phase as the fork copied it.
    static const char* const kPhases[] = {"none", "C_Initialize", "C_GetSlotList or C_OpenSession",
                                          "C_Finalize"};
    RunChild(kPhases[phase.load()], true);
  };
  // A few at a time: the children wait for each other's holds of the token.
  for (unsigned settled = kAtOnce; settled <= kChildren; settled += kAtOnce)
    if (!children.ForkUntilSettled(settled, kMostReplaced, ready, child)) break;
  stop.store(true);
  cycling.join();

  EXPECT_EQ(children.Hung(), 0u) << children.Hung() << " children hung";
  EXPECT_EQ(children.Succeeded(), kChildren);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
  std::printf("%u children signed; %u replaced; the cycling thread made %u rounds\n",
              children.Succeeded(), children.InSanitizer(), rounds.load());
  EXPECT_EQ(failures.load(), 0u) << "the cycling thread's calls failed";
}

// Children forked only while the thread is inside C_Finalize, many of them:
// the fork may find any step of the last stop half done, down to the named
// objects that the stop closes one by one (another process's, or this one's
// next start, opens them again by name). Each child's C_Initialize, slot
// list, session and C_Finalize must succeed.
TEST_F(ProductForkBeside, ChildrenForkedBesideAnotherThreadsStopStart) {
  constexpr unsigned kChildren = 45;
  constexpr unsigned kAtOnce = 3;
  constexpr int kChildBoundMs = 30000;
  constexpr unsigned kMostReplaced = 4 * kChildren;
  kvtest::ForkedChildren children(kChildBoundMs);
  std::atomic<bool> stop{false};
  std::atomic<int> phase{kNone};
  std::atomic<unsigned> rounds{0};
  std::atomic<unsigned> failures{0};
  std::thread cycling = StartCycling(stop, phase, rounds, failures);

  // Each fork waits for a round of the thread's since the last one and then
  // for the thread to be inside C_Finalize.
  unsigned seen = 0;
  const auto ready = [&] {
    if (rounds.load() <= seen || phase.load() != kFinalize) return false;
    seen = rounds.load();
    return true;
  };
  const auto child = [&] { RunChild("C_Finalize", false); };
  for (unsigned settled = kAtOnce; settled <= kChildren; settled += kAtOnce)
    if (!children.ForkUntilSettled(settled, kMostReplaced, ready, child)) break;
  stop.store(true);
  cycling.join();

  EXPECT_EQ(children.Hung(), 0u) << children.Hung() << " children hung";
  EXPECT_EQ(children.Succeeded(), kChildren);
  for (const std::string& failure : children.Failures()) ADD_FAILURE() << failure;
  std::printf("%u replaced; the cycling thread made %u rounds\n", children.InSanitizer(),
              rounds.load());
  EXPECT_EQ(failures.load(), 0u) << "the cycling thread's calls failed";
}

// The token's read of its device information, the first command of the
// driver's open of the token.
constexpr uint8_t kInsDeviceInfo = 0x04;

// A sibling process holds the token with SKF_LockDev while the test's
// process starts the library, so that the open of the token is put off to
// its first taker; the sibling lets go, and a thread of the test's process
// lists the slots and opens a session, which opens the token: the token
// holds its answer to the first command of that open, the device
// information, and the thread polls it. A child is forked then, and once
// the answer has come and the thread's calls have returned, the child
// starts the library, opens a session, logs in and signs.
TEST_F(ProductForkBeside, ChildForkedWhileAnotherThreadOpensTheTokenLogsInAndSigns) {
  constexpr int kChildBoundMs = 30000;
  constexpr uint32_t kPolls = 12;  // polls of the held command: the thread is inside its open
  constexpr unsigned kMostReplaced = 4;
  const auto traffic = [&] {
    const vt::VtCounters counters = bench_.Counters(device_);
    return counters.controls + counters.transfers;
  };
  skftest::ClientBase sibling;
  const std::vector<std::string> devices = skftest::Words(sibling.Ask("enum 1"));
  ASSERT_EQ(devices.size(), 3u);
  const std::string dev = sibling.Connect(devices[2]);
  for (unsigned round = 0;; ++round) {
    ASSERT_LE(round, kMostReplaced) << "every child was stopped by the sanitizer's allocator";
    ASSERT_EQ(sibling.Rv("lock " + dev + " 5000"), 0u);
    ASSERT_EQ(initialize_(nullptr), 0u);
    ASSERT_EQ(sibling.Rv("unlock " + dev), 0u);
    (void)bench_.CommandLog(device_, true);
    const uint32_t before = traffic();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(bench_.InjectFault(device_, vt::Fault::kHoldAnswer, 0, 1), 0);
    ck_ulong rv = 1;
    std::thread opener([&] {
      const ck_ulong slot = FirstSlot();
      ck_ulong session = 0;
      rv = slot != 0 ? open_(slot, CKF_RW_SERIAL_SESSION, nullptr, nullptr, &session) : 2;
    });
    const bool polled = kvtest::WaitUntil([&] { return traffic() - before >= kPolls; });
    EXPECT_TRUE(polled) << "the thread's calls never waited for the token";
    kvtest::ForkedChildren children(kChildBoundMs);
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(10);
      RunChild("the token's open", true);
    }
    close(go[0]);
    EXPECT_GT(pid, 0);
    if (pid > 0) children.Add(pid);
    EXPECT_EQ(bench_.InjectFault(device_, vt::Fault::kReleaseAnswer, 0, 1), 0);
    opener.join();
    EXPECT_EQ(rv, 0u) << "the thread's C_OpenSession";
    const std::vector<vt::VtCommandRecord> log = bench_.CommandLog(device_);
    EXPECT_FALSE(log.empty());
    if (!log.empty()) {
      EXPECT_EQ(log.front().ins, kInsDeviceInfo) << "the token held another command";
    }
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    if (SettleTheChild(children, kChildBoundMs)) break;
  }
  EXPECT_EQ(sibling.Rv("disconnect " + dev), 0u);
}

// A fork of the thread named here runs g_inPrepare in a prepare handler of
// the test's, registered before the library's load: the C library runs the
// prepare handlers in the reverse order of their registration, so the
// library's prepare steps have run by then, and the fork is copied once
// g_inPrepare returns.
std::atomic<pid_t> g_preparingThread{0};
std::function<void()> g_inPrepare;

void RunInPrepare() {
  const pid_t thread = g_preparingThread.load();
  if (thread == 0 || thread != kvtest::ThisThread()) return;
  g_preparingThread.store(0);
  g_inPrepare();
}

// Asleep in a wait: on a mutex, or in the pause of a spin word's poll.
bool AsleepInAWait(pid_t thread) {
  return kvtest::ThreadSleepsIn(thread, SYS_futex) ||
         kvtest::ThreadSleepsIn(thread, SYS_clock_nanosleep) ||
         kvtest::ThreadSleepsIn(thread, SYS_nanosleep);
}

class ProductForkBesideFirstStart : public ProductForkBeside {
 protected:
  void SetUp() override {
    static const int registered = pthread_atfork(RunInPrepare, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    ProductForkBeside::SetUp();
  }
};

// A fork's prepare steps have run when another thread begins the first
// C_Initialize of the library's load; that thread takes the start's locks
// and waits for one that the fork holds (the runtime's start word), and the
// fork is copied then, with the start's locks held by a thread the child
// does not have. The child must start the library, log in and sign.
TEST_F(ProductForkBesideFirstStart, ChildForkedAsAnotherThreadBeginsTheLoadsFirstStartSigns) {
  constexpr int kChildBoundMs = 30000;
  constexpr unsigned kMostReplaced = 4;
  for (unsigned round = 0;; ++round) {
    ASSERT_LE(round, kMostReplaced) << "every child was stopped by the sanitizer's allocator";
    if (round > 0) {
      Unload();
      ASSERT_NO_FATAL_FAILURE(Load());
    }
    std::atomic<pid_t> starter{0};
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
    ck_ulong startRv = 1;
    std::thread start([&] {
      starter.store(kvtest::ThisThread());
      kvtest::WaitUntil([&] { return go.load(); });
      startRv = initialize_(nullptr);
      started.store(true);
    });
    kvtest::WaitUntil([&] { return starter.load() != 0; });
    bool waited = false;
    g_inPrepare = [&] {
      go.store(true);
      waited = kvtest::WaitUntil([&] { return started.load() || AsleepInAWait(starter.load()); }) &&
               !started.load();
    };
    g_preparingThread.store(kvtest::ThisThread());
    kvtest::ForkedChildren children(kChildBoundMs);
    const pid_t pid = fork();
    if (pid == 0) RunChild("another thread's first C_Initialize", true);
    g_preparingThread.store(0);
    EXPECT_GT(pid, 0);
    if (pid > 0) children.Add(pid);
    start.join();
    EXPECT_TRUE(waited) << "the first C_Initialize did not wait for the fork";
    EXPECT_EQ(startRv, 0u) << "the other thread's C_Initialize";
    if (SettleTheChild(children, kChildBoundMs)) break;
  }
}

}  // namespace
