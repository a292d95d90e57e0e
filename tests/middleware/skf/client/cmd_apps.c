/* Test client commands: applications, PINs, files and containers. A name or
 * PIN written "-" is passed as NULL, "~" as the empty string. Counts that the
 * library should write are preset to all ones, so that an untouched one
 * shows as 4294967295.
 *   appcreate <hDev> <name> <rights> <so> <user> <soTries> <userTries> -> rv hApp
 *   appenum <hDev>                        -> rv size name,name,...
 *   appopen <hDev> <name>                 -> rv hApp
 *   appclose <hApp> | clearstate <hApp>   -> rv
 *   appdel <hDev> <name>                  -> rv
 *   verify <hApp> <type> <pin>            -> rv tries
 *   chpin <hApp> <type> <old> <new>       -> rv tries
 *   unblock <hApp> <so> <newUser>         -> rv tries
 *   pininfo <hApp> <type>                 -> rv max remain defaultBOOL(hex)
 *   fcreate <hApp> <name> <size> <read> <write> -> rv
 *   fdel <hApp> <name>                    -> rv
 *   fenum <hApp>                          -> rv size name,name,...
 *   finfo <hApp> <name>                   -> rv hex of the 44 bytes
 *   fread <hApp> <name> <off> <size> <outLen> -> rv outLen hex
 *   fwrite <hApp> <name> <off> <hex>      -> rv
 *   ccreate|copen <hApp> <name>           -> rv hContainer
 *   cclose <hCnt> | cdel <hApp> <name>    -> rv
 *   cenum <hApp>                          -> rv size name,name,...
 *   ctype <hCnt>                          -> rv type
 *   certin <hCnt> <sign> <hex>            -> rv
 *   certout <hCnt> <sign> <bufLen|->      -> rv len hex */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skfclient.h"

#define ALL_ONES 0xFFFFFFFFu

static char* Text(char* word) {
  if (!strcmp(word, "-")) return NULL;
  if (!strcmp(word, "~")) word[0] = 0;
  return word;
}

static void PutHandle(ULONG rv, HANDLE h) {
  printf("%lx %llx\n", (unsigned long)rv, (unsigned long long)(uintptr_t)h);
}

/* A NUL-separated list (size bytes) as name,name,... */
static void PutList(ULONG rv, const char* list, ULONG size) {
  printf("%lx %lu ", (unsigned long)rv, (unsigned long)size);
  for (ULONG at = 0, first = 1; rv == SAR_OK && at < size && list[at]; first = 0) {
    printf("%s%s", first ? "" : ",", list + at);
    at += (ULONG)strnlen(list + at, size - at) + 1;
  }
  printf("\n");
}

typedef ULONG (*PFN_List)(HANDLE h, LPSTR list, ULONG* pulSize);

static void ListCommand(PFN_List fn, const char* a) {
  static char list[20000];
  ULONG size = 0;
  ULONG rv = fn(GetHandle(a), NULL, &size);
  if (rv == SAR_OK && size > 0) {
    if (size > sizeof list) size = sizeof list;
    rv = fn(GetHandle(a), list, &size);
  }
  PutList(rv, list, size);
}

int ClientCmdApps(const char* cmd, const char* a, const char* b) {
  char w[6][4096];
  memset(w, 0, sizeof w);
  int n = sscanf(b, "%4095s %4095s %4095s %4095s %4095s %4095s", w[0], w[1], w[2], w[3], w[4],
                 w[5]);
  (void)n;
  HANDLE h = GetHandle(a);
  if (!strcmp(cmd, "appcreate")) {
    HANDLE app;
    memset(&app, 0xFF, sizeof app);
    ULONG rv = CALL(SKF_CreateApplication)(h, Text(w[0]), Text(w[2]), (ULONG)strtoul(w[4], NULL, 0),
                                           Text(w[3]), (ULONG)strtoul(w[5], NULL, 0),
                                           (ULONG)strtoul(w[1], NULL, 0), &app);
    PutHandle(rv, app);
  } else if (!strcmp(cmd, "appenum")) {
    ListCommand((PFN_List)CALL(SKF_EnumApplication), a);
  } else if (!strcmp(cmd, "appopen")) {
    HANDLE app;
    memset(&app, 0xFF, sizeof app);
    ULONG rv = CALL(SKF_OpenApplication)(h, Text(w[0]), &app);
    PutHandle(rv, app);
  } else if (!strcmp(cmd, "appclose")) {
    printf("%lx\n", (unsigned long)CALL(SKF_CloseApplication)(h));
  } else if (!strcmp(cmd, "clearstate")) {
    printf("%lx\n", (unsigned long)CALL(SKF_ClearSecureState)(h));
  } else if (!strcmp(cmd, "appdel")) {
    printf("%lx\n", (unsigned long)CALL(SKF_DeleteApplication)(h, Text(w[0])));
  } else if (!strcmp(cmd, "verify")) {
    ULONG tries = ALL_ONES;
    ULONG rv = CALL(SKF_VerifyPIN)(h, (ULONG)strtoul(w[0], NULL, 0), Text(w[1]), &tries);
    printf("%lx %lu\n", (unsigned long)rv, (unsigned long)tries);
  } else if (!strcmp(cmd, "chpin")) {
    ULONG tries = ALL_ONES;
    ULONG rv =
        CALL(SKF_ChangePIN)(h, (ULONG)strtoul(w[0], NULL, 0), Text(w[1]), Text(w[2]), &tries);
    printf("%lx %lu\n", (unsigned long)rv, (unsigned long)tries);
  } else if (!strcmp(cmd, "unblock")) {
    ULONG tries = ALL_ONES;
    ULONG rv = CALL(SKF_UnblockPIN)(h, Text(w[0]), Text(w[1]), &tries);
    printf("%lx %lu\n", (unsigned long)rv, (unsigned long)tries);
  } else if (!strcmp(cmd, "pininfo")) {
    ULONG max = ALL_ONES, remain = ALL_ONES;
    BOOL isDefault;
    memset(&isDefault, 0xFF, sizeof isDefault);
    ULONG rv = CALL(SKF_GetPINInfo)(h, (ULONG)strtoul(w[0], NULL, 0), &max, &remain, &isDefault);
    printf("%lx %lu %lu %08x\n", (unsigned long)rv, (unsigned long)max, (unsigned long)remain,
           (unsigned)isDefault);
  } else if (!strcmp(cmd, "fcreate")) {
    ULONG rv = CALL(SKF_CreateFile)(h, Text(w[0]), (ULONG)strtoul(w[1], NULL, 0),
                                    (ULONG)strtoul(w[2], NULL, 0), (ULONG)strtoul(w[3], NULL, 0));
    printf("%lx\n", (unsigned long)rv);
  } else if (!strcmp(cmd, "fdel")) {
    printf("%lx\n", (unsigned long)CALL(SKF_DeleteFile)(h, Text(w[0])));
  } else if (!strcmp(cmd, "fenum")) {
    ListCommand((PFN_List)CALL(SKF_EnumFiles), a);
  } else if (!strcmp(cmd, "finfo")) {
    FILEATTRIBUTE info;
    memset(&info, 0xEE, sizeof info);
    ULONG rv = CALL(SKF_GetFileInfo)(h, Text(w[0]), &info);
    printf("%lx ", (unsigned long)rv);
    PutHex((const BYTE*)&info, sizeof info);
    printf("\n");
  } else if (!strcmp(cmd, "fread")) {
    static BYTE out[4096];
    ULONG size = (ULONG)strtoul(w[2], NULL, 0);
    ULONG outLen = (ULONG)strtoul(w[3], NULL, 0);
    if (size > sizeof out) size = sizeof out;
    ULONG rv = CALL(SKF_ReadFile)(h, Text(w[0]), (ULONG)strtoul(w[1], NULL, 0), size, out, &outLen);
    printf("%lx %lu ", (unsigned long)rv, (unsigned long)outLen);
    PutHex(out, rv == SAR_OK && outLen <= sizeof out ? outLen : 0);
    printf("\n");
  } else if (!strcmp(cmd, "fwrite")) {
    static BYTE data[2048];
    ULONG len = (ULONG)GetHex(w[2], data, sizeof data);
    ULONG rv = CALL(SKF_WriteFile)(h, Text(w[0]), (ULONG)strtoul(w[1], NULL, 0), data, len);
    printf("%lx\n", (unsigned long)rv);
  } else if (!strcmp(cmd, "ccreate") || !strcmp(cmd, "copen")) {
    HANDLE cnt;
    memset(&cnt, 0xFF, sizeof cnt);
    ULONG rv = !strcmp(cmd, "ccreate") ? CALL(SKF_CreateContainer)(h, Text(w[0]), &cnt)
                                       : CALL(SKF_OpenContainer)(h, Text(w[0]), &cnt);
    PutHandle(rv, cnt);
  } else if (!strcmp(cmd, "cclose")) {
    printf("%lx\n", (unsigned long)CALL(SKF_CloseContainer)(h));
  } else if (!strcmp(cmd, "cdel")) {
    printf("%lx\n", (unsigned long)CALL(SKF_DeleteContainer)(h, Text(w[0])));
  } else if (!strcmp(cmd, "cenum")) {
    ListCommand((PFN_List)CALL(SKF_EnumContainer), a);
  } else if (!strcmp(cmd, "ctype")) {
    ULONG type = ALL_ONES;
    ULONG rv = CALL(SKF_GetContainerType)(h, &type);
    printf("%lx %lu\n", (unsigned long)rv, (unsigned long)type);
  } else if (!strcmp(cmd, "certin")) {
    static BYTE cert[2048];
    ULONG len = (ULONG)GetHex(w[1], cert, sizeof cert);
    ULONG rv = CALL(SKF_ImportCertificate)(h, atoi(w[0]), cert, len);
    printf("%lx\n", (unsigned long)rv);
  } else if (!strcmp(cmd, "certout")) {
    static BYTE cert[4096];
    int query = !strcmp(w[1], "-");
    ULONG len = query ? 0 : (ULONG)strtoul(w[1], NULL, 0);
    if (len > sizeof cert) len = sizeof cert;
    ULONG rv = CALL(SKF_ExportCertificate)(h, atoi(w[0]), query ? NULL : cert, &len);
    printf("%lx %lu ", (unsigned long)rv, (unsigned long)len);
    PutHex(cert, rv == SAR_OK && !query && len <= sizeof cert ? len : 0);
    printf("\n");
  } else {
    return 0;
  }
  return 1;
}
