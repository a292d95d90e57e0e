/* Test client commands: session keys, symmetric operations, MACs, agreement and decryption. */
#include "skfclient.h"

int ClientCmdSymm(const char* cmd, const char* a, const char* b) {
  (void)cmd;
  (void)a;
  (void)b;
  return 0;
}
