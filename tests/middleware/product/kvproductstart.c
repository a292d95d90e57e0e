/* A fresh process that starts the installed token library, lists the slots
 * with a token and ends the library again, reporting each call as it
 * returns, one line each:
 *
 *   kvproductstart <library>
 *
 * prints "initialize <rv>", "slots <rv> <count>" and "finalize <rv>" (the
 * results in hex) and ends with 0 once the library is unloaded; a library or
 * an export that cannot be had prints "failed <what>" and ends with 1. The
 * PKCS#11 types are the program's own: only the library's exported names are
 * used. The lines are written whole with write(2), so that each reaches the
 * reader at once. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "kvproductck.h"
#include "kvproductclient.h"

int main(int argc, char** argv) {
  void* lib = argc == 2 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
  if (!lib) {
    Print("failed dlopen\n");
    return 1;
  }
  init_fn initialize = (init_fn)dlsym(lib, "C_Initialize");
  init_fn finalize = (init_fn)dlsym(lib, "C_Finalize");
  slot_list_fn slot_list = (slot_list_fn)dlsym(lib, "C_GetSlotList");
  if (!initialize || !finalize || !slot_list) {
    Print("failed dlsym\n");
    return 1;
  }
  Print("initialize %lx\n", initialize(NULL));
  ck_ulong slots[32];
  ck_ulong count = 32;
  const ck_ulong listed = slot_list(1, slots, &count);
  Print("slots %lx %lu\n", listed, listed == 0 ? count : 0ul);
  Print("finalize %lx\n", finalize(NULL));
  dlclose(lib);
  return 0;
}
