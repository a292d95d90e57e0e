// Fuzz target: the card-OS driver's container operations over token answers
// and over a shared container record that another process of the user may
// have written. The scripted token of the command-layer suites answers
// (the device slot's transmit and control exchange, wrapped at link time);
// the shared state lives in process memory. Containers are listed, found,
// created, loaded (information, key information, public keys and
// certificates from the token), described, read, generated, imported and
// deleted, and what the operations hand out must stay inside the caller's
// buffers.
//
// Input: a count byte (low three bits plus one operations), that many
// operation bytes, a parameter byte, a big-endian u16 length (modulo 2201)
// and that many bytes laid over shared container record 0 (which this process knows as handle 0x8000
// when its name field holds "C0"), then the token's answers one after the
// other, each a status byte (0: 9000; other values pick a status word), a
// big-endian u16 length and the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CosContext.h"
#include "CosFunList.h"
#include "CosFuzzContext.h"
#include "CosServices.h"
#include "KvDevSlot.h"
#include "KvFuzzInput.h"
#include "SlotServices.h"

namespace {

using costest::kSlot;
using kvfuzz::Reader;

using kvfuzz::CheckLength;

constexpr u32 kAppIndex = kvfuzz::kCosAppIndex;
constexpr u32 kHandle = kvfuzz::kCosCnt;
constexpr u32 kOperations = 13;

void Run(u8 operation, u8 parameter) {
  const u32 spec = (parameter & 1) ? 2 : 1;
  const u32 capacity = parameter & 0x80 ? 0 : 8192;
  switch (operation % kOperations) {
    case 0: {
      u32 ids[8] = {}, count = parameter % 9;
      CheckLength(CosCntList(kSlot, kAppIndex, ids, &count), count, parameter % 9);
      break;
    }
    case 1: {
      std::vector<u8> names(capacity ? capacity : 1);
      u32 length = capacity;
      CheckLength(CosCntListName(kSlot, kAppIndex, names.data(), &length), length, capacity);
      break;
    }
    case 2: {
      u32 id = 0;
      (void)CosCntFind(kSlot, kAppIndex, parameter & 2 ? "C0" : "C1", &id);
      break;
    }
    case 3: {
      u32 id = 0;
      (void)CosCntCreate(kSlot, kAppIndex, parameter & 2 ? "C0" : "NEW", &id);
      break;
    }
    case 4: {
      BlkCosCntGetInfoTag info{};
      if (CosCntGetInfo(kSlot, kAppIndex, kHandle, &info) == KV_OK &&
          (info.u4NameLen > 64 || info.szName[64] != '\0'))
        std::abort();
      break;
    }
    case 5: {
      std::vector<u8> cert(capacity ? capacity : 1);
      u32 length = capacity;
      CheckLength(CosCntReadCert(kSlot, kAppIndex, kHandle, spec, capacity ? cert.data() : nullptr, &length),
                  length, capacity ? capacity : 0xFFFFFFFFu);
      break;
    }
    case 6: {
      auto key = std::make_unique<BlkAsymKeyTag>();
      if (CosCntReadPubKey(kSlot, kAppIndex, kHandle, spec, key.get()) == KV_OK &&
          (key->u4KeyLen > sizeof key->key.rsa.n ||
           (key->u4AlgId == 1 && key->key.rsa.u4ExpLen > sizeof key->key.rsa.e)))
        std::abort();
      break;
    }
    case 7:
      (void)CosCntGenKey(kSlot, kAppIndex, kHandle, spec, parameter & 2 ? 2 : 1,
                         parameter & 2 ? 256 : 1024);
      break;
    case 8: {
      const u8 cert[16] = {0x30, 0x0E};
      (void)CosCntWriteCert(kSlot, kAppIndex, kHandle, spec, cert, sizeof cert);
      break;
    }
    case 9: {
      auto key = std::make_unique<BlkAsymKeyTag>();
      key->u4AlgId = parameter & 2 ? 2 : 1;
      key->u4KeyLen = parameter & 2 ? 32 : 128;
      key->key.rsa.u4ExpLen = 3;
      (void)CosCntImportPlainKey(kSlot, kAppIndex, kHandle, 1, key.get(), parameter >> 7);
      break;
    }
    case 10: {
      std::vector<u8> wrapped(parameter & 2 ? 112 : 128, 0x11), enciphered(32, 0x22);
      BlkEnvKeyParamTag param{parameter % 9u, parameter & 2 ? 128u : 0u, wrapped.data(),
                              static_cast<u32>(wrapped.size()), enciphered.data(),
                              static_cast<u32>(enciphered.size())};
      auto key = std::make_unique<BlkAsymKeyTag>();
      key->u4AlgId = 2;
      key->u4KeyLen = parameter & 4 ? 32 : 0;
      (void)CosCntEnvImportAsymKey2(kSlot, kAppIndex, kHandle, spec, 2, &param, key.get());
      break;
    }
    case 11: {
      static constexpr u32 kMasks[] = {0x33, 0x32, 0x31, 0x12, 0x11, 0x22, 0x1002, 0x2001, 0x3002, 0x10};
      (void)CosCntDelete(kSlot, kAppIndex, kHandle, kMasks[parameter % 10]);
      break;
    }
    default: {
      u32 cntId = 0;
      (void)CosGetCntId(kSlot, kAppIndex, kHandle, &cntId);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  Reader in(copy.data(), copy.size());
  const kvfuzz::CosOperations operations(in);
  const std::vector<u8> record = in.Take(in.Be16() % (sizeof(BlkCosSharedCntTag) + 1));
  const kvfuzz::CosScriptedRun run(in, record);
  for (const u8 operation : operations.list) Run(operation, operations.parameter);
  return 0;
}
