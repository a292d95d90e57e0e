// The running-service check reads /proc: only processes of this user whose
// first argument is exactly the channel name and that meet this process's
// named objects count; another user's answerer under the same name, or one
// behind another /dev/shm, is neither counted nor used.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "KvIpc.h"
#include "KvObjectRootTestSeam.h"
#include "KvTestUser.h"
#include "UiBridgeFixture.h"
#include "UiServiceProcess.h"

namespace {

using kvui::Field;

class UiServiceProcess : public kvui::UiBridgeTest {};

TEST_F(UiServiceProcess, CountsOnlyAnExactChannelArgument) {
  KV_ANSWERER_ONLY("starts answerers itself and reads the answerer's log");
  const std::string name = ChannelName();
  EXPECT_EQ(uibridge::CountServiceInstances(name.c_str()), 0u);
  kvtest::Peer exact({name, "--ready"}, kvtest::UiAnswererPath());
  ASSERT_EQ(exact.ReadLine().rfind("ready ", 0), 0u);
  // A longer name and a prefix of it are other channels.
  kvtest::Peer longer({name + "X", "--ready"}, kvtest::UiAnswererPath());
  ASSERT_EQ(longer.ReadLine().rfind("ready ", 0), 0u);
  kvtest::Peer prefix({name.substr(0, name.size() - 1), "--ready"}, kvtest::UiAnswererPath());
  ASSERT_EQ(prefix.ReadLine().rfind("ready ", 0), 0u);
  EXPECT_EQ(uibridge::CountServiceInstances(name.c_str()), 1u);
  EXPECT_EQ(uibridge::CountServiceInstances(""), 0u);
  EXPECT_EQ(uibridge::CountServiceInstances(nullptr), 0u);

  // A running instance is used, none is started beside it.
  Script("pin 121212\n");
  const std::vector<pid_t> running = AnswererPids();
  Init();
  const BlkUiReqInfoTag info = {};
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(std::string(pin.szPin), "121212");
  EXPECT_EQ(AnswererPids(), running) << "no answerer may be started beside the running one";
  EXPECT_EQ(Log("mgmt cmd=1").size(), 1u);
}

// The service is spawned, not forked: it takes no hold on the named objects
// of the process that starts it, so an event that this process closes goes
// with its close however long the service runs.
TEST_F(UiServiceProcess, StartedServiceHoldsNoneOfTheStartersObjects) {
  KV_ANSWERER_ONLY("starts the answerer itself");
  const std::string event = ChannelName() + "_starter";
  KV_HANDLE held = nullptr;
  ASSERT_EQ(KvEventCreate(event.c_str(), &held), 0u);
  const pid_t child =
      uibridge::StartServiceProcess(kvtest::UiAnswererPath().c_str(), ChannelName().c_str());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitForAnswerers(1));
  EXPECT_EQ(KvEventClose(held), 0u);
  KV_HANDLE again = nullptr;
  EXPECT_NE(KvEventOpen(event.c_str(), &again), 0u) << "the running service keeps the event alive";
  if (again) (void)KvEventClose(again);
}

// The service outlives the application that starts it and takes none of its
// standard streams: a reader of the application's output (a test runner, a
// pipeline) must see its end when the application ends.
TEST(UiServiceStart, ServiceTakesNoneOfTheStartersStandardStreams) {
  kvtest::TempDir dir("kvsvcstd");
  ASSERT_TRUE(dir.ok());
  const std::string program = dir.Write("service", std::string("#!/bin/sh\nexec sleep 60\n"));
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  const pid_t child = uibridge::StartServiceProcess(program.c_str(), "kvsvcstd");
  ASSERT_GT(child, 0);
  const kvtest::AtScopeEnd end([child] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
}

// An answerer of this user on the channel's name behind a /dev/shm of its
// own (the peer program's shm-run: a sandbox, a container, another test
// run) serves a channel that a client behind another /dev/shm cannot reach:
// that client starts its own and its dialog is shown. Both run on the real
// /dev/shm of their mount namespaces, without the test's private folder.
TEST_F(UiServiceProcess, ServiceBehindAnotherDevShmIsNotTakenForTheClientsOwn) {
  KV_ANSWERER_ONLY("starts answerers itself and reads the answerer's log");
  if (geteuid() != 0) GTEST_SKIP() << "a /dev/shm of its own needs root";
  const std::string name = ChannelName();
  const std::vector<std::string> inOwnDevShm = {"-u", KV_TEST_OBJECT_ROOT_ENV, kvtest::PeerPath(),
                                                "shm-run"};
  std::vector<std::string> elsewhere = inOwnDevShm;
  elsewhere.insert(elsewhere.end(), {kvtest::UiAnswererPath(), name, "--ready"});
  kvtest::Peer other(elsewhere, "/usr/bin/env");
  ASSERT_EQ(other.ReadLine().rfind("ready ", 0), 0u);
  ASSERT_EQ(AnswererPids(), std::vector<pid_t>{other.pid()});

  Script("pin 343434\n");
  char idText[16];
  std::snprintf(idText, sizeof idText, "%X", uiId_);
  std::vector<std::string> client = {"/usr/bin/env"};
  client.insert(client.end(), inOwnDevShm.begin(), inOwnDevShm.end());
  client.insert(client.end(), {kvtest::UiClientPath(), idText});
  int status = -1;
  EXPECT_EQ(kvtest::RunCapture(client, &status), "result 00000000 pin 343434\n");
  EXPECT_EQ(status, 0);
  const std::vector<pid_t> started = AnswererPids();
  ASSERT_EQ(started.size(), 2u) << "the client started no answerer of its own";
  EXPECT_NE(started[1], other.pid());
}

class OtherUsersAnswerer : public kvui::UiBridgeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    UiBridgeTest::SetUp();
    user_ = std::make_unique<kvtest::TestUser>("kvu" + std::to_string(getpid()));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    uid_ = user_->uid();
    gid_ = user_->gid();
    copy_ = user_->CopyProgram(kvtest::UiAnswererPath(), "kvuianswer");
    ASSERT_FALSE(copy_.empty());
    logDir_ = user_->dir() + "/answers";
    ASSERT_EQ(mkdir(logDir_.c_str(), 0700), 0);
    ASSERT_EQ(chown(logDir_.c_str(), uid_, gid_), 0);
  }

  void TearDown() override {
    other_.reset();
    UiBridgeTest::TearDown();
    user_.reset();
  }

  std::unique_ptr<kvtest::TestUser> user_;
  std::string copy_, logDir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<kvtest::Peer> other_;
};

TEST_F(OtherUsersAnswerer, IsNeitherCountedNorUsed) {
  KV_ANSWERER_ONLY("starts another user's answerer and reads the answerer's log");
  const std::string name = ChannelName();
  other_ = std::make_unique<kvtest::Peer>(
      std::vector<std::string>{"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                               "--clear-groups", "/usr/bin/env", "KVUIANSWER_DIR=" + logDir_, copy_,
                               name, "--ready"},
      "/usr/bin/setpriv");
  ASSERT_EQ(other_->ReadLine().rfind("ready ", 0), 0u);
  EXPECT_EQ(uibridge::CountServiceInstances(name.c_str()), 0u);

  Script("pin 565656\n");
  Init();
  BlkUiReqInfoTag info{};
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(std::string(pin.szPin), "565656");
  // This user's own answerer was started and served the request.
  ASSERT_EQ(AnswererPids().size(), 1u);
  EXPECT_NE(AnswererPids()[0], other_->pid());
  std::ifstream otherLog(logDir_ + "/log");
  std::string line;
  while (std::getline(otherLog, line)) EXPECT_EQ(line.rfind("start ", 0), 0u) << line;
}

}  // namespace
