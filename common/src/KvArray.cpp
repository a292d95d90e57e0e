// Growable byte array with two terminating zero bytes behind its content.
#include "KvArray.h"

#include <cstdint>
#include <cstring>

#include "KvCore.h"

namespace {

constexpr u32 kTerminator = 2;
constexpr u32 kLargeStep = 4096;

// Small appends grow the buffer by ten times their length (the step only ever
// rises), large ones by the 4096-byte step or their own length.
u32 NextGrowStep(u32 step, u32 len) {
  const u64 tenfold = static_cast<u64>(len) * 10;
  if (tenfold >= kLargeStep) return kLargeStep;
  return tenfold > step ? static_cast<u32>(tenfold) : step;
}

// Moves the content into a larger buffer. The old buffer is handed back to be
// freed only after the appended bytes were copied: they may lie inside it.
u32 Grow(KvArray* array, u32 len, void** pOld) {
  const u32 step = NextGrowStep(array->growStep, len);
  const u32 growth = step > len ? step : len;
  const u64 capacity = static_cast<u64>(array->capacity) + growth;
  if (capacity + kTerminator > 0xFFFFFFFFu) return KV_ERR_NO_MEMORY;
  void* grown = nullptr;
  const u32 rv = KvMemAlloc(&grown, nullptr, static_cast<u32>(capacity + kTerminator));
  if (rv != KV_OK) return rv;
  if (array->size) std::memcpy(grown, array->data, array->size);
  *pOld = array->data;
  array->data = static_cast<u8*>(grown);
  array->capacity = static_cast<u32>(capacity);
  array->growStep = step;
  return KV_OK;
}

// Drops len bytes at offset, zeroes the freed tail and its terminator.
void Cut(KvArray* array, u32 offset, u32 len) {
  u8* d = array->data;
  std::memmove(d + offset, d + offset + len, array->size - offset - len);
  array->size -= len;
  std::memset(d + array->size, 0, static_cast<size_t>(len) + kTerminator);
}

}  // namespace

extern "C" {

u32 KvArrayInit(KvArray** pArray) {
  if (!pArray) return KV_ERR_BAD_ARGUMENT;
  void* record = nullptr;
  const u32 rv = KvMemAlloc(&record, nullptr, sizeof(KvArray));
  if (rv != KV_OK) return rv;
  *pArray = static_cast<KvArray*>(record);
  return KV_OK;
}

u32 KvArrayAssureInit(KvArray** pArray) {
  if (!pArray) return KV_ERR_BAD_ARGUMENT;
  return *pArray ? KV_OK : KvArrayInit(pArray);
}

u32 KvArrayAppend(KvArray* array, const void* data, u32 len) {
  if (!array || (!data && len != 0)) return KV_ERR_BAD_ARGUMENT;
  void* old = nullptr;
  if (static_cast<u64>(array->size) + len + kTerminator > array->capacity) {
    const u32 rv = Grow(array, len, &old);
    if (rv != KV_OK) return rv;
  }
  // The bytes may come from the array itself (a queue re-appending an element).
  if (len) std::memmove(array->data + array->size, data, len);
  KvMemFree(&old);
  array->size += len;
  array->data[array->size] = 0;
  array->data[array->size + 1] = 0;
  ++array->count;
  return KV_OK;
}

u32 KvArrayRemoveData(KvArray* array, u32 offset, u32 len) {
  if (!array || offset >= array->size || len > array->size - offset) return KV_ERR_BAD_ARGUMENT;
  Cut(array, offset, len);
  if (array->count > 0) --array->count;
  return KV_OK;
}

u32 KvArrayRemoveHead(KvArray* array, void* out, u32 elemSize) {
  if (!array) return KV_ERR_BAD_HANDLE;
  if (array->count == 0) return KV_ERR_NOT_FOUND;
  if (elemSize > array->size) return KV_ERR_BAD_ARGUMENT;
  if (out && elemSize) std::memcpy(out, array->data, elemSize);
  if (elemSize) Cut(array, 0, elemSize);
  --array->count;
  return KV_OK;
}

u32 KvArrayRemoveElement(KvArray* array, const void* element, u32 elemSize) {
  if (!array) return KV_ERR_BAD_HANDLE;
  if (array->count == 0) return KV_ERR_NOT_FOUND;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(array->data);
  const uintptr_t at = reinterpret_cast<uintptr_t>(element);
  if (!array->data || at < begin || at - begin >= array->size ||
      elemSize > array->size - (at - begin))
    return KV_ERR_BAD_ARGUMENT;
  if (elemSize) Cut(array, static_cast<u32>(at - begin), elemSize);
  --array->count;
  return KV_OK;
}

u32 KvArrayClear(KvArray* array) {
  if (!array) return KV_ERR_BAD_ARGUMENT;
  if (array->data) std::memset(array->data, 0, static_cast<size_t>(array->size) + kTerminator);
  array->size = 0;
  array->count = 0;
  return KV_OK;
}

u8* KvArrayGetData(const KvArray* array) { return array ? array->data : nullptr; }

u32 KvArrayGetSize(const KvArray* array) { return array ? array->size : 0; }

u32 KvArrayGetCount(const KvArray* array) { return array ? array->count : 0; }

u32 KvArrayRelease(KvArray* array) {
  if (!array) return KV_OK;
  void* data = array->data;
  KvMemFree(&data);
  std::memset(array, 0, sizeof *array);
  void* record = array;
  KvMemFree(&record);
  return KV_OK;
}

u32 KvArrayReleaseEx(KvArray** pArray) {
  if (!pArray) return KV_OK;
  KvArrayRelease(*pArray);
  *pArray = nullptr;
  return KV_OK;
}

}  // extern "C"
