// A second process of the same user asking for a PIN through the dialog
// bridge:  kvuiclient UIID_HEX  ->  prints "result XXXXXXXX pin TEXT".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"
#include "UiBridge.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (KvCommonLibInit() != 0) return 3;
  const u32 uiId = static_cast<u32>(std::strtoul(argv[1], nullptr, 16));
  UiInit(0, uiId, nullptr);
  BlkUiReqInfoTag info;
  std::memset(&info, 0, sizeof info);
  info.u4SlotId = 1;
  info.u4UserPinMinLen = 6;
  info.u4UserPinMaxLen = 16;
  BlkUiPinAnswerTag pin;
  std::memset(&pin, 0, sizeof pin);
  const u32 rv = UiVerifyPin(&info, 1, 0, &pin);
  std::printf("result %08x pin %s\n", rv, pin.szPin);
  KvMemSafeClear(&pin, sizeof pin);
  UiRelease();
  KvCommonLibRelease();
  return 0;
}
