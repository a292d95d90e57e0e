// A second user for tests that check what another user can reach.
#include "KvTestUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
}

std::string TestUser::CopyProgram(const std::string& program, const std::string& name) const {
  const std::string copy = dir_ + "/" + name;
  std::ifstream in(program, std::ios::binary);
  std::ofstream(copy, std::ios::binary) << in.rdbuf();
  return chmod(copy.c_str(), 0755) == 0 ? copy : "";
}

}  // namespace kvtest
