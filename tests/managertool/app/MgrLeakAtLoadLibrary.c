/* A library that the installed tool loads in place of the token library to
 * show that the suite's leak check still sees a leak made while a library
 * loads: its constructor drops a block of a size of its own. It exports
 * nothing, so the tool cannot bind it and ends without a window. Loaded with
 * dlopen only, never linked. */
#include <stdlib.h>
#include <string.h>

/* The size that the leak report names. */
#define KV_LEAK_AT_LOAD_SIZE 4321

static char* volatile g_block;

__attribute__((constructor)) static void LeakAtLoad(void) {
  g_block = malloc(KV_LEAK_AT_LOAD_SIZE);
  if (g_block) memset(g_block, 0x5A, KV_LEAK_AT_LOAD_SIZE);
  g_block = NULL;
}
