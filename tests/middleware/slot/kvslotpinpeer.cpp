// Second process of the dialog-driven PIN suite: starts the slot layer on
// the test's bus, runtime folder and dialog channel, opens the application
// and verifies its user PIN as a key use would, then prints the result.
//
//   kvslotpinpeer UIID APPNAME OPERATION
//
// UIID is the test's product number (it names the dialog channel); the
// operation's confirmation policy is set to "try the PIN cache first".
#include <cstdio>
#include <cstdlib>

#include "KvProfile.h"
#include "SlotFunList.h"
#include "SlotLayer.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  BlkProfileTag* profile = nullptr;
  if (LoadConfig(&profile) != 0) return 3;
  profile->u4ProductId = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
  // Operations 1 to 5 keep their policy in the entry of their own number.
  const u32 operation = static_cast<u32>(std::strtoul(argv[3], nullptr, 10));
  if (operation < 1 || operation > 5) return 2;
  profile->astConfirmPolicy[operation].u4Mode = 1;
  if (SlotLibInit() != 0) return 4;
  u32 slots[32] = {};
  u32 count = 0;
  u32 rv = SlotList(1, slots, &count);
  if (rv == 0 && count != 1) rv = 0xFFFFFFFFu;
  u32 handle = 0;
  if (rv == 0) rv = SlotAppOpen(slots[0], argv[2], &handle);
  const BlkUiVerifyPinOptionTag options = {0, operation};
  if (rv == 0) rv = SlotUiVerifyPin(handle, 1, &options);
  std::printf("%08X\n", rv);
  SlotLibFinal();
  return 0;
}
