/* Ends its process while threads are inside the installed token library's
 * calls, as an application does that ends without waiting for its workers:
 *
 *   kvproductexit <library> <threads> <exit|return> <final|nofinal> <user PIN>
 *
 * threads: p11 (4 threads sign with C_SignInit and C_Sign, each on a
 * session of its own, with the token's first private key), skf (2 threads,
 * each with 32 device handles kept open, connect the token through SKF, draw
 * random bytes, read its information, lock and unlock it and disconnect),
 * mixed (both, and a thread blocked in C_WaitForSlotEvent and one in
 * SKF_WaitForDevEvent), heldp11 and heldskf (one signer or one SKF thread,
 * started when standard input says "go": the test holds the token's answer).
 * Every thread calls on for ever, whatever the answers. Once each worker has
 * come round once (held: once standard input says "end"), C_Finalize is
 * called with final, and the process ends with exit(0) or by returning 0 from
 * main. It prints "ready" when the library is set up and "ending
 * <C_Finalize's result, or ->" just before the end; a failed set-up prints
 * "failed <step> <result>" and ends with 1. The PKCS#11 and SKF types are the
 * program's own: only the library's exported names are used.
 *
 *   kvproductexit <library> funclist
 *
 * takes the function list, makes its memory read-only and has two threads
 * call C_GetFunctionList at once, many times: "funclist <bad answers>". */
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kvproductck.h"

typedef ck_ulong (*wait_fn)(ck_ulong, ck_ulong*, void*);
typedef ck_ulong (*function_list_fn)(void**);
typedef unsigned int (*enum_dev_fn)(int, char*, unsigned int*);
typedef unsigned int (*connect_fn)(const char*, void**);
typedef unsigned int (*disconnect_fn)(void*);
typedef unsigned int (*random_fn)(void*, unsigned char*, unsigned int);
typedef unsigned int (*dev_info_fn)(void*, void*);
typedef unsigned int (*dev_event_fn)(char*, unsigned int*, unsigned int*);
typedef unsigned int (*lock_fn)(void*, unsigned int);
typedef unsigned int (*unlock_fn)(void*);

enum { kSigners = 4, kSkfCallers = 2, kMaxWorkers = kSigners + kSkfCallers, kKeptHandles = 32 };

/* Everything the threads use lives in static storage: main's frame is gone
 * once it returned. */
static struct {
  init_fn finalize;
  sign_init_fn sign_init;
  sign_fn sign;
  wait_fn wait_slot;
  connect_fn connect;
  disconnect_fn disconnect;
  random_fn random;
  dev_info_fn dev_info;
  dev_event_fn dev_event;
  lock_fn lock;
  unlock_fn unlock;
  ck_ulong key;
  char device[64];
} g;

static atomic_long g_rounds[kMaxWorkers];
static ck_ulong g_sessions[kSigners];
static atomic_int g_waiting;

static void* Signer(void* argument) {
  const int index = (int)(intptr_t)argument;
  ck_mechanism mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
  unsigned char data[32] = {1, 2, 3};
  unsigned char signature[512];
  for (;;) {
    ck_ulong rv = g.sign_init(g_sessions[index], &mechanism, g.key);
    ck_ulong length = sizeof signature;
    if (rv == 0) rv = g.sign(g_sessions[index], data, sizeof data, signature, &length);
    if (rv == 0) atomic_fetch_add(&g_rounds[index], 1);
  }
  return NULL;
}

static void* SkfCaller(void* argument) {
  const int index = (int)(intptr_t)argument;
  unsigned char bytes[16];
  _Alignas(8) unsigned char info[1024];
  /* Handles kept open, so that the library's handle lists are long and its
   * look-ups of the first one walk them. */
  void* kept[kKeptHandles] = {NULL};
  for (int i = 0; i < kKeptHandles; ++i) (void)g.connect(g.device, &kept[i]);
  for (;;) {
    void* device = NULL;
    if (g.connect(g.device, &device) != 0) continue;
    unsigned int rv = g.random(device, bytes, sizeof bytes);
    if (rv == 0) rv = g.dev_info(device, info);
    /* Calls that only look a handle up and take the device's lock. */
    for (int i = 0; i < 16 && rv == 0; ++i) {
      rv = g.lock(kept[0], 1000);
      if (rv == 0) rv = g.unlock(kept[0]);
    }
    if (g.disconnect(device) == 0 && rv == 0) atomic_fetch_add(&g_rounds[index], 1);
  }
  return NULL;
}

static void* SlotWaiter(void* unused) {
  (void)unused;
  ck_ulong slot = 0;
  atomic_fetch_add(&g_waiting, 1);
  for (;;) (void)g.wait_slot(0, &slot, NULL);
  return NULL;
}

static void* DeviceWaiter(void* unused) {
  (void)unused;
  char name[64];
  unsigned int event = 0;
  atomic_fetch_add(&g_waiting, 1);
  for (;;) {
    unsigned int length = sizeof name;
    (void)g.dev_event(name, &length, &event);
  }
  return NULL;
}

static void* Need(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (!f) {
    printf("failed dlsym %s\n", name);
    exit(1);
  }
  return f;
}

static void Check(const char* step, unsigned long rv) {
  if (rv == 0) return;
  printf("failed %s %lx\n", step, rv);
  exit(1);
}

static void Start(void* (*body)(void*), intptr_t index) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, body, (void*)index) != 0) Check("pthread_create", 1);
  pthread_detach(thread);
}

static void ReadLine(const char* expected) {
  char line[64];
  if (!fgets(line, sizeof line, stdin) || strncmp(line, expected, strlen(expected)) != 0)
    Check(expected, 1);
}

/* The first private key of the token, through a session logged in as the
 * user (the login holds for every session of the application). */
static void FindKey(void* lib, ck_ulong session, const char* pin) {
  login_fn login = (login_fn)Need(lib, "C_Login");
  find_init_fn find_init = (find_init_fn)Need(lib, "C_FindObjectsInit");
  find_fn find = (find_fn)Need(lib, "C_FindObjects");
  find_final_fn find_final = (find_final_fn)Need(lib, "C_FindObjectsFinal");
  Check("C_Login", login(session, CKU_USER, (const unsigned char*)pin, strlen(pin)));
  ck_ulong cls = CKO_PRIVATE_KEY;
  ck_attribute search = {CKA_CLASS, &cls, sizeof cls};
  ck_ulong count = 0;
  Check("C_FindObjectsInit", find_init(session, &search, 1));
  Check("C_FindObjects", find(session, &g.key, 1, &count));
  Check("C_FindObjectsFinal", find_final(session));
  if (count != 1) Check("no private key", 1);
}

struct ListCaller {
  function_list_fn get;
  void* expected;
  atomic_long bad;
};

/* Asks for the list many times; an error or a list that moved counts. */
static void* AskForList(void* argument) {
  struct ListCaller* caller = argument;
  for (int i = 0; i < 2000; ++i) {
    void* list = NULL;
    if (caller->get(&list) != 0 || list != caller->expected) atomic_fetch_add(&caller->bad, 1);
  }
  return NULL;
}

static int FunctionList(void* lib) {
  static struct ListCaller caller;
  caller.get = (function_list_fn)Need(lib, "C_GetFunctionList");
  Check("C_GetFunctionList", caller.get(&caller.expected));
  /* The version and the 68 entries, read-only from here on. */
  const size_t size = 8 + 68 * sizeof(void*);
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  const uintptr_t first = (uintptr_t)caller.expected & ~(page - 1);
  const uintptr_t end = ((uintptr_t)caller.expected + size + page - 1) & ~(page - 1);
  Check("mprotect", mprotect((void*)first, end - first, PROT_READ) != 0);
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i)
    Check("pthread_create", pthread_create(&threads[i], NULL, AskForList, &caller));
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  Check("mprotect", mprotect((void*)first, end - first, PROT_READ | PROT_WRITE) != 0);
  printf("funclist %ld\n", (long)atomic_load(&caller.bad));
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  void* lib = argc >= 3 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
  if (argc == 3 && lib && strcmp(argv[2], "funclist") == 0) return FunctionList(lib);
  if (argc != 6 || !lib) {
    fprintf(stderr,
            "usage: kvproductexit <library> <p11|skf|mixed|heldp11|heldskf> <exit|return> "
            "<final|nofinal> <user PIN>\n       kvproductexit <library> funclist\n");
    return 2;
  }
  const char* threads = argv[2];
  const int held = strncmp(threads, "held", 4) == 0;
  const int p11 = strcmp(threads, "p11") == 0 || strcmp(threads, "mixed") == 0;
  const int skf = strcmp(threads, "skf") == 0 || strcmp(threads, "mixed") == 0;
  const int signers = strcmp(threads, "heldp11") == 0 ? 1 : p11 ? kSigners : 0;
  const int skfCallers = strcmp(threads, "heldskf") == 0 ? 1 : skf ? kSkfCallers : 0;

  init_fn initialize = (init_fn)Need(lib, "C_Initialize");
  g.finalize = (init_fn)Need(lib, "C_Finalize");
  g.sign_init = (sign_init_fn)Need(lib, "C_SignInit");
  g.sign = (sign_fn)Need(lib, "C_Sign");
  g.wait_slot = (wait_fn)Need(lib, "C_WaitForSlotEvent");
  g.connect = (connect_fn)Need(lib, "SKF_ConnectDev");
  g.disconnect = (disconnect_fn)Need(lib, "SKF_DisConnectDev");
  g.random = (random_fn)Need(lib, "SKF_GenRandom");
  g.dev_info = (dev_info_fn)Need(lib, "SKF_GetDevInfo");
  g.dev_event = (dev_event_fn)Need(lib, "SKF_WaitForDevEvent");
  g.lock = (lock_fn)Need(lib, "SKF_LockDev");
  g.unlock = (unlock_fn)Need(lib, "SKF_UnlockDev");
  slot_list_fn slot_list = (slot_list_fn)Need(lib, "C_GetSlotList");
  open_fn open = (open_fn)Need(lib, "C_OpenSession");
  enum_dev_fn enum_dev = (enum_dev_fn)Need(lib, "SKF_EnumDev");

  Check("C_Initialize", initialize(NULL));
  ck_ulong slots[32];
  ck_ulong count = 32;
  Check("C_GetSlotList", slot_list(1, slots, &count));
  if (count == 0) Check("no slot", 1);
  for (int i = 0; i < signers; ++i)
    Check("C_OpenSession", open(slots[0], CKF_RW_SERIAL_SESSION, NULL, NULL, &g_sessions[i]));
  if (signers) FindKey(lib, g_sessions[0], argv[5]);
  if (skfCallers) {
    char names[1024] = {0};
    unsigned int size = sizeof names;
    Check("SKF_EnumDev", enum_dev(1, names, &size));
    if (names[0] == '\0' || strlen(names) >= sizeof g.device) Check("no device", 1);
    strcpy(g.device, names);
  }
  printf("ready\n");
  if (held) ReadLine("go");

  for (int i = 0; i < signers; ++i) Start(Signer, i);
  for (int i = 0; i < skfCallers; ++i) Start(SkfCaller, kSigners + i);
  int waiters = 0;
  if (strcmp(threads, "mixed") == 0) {
    Start(SlotWaiter, 0);
    Start(DeviceWaiter, 0);
    waiters = 2;
  }
  if (held) {
    ReadLine("end");
  } else {
    /* Every worker has come round once: all are in their loops. */
    for (int i = 0; i < kMaxWorkers; ++i) {
      const int used = i < signers || (i >= kSigners && i < kSigners + skfCallers);
      while (used && atomic_load(&g_rounds[i]) == 0) sched_yield();
    }
    while (atomic_load(&g_waiting) < waiters) sched_yield();
  }

  if (strcmp(argv[4], "final") == 0) {
    printf("ending %lx\n", g.finalize(NULL));
  } else {
    printf("ending -\n");
  }
  fflush(stdout);
  if (strcmp(argv[3], "exit") == 0) exit(0);
  return 0;
}
