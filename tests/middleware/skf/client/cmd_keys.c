/* Test client commands: key pairs, signatures, digests and host-side keys. */
#include "skfclient.h"

int ClientCmdKeys(const char* cmd, const char* a, const char* b) {
  (void)cmd;
  (void)a;
  (void)b;
  return 0;
}
