// The shared-memory channel object, its table of open channels and the
// header of the data block.
//
// Locks: CCommShmSessionRecord::m_lock guards the table; a channel's mutex
// is held by a client for one exchange; the data block's own lock for one
// copy. Their order is written down with the named-object locks in
// UnixFileRef.h.
#ifndef KV_SHM_COMMUNICATION_H
#define KV_SHM_COMMUNICATION_H

#include <cstdint>
#include <map>
#include <string>

#include "KvComm.h"
#include "KvThread.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block header is little-endian");

constexpr u32 kCommHeaderSize = 256;
constexpr u32 kCommKindRequest = 0;
constexpr u32 kCommKindAnswer = 1;
constexpr u32 kCommModeSignalOnly = 1;
constexpr u32 kCommModeAnswer = 2;
// `taken` of a request that a server refused as malformed: its client gets an
// error at once instead of waiting for an answer that will never come.
constexpr u32 kCommTakenRefused = 0xFFFFFFFFu;

// Header at byte 0 of the data block; written whole, unused bytes zero.
struct BlkShmCommHeaderTag {
  u32 kind;      // kCommKindRequest or kCommKindAnswer
  u32 signal;    // of a notification; 0 in requests
  u32 mode;      // kCommModeAnswer in every request
  u32 reserved;  // 0
  u32 length;    // data length in bytes
  u32 offset;    // kCommHeaderSize when data follows, else 0
  // Matching of requests and answers, in the reserved area: a request's
  // number (one more than the block's last, never 0), echoed in its answer.
  u32 sequence;
  u32 taken;  // number of the server that took the request; 0 while untaken
  // Number of the server now serving the block (one more at each server
  // start, never 0); carried on by every request and answer.
  u32 server;
  // Number of a server that a client found lost (0: none); the next clients
  // fail at once while that server is still the block's and stays silent.
  u32 lost;
  u8 reserved2[216];
};
static_assert(sizeof(BlkShmCommHeaderTag) == kCommHeaderSize, "header is 256 bytes");

// The heartbeat thread of a server record and what it signals.
struct CommHeartBeat {
  KV_HANDLE connected = nullptr;
  BlkKvThreadTag* thread = nullptr;
};

// One open channel of this process. Records are copied in and out of the
// table; the handles and the heartbeat are owned by the channel, not the copy.
struct BlkCommShmInfoTag {
  KV_HANDLE hShm = nullptr;  // also the channel handle
  KV_HANDLE hMutex = nullptr;
  KV_HANDLE hRequest = nullptr;
  KV_HANDLE hResponse = nullptr;
  std::string name;
  KV_HANDLE hConnected = nullptr;
  u32 isServer = 0;
  CommHeartBeat* heartbeat = nullptr;  // server records only
  u32 serverNumber = 0;                // server records: its number in the block
  // The request this record's last listen took, the only one it may answer
  // (another server may share its number and take the next one).
  bool tookRequest = false;
  u32 takenSequence = 0;
};

// Holds a mutex of the named-object layer: unnamed (recursive, in-process)
// unless a name is given.
class CLock {
 public:
  CLock();
  explicit CLock(const char* name);
  ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  bool Lock();
  bool Unlock();

 private:
  KV_HANDLE m_hMutex = nullptr;
};

// The table of the channels open in this runtime copy, keyed by the channel
// handle's address value.
class CCommShmSessionRecord {
 public:
  bool Find(KV_HANDLE handle, BlkCommShmInfoTag& record);
  // The first record, in handle order, carrying the name.
  bool Find(const std::string& name, KV_HANDLE& handle, BlkCommShmInfoTag& record);
  bool Insert(KV_HANDLE handle, const BlkCommShmInfoTag& record);
  bool Update(KV_HANDLE handle, const BlkCommShmInfoTag& record);
  // Notes the request that a listen on the handle took; false when the
  // handle is no longer in the table.
  bool NoteTaken(KV_HANDLE handle, u32 sequence);
  bool Delete(KV_HANDLE handle);

 private:
  // Declared first so that it is destroyed last: the lock goes before the
  // records.
  std::map<std::uintptr_t, BlkCommShmInfoTag> m_records;  // guarded by m_lock
  CLock m_lock;
};

class CKvShmCommunication : public CCommShmSessionRecord {
 public:
  u32 StartAsServer(const BlkCommInitParamTag* param, KV_HANDLE* phChannel);
  u32 Connect(const BlkCommInitParamTag* param, u32 timeoutMs, KV_HANDLE* phChannel);
  u32 IsConnected(KV_HANDLE handle, EnBool* pConnected);
  u32 Request(KV_HANDLE handle, const void* data, u32 length, void* answer, u32 capacity);
  u32 Listen(KV_HANDLE handle, void* buffer, u32* pLength);
  u32 Notify(KV_HANDLE handle, const BlkCommNotifyDataTag* notify);
  u32 WaitForSingleSignal(KV_HANDLE handle, EN_COMMUNICATION_SIGNAL signal, u32 timeoutMs,
                          void* buffer, u32 capacity);
  u32 WaitForMultiSignal(KV_HANDLE handle, const EN_COMMUNICATION_SIGNAL* signals, u32 count,
                         EnBool waitAll, EN_COMMUNICATION_SIGNAL* pSignal);
  u32 Disconnect(KV_HANDLE handle);

  // Raw steps that no operation of the channel calls: a commit of a caller's
  // header without the channel mutex or request matching, and the default
  // answer to the header in the block (1 when a notification was sent).
  u32 InnerCommit(const BlkCommShmInfoTag& record, const BlkShmCommHeaderTag& header,
                  const void* data, u32 length, u32 timeoutMs);
  u32 DefaultResponse(const BlkCommShmInfoTag& record);

 private:
  u32 GenerateRecord(const BlkCommInitParamTag* param, bool create, BlkCommShmInfoTag& record);
  u32 DestroyRecord(BlkCommShmInfoTag& record);
  u32 StartHeartBeat(BlkCommShmInfoTag& record);
  u32 SendRequest(const BlkCommShmInfoTag& record, const void* data, u32 length,
                  u32* pSequence);
  u32 AwaitAnswer(const BlkCommShmInfoTag& record, u32 sequence, void* answer, u32 capacity);
  void MarkServerLost(const BlkCommShmInfoTag& record);
  bool ServerKnownLost(const BlkCommShmInfoTag& record);
  u32 GetResponse(const BlkCommShmInfoTag& record, u32 sequence, void* answer, u32 capacity,
                  bool* pOurs);
  // answerWaiting: the answer is for the request in the block even when no
  // listen took it (the default answer).
  u32 InnerNotify(const BlkCommShmInfoTag& record, EN_COMMUNICATION_SIGNAL signal,
                  const void* data, u32 length, bool answerWaiting);
  u32 InnerWait(const BlkCommShmInfoTag& record, u32 timeoutMs, void* buffer, u32 capacity);
};

#endif
