/* A client of the installed token library that logs in and signs when told,
 * one step per line of standard input, so that a test can stop it (or kill
 * it) between two steps:
 *
 *   kvproductsign <library> <user PIN>
 *
 * It calls C_Initialize, opens a session on the first slot with a token and
 * prints "ready". Then, per line: "login" logs the session in as the user and
 * finds the token's first private key, printing "login <result>"; "sign"
 * signs with that key (SHA-256 with RSA), printing "signed <result>"; "end"
 * calls C_Finalize, prints "ended <result>" and ends with 0. The end of
 * standard input ends it with 0 as well. A failed set-up prints
 * "failed <step> <result>" and ends with 1. The PKCS#11 types are the
 * program's own: only the library's exported names are used. */
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kvproductck.h"
#include "kvproductclient.h"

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

static void* Need(const char* name) { return NeedIn(g.lib, name); }

static ck_ulong Login(ck_ulong session, ck_ulong* key) {
  ck_ulong rv = g.login(session, CKU_USER, (const unsigned char*)g.pin, strlen(g.pin));
  if (rv != 0) return rv;
  ck_ulong cls = CKO_PRIVATE_KEY;
  ck_attribute search = {CKA_CLASS, &cls, sizeof cls};
  ck_ulong count = 0;
  rv = g.find_init(session, &search, 1);
  if (rv == 0) rv = g.find(session, key, 1, &count);
  if (rv == 0) rv = g.find_final(session);
  return rv == 0 && count != 1 ? 1 : rv;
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

/* One line of standard input without its newline; 0 at its end. */
static int ReadLine(char* line, size_t size) {
  size_t used = 0;
  for (;;) {
    char byte = 0;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return 0;
    if (byte == '\n') break;
    if (used < size - 1) line[used++] = byte;
  }
  line[used] = '\0';
  return 1;
}

int main(int argc, char** argv) {
  g.lib = argc == 3 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
  if (!g.lib) {
    fprintf(stderr, "usage: kvproductsign <library> <PIN>\n");
    return 2;
  }
  g.pin = argv[2];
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

  Check("C_Initialize", g.initialize(NULL));
  ck_ulong slots[32];
  ck_ulong count = 32;
  Check("C_GetSlotList", g.slot_list(1, slots, &count));
  if (count == 0) Check("no slot", 1);
  ck_ulong session = 0;
  Check("C_OpenSession", g.open(slots[0], CKF_RW_SERIAL_SESSION, NULL, NULL, &session));
  Print("ready\n");
  ck_ulong key = 0;
  char line[32];
  while (ReadLine(line, sizeof line)) {
    if (strcmp(line, "login") == 0) {
      Print("login %lx\n", Login(session, &key));
    } else if (strcmp(line, "sign") == 0) {
      Print("signed %lx\n", Sign(session, key));
    } else if (strcmp(line, "end") == 0) {
      Print("ended %lx\n", g.finalize(NULL));
      return 0;
    }
  }
  return 0;
}
