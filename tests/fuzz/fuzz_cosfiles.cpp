// Fuzz target: the card-OS driver's file and object operations over token
// answers and over a shared container record and token information that
// another process of the user may have written. The scripted token of the
// command-layer suites answers (the device slot's transmit and control
// exchange, wrapped at link time); the shared state lives in process memory.
// Files are opened, created, read and written in pieces, described, named,
// listed and deleted; object files and container objects are listed,
// filtered, created, read, written and deleted; object-file names from the
// input are parsed. What the operations hand out must stay inside the
// caller's buffers (every buffer is exactly as large as announced), and a
// file size or object length they report must be one that a file or an
// object can have (callers allocate by it).
//
// Input: a count byte (low three bits plus one operations), that many
// operation bytes, a parameter byte, a big-endian u16 largest command buffer
// for the cached token information, a big-endian u16 length (modulo 2201)
// and that many bytes laid over shared container record 0 (handle 0x8000,
// name "C0"), a length byte and that many bytes of a name to parse, then the
// token's answers one after the other, each a status byte (0: 9000; other
// values pick a status word), a big-endian u16 length and the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CosApduTag.h"
#include "CosContext.h"
#include "CosFuzzContext.h"
#include "CosFunList.h"
#include "CosObjectFiles.h"
#include "CosObjectFilesInternal.h"
#include "CosServices.h"
#include "KvDevSlot.h"

namespace {

using costest::kSlot;
using kvfuzz::Reader;

using kvfuzz::CheckLength;

constexpr u32 kAppIndex = kvfuzz::kCosAppIndex;
constexpr u32 kOperations = 14;

// Object handles the operations are tried on: an object file of each kind
// and privacy and each object of container 0x8000.
u32 ObjectHandle(u8 parameter) {
  static constexpr u32 kHandles[] = {0x00201A2Bu, 0x40310001u, 0x10218000u, 0x10228000u,
                                     0x20218000u, 0x20228000u, 0x30218000u, 0x30228000u,
                                     0x30238000u, 0x50200001u};
  return kHandles[parameter % 10];
}

void Run(u8 operation, u8 parameter, u32* file) {
  const u32 capacity = (parameter & 0x80) ? 0 : 3000 + (parameter & 0x3F);
  switch (operation % kOperations) {
    case 0:
      (void)CosFileFindEx(kSlot, kAppIndex, parameter & 1 ? "F1" : "KVOBJ0", file);
      break;
    case 1:
      (void)CosFileCreateViaNameEx(kSlot, kAppIndex, "F1", 3000, 0xFF, 0xFF, file);
      break;
    case 2: {
      const u32 length = 1 + (parameter & 0x7F) * 40u;
      std::vector<u8> out(length);
      (void)CosFileRead(kSlot, kAppIndex, *file, out.data(), parameter & 0x40 ? 17 : 0, length);
      break;
    }
    case 3: {
      const std::vector<u8> data(1 + (parameter & 0x7F) * 40u, 0x5A);
      (void)CosFileWrite(kSlot, kAppIndex, *file, data.data(), parameter & 0x40 ? 0xFFFFFF00u : 0,
                         static_cast<u32>(data.size()));
      break;
    }
    case 4: {
      // The size of an opened file is one that the file commands reach.
      std::vector<u8> attr(COS_FILE_ATTR_SIZE);
      if (CosFileGetAttrEx(kSlot, kAppIndex, *file, attr.data()) == KV_OK) {
        u32 size = 0;
        std::memcpy(&size, attr.data() + COS_FILE_ATTR_AT_SIZE, sizeof size);
        if (size > COS_FILE_SIZE_MAX) std::abort();
      }
      // A capacity of 0 asks for the length alone.
      const u32 wanted = parameter % 40;
      std::vector<u8> name(wanted ? wanted : 1);
      u32 length = wanted;
      CheckLength(CosFileGetName(kSlot, kAppIndex, *file, wanted ? name.data() : nullptr, &length),
                  length, wanted ? wanted : COS_FILE_NAME_MAX + 1);
      break;
    }
    case 5:
      (void)CosFileDelete(kSlot, kAppIndex, *file);
      break;
    case 6: {
      std::vector<u8> names(capacity ? capacity : 1);
      u32 length = capacity;
      CheckLength(CosFileEnumName(kSlot, kAppIndex, names.data(), &length), length, capacity);
      break;
    }
    case 7: {
      const u32 wanted = parameter % 9;
      std::vector<u32> handles(wanted ? wanted : 1);
      u32 count = wanted;
      CheckLength(CosObjectList(kSlot, kAppIndex, parameter & 1, handles.data(), &count), count,
                  wanted);
      break;
    }
    case 8: {
      u32 handle = parameter & 1 ? ObjectHandle(parameter >> 1) : 0;
      static constexpr u32 kKinds[] = {0, 4, 0x8000, 0x8004, 5};
      (void)CosObjectCreate(kSlot, kAppIndex, kKinds[parameter % 5], 100, &handle);
      break;
    }
    case 9: {
      // A length asked for alone is one that an object can have: callers
      // allocate by it.
      std::vector<u8> out(capacity ? capacity : 1);
      u32 length = capacity;
      CheckLength(CosObjectRead(kSlot, kAppIndex, ObjectHandle(parameter),
                                capacity ? out.data() : nullptr, &length),
                  length, capacity ? capacity : COS_TAG_OBJECT_MAX);
      break;
    }
    case 10: {
      const std::vector<u8> data(1 + (parameter & 0x3F) * 16u, 0xA5);
      (void)CosObjectWrite(kSlot, kAppIndex, ObjectHandle(parameter), data.data(),
                           static_cast<u32>(data.size()));
      break;
    }
    case 11:
      (void)CosObjectDelete(kSlot, kAppIndex, ObjectHandle(parameter));
      break;
    case 12: {
      u32 handles[10];
      for (u32 i = 0; i < 10; ++i) handles[i] = ObjectHandle(static_cast<u8>(i));
      u32 count = parameter % 11;
      static constexpr u32 kFilters[] = {0, 1, 2, 3, 4, 0x8000, 0x8004, 7};
      CheckLength(CosObjectFilter(kSlot, kAppIndex, kFilters[parameter % 8], handles, &count),
                  count, parameter % 11);
      break;
    }
    default: {
      u32 id = 0, spec = 0;
      (void)CosObjectGetCntHandle(kSlot, kAppIndex, ObjectHandle(parameter), &id, &spec);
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
  const u32 largest = in.Be16();
  const std::vector<u8> record = in.Take(in.Be16() % (sizeof(BlkCosSharedCntTag) + 1));
  const std::vector<u8> name = in.Take(in.Byte());
  u32 kind = 0, id = 0;
  (void)CosParseObjectName(reinterpret_cast<const char*>(name.data()),
                           static_cast<u32>(name.size()), &kind, &id);

  const kvfuzz::CosScriptedRun run(in, record);
  run.context.state->u4InfoFlags = COS_INFO_FLAG_VALID;
  run.context.state->stInfo.u4MaxBuffer = largest;
  u32 file = 0;
  for (const u8 operation : operations.list) Run(operation, operations.parameter, &file);
  return 0;
}
