/* Test client commands: applications, PINs, files and containers. */
#include "skfclient.h"

int ClientCmdApps(const char* cmd, const char* a, const char* b) {
  (void)cmd;
  (void)a;
  (void)b;
  return 0;
}
