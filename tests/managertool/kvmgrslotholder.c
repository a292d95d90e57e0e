/* Holds a slot's lock of the installed token library in a process of its
 * own, for the binding suites of the manager tool:
 *
 *   kvmgrslotholder <library>
 *
 * binds the library (dlopen and SlotGetFunctionList only), takes the lock of
 * the first present slot and writes "locked <slot> <rv>"; a first line on
 * its standard input gives the lock back ("unlocked <rv>"), a second ends the
 * binding ("final <rv>"). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint32_t u32;
typedef u32 (*Plain)(void);
typedef u32 (*ListFn)(u32, u32*, u32*);
typedef u32 (*SlotFn)(u32);

/* Entry k lies at byte 8 + 8 k of the 1168-byte list. */
static void* Entry(const unsigned char* list, unsigned k) {
  void* entry = NULL;
  memcpy(&entry, list + 8 + 8 * k, sizeof entry);
  return entry;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    printf("dlopen %s\n", dlerror());
    return 1;
  }
  u32 (*get)(void*) = (u32(*)(void*))dlsym(lib, "SlotGetFunctionList");
  unsigned char list[1168];
  memset(list, 0, sizeof list);
  const u32 header[2] = {sizeof list, 0x00060300u};
  memcpy(list, header, sizeof header);
  if (!get || get(list) != 0) {
    printf("no list\n");
    return 1;
  }
  const Plain init = (Plain)Entry(list, 0);
  const Plain final = (Plain)Entry(list, 1);
  const ListFn slotList = (ListFn)Entry(list, 2);
  const SlotFn lock = (SlotFn)Entry(list, 3);
  const SlotFn unlock = (SlotFn)Entry(list, 4);
  if (init() != 0) {
    printf("init failed\n");
    return 1;
  }
  u32 slots[32];
  u32 count = 32;
  if (slotList(1, slots, &count) != 0 || count == 0) {
    printf("no slot\n");
    return 1;
  }
  printf("locked %u %u\n", slots[0], lock(slots[0]));
  char line[64];
  if (!fgets(line, sizeof line, stdin)) return 1;
  printf("unlocked %u\n", unlock(slots[0]));
  if (!fgets(line, sizeof line, stdin)) return 1;
  printf("final %u\n", final());
  return 0;
}
