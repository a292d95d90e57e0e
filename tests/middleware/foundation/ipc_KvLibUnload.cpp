// Library unload in a forked child: the real destructor runs in a real child
// process, and the SKF layer's unload reports through a pipe when reached
// (SkfUnloadTestSeam.h).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "KvProfile.h"
#include "SkfUnloadTestSeam.h"

namespace {

// Forks; the child runs body, then ends through exit() so that the library
// destructors run. Answers what the child's unloads reported.
std::string ChildReports(void (*body)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    kvtest::ReportSkfUnloadTo(fds[1]);
    body();
    std::exit(0);
  }
  close(fds[1]);
  std::string reported;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, n);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return reported;
}

TEST(KvLibUnload, ForkedChildNeverUnloadsTheParentsSkfLayer) {
  EXPECT_EQ(ChildReports([] {}), "");
}

TEST(KvLibUnload, ForkedChildCallingTheDestructorDirectly) {
  EXPECT_EQ(ChildReports([] { KvLibOnUnload(); }), "");
}

TEST(KvLibUnload, ProcessThatLoadedTheLibraryUnloadsOnce) {
  // A child that loads the library itself owns its SKF state.
  EXPECT_EQ(ChildReports([] { KvLibOnLoad(); }), "SkfLibUnload\n");
  // In this process: once on unload, never again after it.
  kvtest::ResetSkfUnloadRuns();
  KvLibOnUnload();
  KvLibOnUnload();
  EXPECT_EQ(kvtest::SkfUnloadRuns(), 1u);
  KvLibOnLoad();  // restored for the destructor at exit
}

}  // namespace
