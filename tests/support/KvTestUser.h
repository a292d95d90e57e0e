// A second user made for a test (useradd, removed again with userdel), and a
// directory it may read, holding copies of programs it is to run: the build
// tree may be closed to other users.
#ifndef KV_TEST_USER_H
#define KV_TEST_USER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

class TestUser {
 public:
  // Needs root; ok() tells whether the user and its directory were made.
  explicit TestUser(const std::string& name);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return made_ && !dir_.empty(); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The directory (mode 0755, owned by root) that holds the copies.
  const std::string& dir() const { return dir_; }
  // Copies a program into the directory, executable by everyone; its path.
  std::string CopyProgram(const std::string& program, const std::string& name) const;
  // Removes what code run as the user leaves behind under its user id: its
  // private object directory, its runtime directory and its semaphore sets.
  // Runs when the user is made (a removed user's id is handed out again) and
  // before it is removed.
  void RemovePrivateFolders() const;

 private:
  std::string name_, dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// The ids of the semaphore sets that a user owns or made.
std::vector<int> UserSemaphoreSets(uid_t uid);

}  // namespace kvtest

#endif
