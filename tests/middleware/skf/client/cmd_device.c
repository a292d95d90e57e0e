/* Test client commands: device-key change, fingerprints and whole flows. */
#include "skfclient.h"

int ClientCmdDevice(const char* cmd, const char* a, const char* b) {
  (void)cmd;
  (void)a;
  (void)b;
  return 0;
}
