/* Thread handles with a cooperative stop: the owner asks the thread to end,
 * the thread polls KvThreadShouldExit and returns; a thread that does not
 * react within about three seconds is cancelled. */
#ifndef KV_THREAD_H
#define KV_THREAD_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread states. */
#define KV_THREAD_STARTED 0u
#define KV_THREAD_RUNNING 1u
#define KV_THREAD_EXIT_REQUESTED 2u
#define KV_THREAD_ENDED 3u

typedef void* (*KvThreadEntry)(void* arg);

/* The thread handle, allocated by KvThreadBegin and freed by
 * KvThreadCloseHandle or KvThreadEnd. The state word is read and written
 * atomically; life is the block the handle shares with the thread's entry
 * wrapper, which marks in it when the thread has returned. */
typedef struct BlkKvThreadTag {
  u64 thread; /* pthread_t; 0 marks an unusable handle */
  u32 state;  /* KV_THREAD_STARTED .. KV_THREAD_ENDED */
  u32 reserved;
  void* life;
} BlkKvThreadTag;

/* Stores the handle in *pHandle before the thread runs entry(arg). */
u32 KvThreadBegin(KvThreadEntry entry, void* arg, BlkKvThreadTag** pHandle);
/* A cancellation point; 1 when the owner asked the thread to end. */
u32 KvThreadShouldExit(BlkKvThreadTag* handle);
u32 KvThreadGetState(BlkKvThreadTag* handle);
u32 KvThreadSetState(BlkKvThreadTag* handle, u32 state);
/* Frees the handle; the thread runs on, detached: its stack and the rest of
 * it go when it ends. A handle's thread is joined only through the handle
 * (KvThreadEnd, which frees it), never by its id, so that a close never
 * meets a thread joined already. */
u32 KvThreadCloseHandle(BlkKvThreadTag* handle);
/* Asks the thread to end, waits up to about 2.9 s, then cancels it; joins it
 * and frees the handle. Never call it from the thread itself. */
u32 KvThreadEnd(BlkKvThreadTag* handle);

#ifdef __cplusplus
}
#endif

#endif
