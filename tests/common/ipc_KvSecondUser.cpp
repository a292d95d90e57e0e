// A second user, made for the test, runs the peer program through setpriv and
// tries to reach the first user's named objects.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "KvIpcFixture.h"
#include "KvTestUser.h"

namespace {

using kvipc::Hex;
using kvipc::IpcPeer;
using kvipc::UserDir;

const std::string kOk = "00000000";

class SecondUser : public kvipc::IpcTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    IpcTest::SetUp();
    user_ = std::make_unique<kvtest::TestUser>("kvt" + std::to_string(getpid()));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    // A folder left under a reused user id would change what the tests see.
    user_->RemovePrivateFolders();
    uid_ = user_->uid();
    gid_ = user_->gid();
    tempDir_ = user_->dir();
    peerCopy_ = user_->CopyProgram(kvtest::PeerPath(), "kvtestpeer");
    ASSERT_FALSE(peerCopy_.empty());
  }

  void TearDown() override {
    if (geteuid() != 0) return;
    user_.reset();
    IpcTest::TearDown();
  }

  // The peer run as the other user; `before` comes first on its command line.
  std::unique_ptr<IpcPeer> Other(std::vector<std::string> before = {}) const {
    return As(*user_, std::move(before));
  }
  std::unique_ptr<IpcPeer> As(const kvtest::TestUser& user, std::vector<std::string> before) const {
    for (const std::string& arg :
         {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(user.uid()),
          "--regid=" + std::to_string(user.gid()), std::string("--clear-groups")})
      before.push_back(arg);
    return std::make_unique<IpcPeer>(peerCopy_, before);
  }

  static std::string UserDirOf(uid_t uid) {
    return "/dev/shm/com.kvane.ipc." + std::to_string(uid);
  }
  std::string OtherUserDir() const { return UserDirOf(uid_); }

  std::unique_ptr<kvtest::TestUser> user_;
  std::string tempDir_, peerCopy_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(SecondUser, CannotOpenMapSignalOrSquatObjectsOfTheFirst) {
  const std::string event = EventName("private"), future = EventName("future");
  KV_HANDLE m = nullptr, s = nullptr, e = nullptr;
  ASSERT_EQ(KvMutexCreate(Name("mine").c_str(), &m), 0u);
  ASSERT_EQ(KvShareMemOpen(Name("mine").c_str(), 64, &s), 0u);
  ASSERT_EQ(KvShareMemWrite(s, 0, "secret", 6), 0u);
  ASSERT_EQ(KvEventCreate(event.c_str(), &e), 0u);
  const int set = WatchEventSet(event);
  ASSERT_GE(set, 0);

  auto other = Other();
  ASSERT_TRUE(other->ready());
  // Through the library the names lead into the other user's own directory.
  EXPECT_EQ(other->Cmd("mutex-open " + Name("mine")), Hex(KV_ERR_NOT_EXIST));
  EXPECT_EQ(other->Cmd("shm-open " + Name("mine") + " 0"), Hex(KV_ERR_NOT_EXIST));
  EXPECT_EQ(other->Cmd("event-open " + event), Hex(KV_ERR_CREATE));
  // Directly, the files, the directory and the semaphore set are closed to it.
  EXPECT_EQ(other->Cmd("raw-open " + Path("mtx.", "mine")), Hex(EACCES));
  EXPECT_EQ(other->Cmd("raw-open " + Path("shm.", "mine")), Hex(EACCES));
  EXPECT_EQ(other->Cmd("raw-open " + kvipc::EventFile(event)), Hex(EACCES));
  EXPECT_EQ(other->Cmd("raw-create " + Path("shm.", "planted")), Hex(EACCES));
  EXPECT_EQ(other->Cmd("sem-touch-id " + std::to_string(set)), Hex(EACCES));
  EXPECT_EQ(KvEventWait(e, 0), KV_ERR_TIMEOUT) << "the event must not have been signalled";

  // Sets planted under every key that a name of ours could be given (the
  // name alone, or with our folder in front) block nothing.
  for (const std::string& text : {future, UserDir() + future})
    ASSERT_EQ(other->Cmd("sem-squat " + std::to_string(UnixName2Key(KV_KEY_KIND_EVENT,
                                                                    text.c_str()))),
              kOk);
  KV_HANDLE f = nullptr, g = nullptr;
  u32 created = 0;
  ASSERT_EQ(KvEventCreateEx(future.c_str(), &created, &f), 0u);
  EXPECT_EQ(created, 1u);
  ASSERT_EQ(KvEventOpen(future.c_str(), &g), 0u);
  WatchEventSet(future);
  EXPECT_EQ(KvEventSet(f), 0u);
  EXPECT_EQ(KvEventWait(g, 0), 0u);
  EXPECT_EQ(KvEventClose(g), 0u);
  EXPECT_EQ(KvEventClose(f), 0u);
  other->Finish();

  char secret[6] = {};
  ASSERT_EQ(KvShareMemRead(s, 0, secret, 6), 0u);
  EXPECT_EQ(std::string(secret, 6), "secret");
  EXPECT_EQ(KvEventClose(e), 0u);
  EXPECT_EQ(KvShareMemClose(s), 0u);
  EXPECT_EQ(KvMutexDestroy(m), 0u);
}

// The other user takes the per-process block name that one of our processes
// is about to use in the system-wide shared-memory folder: our process does
// not meet it, since its block lives in our own folder.
TEST_F(SecondUser, TakenBlockNameInTheSharedFolderStopsNothing) {
  kvtest::Peer late({"ipc-late"});
  const std::string pidLine = late.ReadLine();
  ASSERT_EQ(pidLine.substr(0, 4), "pid ");
  const pid_t pid = static_cast<pid_t>(std::atoi(pidLine.substr(4).c_str()));
  const std::string taken = kvipc::BlockName(kvtest::PeerPath(), pid);
  auto other = Other();
  ASSERT_TRUE(other->ready());
  ASSERT_EQ(other->Cmd("raw-shm-create " + taken), kOk);
  late.WriteLine("start");
  EXPECT_EQ(late.ReadLine(), "ready " + kOk);
  late.WriteLine("mutex-create " + Name("after"));
  EXPECT_EQ(late.ReadLine(), kOk + " 1");
  late.WriteLine("shm-open " + Name("after") + " 64");
  EXPECT_EQ(late.ReadLine(), kOk);
  late.WriteLine("exit");
  EXPECT_EQ(late.ReadLine(), "bye");
  late.Wait();
  other->Finish();
  shm_unlink(taken.c_str());
}

// Users without a runtime folder (services, cron jobs, sudo), one after the
// other, in a /dev/shm where nothing was made before: each gets a folder of
// its own, closed to others, and none is refused because another came first.
TEST_F(SecondUser, EachUserGetsAFolderOfItsOwnWhoeverCameFirst) {
  kvtest::Peer shm({"shm-ns"});
  ASSERT_EQ(shm.ReadLine(), "ready " + kOk);
  kvtest::TestUser third("kvu" + std::to_string(getpid()));
  ASSERT_TRUE(third.ok()) << "useradd failed";
  const std::vector<std::string> inFreshShm = {"/usr/bin/nsenter",
                                               "--target=" + std::to_string(shm.pid()), "--mount",
                                               "/usr/bin/env", "-u", "XDG_RUNTIME_DIR"};
  for (const kvtest::TestUser* user : {user_.get(), &third}) {
    auto peer = As(*user, inFreshShm);
    ASSERT_TRUE(peer->ready()) << peer->readyLine();
    EXPECT_EQ(peer->Cmd("mutex-create first"), kOk + " 1");
    EXPECT_EQ(peer->Cmd("shm-open first 16"), kOk);
    EXPECT_EQ(peer->Cmd("event-create first"), kOk + " 1");
    EXPECT_EQ(peer->Cmd("raw-mode " + UserDirOf(user->uid())), kOk + " 40700");
    // No shared folder: each user's folder directly in /dev/shm.
    const std::string listed = peer->Cmd("raw-list /dev/shm") + " ";
    EXPECT_NE(listed.find(" com.kvane.ipc." + std::to_string(user->uid()) + " "), std::string::npos)
        << listed;
    EXPECT_EQ(listed.find(" com.kvane.ipc "), std::string::npos) << listed;
    peer->Finish();
  }
}

// Objects the other user left behind go with the user: its id is handed out
// again, and a stale directory of it would change what later tests see.
TEST_F(SecondUser, ObjectsLeftByTheUserAreRemovedWithIt) {
  {
    auto other = Other();
    ASSERT_TRUE(other->ready());
    ASSERT_EQ(other->Cmd("mutex-create left"), kOk + " 1");
    ASSERT_EQ(other->Cmd("shm-open left 16"), kOk);
    // Killed with its objects open, as a crashed program would leave them.
  }
  struct stat st {};
  ASSERT_EQ(lstat(OtherUserDir().c_str(), &st), 0);
  user_.reset();
  EXPECT_EQ(lstat(OtherUserDir().c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A folder under the other user's name that someone else made, or a link in
// its place even to a directory that user owns, makes the runtime's start
// fail with a clear error; nothing of that user is made in it.
TEST_F(SecondUser, FolderNotOwnedOrALinkIsRefusedAtStart) {
  ASSERT_EQ(mkdir(OtherUserDir().c_str(), 0777), 0);
  ASSERT_EQ(chmod(OtherUserDir().c_str(), 0777), 0);
  {
    auto other = Other();
    EXPECT_EQ(other->readyLine(), "ready " + Hex(KV_ERR_CREATE));
    EXPECT_EQ(other->Cmd("mutex-create x"), Hex(KV_ERR_CREATE) + " 0");
    EXPECT_EQ(other->Cmd("shm-open x 16"), Hex(KV_ERR_CREATE));
    EXPECT_EQ(other->Cmd("event-create x"), Hex(KV_ERR_CREATE) + " 0");
    other->Finish();
  }
  EXPECT_EQ(kvtest::RunCapture({"/bin/ls", "-A", OtherUserDir()}), "") << "nothing made in it";
  ASSERT_EQ(rmdir(OtherUserDir().c_str()), 0);

  const std::string target = tempDir_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(chown(target.c_str(), uid_, gid_), 0);
  ASSERT_EQ(symlink(target.c_str(), OtherUserDir().c_str()), 0);
  {
    auto other = Other();
    EXPECT_EQ(other->readyLine(), "ready " + Hex(KV_ERR_CREATE));
    EXPECT_EQ(other->Cmd("mutex-create x"), Hex(KV_ERR_CREATE) + " 0");
    other->Finish();
  }
  EXPECT_EQ(kvtest::RunCapture({"/bin/ls", "-A", target}), "") << "nothing made through the link";
  unlink(OtherUserDir().c_str());
  rmdir(target.c_str());
}

}  // namespace
