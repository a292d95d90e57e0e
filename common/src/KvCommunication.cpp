// The channel interface: the channel object of this runtime copy, made and
// dropped with the runtime, and the functions that forward to it behind an
// exception barrier.
#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "KvComm.h"
#include "KvShmCommunication.h"

// The parameter record is filled by callers in other deliverables.
static_assert(sizeof(BlkCommInitParamTag) == 796, "parameter record is 796 bytes");
static_assert(offsetof(BlkCommInitParamTag, name) == 268, "channel name at 268");
static_assert(offsetof(BlkCommInitParamTag, dataSize) == 528, "data size at 528");

namespace {

// Written by the runtime's start and end (under its start spin word), read by
// every interface function.
std::atomic<CKvShmCommunication*> g_pComm{nullptr};

// No exception leaves the interface; the forced unwinding of a cancelled
// thread is not an exception to swallow and goes on. (Forced unwinding has no
// exception object, so its catch parameter is bound to null: the sanitizer's
// undefined-behaviour checks are off in this frame.)
template <typename Method>
__attribute__((no_sanitize("undefined"))) u32 Guarded(Method&& method) {
  CKvShmCommunication* comm = g_pComm.load(std::memory_order_acquire);
  if (!comm) return KV_ERR_NOT_INITIALIZED;
  try {
    return method(*comm);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return KV_ERR_EXCEPTION;
  }
}

}  // namespace

extern "C" {

u32 KvCommunicationInit(void) {
  if (g_pComm.load(std::memory_order_acquire)) return KV_OK;
  // Short of memory the object stays absent; the interface then answers
  // 0xE060001D.
  g_pComm.store(new (std::nothrow) CKvShmCommunication, std::memory_order_release);
  return KV_OK;
}

// Channels still open keep their named objects and heartbeat until the
// process ends; callers disconnect them first.
u32 KvCommunicationRelease(void) {
  delete g_pComm.exchange(nullptr, std::memory_order_acq_rel);
  return KV_OK;
}

u32 KvCommConnectAsServer(const BlkCommInitParamTag* param, KV_HANDLE* phChannel) {
  return Guarded([&](CKvShmCommunication& c) { return c.StartAsServer(param, phChannel); });
}

u32 KvCommConnect(const BlkCommInitParamTag* param, u32 timeoutMs, KV_HANDLE* phChannel) {
  return Guarded([&](CKvShmCommunication& c) { return c.Connect(param, timeoutMs, phChannel); });
}

u32 KvCommIsConnected(KV_HANDLE hChannel, EnBool* pConnected) {
  return Guarded([&](CKvShmCommunication& c) { return c.IsConnected(hChannel, pConnected); });
}

u32 KvCommCommit(KV_HANDLE hChannel, const void* request, u32 length, void* answer,
                 u32 capacity) {
  return Guarded([&](CKvShmCommunication& c) {
    return c.Request(hChannel, request, length, answer, capacity);
  });
}

u32 KvCommListen(KV_HANDLE hChannel, void* buffer, u32* pLength) {
  return Guarded([&](CKvShmCommunication& c) { return c.Listen(hChannel, buffer, pLength); });
}

u32 KvCommNotify(KV_HANDLE hChannel, const BlkCommNotifyDataTag* notify) {
  return Guarded([&](CKvShmCommunication& c) { return c.Notify(hChannel, notify); });
}

u32 KvCommWaitForSignal(KV_HANDLE hChannel, EN_COMMUNICATION_SIGNAL signal, u32 timeoutMs,
                        void* buffer, u32 capacity) {
  return Guarded([&](CKvShmCommunication& c) {
    return c.WaitForSingleSignal(hChannel, signal, timeoutMs, buffer, capacity);
  });
}

u32 KvCommDisconnect(KV_HANDLE hChannel) {
  return Guarded([&](CKvShmCommunication& c) { return c.Disconnect(hChannel); });
}

}  // extern "C"
