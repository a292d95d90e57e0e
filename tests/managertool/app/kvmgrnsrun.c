/* Runs a program in a mount namespace of its own in which files are
 * bind-mounted at other paths:
 *   kvmgrnsrun SCRATCH [--bind SOURCE TARGET]... -- PROGRAM [ARGS...]
 * A target that does not exist is made in an overlay of its folder whose
 * upper layer lies on a tmpfs mounted at SCRATCH, all inside the namespace.
 * Exits 77 when the namespace or a mount cannot be made (not root, or no
 * mount rights), so that the suite can say why it skips. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kCannot = 77 };

static int Fail(const char* what, const char* path) {
  fprintf(stderr, "kvmgrnsrun: %s %s: %m\n", what, path);
  return kCannot;
}

static int MakeTarget(const char* target, const char* scratch, int index) {
  char folder[PATH_MAX], upper[PATH_MAX], work[PATH_MAX], file[PATH_MAX], options[3 * PATH_MAX + 64];
  if (snprintf(folder, sizeof folder, "%s", target) >= (int)sizeof folder) return -1;
  char* slash = strrchr(folder, '/');
  if (slash == NULL || slash == folder) return -1;
  *slash = '\0';
  if (snprintf(upper, sizeof upper, "%s/upper%d", scratch, index) >= (int)sizeof upper ||
      snprintf(work, sizeof work, "%s/work%d", scratch, index) >= (int)sizeof work ||
      snprintf(file, sizeof file, "%s/%s", upper, slash + 1) >= (int)sizeof file)
    return -1;
  if (mkdir(upper, 0755) != 0 || mkdir(work, 0755) != 0) return -1;
  const int fd = open(file, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0755);
  if (fd < 0) return -1;
  close(fd);
  if (snprintf(options, sizeof options, "lowerdir=%s,upperdir=%s,workdir=%s", folder, upper, work) >=
      (int)sizeof options)
    return -1;
  return mount("overlay", folder, "overlay", 0, options);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* scratch = argv[1];
  if (unshare(CLONE_NEWNS) != 0) return Fail("unshare", "");
  if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return Fail("private", "/");
  if (mount("tmpfs", scratch, "tmpfs", 0, "mode=0700") != 0) return Fail("tmpfs", scratch);
  int i = 2, index = 0;
  for (; i + 2 < argc && strcmp(argv[i], "--bind") == 0; i += 3, ++index) {
    struct stat st;
    if (stat(argv[i + 2], &st) != 0 && MakeTarget(argv[i + 2], scratch, index) != 0)
      return Fail("make", argv[i + 2]);
    if (mount(argv[i + 1], argv[i + 2], NULL, MS_BIND, NULL) != 0) return Fail("bind", argv[i + 2]);
  }
  if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) return 2;
  execv(argv[i + 1], argv + i + 1);
  return Fail("exec", argv[i + 1]);
}
