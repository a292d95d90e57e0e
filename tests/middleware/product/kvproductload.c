/* Loads the installed token library with dlopen and nothing else linked, the
 * way an outside program does, and reports on standard output, one line per
 * finding, what the test reads back:
 *
 *   kvproductload <library> <rounds> [<internal name>...]
 *
 * First "missing <name>" for each required export dlsym cannot find and
 * "visible <name>" for each given internal name (a symbol the library holds
 * that must stay local) it can; then per round (load, use,
 * unload): "round <n> init <rv> slots <count> sm2gen <0|1> final <rv> enum
 * <rv> <device names> unloaded <0|1>". The PKCS#11 and SKF types are the
 * test's own: only the library's exported names are used. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef unsigned long ck_ulong;
typedef ck_ulong (*init_fn)(void*);
typedef ck_ulong (*slot_list_fn)(unsigned char, ck_ulong*, ck_ulong*);
typedef ck_ulong (*mech_list_fn)(ck_ulong, ck_ulong*, ck_ulong*);
typedef unsigned int (*enum_dev_fn)(int, char*, unsigned int*);

static const char* const kRequired[] = {"C_GetFunctionList", "C_Initialize", "C_Finalize",
                                        "C_GetSlotList", "C_GetMechanismList", "SKF_EnumDev",
                                        "SlotGetFunctionList"};

/* The vendor SM2 key-pair generation mechanism, numbered by the table the
 * library's load-time constructor fills. */
#define SM2_KEY_PAIR_GEN 0x10009ul

static int Round(const char* path, int round, char** internal, int internalCount) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    printf("round %d dlopen %s\n", round, dlerror());
    return 1;
  }
  if (round == 1) {
    for (size_t i = 0; i < sizeof kRequired / sizeof kRequired[0]; ++i)
      if (!dlsym(lib, kRequired[i])) printf("missing %s\n", kRequired[i]);
    for (int i = 0; i < internalCount; ++i)
      if (dlsym(lib, internal[i])) printf("visible %s\n", internal[i]);
  }
  init_fn initialize = (init_fn)dlsym(lib, "C_Initialize");
  init_fn finalize = (init_fn)dlsym(lib, "C_Finalize");
  slot_list_fn slot_list = (slot_list_fn)dlsym(lib, "C_GetSlotList");
  mech_list_fn mech_list = (mech_list_fn)dlsym(lib, "C_GetMechanismList");
  enum_dev_fn enum_dev = (enum_dev_fn)dlsym(lib, "SKF_EnumDev");
  if (!initialize || !finalize || !slot_list || !mech_list || !enum_dev) {
    printf("round %d exports missing\n", round);
    return 1;
  }
  const ck_ulong init = initialize(NULL);
  ck_ulong slots[32];
  ck_ulong count = 32;
  if (slot_list(1, slots, &count) != 0) count = 0;
  int sm2gen = 0;
  if (count > 0) {
    ck_ulong mechs[256];
    ck_ulong mechCount = 256;
    if (mech_list(slots[0], mechs, &mechCount) == 0)
      for (ck_ulong i = 0; i < mechCount; ++i)
        if (mechs[i] == SM2_KEY_PAIR_GEN) sm2gen = 1;
  }
  const ck_ulong final = finalize(NULL);
  char names[1024];
  unsigned int size = sizeof names;
  memset(names, 0, sizeof names);
  const unsigned int enumRv = enum_dev(1, names, &size);
  /* The list ends with two NULs; print its names separated by commas. */
  for (unsigned int i = 0; i + 2 < size && i + 2 < sizeof names; ++i)
    if (names[i] == '\0') names[i] = ',';
  names[sizeof names - 1] = '\0';
  dlclose(lib);
  void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  const int unloaded = still == NULL;
  if (still) dlclose(still);
  printf("round %d init %lx slots %lu sm2gen %d final %lx enum %x %s unloaded %d\n", round, init,
         count, sm2gen, final, enumRv, names[0] ? names : "-", unloaded);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kvproductload <library> <rounds> [<internal name>...]\n");
    return 2;
  }
  const int rounds = atoi(argv[2]);
  for (int round = 1; round <= rounds; ++round)
    if (Round(argv[1], round, argv + 3, argc - 3) != 0) return 1;
  return 0;
}
