/* Small IPv4 socket helpers: a TCP client with a bounded connect, a TCP
 * listener, UDP endpoints with a remembered peer, multicast membership, send
 * and receive loops and time-outs. Results are 0, a 0xE0600xxx code, or the
 * system error number of the call that failed. */
#ifndef KV_SOCKET_H
#define KV_SOCKET_H

#include "KvTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_SOCKET_TCP 0u
#define KV_SOCKET_UDP 1u
#define KV_SOCKET_RECV_TIMEOUT 1u
#define KV_SOCKET_SEND_TIMEOUT 2u
/* Bound of one connect of a TCP client. */
#define KV_SOCKET_CONNECT_MS 5000u
#define KV_SOCKET_PEER_TEXT 4096u

typedef struct BlkSocketEndpointTag {
  const char* address; /* dotted IPv4 */
  u16 port;            /* host order */
  u32 backlog;         /* listen backlog */
} BlkSocketEndpointTag;

typedef struct BlkSocketPeerTag {
  char address[KV_SOCKET_PEER_TEXT];
  u32 port;
} BlkSocketPeerTag;

/* Client side. TCP: connected to the endpoint within KV_SOCKET_CONNECT_MS
 * (0xE060000B otherwise, nothing left open), blocking afterwards. UDP: bound
 * to the endpoint with address reuse (to its port on every local address when
 * the endpoint is another host's); the endpoint is its peer, and only
 * datagrams from the peer's address are taken. A datagram taken makes its
 * sender's port the peer's. */
u32 KvSocketOpen(u32 mode, const BlkSocketEndpointTag* endpoint, int* sock);
/* Server side. TCP: bound to the endpoint with address reuse and listening.
 * UDP: an unbound socket that sends to the endpoint first and then answers
 * whoever it last received from. */
u32 KvSocketListen(u32 mode, const BlkSocketEndpointTag* endpoint, int* sock);
u32 KvSocketAccept(int listener, int* sock);
/* Multicast loopback on, membership on the default interface; the group
 * becomes the peer and datagrams from any sender are taken, each making its
 * sender the peer. */
u32 KvSocketJoinGroup(int sock, const char* group);
u32 KvSocketGetPeer(int sock, BlkSocketPeerTag* peer);
/* kind KV_SOCKET_RECV_TIMEOUT or KV_SOCKET_SEND_TIMEOUT; negative seconds
 * count as 0 (no time-out). */
u32 KvSocketSetTimeout(int sock, u32 kind, s32 seconds);
u32 KvSocketGetTimeout(int sock, u32 kind, u32* seconds);
/* Sends every byte (TCP) or one datagram to the peer (UDP); a length below 1
 * sends nothing. */
u32 KvSocketSend(int sock, const u8* data, s32 length);
/* TCP: receives until *length bytes have arrived or the peer closed; *length
 * receives the count, also when a receive fails after some bytes. UDP: one
 * datagram of at most *length bytes; a longer one answers 0xE0600005 with
 * its size and stays queued. */
u32 KvSocketRecv(int sock, u8* buffer, s32* length);
/* Closes the socket and forgets its peer. */
u32 KvSocketClose(int sock);

#ifdef __cplusplus
}
#endif

#endif
