/* Loads and unloads the installed token library many times in one process,
 * the way a program that loads modules on demand does, and reports after
 * each round what the process still holds:
 *
 *   kvproductcycles <library> <rounds>
 *       <final|nofinal|threads|forks|stale|stalechild|strayparent|held>
 *
 * Each round: dlopen, C_Initialize, C_GetSlotList, SKF_EnumDev and
 * SKF_ConnectDev on the first device, C_Finalize (final only), dlclose; then
 * "round <n> fds <open descriptors> heap <live heap bytes> unloaded <0|1>".
 * With threads, C_Finalize is called while 4 threads wait in a blocking
 * C_WaitForSlotEvent and 16 threads call C_GetTokenInfo and
 * C_GetSessionInfo on sessions of their own in a loop; once C_Finalize
 * returned the threads are joined and the library unloaded, and the round's
 * line adds "calls <n> last <each thread's last result, or - when same>".
 * With forks, a thread of the program forks on and on (each child ends at
 * once, the thread waits for it) from before dlclose until after it, so that
 * the unload meets forks in every stage; the round's line adds "forks <n>",
 * the forks the thread made in the round.
 * With stale, after the calls another thread calls the prepare step that
 * the loaded library listed for fork (this program's __register_atfork sees
 * it listed), as a fork of the C library whose walk of its list began before
 * the load calls it: without that walk's parent or child step. That thread
 * then forks, and so does another; the round goes on as before, and its
 * line adds "stale steps <the prepare steps the library listed>".
 * With stalechild, the thread that called the prepare step makes the copy
 * of that fork with _Fork, which runs no step: the child forks once more
 * and calls C_GetSlotList, and writes "round <n> stale child fork <1 when
 * its child ended well> slots <the call's result>"; the thread forks again
 * and so does another, and the round adds "round <n> stale child <the
 * child's exit status>" and the stale line.
 * With strayparent, another thread calls the library's listed parent step
 * while a fork of a thread of the program is held between the library's
 * prepare and parent steps (by a parent step that this program listed before
 * it loaded the library, which the C library runs first), as a walk that read
 * the step from a list's entry that changed under it would; then that fork
 * goes on and another thread forks, and the round adds "round <n> stray
 * parent steps <the parent steps the library listed> fork <1 when both
 * forks' children ended well>".
 * With held, no C_Finalize either; before the unload the program forks a
 * child, which inherits the library started (its named objects open) and
 * unloads it while another thread of its own forks once. That grandchild is
 * held before the library's child steps run (by a child step that this
 * program listed before it loaded the library, which the C library runs
 * first), so the library's parent step in the child waits for it: the
 * grandchild tells the child that it is held, and goes on once the unload
 * has returned without waiting for the fork, or 6 s after the unload began
 * (past the 2 s for which the library's end once waited for a fork in
 * progress and the 2 s more for its steps). The child writes "round <n> held
 * grandchild <its exit status>", and the round adds "round <n> held child
 * <the child's>". A round that does not come back within 30 s ends the
 * program with "round stuck" (status 3); so does a child of stalechild that
 * does not come back within 30 s. */
#define _GNU_SOURCE  /* RTLD_NEXT, dladdr */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef unsigned long ck_ulong;
typedef ck_ulong (*init_fn)(void*);
typedef ck_ulong (*slot_list_fn)(unsigned char, ck_ulong*, ck_ulong*);
typedef unsigned int (*enum_dev_fn)(int, char*, unsigned int*);
typedef unsigned int (*connect_fn)(const char*, void**);
typedef unsigned int (*disconnect_fn)(void*);

/* Live heap bytes: the sanitizer's count when one is loaded, else malloc's. */
extern size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

static size_t LiveHeap(void) {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

static int OpenDescriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n - 3; /* ".", ".." and the directory's own */
}

typedef ck_ulong (*wait_fn)(ck_ulong, ck_ulong*, void*);
typedef ck_ulong (*open_fn)(ck_ulong, ck_ulong, void*, void*, ck_ulong*);
typedef ck_ulong (*token_info_fn)(ck_ulong, void*);
typedef ck_ulong (*session_info_fn)(ck_ulong, void*);

enum { kWaiters = 4, kCallers = 16, kThreads = kWaiters + kCallers };
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x190ul

struct Worker {
  void* lib;
  ck_ulong slot;
  int waiter;
  atomic_int* started;
  atomic_long* calls;
  ck_ulong last;
};

static void* Work(void* argument) {
  struct Worker* w = argument;
  if (w->waiter) {
    wait_fn wait = (wait_fn)dlsym(w->lib, "C_WaitForSlotEvent");
    ck_ulong slot = 0;
    atomic_fetch_add(w->started, 1);
    w->last = wait(0, &slot, NULL);
    return NULL;
  }
  open_fn open = (open_fn)dlsym(w->lib, "C_OpenSession");
  token_info_fn token_info = (token_info_fn)dlsym(w->lib, "C_GetTokenInfo");
  session_info_fn session_info = (session_info_fn)dlsym(w->lib, "C_GetSessionInfo");
  ck_ulong session = 0;
  unsigned char info[512]; /* room for CK_TOKEN_INFO and CK_SESSION_INFO */
  ck_ulong rv = open(w->slot, 4 /* CKF_SERIAL_SESSION */, NULL, NULL, &session);
  int counted = 0;
  while (rv == 0) {
    rv = token_info(w->slot, info);
    if (rv == 0) rv = session_info(session, info);
    atomic_fetch_add(w->calls, 1);
    if (!counted) {
      counted = 1;
      atomic_fetch_add(w->started, 1);
    }
  }
  if (!counted) atomic_fetch_add(w->started, 1);
  w->last = rv;
  return NULL;
}

/* C_Finalize beside blocked waits and calls in progress; 0 when every
 * thread ended with CKR_CRYPTOKI_NOT_INITIALIZED. */
static int FinalizeBesideThreads(void* lib, ck_ulong slot, init_fn finalize, int round) {
  atomic_int started = 0;
  atomic_long calls = 0;
  struct Worker workers[kThreads];
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    workers[i] = (struct Worker){lib, slot, i < kWaiters, &started, &calls, 0};
    pthread_create(&threads[i], NULL, Work, &workers[i]);
  }
  while (atomic_load(&started) < kThreads) sched_yield();
  const ck_ulong final = finalize(NULL);
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  int odd = final != 0;
  printf("round %d final %lx calls %ld last", round, final, (long)atomic_load(&calls));
  for (int i = 0; i < kThreads; ++i) {
    if (workers[i].last != CKR_CRYPTOKI_NOT_INITIALIZED) odd = 1;
    printf(" %lx", workers[i].last);
  }
  printf("\n");
  return odd;
}

struct Forker {
  atomic_int stop;
  atomic_long forks;
  atomic_int failed;
};

/* Reaps a child that ends at once; one that has not ended within 10 s (its
 * fork steps hang) is killed, and the fork counts as failed. */
static int ChildEnded(pid_t child) {
  for (int waited = 0;; ++waited) {
    int status = 0;
    const pid_t got = waitpid(child, &status, waited < 10000 ? WNOHANG : 0);
    if (got == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (got < 0) return 0;
    if (waited == 9999) {
      printf("fork child %d hangs\n", (int)child);
      kill(child, SIGKILL);
    } else {
      const struct timespec pause = {0, 1000000};
      nanosleep(&pause, NULL);
    }
  }
}

static void* ForkOnAndOn(void* argument) {
  struct Forker* f = argument;
  while (!atomic_load(&f->stop)) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0 || !ChildEnded(child)) {
      atomic_store(&f->failed, 1);
      return NULL;
    }
    atomic_fetch_add(&f->forks, 1);
  }
  return NULL;
}

/* Starts the forking thread and returns once it has forked: the library's
 * steps then ran in a fork of this round. */
static int StartForker(struct Forker* f, pthread_t* thread) {
  atomic_init(&f->stop, 0);
  atomic_init(&f->forks, 0);
  atomic_init(&f->failed, 0);
  if (pthread_create(thread, NULL, ForkOnAndOn, f) != 0) return 1;
  while (atomic_load(&f->forks) < 1 && !atomic_load(&f->failed)) sched_yield();
  return 0;
}

/* The prepare and parent steps listed for fork since the count was last
 * cleared, as the C library receives them (a library's pthread_atfork lists
 * its steps through __register_atfork). */
enum { kListedMax = 16 };
typedef void (*fork_step)(void);
static fork_step listedPrepare[kListedMax];
static fork_step listedParent[kListedMax];
static atomic_int listedCount;

typedef int (*register_atfork_fn)(fork_step, fork_step, fork_step, void*);

int __register_atfork(fork_step prepare, fork_step parent, fork_step child, void* dso) {
  const register_atfork_fn listed = (register_atfork_fn)dlsym(RTLD_NEXT, "__register_atfork");
  const int at = atomic_fetch_add(&listedCount, 1);
  if (at >= 0 && at < kListedMax) {
    listedPrepare[at] = prepare;
    listedParent[at] = parent;
  }
  return listed ? listed(prepare, parent, child, dso) : ENOMEM;
}

/* The steps of `kind` (listedPrepare or listedParent) that the library
 * loaded at `lib` listed in this round. */
static int LibrarySteps(void* lib, const fork_step* kind, fork_step* steps) {
  Dl_info own;
  if (!dladdr(dlsym(lib, "C_Initialize"), &own)) return 0;
  int count = 0;
  const int listed = atomic_load(&listedCount);
  for (int i = 0; i < listed && i < kListedMax; ++i) {
    Dl_info where;
    if (kind[i] && dladdr((void*)kind[i], &where) && where.dli_fbase == own.dli_fbase)
      steps[count++] = kind[i];
  }
  return count;
}

static void Stuck(int signo) {
  (void)signo;
  static const char kStuck[] = "round stuck\n";
  (void)!write(STDOUT_FILENO, kStuck, sizeof kStuck - 1);
  _exit(3);
}

/* A fork; 1 when its child ended well. */
static int ForkOnce(void) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

/* The prepare step given (or none), then a fork; null when its child ended
 * well. */
static void* StepThenFork(void* step) {
  if (step) ((fork_step)step)();
  return ForkOnce() ? NULL : (void*)1;
}

/* Forks on a thread of its own, which calls the prepare step given first (if
 * any); 1 when the fork's child ended well. */
static int ForkOnAThread(fork_step step) {
  pthread_t thread;
  void* forked = (void*)1;
  if (pthread_create(&thread, NULL, StepThenFork, (void*)step) != 0) return 0;
  pthread_join(thread, &forked);
  return forked == NULL;
}

/* Calls the library's listed prepare step on a thread of its own, as a walk
 * that did not list it would, and forks on that thread and then on another.
 * 0 when both forks' children ended well; *count tells the prepare steps
 * listed (the library lists one). */
static int StaleWalk(void* lib, int* count) {
  fork_step steps[kListedMax];
  *count = LibrarySteps(lib, listedPrepare, steps);
  if (*count == 0) return 1;
  const int stepped = ForkOnAThread(steps[0]);
  return !(stepped && ForkOnAThread(NULL));
}

struct StaleChild {
  fork_step step;
  slot_list_fn slot_list;
  int round;
  int status;
  int forked;
};

/* The prepare step, then the copy of that fork without any step (as _Fork
 * makes it): the child forks once more and calls C_GetSlotList, and this
 * thread forks again and waits for the child. */
static void* StepThenUnlistedFork(void* argument) {
  struct StaleChild* c = argument;
  c->step();
  const pid_t child = _Fork();
  if (child == 0) {
    alarm(30);
    const int forked = ForkOnce();
    ck_ulong slots[32];
    ck_ulong count = 32;
    const ck_ulong rv = c->slot_list(1, slots, &count);
    printf("round %d stale child fork %d slots %lx\n", c->round, forked, rv);
    fflush(stdout);
    _exit(0);
  }
  c->forked = child > 0 && ForkOnce();
  int status = -1;
  c->status = child > 0 && waitpid(child, &status, 0) == child ? status : -1;
  return NULL;
}

/* StaleWalk with the copy of the stale fork made without steps; 0 when the
 * forks of this process ended well, *status tells the child's wait status. */
static int StaleChildWalk(void* lib, slot_list_fn slot_list, int round, int* count, int* status) {
  fork_step steps[kListedMax];
  *count = LibrarySteps(lib, listedPrepare, steps);
  *status = -1;
  if (*count == 0) return 1;
  struct StaleChild c = {steps[0], slot_list, round, -1, 0};
  pthread_t thread;
  if (pthread_create(&thread, NULL, StepThenUnlistedFork, &c) != 0) return 1;
  pthread_join(thread, NULL);
  *status = c.status;
  return !(c.forked && ForkOnAThread(NULL));
}

/* The strayparent hand-shakes: the program's parent step, in the one fork
 * made while holdParent is set, lets the stray step be called and waits
 * until it returned. */
static sem_t strayGo;
static sem_t strayDone;
static atomic_int holdParent;
static fork_step strayStep;

static void HoldParent(void) {
  if (!atomic_exchange(&holdParent, 0)) return;
  sem_post(&strayGo);
  while (sem_wait(&strayDone) != 0 && errno == EINTR) {
  }
}

static void* CallStrayStep(void* unused) {
  (void)unused;
  while (sem_wait(&strayGo) != 0 && errno == EINTR) {
  }
  strayStep();
  sem_post(&strayDone);
  return NULL;
}

/* The library's listed parent step called on a thread of its own while
 * another thread's fork is between the library's prepare and parent steps,
 * then a fork of a third thread; 1 when both forks' children ended well.
 * *count tells the parent steps listed. */
static int StrayParentWalk(void* lib, int* count) {
  fork_step steps[kListedMax];
  *count = LibrarySteps(lib, listedParent, steps);
  if (*count == 0) return 0;
  strayStep = steps[0];
  pthread_t stray;
  if (pthread_create(&stray, NULL, CallStrayStep, NULL) != 0) return 0;
  atomic_store(&holdParent, 1);
  const int held = ForkOnAThread(NULL);
  pthread_join(stray, NULL);
  return held && ForkOnAThread(NULL);
}

/* The held fork's hand-shakes: its child tells the unloading process that
 * it is held, and that process tells it that the unload has begun and then
 * that it has returned. Only a fork made while holdChild is set is held. */
static int heldPipe[2] = {-1, -1};
static int unloadPipe[2] = {-1, -1};
static atomic_int holdChild;

/* Longer than an unload takes that does not wait for the held fork (the
 * library's end once waited 2 s for a fork in progress and 2 s more for its
 * steps), with 2 s to spare; well within the 12 s for which it waits now. */
enum { kHeldPastUnloadMs = 6000, kHandShakeMs = 30000 };

/* 1 when a byte came on fd within ms. */
static int ByteWithin(int fd, int ms) {
  struct pollfd ready = {fd, POLLIN, 0};
  int rc = 0;
  while ((rc = poll(&ready, 1, ms)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  return rc > 0 && read(fd, &byte, 1) == 1;
}

/* The child goes on when the unload has returned (it did not wait for this
 * fork), or kHeldPastUnloadMs after it began. */
static void HoldChild(void) {
  if (!atomic_load(&holdChild)) return;
  const char held = 'h';
  if (write(heldPipe[1], &held, 1) == 1 && ByteWithin(unloadPipe[0], kHandShakeMs))
    (void)ByteWithin(unloadPipe[0], kHeldPastUnloadMs);
}

static void* ForkHeld(void* status) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0 || waitpid(child, (int*)status, 0) != child) *(int*)status = -1;
  return NULL;
}

static int StatusNumber(int status) {
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* In a child forked now, which inherits the library started, unloads it
 * while another thread's fork is in the library's parent steps with its
 * child held; the child's wait status. */
static int UnloadInAChildBesideAHeldFork(void* lib, int round) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child > 0) {
    int status = -1;
    return waitpid(child, &status, 0) == child ? status : -1;
  }
  if (pipe(heldPipe) != 0 || pipe(unloadPipe) != 0) _exit(1);
  int status = -1;
  pthread_t thread;
  atomic_store(&holdChild, 1);
  if (pthread_create(&thread, NULL, ForkHeld, &status) != 0) _exit(1);
  int told = ByteWithin(heldPipe[0], kHandShakeMs);
  atomic_store(&holdChild, 0);
  const char begun = 'u';
  const char returned = 'r';
  told = told && write(unloadPipe[1], &begun, 1) == 1;
  dlclose(lib);
  told = told && write(unloadPipe[1], &returned, 1) == 1;
  pthread_join(thread, NULL);
  printf("round %d held grandchild %d\n", round, told ? StatusNumber(status) : -1);
  fflush(stdout);
  _exit(0);
}

enum Stale { kNoStale, kStale, kStaleChild, kStrayParent };

static int Round(const char* path, int round, int final, int threads, int forks,
                 enum Stale stale, int held) {
  atomic_store(&listedCount, 0);
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    printf("round %d dlopen %s\n", round, dlerror());
    return 1;
  }
  init_fn initialize = (init_fn)dlsym(lib, "C_Initialize");
  init_fn finalize = (init_fn)dlsym(lib, "C_Finalize");
  slot_list_fn slot_list = (slot_list_fn)dlsym(lib, "C_GetSlotList");
  enum_dev_fn enum_dev = (enum_dev_fn)dlsym(lib, "SKF_EnumDev");
  connect_fn connect = (connect_fn)dlsym(lib, "SKF_ConnectDev");
  disconnect_fn disconnect = (disconnect_fn)dlsym(lib, "SKF_DisConnectDev");
  if (!initialize || !finalize || !slot_list || !enum_dev || !connect || !disconnect) {
    printf("round %d exports missing\n", round);
    return 1;
  }
  if (initialize(NULL) != 0) printf("round %d init failed\n", round);
  ck_ulong slots[32];
  ck_ulong count = 32;
  if (slot_list(1, slots, &count) != 0) printf("round %d slot list failed\n", round);
  char names[1024];
  unsigned int size = sizeof names;
  memset(names, 0, sizeof names);
  if (enum_dev(1, names, &size) != 0 || names[0] == '\0') printf("round %d enum failed\n", round);
  void* device = NULL;
  if (connect(names, &device) != 0) printf("round %d connect failed\n", round);
  else (void)disconnect(device);
  if (stale != kNoStale) {
    int steps = 0;
    alarm(30);
    if (stale == kStale) {
      if (StaleWalk(lib, &steps) != 0) printf("round %d stale fork failed\n", round);
    } else if (stale == kStaleChild) {
      int status = -1;
      if (StaleChildWalk(lib, slot_list, round, &steps, &status) != 0)
        printf("round %d stale fork failed\n", round);
      printf("round %d stale child %d\n", round, StatusNumber(status));
    } else {
      const int forked = StrayParentWalk(lib, &steps);
      printf("round %d stray parent steps %d fork %d\n", round, steps, forked);
    }
    count = 32;
    if (slot_list(1, slots, &count) != 0) printf("round %d slot list failed\n", round);
    if (stale != kStrayParent) printf("round %d stale steps %d\n", round, steps);
  }
  if (threads) {
    if (count == 0 || FinalizeBesideThreads(lib, slots[0], finalize, round) != 0)
      printf("round %d threads failed\n", round);
  } else if (final && finalize(NULL) != 0) {
    printf("round %d final failed\n", round);
  }
  struct Forker forker;
  pthread_t forkThread;
  if (forks && StartForker(&forker, &forkThread) != 0) {
    printf("round %d fork thread failed\n", round);
    return 1;
  }
  if (held) {
    alarm(30);
    printf("round %d held child %d\n", round,
           StatusNumber(UnloadInAChildBesideAHeldFork(lib, round)));
  }
  dlclose(lib);
  if (forks) {
    /* Two forks more after the unload, the second wholly after it: the C
     * library's list no longer names the library's steps. */
    const long atUnload = atomic_load(&forker.forks);
    while (atomic_load(&forker.forks) < atUnload + 2 && !atomic_load(&forker.failed)) sched_yield();
    atomic_store(&forker.stop, 1);
    pthread_join(forkThread, NULL);
    if (atomic_load(&forker.failed)) printf("round %d a fork failed\n", round);
    printf("round %d forks %ld\n", round, (long)atomic_load(&forker.forks));
  }
  void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  const int unloaded = still == NULL;
  if (still) dlclose(still);
  if (stale != kNoStale || held) alarm(0);
  printf("round %d fds %d heap %zu unloaded %d\n", round, OpenDescriptors(), LiveHeap(),
         unloaded);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr,
            "usage: kvproductcycles <library> <rounds>"
            " <final|nofinal|threads|forks|stale|stalechild|strayparent|held>\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int rounds = atoi(argv[2]);
  const int threads = strcmp(argv[3], "threads") == 0;
  const int forks = strcmp(argv[3], "forks") == 0;
  const enum Stale stale = strcmp(argv[3], "stale") == 0         ? kStale
                           : strcmp(argv[3], "stalechild") == 0  ? kStaleChild
                           : strcmp(argv[3], "strayparent") == 0 ? kStrayParent
                                                                 : kNoStale;
  const int final = strcmp(argv[3], "final") == 0 || stale != kNoStale;
  const int held = strcmp(argv[3], "held") == 0;
  if (stale != kNoStale || held) signal(SIGALRM, Stuck);
  /* Listed before the library's steps, so run before them in a child and in
   * the parent. */
  if ((held && pthread_atfork(NULL, NULL, HoldChild) != 0) ||
      (stale == kStrayParent && (sem_init(&strayGo, 0, 0) != 0 || sem_init(&strayDone, 0, 0) != 0 ||
                                 pthread_atfork(NULL, HoldParent, NULL) != 0))) {
    fprintf(stderr, "no hand-shake\n");
    return 1;
  }
  for (int round = 1; round <= rounds; ++round)
    if (Round(argv[1], round, final, threads, forks, stale, held) != 0) return 1;
  return 0;
}
