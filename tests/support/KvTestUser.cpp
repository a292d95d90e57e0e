// A second user for tests that check what another user can reach.
#include "KvTestUser.h"

#include <pwd.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "KvTestSupport.h"

namespace kvtest {

TestUser::TestUser(const std::string& name) : name_(name) {
  if (geteuid() != 0) return;
  int status = -1;
  RunCapture({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
              name_},
             &status);
  if (status != 0) return;
  made_ = true;
  const passwd* pw = getpwnam(name_.c_str());
  if (!pw) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  RemovePrivateFolders();
  char dir[] = "/tmp/kvuser-XXXXXX";
  if (!mkdtemp(dir) || chmod(dir, 0755) != 0) return;
  dir_ = dir;
}

TestUser::~TestUser() {
  if (!dir_.empty()) RunCapture({"/bin/rm", "-rf", dir_});
  RemovePrivateFolders();
  if (made_) RunCapture({"/usr/sbin/userdel", name_});
}

void TestUser::RemovePrivateFolders() const {
  // Never the folders of root or of the user running the tests.
  if (!made_ || uid_ == 0 || uid_ == geteuid()) return;
  const std::string uid = std::to_string(uid_);
  // The semaphore sets of the user's killed processes go with their names.
  RemoveDeadEventSets("/dev/shm/com.kvane.ipc." + uid);
  std::error_code ec;
  // remove_all takes a link away without following it.
  std::filesystem::remove_all("/dev/shm/com.kvane.ipc." + uid, ec);
  std::filesystem::remove_all("/run/user/" + uid, ec);
  // Every other semaphore set the user owns or made (named objects it kept
  // in a test's private folder among them): no process of the user is left
  // to use one.
  for (const int id : UserSemaphoreSets(uid_)) semctl(id, 0, IPC_RMID);
}

std::vector<int> UserSemaphoreSets(uid_t uid) {
  // /proc/sysvipc/sem: a heading, then
  //   key semid perms nsems uid gid cuid cgid otime ctime
  std::vector<int> ids;
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0;
    int id = -1;
    unsigned perms = 0, sets = 0;
    uid_t owner = 0, creator = 0;
    gid_t group = 0;
    if (fields >> key >> id >> perms >> sets >> owner >> group >> creator &&
        (owner == uid || creator == uid))
      ids.push_back(id);
  }
  return ids;
}

std::string TestUser::CopyProgram(const std::string& program, const std::string& name) const {
  const std::string copy = dir_ + "/" + name;
  std::ifstream in(program, std::ios::binary);
  std::ofstream(copy, std::ios::binary) << in.rdbuf();
  return chmod(copy.c_str(), 0755) == 0 ? copy : "";
}

}  // namespace kvtest
