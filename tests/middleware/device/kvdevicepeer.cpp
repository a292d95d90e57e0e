// Second process of the sharing tests: a device manager of its own on the
// virtual bus named by the inherited environment. Commands on standard
// input, one answer line each:
//   enum          the HID paths, joined by ';'
//   open <path>   opens the object of the path and keeps it open; the result
//   close         closes it; the result
//   quit
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "KvUsb.h"

int main() {
  KvUsb::IKvUsbDeviceManager* manager = KvUsbDeviceManagerCreate();
  if (!manager) return 1;
  BlkDevInitParamTag block;
  std::memset(&block, 0, sizeof block);
  block.u4KindMask = KV_DEV_KIND_HID;
  block.stAllowHid.u4Count = 1;
  block.stAllowHid.au4Id[0] = 0x4B56C101u;
  if (manager->Init(&block) != 0) return 1;
  std::cout << "ready" << std::endl;
  KvUsb::IKvUsbDevice* open = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "enum") {
      KvUsb::IKvUsbDevice* objects[32] = {};
      u32 count = 32;
      std::string paths;
      if (manager->Enumerate(objects, &count, KV_USB_CLASS_HID) == 0) {
        for (u32 i = 0; i < count; ++i) {
          paths += (i ? ";" : "") + std::string(objects[i]->GetPath());
          objects[i]->Release();
        }
      }
      std::cout << paths << std::endl;
    } else if (line.rfind("open ", 0) == 0 && !open) {
      open = manager->OpenDevice(line.c_str() + 5);
      std::cout << (open ? open->Open() : KV_DEV_ERR_NO_DEVICE) << std::endl;
    } else if (line == "close" && open) {
      std::cout << open->Close() << std::endl;
      open->Release();
      open = nullptr;
    } else if (line == "quit") {
      break;
    }
  }
  if (open) open->Release();
  KvUsbDeviceManagerRelease();
  return 0;
}
