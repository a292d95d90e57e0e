/* Device slots: the table of 32 slots that all processes of the user share
 * (named shared memory), the per-process record of each slot (driver
 * handle, slot mutex, secure-session block, attribute buffers), the filter
 * and classification of USB identities, and the APDU exchange over a slot
 * with its chaining and continuation rules and the secure road.
 *
 * This header sees the initialisation block only by name, so that it can be
 * included beside the build profile. */
#ifndef KV_DEV_SLOT_H
#define KV_DEV_SLOT_H

#include "KvTypes.h"

struct BlkDevInitParamTag;
struct BlkDevDriverOpsTag;

#define KV_DEV_SLOT_COUNT 32u
#define KV_DEV_PATH_SIZE 4096u

/* Flags of a shared record. */
#define KV_DEV_SLOT_PRESENT 0x1u
#define KV_DEV_SLOT_CONNECTED 0x2u
#define KV_DEV_SLOT_ENVELOPE 0x4u
/* An exchange on the slot began and did not end with a whole answer (its
 * process gave up or died, a frame was broken, the token was pulled): what
 * the token may still hold is drained before the next command, in whatever
 * process sends it. The record names the process whose exchange set it
 * (exchanger): when that process has ended, it may have died in the middle
 * of sending its command, and the next command resynchronises the
 * transport first (DevResyncHandle). The mark is kept beyond the table as
 * well, so that the death of the table's last holder does not lose it. */
#define KV_DEV_SLOT_DRAIN 0x8u
/* More processes held the record open than its list of filers has room for:
 * one of them is unlisted, so the list's end says nothing. Stays until the
 * record is closed for its device's removal or given to another device. */
#define KV_DEV_SLOT_UNLISTED 0x10u
/* The transport's resynchronisation after a cut exchange failed: the token
 * may still hold half a command, whatever process is alive. The next
 * command, in whatever process sends it, resynchronises the transport first
 * rather than only draining it, and is not sent while that fails. Cleared by
 * a resynchronisation that succeeds. */
#define KV_DEV_SLOT_RESYNC 0x20u

/* A process that filed a slot and holds it open: its id and its start time
 * (clock ticks since boot, low 32 bits), which tell it from a later process
 * of the same id. pid 0: the entry is free. */
typedef struct BlkDevFilerTag {
  u32 pid;
  u32 started;
} BlkDevFilerTag;

#define KV_DEV_FILER_COUNT 32u
/* The description field's room: its last 272 bytes hold the watch of the
 * holders' waits, the count of waits run out, the exchanger and the filers
 * (the drivers give no description, and the record's layout is fixed). */
#define KV_DEV_DESCRIPTION_SIZE (KV_DEV_PATH_SIZE - KV_DEV_FILER_COUNT * 8u - 8u - 4u - 4u)

/* One record of the shared table (host byte order). A record that is present
 * but whose filers have all ended is free again: a refresh reclaims it. */
typedef struct BlkDevSlotTag {
  u32 kind;
  u32 flags;
  char path[KV_DEV_PATH_SIZE];
  char description[KV_DEV_DESCRIPTION_SIZE];
  /* A stopwatch that runs while a holder of the slot's lock waits for the
   * token's interface (held by another user's process): what it moved on
   * while a process waited for the lock is how long that process waited for
   * the other user (DevClaimWatchRead, DevClaimWatchRun). */
  u32 claimWaitWatch;
  /* Counts the waits for the token's interface (held by another user's
   * process) that a holder of the slot's lock ran out: a process that waited
   * for the lock meanwhile has waited for the other user too. Changed
   * atomically; only a change means anything. */
  u32 waitsRunOut;
  BlkDevFilerTag exchanger; /* the process of the exchange that set KV_DEV_SLOT_DRAIN */
  BlkDevFilerTag filers[KV_DEV_FILER_COUNT];
  u32 identity;
} BlkDevSlotTag;

#define KV_DEV_TABLE_SIZE 262528u

/* The secure session of one slot in one process. The session key is kept
 * enciphered under the wrapping key (two-key 3DES, ECB); it exists in clear
 * only inside one wrap or unwrap. */
typedef struct BlkSecSessionTag {
  u32 flags; /* bit 0: established */
  u32 algId; /* 2 (two-key 3DES) or 1024 (SM4) */
  u32 blockSize;
  u32 sessionId;
  u8 wrappedKey[16];
  u8 wrappingKey[16];
  u8 tag[6];
} BlkSecSessionTag;

#define KV_DEV_ATTR_BUFFER_FIRST 256u
#define KV_DEV_ATTR_BUFFER_COUNT 8u

typedef struct BlkDevAttrBufferTag {
  u8* data;
  u32 length;
  u32 capacity;
} BlkDevAttrBufferTag;

typedef struct BlkDevSlotLocalTag {
  u32 slotId;
  u32 deviceClass;
  /* The kind whose driver opened the handle. The shared record's kind is
   * not the handle's: any process of the user can write the record. */
  u32 kind;
  void* handle;
  void* mutex;
  BlkSecSessionTag session;
  BlkDevAttrBufferTag buffers[KV_DEV_ATTR_BUFFER_COUNT];
  u64 loginSession;
  u32 lostSessions; /* secure sessions the token forgot (a card reset forgets them all) */
} BlkDevSlotLocalTag;

/* Slot attributes. */
#define KV_DEV_ATTR_PATH 3u
#define KV_DEV_ATTR_FLAGS 4u
#define KV_DEV_ATTR_IDENTITY 5u
#define KV_DEV_ATTR_ENVELOPE 6u
#define KV_DEV_ATTR_CLASS 7u
#define KV_DEV_ATTR_LOST_SESSIONS 9u /* u32, this process's count */

#define KV_DEV_SLOT_STATE_PRESENT 1u
#define KV_DEV_SLOT_STATE_ABSENT 8u

u32 DevSlotInit(const BlkDevInitParamTag* block);
u32 DevSlotFinal(void);
u32 DevSlotList(u32 mode, u32 slots[], u32* count);
/* In a forked child that takes over the table it inherited: files (hold 1)
 * this process as a holder of each record that its copy has a driver handle
 * on, beside the parent, or takes it off the lists again (hold 0), so that
 * the parent's end leaves the records to the child. */
void DevSlotFileInherited(u32 hold);
/* In a forked child whose parent was starting or stopping the table's user,
 * or opening a slot, at the fork: forgets, untouched, what the table keeps
 * for the slot (0: for every slot): its driver handle, its lock, its
 * attributes such as the token object and the driver context, which are the
 * parent's and may be half made or half ended. The child's next refresh finds
 * the slot new and opens it afresh as a process of its own would. The table
 * stays started. */
void DevSlotForgetInChild(u32 slot);
u32 DevSlotRefresh(u32 removed[], u32* removedCount, u32 added[], u32* addedCount);
u32 DevSlotGetState(u32 slot, u32* state);
u32 DevSlotReset(u32 slot);
u32 DevSlotLock(u32 slot, u32 timeoutMs);
u32 DevSlotUnlock(u32 slot);
u32 DevSlotSetAttr(u32 slot, u32 id, const void* data, u32 length);
u32 DevSlotGetAttr(u32 slot, u32 id, void* out, u32* length);

/* Inside the device layer. */
u32 DevSlotLocate(u32 slot, BlkDevSlotLocalTag** local, BlkDevSlotTag** shared);
/* A slot with an open driver handle and its kind's operations (0xE0601002
 * for a bad id, 0xE0601001 without handle). */
u32 DevSlotOpenOps(u32 slot, BlkDevSlotLocalTag** local, BlkDevSlotTag** shared,
                   struct BlkDevDriverOpsTag* ops);
BlkDevSlotTag* DevSlotRecord(u32 index);
/* Before an exchange on a slot, under the slot's handle guard: when the
 * calling thread holds the slot's lock, the first exchange of its lock period
 * claims the token's interface for the rest of the period (until the
 * outermost DevSlotUnlock), so that no other user's process, which does not
 * share the lock, reaches the token between its exchanges. A claim that
 * another opener holds is waited for (DevSetClaimWait), then fails
 * (0xE060100A); without the lock nothing happens (each exchange claims the
 * interface for itself, waiting alike). */
u32 DevSlotClaimForHolder(u32 slot, u32 kind, void* handle);
/* How long this thread's claims of a token's interface wait while another
 * opener (another user's process) holds it: KV_DEV_CLAIM_WAIT_BOUND, the
 * default, waits up to the overall wait limit (KV_DEVICE_WAIT_LIMIT_MS), as
 * an exchange waits for a busy token; 0 tries once. Returns the setting it
 * replaces, for the caller to put back. */
#define KV_DEV_CLAIM_WAIT_BOUND 0xFFFFFFFFu
u32 DevSetClaimWait(u32 milliseconds);
/* What the claim of a lock's holder shares with the processes of the user
 * that wait for the lock behind it, set on the claiming thread for the
 * claim's length (null outside one): the record's watch, which its wait for
 * another opener runs, and how long its lock period already waited for the
 * lock behind holders that waited for the interface, which comes off the
 * bound of that wait (KV_DEV_CLAIM_WAIT_BOUND alone). */
typedef struct BlkDevClaimShareTag {
  u32* watch;
  u32 spentMs;
} BlkDevClaimShareTag;
void DevSetClaimShare(const BlkDevClaimShareTag* share);
/* The watch of a record (claimWaitWatch): its reading in milliseconds,
 * modulo 2^31 (only the difference of two readings means anything), and its
 * start (run 1) or stop (run 0), which only the slot lock's holder makes.
 * One word, so that a process waiting for the lock reads it whole. */
u32 DevClaimWatchRead(const u32* watch);
void DevClaimWatchRun(u32* watch, u32 run);
u32 DevSlotAdd(const char* path, const char* description, u32 identity, u32 kind);
/* The flags word of a shared record: every process of the user changes it,
 * under the table lock or under a slot lock alone, so it is read and changed
 * bit by bit, atomically, and never assigned whole. */
u32 DevSlotFlagsLoad(const u32* flags);
void DevSlotFlagsSet(u32* flags, u32 bits);
void DevSlotFlagsClear(u32* flags, u32 bits);
/* The drain mark with this process named as its exchanger. Under the slot
 * lock: no other process exchanges on the token meanwhile. */
void DevSlotMarkExchange(BlkDevSlotTag* record);
/* The end of that exchange with a whole answer: the mark goes. Under the
 * slot lock as well. */
void DevSlotEndExchange(BlkDevSlotTag* record);
/* Whether the record's drain mark was left by a process that has ended (or
 * is ending) or by no process named: one that may have died in the middle of
 * its command. False for this process's own mark and for a running
 * process's, whose exchange ended with a failure of its own. */
u32 DevSlotMarkLeftByEnded(const BlkDevSlotTag* record);
/* What a process's /proc/<pid>/stat text (length bytes, not necessarily
 * terminated) tells of it: whether it runs (neither a zombie nor dead),
 * whether its end has begun (the kernel's PF_EXITING in its flags) and its
 * start time (low 32 bits). The command name may hold anything, spaces and
 * parentheses included: the fields start after its last ')'. A text that
 * ends before the start time tells nothing: 0, and *state all zero. */
typedef struct BlkDevProcStateTag {
  u32 running;
  u32 exiting;
  u32 started;
} BlkDevProcStateTag;
u32 DevParseProcStat(const char* text, u32 length, BlkDevProcStateTag* state);
u32 DevSlotFilterId(const char* path, u32 identity, u32 kind);
u32 DevClassifyId(u32 identity);
u64 DevGetSessionId(void);
u32 DevSessionChanged(u64* stored);

/* APDU exchange. Modes: 0 plain, 1 plain with the HID class-1 transport
 * encryption, 2 to 6 the secure session's modes. The answer capacity is
 * *answerLength on entry (0 with a null answer); the length of the answer
 * data on return. An answer that does not fit gives 0xE0600005. */
u32 DevSlotTransmit(u32 slot, u32 mode, const u8* command, u32 commandLength, u8* answer,
                    u32* answerLength);
u32 DevSlotControl(u32 slot, u8* answer, u32* answerLength);

typedef u32 (*DevTransmitFn)(void* handle, u32 protocol, const u8* command, u32 length,
                             u8* answer, u32* answerLength);
typedef struct BlkDevTransmitCtxTag {
  DevTransmitFn transmit;
  u32 envelope;
  void* handle;
  u32 protocol;
} BlkDevTransmitCtxTag;

/* Chaining and continuations over one transport; *answerLength as above. */
u32 ApduExchange(BlkDevTransmitCtxTag* ctx, const u8* command, u32 length, u8* answer,
                 u32* answerLength);

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(BlkDevSlotTag) == 8204, "shared slot record layout");
static_assert(offsetof(BlkDevSlotTag, description) == 4104, "description at its place");
static_assert(offsetof(BlkDevSlotTag, filers) == 7944, "filers at their place");
static_assert(offsetof(BlkDevSlotTag, exchanger) + sizeof(BlkDevFilerTag) ==
                  offsetof(BlkDevSlotTag, filers),
              "the exchanger just before the filers");
static_assert(offsetof(BlkDevSlotTag, identity) == 8200, "identity at its place");
static_assert(sizeof(BlkDevSlotTag) * KV_DEV_SLOT_COUNT == KV_DEV_TABLE_SIZE, "device table size");
static_assert(sizeof(BlkSecSessionTag) == 56, "session block layout");
#endif

#endif
