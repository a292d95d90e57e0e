/* A parent that forks a child which uses the installed token library as a
 * process of its own, and then ends while the child goes on:
 *
 *   kvproductfork <library> <exit|final|daemon|detach|locked|lockedend> <login|nologin> <user PIN>
 *   kvproductfork <library> <exitfirst|finalfirst|other> login <user PIN>
 *
 * The parent calls C_Initialize (and with login opens a session, logs in as
 * the user and finds the token's first private key) and forks. The child
 * calls C_Initialize, opens a session, logs in, finds the key and signs with
 * it (SHA-256 with RSA), printing "child signed <result>".
 *
 * exit: once the child has signed, the parent prints "parent ending" and
 * calls exit(0). final: once the child has signed, the parent prints
 * "parent ending <C_Finalize's result>" and stays until the child has ended,
 * then ends with 0. daemon: the parent starts 4 threads that sign on
 * sessions of their own (login is implied), forks once each has come round
 * once and ends with exit(0) as soon as they sign again, as a program that
 * puts itself in the background does; the child does its part meanwhile.
 * detach: the same, but the parent ends with _exit(0), which stops its
 * signers wherever they are, in the middle of sending a command too.
 * locked: the parent logs in, connects the token through SKF and holds
 * SKF_LockDev across the fork; the child prints "child started <C_Initialize's
 * result> in <milliseconds> ms" as soon as its C_Initialize returns, and the
 * parent unlocks once the child has reported that (printing "parent unlocks
 * after the child's start") or 10 s have gone by without it ("parent unlocks
 * without the child's start"), then ends as with exit. lockedend: as locked,
 * but the child calls C_Initialize and at once C_Finalize, prints "child
 * ending <C_Finalize's result>" and ends with _exit(0); the parent unlocks
 * once the child has reported its end ("parent unlocks after the child's
 * end") or 10 s have gone by without it ("... without the child's end"),
 * waits for the child, signs again on its own session ("parent signed
 * <result>") and ends with exit(0).
 *
 * exitfirst and finalfirst: the parent logs in, signs and forks, and ends at
 * once (exit(0), or C_Finalize, after which it stays until the child has
 * ended), printing "parent ending" or "parent ending <result>". Only then the
 * child calls C_Initialize ("child started <result>") and does what standard
 * input asks, one line at a time: "login" opens a session, logs in, finds the
 * key and signs ("child signed <result>"), "sign" signs again ("child after
 * <result>"), "final" calls C_Finalize ("child ending <result>") and ends with
 * _exit(0), "exit" prints "child ending" and ends with exit(0), its library
 * giving back what it holds at that end. other: a process of its own (no
 * fork) that logs in and signs ("other signed <result>"), then does the same
 * on its standard input ("other after", "other ending").
 *
 * skfadopt exit: the parent starts the library, opens the token's first
 * application through SKF, logs in to it (SKF_VerifyPIN), opens container
 * "X" and holds SKF_LockDev across the fork. The child calls C_Initialize
 * ("child started <result>"); the parent unlocks once the child has reported
 * that ("parent unlocks after the child's start", or "... without ..." after
 * 10 s) and tells the child, which then calls C_GetSlotInfo, a call that
 * takes the slot's lock and opens no application ("child locked
 * <result>"). Once the child has reported that (or 10 s have gone by) the
 * parent prints "parent ending" and ends with exit(0). The child waits for
 * "go" on standard input and signs with the container it inherited,
 * through SKF and without a login of its own ("child signed <result>"), then
 * calls C_Finalize ("child ending <result>") and ends with _exit(0).
 *
 * skffirst childfirst: the parent logs in through SKF as with skfadopt (no
 * lock) and forks. The child first signs through SKF with the container it
 * inherited ("child signed <result>") and tells the parent, which prints
 * "parent ending" and ends with exit(0); after "go" the child signs again
 * ("child after <result>"), then calls C_Initialize ("child started
 * <result>") and after "final" C_Finalize ("child ending <result>").
 * skffirst parentfirst: the parent ends at once ("parent ending", exit(0));
 * after "go" the child logs in through SKF on the application it inherited
 * ("child login <result>") and signs ("child signed <result>"), then calls
 * C_Initialize ("child started <result>") and after "final" C_Finalize.
 * skffirst childexits: as childfirst, but after its second signature the
 * child never starts the library: after "exit" it prints "child ending" and
 * ends with exit(0), its library giving back what its SKF calls hold.
 *
 * skfkeep <exit|locked|killed>: the parent logs in through SKF as with
 * skfadopt, signs and forks, and its child makes no call before the
 * parent's end. exit: the parent prints "parent ending" at once and ends with
 * exit(0). locked: the parent holds SKF_LockDev across the fork; the child
 * calls C_Initialize ("child started <result>"), the parent lets go once
 * the child has reported that ("parent unlocks after the child's start", or
 * "... without ..." after 10 s), then ends as with exit. killed: the parent
 * prints "parent ending" and kills itself (SIGKILL). After "go" the child
 * signs with the container it inherited, without a login of its own ("child
 * signed <result>"), and after "exit" prints "child ending" and ends with
 * exit(0). The parent starts neither the PKCS#11 interface nor anything but
 * SKF.
 * skfkeep <childends|childdies|exec>: as exit, but the parent ends only once
 * its child has: by exit(0) right after the fork (childends), by _exit(0)
 * (childdies), or once the child has replaced itself with this program in
 * its idle form (exec), which tells the parent through an inherited pipe
 * and stays until "exit" comes ("idle ending"):
 *   kvproductfork idle <descriptor>
 * skfkeep <laterdies|laterexecs|unload>: as exit, but after "go" the child
 * ends by _exit(0) without a word (laterdies), or replaces itself with the
 * idle form, which prints "idle started" (descriptor "-") and stays until
 * "exit" (laterexecs), or signs ("child signed <result>"), unloads the
 * library ("child unloaded <dlclose's result> <its pid>") and after "exit"
 * prints "child ending" and ends with exit(0) (unload).
 * skfkeep twochildren: as exit, but the parent forks two children. After
 * "go" the first prints "first child ending" and ends with exit(0); the
 * second waits for the first's end (the pipe that only the first held
 * closes), signs ("second child signed <result>"), and after "exit" prints
 * "child ending" and ends with exit(0).
 *
 * After its first signature the child waits for a line "go" on standard
 * input (the test writes it once the parent's end is over), signs again and
 * prints "child after <result>". The parent never reads standard input. A
 * failed set-up prints "failed <step> <result>" and ends with 1. The PKCS#11
 * types are the program's own: only the library's exported names are used;
 * the lines are written whole with write(2), so that the stdio buffers the
 * child inherits print nothing twice. */
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kvproductck.h"
#include "kvproductclient.h"

enum { kSigners = 4 };

typedef unsigned int (*enum_dev_fn)(int, char*, unsigned int*);
typedef unsigned int (*connect_fn)(const char*, void**);
typedef unsigned int (*lock_fn)(void*, unsigned int);
typedef unsigned int (*unlock_fn)(void*);
typedef unsigned int (*enum_app_fn)(void*, char*, unsigned int*);
typedef unsigned int (*open_app_fn)(void*, const char*, void**);
typedef unsigned int (*verify_pin_fn)(void*, unsigned int, const char*, unsigned int*);
typedef unsigned int (*open_cnt_fn)(void*, const char*, void**);
typedef unsigned int (*rsa_sign_fn)(void*, const unsigned char*, unsigned int, unsigned char*,
                                    unsigned int*);
typedef ck_ulong (*slot_info_fn)(ck_ulong, void*);

static struct {
  void* lib;
  const char* pin;
  init_fn initialize;
  init_fn finalize;
  slot_list_fn slot_list;
  open_fn open;
  login_fn login;
  find_init_fn find_init;
  find_fn find;
  find_final_fn find_final;
  sign_init_fn sign_init;
  sign_fn sign;
} g;

static ck_ulong g_parentKey;
static ck_ulong g_sessions[kSigners];
static atomic_long g_rounds[kSigners];

static void* Need(const char* name) { return NeedIn(g.lib, name); }

/* A session on the first slot with a token. */
static ck_ulong OpenSession(void) {
  ck_ulong slots[32];
  ck_ulong count = 32;
  Check("C_GetSlotList", g.slot_list(1, slots, &count));
  if (count == 0) Check("no slot", 1);
  ck_ulong session = 0;
  Check("C_OpenSession", g.open(slots[0], CKF_RW_SERIAL_SESSION, NULL, NULL, &session));
  return session;
}

/* Logs the session's application in as the user and finds the token's first
 * private key. */
static ck_ulong LoginAndFindKey(ck_ulong session) {
  Check("C_Login", g.login(session, CKU_USER, (const unsigned char*)g.pin, strlen(g.pin)));
  ck_ulong cls = CKO_PRIVATE_KEY;
  ck_attribute search = {CKA_CLASS, &cls, sizeof cls};
  ck_ulong key = 0;
  ck_ulong count = 0;
  Check("C_FindObjectsInit", g.find_init(session, &search, 1));
  Check("C_FindObjects", g.find(session, &key, 1, &count));
  Check("C_FindObjectsFinal", g.find_final(session));
  if (count != 1) Check("no private key", 1);
  return key;
}

static ck_ulong Sign(ck_ulong session, ck_ulong key) {
  ck_mechanism mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
  unsigned char data[32] = {1, 2, 3};
  unsigned char signature[512];
  ck_ulong length = sizeof signature;
  ck_ulong rv = g.sign_init(session, &mechanism, key);
  if (rv == 0) rv = g.sign(session, data, sizeof data, signature, &length);
  return rv;
}

/* The signers stand still between two signatures while g_hold is set, so
 * that the fork finds none of them inside the address sanitizer's allocator
 * (which takes no lock around fork in this toolchain: a child forked beside
 * an allocation would wait for ever at its first one). */
static atomic_int g_hold;
static atomic_int g_holding;

static void* Signer(void* argument) {
  const int index = (int)(intptr_t)argument;
  for (;;) {
    if (atomic_load(&g_hold)) {
      atomic_fetch_add(&g_holding, 1);
      while (atomic_load(&g_hold)) sched_yield();
      atomic_fetch_sub(&g_holding, 1);
    }
    if (Sign(g_sessions[index], g_parentKey) == 0) atomic_fetch_add(&g_rounds[index], 1);
  }
  return NULL;
}

/* Reads one byte, or 0 at the end of the pipe. */
static char ReadByte(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? byte : 0;
  }
}

/* Reads a line of standard input into `line`; 0 at its end. */
static int ReadLine(char* line, size_t size) {
  size_t used = 0;
  for (;;) {
    const char byte = ReadByte(STDIN_FILENO);
    if (byte == 0 && used == 0) return 0;
    if (byte == 0 || byte == '\n') break;
    if (used < size - 1) line[used++] = byte;
  }
  line[used] = '\0';
  return 1;
}

static long long NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Does what standard input asks (see the top), as `who`; a session of its
 * own and the key come with "login" when `session` is 0. Never returns. */
static void Serve(const char* who, ck_ulong session, ck_ulong key) {
  char line[16];
  while (ReadLine(line, sizeof line)) {
    if (strcmp(line, "login") == 0 && session == 0) {
      session = OpenSession();
      key = LoginAndFindKey(session);
      Print("%s signed %lx\n", who, Sign(session, key));
    } else if (strcmp(line, "sign") == 0 && session != 0) {
      Print("%s after %lx\n", who, Sign(session, key));
    } else if (strcmp(line, "final") == 0) {
      Print("%s ending %lx\n", who, g.finalize(NULL));
      _exit(0);
    } else if (strcmp(line, "exit") == 0) {
      Print("%s ending\n", who);
      exit(0);
    } else {
      Check(line, 1);
    }
  }
  Check("end of input", 1);
}

/* The child's part; `signed_fd` gets a byte once it has signed, `started_fd`
 * (-1 for none) once its C_Initialize has returned. */
static void Child(int signed_fd, int started_fd) {
  const long long began = NowMs();
  const ck_ulong started = g.initialize(NULL);
  if (started_fd >= 0) {
    Print("child started %lx in %lld ms\n", started, NowMs() - began);
    (void)!write(started_fd, "i", 1);
    close(started_fd);
  }
  Check("child C_Initialize", started);
  const ck_ulong session = OpenSession();
  const ck_ulong key = LoginAndFindKey(session);
  Print("child signed %lx\n", Sign(session, key));
  if (signed_fd >= 0) {
    (void)!write(signed_fd, "s", 1);
    close(signed_fd);
  }
  char line[16];
  if (!ReadLine(line, sizeof line) || strcmp(line, "go") != 0) Check("child go", 1);
  Print("child after %lx\n", Sign(session, key));
  Check("child C_Finalize", g.finalize(NULL));
  _exit(0);
}

/* What the parent opened through SKF, which its child inherits. */
static struct {
  void* device;
  void* app;
  void* container;
  verify_pin_fn verify_pin;
  rsa_sign_fn rsa_sign;
} g_skf;

/* Connects the token's first device through SKF, opens its first
 * application and, in it, container "X", and logs in as the user. */
static void SkfLogin(void) {
  enum_dev_fn enum_dev = (enum_dev_fn)Need("SKF_EnumDev");
  connect_fn connect = (connect_fn)Need("SKF_ConnectDev");
  enum_app_fn enum_app = (enum_app_fn)Need("SKF_EnumApplication");
  open_app_fn open_app = (open_app_fn)Need("SKF_OpenApplication");
  open_cnt_fn open_cnt = (open_cnt_fn)Need("SKF_OpenContainer");
  g_skf.verify_pin = (verify_pin_fn)Need("SKF_VerifyPIN");
  g_skf.rsa_sign = (rsa_sign_fn)Need("SKF_RSASignData");
  char names[1024] = {0};
  unsigned int size = sizeof names;
  Check("SKF_EnumDev", enum_dev(1, names, &size));
  if (names[0] == '\0') Check("no device", 1);
  Check("SKF_ConnectDev", connect(names, &g_skf.device));
  char apps[1024] = {0};
  size = sizeof apps;
  Check("SKF_EnumApplication", enum_app(g_skf.device, apps, &size));
  if (apps[0] == '\0') Check("no application", 1);
  Check("SKF_OpenApplication", open_app(g_skf.device, apps, &g_skf.app));
  unsigned int tries = 0;
  Check("SKF_VerifyPIN", g_skf.verify_pin(g_skf.app, 1, g.pin, &tries));
  Check("SKF_OpenContainer", open_cnt(g_skf.app, "X", &g_skf.container));
}

static unsigned int SkfSign(void) {
  unsigned char data[32] = {1, 2, 3};
  unsigned char signature[512];
  unsigned int length = sizeof signature;
  return g_skf.rsa_sign(g_skf.container, data, sizeof data, signature, &length);
}

/* Waits at most 10 s for a byte on `fd`; 0 without one. */
static char AwaitByte(int fd) {
  struct pollfd ready = {fd, POLLIN, 0};
  int n = 0;
  do {
    n = poll(&ready, 1, 10000);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? ReadByte(fd) : 0;
}

/* Reads standard input until the line `word` comes; ends the child with 1
 * at any other line or at the end. */
static void AwaitLine(const char* word) {
  char line[16];
  if (!ReadLine(line, sizeof line) || strcmp(line, word) != 0) Check(word, 1);
}

/* The skfadopt parent and child (see the top); never returns. */
static void SkfAdopt(void) {
  SkfLogin();
  lock_fn lock = (lock_fn)Need("SKF_LockDev");
  unlock_fn unlock = (unlock_fn)Need("SKF_UnlockDev");
  slot_info_fn slot_info = (slot_info_fn)Need("C_GetSlotInfo");
  Check("SKF_LockDev", lock(g_skf.device, 0xFFFFFFFFu));
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) Check("pipe", 1);
  const pid_t child = fork();
  if (child < 0) Check("fork", 1);
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    Print("child started %lx\n", g.initialize(NULL));
    (void)!write(to_parent[1], "i", 1);
    if (AwaitByte(to_child[0]) != 'u') Check("child awaits the unlock", 1);
    ck_ulong slots[32];
    ck_ulong count = 32;
    Check("C_GetSlotList", g.slot_list(1, slots, &count));
    if (count == 0) Check("no slot", 1);
    ck_ulong info[128];
    Print("child locked %lx\n", slot_info(slots[0], info));
    (void)!write(to_parent[1], "l", 1);
    close(to_parent[1]);
    AwaitLine("go");
    Print("child signed %x\n", SkfSign());
    Print("child ending %lx\n", g.finalize(NULL));
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  Print(AwaitByte(to_parent[0]) == 'i' ? "parent unlocks after the child's start\n"
                                       : "parent unlocks without the child's start\n");
  Check("SKF_UnlockDev", unlock(g_skf.device));
  (void)!write(to_child[1], "u", 1);
  if (AwaitByte(to_parent[0]) != 'l') Check("parent awaits the child's call", 1);
  Print("parent ending\n");
  exit(0);
}

/* The skffirst parent and child (see the top); never returns. */
static void SkfFirst(int parent_first, int child_exits) {
  SkfLogin();
  int to_parent[2];
  if (pipe(to_parent) != 0) Check("pipe", 1);
  const pid_t child = fork();
  if (child < 0) Check("fork", 1);
  if (child == 0) {
    close(to_parent[0]);
    if (parent_first) {
      close(to_parent[1]);
      AwaitLine("go");
      unsigned int tries = 0;
      Print("child login %x\n", g_skf.verify_pin(g_skf.app, 1, g.pin, &tries));
      Print("child signed %x\n", SkfSign());
    } else {
      Print("child signed %x\n", SkfSign());
      (void)!write(to_parent[1], "s", 1);
      close(to_parent[1]);
      AwaitLine("go");
      Print("child after %x\n", SkfSign());
    }
    if (child_exits) {
      AwaitLine("exit");
      Print("child ending\n");
      exit(0);
    }
    Print("child started %lx\n", g.initialize(NULL));
    AwaitLine("final");
    Print("child ending %lx\n", g.finalize(NULL));
    _exit(0);
  }
  close(to_parent[1]);
  if (!parent_first && AwaitByte(to_parent[0]) != 's') Check("parent awaits the child's use", 1);
  Print("parent ending\n");
  exit(0);
}

/* The skfkeep parent and child (see the top); never returns. */
static void SkfKeep(const char* how) {
  const int locked = strcmp(how, "locked") == 0;
  const int exec = strcmp(how, "exec") == 0;
  const int child_ends = strcmp(how, "childends") == 0;
  const int child_dies = strcmp(how, "childdies") == 0;
  const int later_dies = strcmp(how, "laterdies") == 0;
  const int later_execs = strcmp(how, "laterexecs") == 0;
  const int unload = strcmp(how, "unload") == 0;
  const int two_children = strcmp(how, "twochildren") == 0;
  SkfLogin();
  Check("SKF_RSASignData", SkfSign());
  unlock_fn unlock = NULL;
  if (locked) {
    lock_fn lock = (lock_fn)Need("SKF_LockDev");
    unlock = (unlock_fn)Need("SKF_UnlockDev");
    Check("SKF_LockDev", lock(g_skf.device, 0xFFFFFFFFu));
  }
  int to_parent[2];
  if (pipe(to_parent) != 0) Check("pipe", 1);
  if (two_children) {
    const pid_t first = fork();
    if (first < 0) Check("fork", 1);
    if (first == 0) {
      close(to_parent[0]);
      AwaitLine("go");
      Print("first child ending\n");
      exit(0);
    }
    close(to_parent[1]);
    const pid_t second = fork();
    if (second < 0) Check("fork", 1);
    if (second == 0) {
      if (AwaitByte(to_parent[0]) != 0) Check("second child awaits the first's end", 1);
      close(to_parent[0]);
      Print("second child signed %x\n", SkfSign());
      AwaitLine("exit");
      Print("child ending\n");
      exit(0);
    }
    Print("parent ending\n");
    exit(0);
  }
  const pid_t child = fork();
  if (child < 0) Check("fork", 1);
  if (child == 0) {
    close(to_parent[0]);
    if (child_ends) exit(0);
    if (child_dies) _exit(0);
    if (exec) {
      char descriptor[16];
      snprintf(descriptor, sizeof descriptor, "%d", to_parent[1]);
      execl("/proc/self/exe", "kvproductfork", "idle", descriptor, (char*)NULL);
      Check("execl", 1);
    }
    if (locked) {
      Print("child started %lx\n", g.initialize(NULL));
      (void)!write(to_parent[1], "i", 1);
    }
    close(to_parent[1]);
    AwaitLine("go");
    if (later_dies) _exit(0);
    if (later_execs) {
      execl("/proc/self/exe", "kvproductfork", "idle", "-", (char*)NULL);
      Check("execl", 1);
    }
    Print("child signed %x\n", SkfSign());
    if (unload) Print("child unloaded %d %d\n", dlclose(g.lib), (int)getpid());
    AwaitLine("exit");
    Print("child ending\n");
    exit(0);
  }
  close(to_parent[1]);
  if (locked) {
    Print(AwaitByte(to_parent[0]) == 'i' ? "parent unlocks after the child's start\n"
                                         : "parent unlocks without the child's start\n");
    Check("SKF_UnlockDev", unlock(g_skf.device));
  }
  if (exec && AwaitByte(to_parent[0]) != 'x') Check("parent awaits the child's exec", 1);
  if (child_ends || child_dies) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
  }
  Print("parent ending\n");
  if (strcmp(how, "killed") == 0) kill(getpid(), SIGKILL);
  exit(0);
}

/* The idle form that the exec child of skfkeep becomes: no library. */
static int Idle(const char* descriptor) {
  if (strcmp(descriptor, "-") == 0) {
    Print("idle started\n");
  } else {
    const int fd = atoi(descriptor);
    (void)!write(fd, "x", 1);
    close(fd);
  }
  AwaitLine("exit");
  Print("idle ending\n");
  return 0;
}

/* The lockedend child: starts and stops the library at once, then tells its
 * parent through `ended_fd`. */
static void ChildStartsAndEnds(int ended_fd) {
  Check("child C_Initialize", g.initialize(NULL));
  Print("child ending %lx\n", g.finalize(NULL));
  (void)!write(ended_fd, "e", 1);
  close(ended_fd);
  _exit(0);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "idle") == 0) return Idle(argv[2]);
  g.lib = argc == 5 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
  if (!g.lib) {
    fprintf(stderr,
            "usage: kvproductfork <library> "
            "<exit|final|daemon|detach|locked|lockedend|exitfirst|finalfirst|other> "
            "<login|nologin> <PIN>\n"
            "       kvproductfork <library> skfadopt exit <PIN>\n"
            "       kvproductfork <library> skffirst <childfirst|parentfirst|childexits> <PIN>\n"
            "       kvproductfork <library> skfkeep "
            "<exit|locked|killed|childends|childdies|exec|laterdies|laterexecs|unload|twochildren> "
            "<PIN>\n");
    return 2;
  }
  const char* ending = argv[2];
  const int detach = strcmp(ending, "detach") == 0;
  const int daemon = detach || strcmp(ending, "daemon") == 0;
  const int lockedend = strcmp(ending, "lockedend") == 0;
  const int locked = lockedend || strcmp(ending, "locked") == 0;
  const int first = strcmp(ending, "exitfirst") == 0 || strcmp(ending, "finalfirst") == 0;
  const int other = strcmp(ending, "other") == 0;
  const int login = daemon || locked || first || other || strcmp(argv[3], "login") == 0;
  g.pin = argv[4];
  g.initialize = (init_fn)Need("C_Initialize");
  g.finalize = (init_fn)Need("C_Finalize");
  g.slot_list = (slot_list_fn)Need("C_GetSlotList");
  g.open = (open_fn)Need("C_OpenSession");
  g.login = (login_fn)Need("C_Login");
  g.find_init = (find_init_fn)Need("C_FindObjectsInit");
  g.find = (find_fn)Need("C_FindObjects");
  g.find_final = (find_final_fn)Need("C_FindObjectsFinal");
  g.sign_init = (sign_init_fn)Need("C_SignInit");
  g.sign = (sign_fn)Need("C_Sign");

  if (strcmp(ending, "skfkeep") == 0) SkfKeep(argv[3]);
  Check("C_Initialize", g.initialize(NULL));
  if (strcmp(ending, "skfadopt") == 0) SkfAdopt();
  if (strcmp(ending, "skffirst") == 0)
    SkfFirst(strcmp(argv[3], "parentfirst") == 0, strcmp(argv[3], "childexits") == 0);
  const int sessions = daemon ? kSigners : login ? 1 : 0;
  for (int i = 0; i < sessions; ++i) g_sessions[i] = OpenSession();
  if (login) g_parentKey = LoginAndFindKey(g_sessions[0]);

  if (other) {
    Print("other signed %lx\n", Sign(g_sessions[0], g_parentKey));
    Serve("other", g_sessions[0], g_parentKey);
  }

  if (first) {
    Check("parent C_Sign", Sign(g_sessions[0], g_parentKey));
    int ended_pipe[2];
    if (pipe(ended_pipe) != 0) Check("pipe", 1);
    const pid_t child = fork();
    if (child < 0) Check("fork", 1);
    if (child == 0) {
      /* The parent's end is over when it writes its byte, or when its end
       * closes the pipe. */
      close(ended_pipe[1]);
      (void)ReadByte(ended_pipe[0]);
      close(ended_pipe[0]);
      Print("child started %lx\n", g.initialize(NULL));
      Serve("child", 0, 0);
    }
    close(ended_pipe[0]);
    if (strcmp(ending, "exitfirst") == 0) {
      Print("parent ending\n");
      exit(0);
    }
    Print("parent ending %lx\n", g.finalize(NULL));
    (void)!write(ended_pipe[1], "e", 1);
    close(ended_pipe[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return 0;
  }

  void* device = NULL;
  unlock_fn unlock = NULL;
  if (locked) {
    enum_dev_fn enum_dev = (enum_dev_fn)Need("SKF_EnumDev");
    connect_fn connect = (connect_fn)Need("SKF_ConnectDev");
    lock_fn lock = (lock_fn)Need("SKF_LockDev");
    unlock = (unlock_fn)Need("SKF_UnlockDev");
    char names[1024] = {0};
    unsigned int size = sizeof names;
    Check("SKF_EnumDev", enum_dev(1, names, &size));
    if (names[0] == '\0') Check("no device", 1);
    Check("SKF_ConnectDev", connect(names, &device));
    Check("SKF_LockDev", lock(device, 0xFFFFFFFFu));
  }

  if (daemon) {
    for (int i = 0; i < kSigners; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, NULL, Signer, (void*)(intptr_t)i) != 0)
        Check("pthread_create", 1);
      pthread_detach(thread);
    }
    for (int i = 0; i < kSigners; ++i)
      while (atomic_load(&g_rounds[i]) == 0) sched_yield();
    atomic_store(&g_hold, 1);
    while (atomic_load(&g_holding) < kSigners) sched_yield();
    const pid_t child = fork();
    if (child < 0) Check("fork", 1);
    if (child == 0) Child(-1, -1);
    atomic_store(&g_hold, 0);
    /* The end comes while the signers are inside their calls again. */
    const long before = atomic_load(&g_rounds[0]);
    while (atomic_load(&g_rounds[0]) == before) sched_yield();
    if (detach) _exit(0);
    exit(0);
  }

  int signed_pipe[2];
  int started_pipe[2] = {-1, -1};
  if (pipe(signed_pipe) != 0) Check("pipe", 1);
  if (locked && pipe(started_pipe) != 0) Check("pipe", 1);
  const pid_t child = fork();
  if (child < 0) Check("fork", 1);
  if (child == 0) {
    close(signed_pipe[0]);
    if (locked) close(started_pipe[0]);
    if (lockedend) ChildStartsAndEnds(started_pipe[1]);
    Child(signed_pipe[1], started_pipe[1]);
  }
  close(signed_pipe[1]);
  if (locked) {
    close(started_pipe[1]);
    const char* awaited = lockedend ? "end" : "start";
    Print(AwaitByte(started_pipe[0]) == (lockedend ? 'e' : 'i')
              ? "parent unlocks after the child's %s\n"
              : "parent unlocks without the child's %s\n",
          awaited);
    Check("SKF_UnlockDev", unlock(device));
  }
  if (lockedend) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    Print("parent signed %lx\n", Sign(g_sessions[0], g_parentKey));
    exit(0);
  }
  if (ReadByte(signed_pipe[0]) != 's') Check("child signed", 1);
  if (strcmp(ending, "exit") == 0 || locked) {
    Print("parent ending\n");
    exit(0);
  }
  Print("parent ending %lx\n", g.finalize(NULL));
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return 0;
}
