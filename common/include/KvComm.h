/* Shared-memory channel between processes of one user: a named data block
 * with a 256-byte header, a channel mutex and request, response and connected
 * events. A server creates the channel and keeps a heartbeat running; clients
 * join it by name and send one request at a time, waiting for the answer.
 * Handles are opaque; a value that is not an open channel of this runtime copy
 * gives 0xE060000C and is never dereferenced. */
#ifndef KV_COMM_H
#define KV_COMM_H

#include "KvIpc.h"
#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signal of a notification, chosen by the notifier. */
typedef u32 EN_COMMUNICATION_SIGNAL;
#define KV_COMM_SIGNAL_NONE 0u    /* carried by requests */
#define KV_COMM_SIGNAL_DEFAULT 2u /* the default answer */
#define KV_COMM_SIGNAL_DIALOG 3u  /* the dialog service's answers */

/* Parameter type whose security fields apply. */
#define KV_COMM_PARAM_SECURE 2u
#define KV_COMM_NAME_SIZE 260u

/* Parameter record of connect and server start (796 bytes). */
typedef struct BlkCommInitParamTag {
  u32 type;                             /* 2: the security fields apply */
  u8 reserved[264];                     /* zero, not read */
  char name[KV_COMM_NAME_SIZE];         /* NUL-terminated, not empty */
  u32 dataSize;                         /* size of the data area (server) */
  u32 securityFlag;                     /* type 2: non-zero is refused */
  char securityDesc[KV_COMM_NAME_SIZE]; /* type 2: passed along, not used */
} BlkCommInitParamTag;

/* The server's answer. */
typedef struct BlkCommNotifyDataTag {
  EN_COMMUNICATION_SIGNAL signal;
  const void* data;
  u32 length;
} BlkCommNotifyDataTag;

u32 KvCommConnectAsServer(const BlkCommInitParamTag* param, KV_HANDLE* phChannel);
u32 KvCommConnect(const BlkCommInitParamTag* param, u32 timeoutMs, KV_HANDLE* phChannel);
u32 KvCommIsConnected(KV_HANDLE hChannel, EnBool* pConnected);
/* Sends one request and waits for its answer while the server's heartbeat
 * runs; answer may be the request buffer itself, or null. */
u32 KvCommCommit(KV_HANDLE hChannel, const void* request, u32 length, void* answer,
                 u32 capacity);
/* Waits up to 20 ms for one request; *pLength is the buffer's capacity on
 * entry and the request's length on success. */
u32 KvCommListen(KV_HANDLE hChannel, void* buffer, u32* pLength);
u32 KvCommNotify(KV_HANDLE hChannel, const BlkCommNotifyDataTag* notify);
u32 KvCommWaitForSignal(KV_HANDLE hChannel, EN_COMMUNICATION_SIGNAL signal, u32 timeoutMs,
                        void* buffer, u32 capacity);
u32 KvCommDisconnect(KV_HANDLE hChannel);

#ifdef __cplusplus
}
#endif

#endif
