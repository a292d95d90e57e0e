/* Test client of the SKF interface: loads the library with dlopen and runs
 * the commands it reads, one per line, answering one line each:
 *   load <path> | reload | unload        -> rv
 *   enum <present>                       -> rv size name,name,...
 *   connect <name>                       -> rv handle (the whole variable, hex)
 *   disconnect <h> | unlock <h>          -> rv
 *   info <h>                             -> rv hex of the 294 bytes
 *   state <name>                         -> rv state
 *   rand <h> <n>                         -> rv hex
 *   auth <h> <hex> | chkey <h> <hex>     -> rv
 *   label <h> <text>                     -> rv
 *   lock <h> <ms>                        -> rv
 *   apdu <h> <hex>                       -> rv hex
 *   wait                                 -> rv name event
 *   quit
 * and the commands of the topic files (cmd_*.c), which say theirs.
 * Handles are written and read as hexadecimal pointer values. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skfclient.h"

static void* lib;
static char libPath[4096];

void* Sym(const char* name) { return lib ? dlsym(lib, name) : NULL; }

void PutHex(const BYTE* p, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
}

size_t GetHex(const char* text, BYTE* out, size_t cap) {
  size_t n = 0;
  while (text[0] && text[1] && n < cap) {
    unsigned v = 0;
    if (sscanf(text, "%2x", &v) != 1) break;
    out[n++] = (BYTE)v;
    text += 2;
  }
  return n;
}

DEVHANDLE GetHandle(const char* text) {
  return (DEVHANDLE)(uintptr_t)strtoull(text, NULL, 16);
}

int main(void) {
  char line[8192];
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin)) {
    char cmd[32] = "", a[4096] = "", b[4096] = "";
    line[strcspn(line, "\n")] = 0;
    sscanf(line, "%31s %4095s %4095[^\n]", cmd, a, b);
    if (!strcmp(cmd, "quit")) break;
    if (!strcmp(cmd, "exit")) exit(0); /* ends with the library still loaded */
    if (!strcmp(cmd, "load")) {
      snprintf(libPath, sizeof libPath, "%s", a);
      lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
      printf("%s\n", lib ? "0" : dlerror());
    } else if (!strcmp(cmd, "unload")) {
      printf("%d\n", lib ? dlclose(lib) : -1);
      lib = NULL;
    } else if (!strcmp(cmd, "reload")) {
      int rv = dlclose(lib);
      lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
      printf("%d\n", lib ? rv : -1);
    } else if (!strcmp(cmd, "enum")) {
      ULONG size = 0;
      char names[1024];
      ULONG rv = CALL(SKF_EnumDev)(atoi(a), NULL, &size);
      if (rv == SAR_OK && size > 0) {
        if (size > sizeof names) size = sizeof names;
        rv = CALL(SKF_EnumDev)(atoi(a), names, &size);
      }
      printf("%lx %lu ", (unsigned long)rv, (unsigned long)size);
      for (ULONG at = 0; rv == SAR_OK && at + 1 < size && names[at]; at += 16)
        printf("%s%s", at ? "," : "", names + at);
      printf("\n");
    } else if (!strcmp(cmd, "connect")) {
      DEVHANDLE h;
      memset(&h, 0xFF, sizeof h); /* every bit set before the call */
      ULONG rv = CALL(SKF_ConnectDev)(a, &h);
      printf("%lx %llx\n", (unsigned long)rv, (unsigned long long)(uintptr_t)h);
    } else if (!strcmp(cmd, "disconnect")) {
      printf("%lx\n", (unsigned long)CALL(SKF_DisConnectDev)(GetHandle(a)));
    } else if (!strcmp(cmd, "unlock")) {
      printf("%lx\n", (unsigned long)CALL(SKF_UnlockDev)(GetHandle(a)));
    } else if (!strcmp(cmd, "info")) {
      DEVINFO info;
      memset(&info, 0xEE, sizeof info);
      ULONG rv = CALL(SKF_GetDevInfo)(GetHandle(a), &info);
      printf("%lx ", (unsigned long)rv);
      PutHex((const BYTE*)&info, sizeof info);
      printf("\n");
    } else if (!strcmp(cmd, "state")) {
      ULONG state = 0xFF;
      ULONG rv = CALL(SKF_GetDevState)(a, &state);
      printf("%lx %lu\n", (unsigned long)rv, (unsigned long)state);
    } else if (!strcmp(cmd, "rand")) {
      BYTE out[256];
      ULONG n = (ULONG)atoi(b);
      if (n > sizeof out) n = sizeof out;
      ULONG rv = CALL(SKF_GenRandom)(GetHandle(a), out, n);
      printf("%lx ", (unsigned long)rv);
      PutHex(out, rv == SAR_OK ? n : 0);
      printf("\n");
    } else if (!strcmp(cmd, "auth") || !strcmp(cmd, "chkey")) {
      BYTE data[64];
      ULONG n = (ULONG)GetHex(b, data, sizeof data);
      ULONG rv = !strcmp(cmd, "auth") ? CALL(SKF_DevAuth)(GetHandle(a), data, n)
                                      : CALL(SKF_ChangeDevAuthKey)(GetHandle(a), data, n);
      printf("%lx\n", (unsigned long)rv);
    } else if (!strcmp(cmd, "label")) {
      printf("%lx\n", (unsigned long)CALL(SKF_SetLabel)(GetHandle(a), b));
    } else if (!strcmp(cmd, "lock")) {
      printf("%lx\n", (unsigned long)CALL(SKF_LockDev)(GetHandle(a), (ULONG)atoi(b)));
    } else if (!strcmp(cmd, "apdu")) {
      BYTE apdu[600], out[600];
      ULONG n = (ULONG)GetHex(b, apdu, sizeof apdu);
      ULONG outLen = sizeof out;
      ULONG rv = CALL(SKF_Transmit)(GetHandle(a), apdu, n, out, &outLen);
      printf("%lx ", (unsigned long)rv);
      PutHex(out, rv == SAR_OK ? outLen : 0);
      printf("\n");
    } else if (!strcmp(cmd, "wait")) {
      char name[64] = "";
      ULONG len = sizeof name, event = 0;
      ULONG rv = CALL(SKF_WaitForDevEvent)(name, &len, &event);
      printf("%lx %s %lu\n", (unsigned long)rv, name, (unsigned long)event);
    } else if (!ClientCmdApps(cmd, a, b) && !ClientCmdKeys(cmd, a, b) &&
               !ClientCmdSymm(cmd, a, b) && !ClientCmdDevice(cmd, a, b)) {
      printf("unknown\n");
    }
  }
  if (lib) dlclose(lib);
  return 0;
}
