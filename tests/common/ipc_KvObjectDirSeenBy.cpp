// Whether another process meets this process's object folder is decided by
// the path as that process sees it: links on the way resolve inside its own
// root. A second process is moved into a folder set up as a root (a mount
// namespace of its own, a user namespace too when the test is not root, and
// chroot) and stays there while this process looks it up through /proc,
// and a third process looks it up as on a kernel without openat2 (a filter
// that answers ENOSYS for it), where a link on the way is not followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "KvIpc.h"
#include "KvIpcFixture.h"

namespace {

namespace fs = std::filesystem;

// Writes text into a file of /proc; false when that fails.
bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// What the second process's root holds. The object folder's parent P (for
// example /dev/shm) is split into its first component F and the rest R.
enum class Root {
  None,          // no chroot: the same root as this process
  AbsoluteLink,  // F -> /F, which inside the root leads back to the link itself
  BindMount,     // P itself, P bind-mounted there
  RelativeLink,  // F -> alt, with P bind-mounted at alt/R
  FolderLink,    // P/<folder> -> /alt/<folder>, with P bind-mounted at alt
};

struct Case {
  const char* name;
  Root root;
  int seen;
  int seenWithoutOpenat2;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ObjectDirSeenBy : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The folder is made by the first look at it.
    const int own = KvObjectUserDirFd();
    ASSERT_GE(own, 0);
    close(own);
    fs::path user(kvipc::UserDir());
    if (user.filename().empty()) user = user.parent_path();
    folder_ = user.filename().string();
    parent_ = user.parent_path().string();  // P, absolute
    ASSERT_EQ(parent_.front(), '/');
    const std::string relative = parent_.substr(1);
    const size_t slash = relative.find('/');
    first_ = relative.substr(0, slash);
    rest_ = slash == std::string::npos ? std::string() : relative.substr(slash + 1);
    std::string scratch = (fs::temp_directory_path() / "kvrootXXXXXX").string();
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    root_ = scratch;
  }
  void TearDown() override {
    std::error_code error;
    if (!root_.empty()) fs::remove_all(root_, error);
  }

  // Lays out the root of a case; the folder that the second process binds P
  // to, or empty for none.
  std::string Lay(Root kind) {
    std::error_code error;
    switch (kind) {
      case Root::None:
        return {};
      case Root::AbsoluteLink:
        fs::create_directory_symlink("/" + first_, root_ / first_, error);
        EXPECT_FALSE(error) << error.message();
        return {};
      case Root::BindMount:
        fs::create_directories(root_ / parent_.substr(1), error);
        EXPECT_FALSE(error) << error.message();
        return (root_ / parent_.substr(1)).string();
      case Root::RelativeLink: {
        const fs::path target = root_ / "alt" / rest_;
        fs::create_directories(target, error);
        EXPECT_FALSE(error) << error.message();
        fs::create_directory_symlink("alt", root_ / first_, error);
        EXPECT_FALSE(error) << error.message();
        return target.string();
      }
      case Root::FolderLink: {
        fs::create_directories(root_ / parent_.substr(1), error);
        EXPECT_FALSE(error) << error.message();
        fs::create_directories(root_ / "alt", error);
        EXPECT_FALSE(error) << error.message();
        fs::create_directory_symlink("/alt/" + folder_, root_ / parent_.substr(1) / folder_, error);
        EXPECT_FALSE(error) << error.message();
        return (root_ / "alt").string();
      }
    }
    return {};
  }

  fs::path root_;
  std::string folder_, parent_, first_, rest_;
};

// What the second process does, all made before the fork.
struct Settling {
  Root kind;
  std::string root, bindAt, parent;
  // The test's own ids mapped into a user namespace of the process's own
  // (unless the test is root).
  std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
};

// The second process: a namespace and chroot of its own as the case asks,
// then one byte to the test ('y' ready, 'n' cannot), then it waits until the
// test closes its end of the other pipe.
[[noreturn]] void Settle(const Settling& s, int report, int hold) {
  bool ok = true;
  if (s.kind != Root::None) {
    if (geteuid() == 0) {
      ok = unshare(CLONE_NEWNS) == 0;
    } else {
      ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map", s.uidMap) &&
           WriteProcFile("/proc/self/gid_map", s.gidMap);
    }
    // Nothing of this process's mounts may reach the test's namespace.
    ok = ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (ok && !s.bindAt.empty())
      ok = mount(s.parent.c_str(), s.bindAt.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    ok = ok && chroot(s.root.c_str()) == 0 && chdir("/") == 0;
  }
  const char answer = ok ? 'y' : 'n';
  if (write(report, &answer, 1) != 1) _exit(2);
  char byte = 0;
  while (read(hold, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// Installs a filter under which openat2 answers ENOSYS, as an older kernel
// does; false when that fails.
bool WithoutOpenat2() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The check in a process of its own without openat2: its answer, or -1.
int SeenWithoutOpenat2(int proc) {
  const pid_t checker = fork();
  if (checker < 0) return -1;
  if (checker == 0) _exit(WithoutOpenat2() ? KvObjectUserDirSeenBy(proc) : 3);
  int status = 0;
  if (waitpid(checker, &status, 0) != checker || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 3 ? -1 : WEXITSTATUS(status);
}

TEST_P(ObjectDirSeenBy, FollowsLinksInsideTheProcesssOwnRoot) {
  const Case& c = GetParam();
  const Settling settling{c.root, root_.string(), Lay(c.root), parent_};
  if (HasFailure()) return;
  int report[2], hold[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    close(hold[1]);
    Settle(settling, report[1], hold[0]);
  }
  close(report[1]);
  close(hold[0]);
  char answer = 0;
  const ssize_t got = read(report[0], &answer, 1);
  close(report[0]);
  int seen = -1, seenWithout = -1;
  if (got == 1 && answer == 'y') {
    const int proc = open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc >= 0) {
      seen = KvObjectUserDirSeenBy(proc);
      seenWithout = SeenWithoutOpenat2(proc);
      close(proc);
    }
  }
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, 1) << "the second process ended before it reported";
  if (answer != 'y') GTEST_SKIP() << "no mount namespace and chroot of its own for the second process";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, c.seen) << "object folder " << parent_;
  EXPECT_EQ(seenWithout, c.seenWithoutOpenat2) << "without openat2; object folder " << parent_;
}

INSTANTIATE_TEST_SUITE_P(
    Roots, ObjectDirSeenBy,
    ::testing::Values(Case{"SameRoot", Root::None, 1, 1},
                      Case{"AbsoluteLinkLeadsNowhereInsideTheRoot", Root::AbsoluteLink, 0, 0},
                      Case{"TheFolderMountedAtItsPath", Root::BindMount, 1, 1},
                      Case{"RelativeLinkToTheMountedFolder", Root::RelativeLink, 1, 0},
                      Case{"TheFolderItselfALinkToTheMountedFolder", Root::FolderLink, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
