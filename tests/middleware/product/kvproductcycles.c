/* Loads and unloads the installed token library many times in one process,
 * the way a program that loads modules on demand does, and reports after
 * each round what the process still holds:
 *
 *   kvproductcycles <library> <rounds> <final|nofinal>
 *
 * Each round: dlopen, C_Initialize, C_GetSlotList, SKF_EnumDev and
 * SKF_ConnectDev on the first device, C_Finalize (final only), dlclose; then
 * "round <n> fds <open descriptors> heap <live heap bytes> unloaded <0|1>". */
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static int Round(const char* path, int round, int final) {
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
  if (final && finalize(NULL) != 0) printf("round %d final failed\n", round);
  dlclose(lib);
  void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  const int unloaded = still == NULL;
  if (still) dlclose(still);
  printf("round %d fds %d heap %zu unloaded %d\n", round, OpenDescriptors(), LiveHeap(),
         unloaded);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: kvproductcycles <library> <rounds> <final|nofinal>\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int rounds = atoi(argv[2]);
  const int final = strcmp(argv[3], "final") == 0;
  for (int round = 1; round <= rounds; ++round)
    if (Round(argv[1], round, final) != 0) return 1;
  return 0;
}
