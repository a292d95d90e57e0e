// The shared-memory channel: named data block, channel mutex, request,
// response and connected events, and the server's heartbeat.
//
// Requests and answers are matched by a number in the header: a client gives
// its request the block's last number plus one (under the channel mutex, so
// numbers of successive requests differ), the server echoes the number of the
// request it took, and the client takes only an answer with its own number.
// A server answer for a client that died is dropped when another client's
// request already waits in the block, so it can neither overwrite that request
// nor be read by the server as one.
//
// A server that starts under a name whose block is still held and whose
// former server no longer beats (a restart) takes the block's next server
// number; a request marked as taken by an earlier number will never be
// answered, and its client ends the wait even though a heartbeat runs again.
// A request that nobody took is signalled again, by the starting server and
// by its waiting client on every pass: a server may have consumed the signal
// and died before it took the request.
//
// Every wait of a client ends: a request untaken for kUntakenLimitMs, a
// block that no longer holds its request or answer (scribbled by a peer), a
// silent heartbeat, or kRequestLimitMs in all. Once a client has found the
// server lost, the clients queued behind it fail at once until a server beats
// again under the name.
#include "KvShmCommunication.h"

#include <cstring>
#include <memory>
#include <new>

#include "KvCore.h"
#include "KvNoCancel.h"
#include "LinuxGlobalApi.h"

namespace {

constexpr u32 kLivenessMs = 500;   // silence of the heartbeat that means a lost server
constexpr u32 kListenMs = 20;      // one listen's wait for a request
constexpr u32 kHeartBeatMs = 10;   // period of the heartbeat
constexpr u32 kSignalStepMs = 10;  // polling step of a notification wait
constexpr u32 kRecheckMs = 50;     // a lost server's heartbeat looked for again
// A request that no server takes within this time is lost.
constexpr u64 kUntakenLimitMs = 10000;
// No request waits longer, even while a live server holds it (a dialog may
// stay open for minutes, not for ever).
constexpr u64 kRequestLimitMs = 30ull * 60 * 1000;

constexpr char kMutexSuffix[] = "_Mutex_Communication";
constexpr char kRequestSuffix[] = "_Event_Request";
constexpr char kResponseSuffix[] = "_Event_Response";
constexpr char kConnectedSuffix[] = "_Event_Connected";

// Runs a clean-up on every way out of a scope unless dismissed.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : m_f(std::move(f)) {}
  ~ScopeExit() {
    if (m_active) m_f();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void Dismiss() { m_active = false; }

 private:
  F m_f;
  bool m_active = true;
};

// The data block's own lock for one header or data copy.
class BlockLock {
 public:
  explicit BlockLock(KV_HANDLE hShm) : m_hShm(hShm), m_result(KvShareMemLock(hShm)) {}
  ~BlockLock() {
    if (m_result == KV_OK) (void)KvShareMemUnlock(m_hShm);
  }
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;
  u32 result() const { return m_result; }

 private:
  KV_HANDLE m_hShm;
  u32 m_result;
};

// The channel name of a parameter record: empty when it is empty or has no
// NUL inside its field.
std::string ChannelName(const BlkCommInitParamTag& param) {
  const size_t length = strnlen(param.name, sizeof param.name);
  return length < sizeof param.name ? std::string(param.name, length) : std::string();
}

// The security argument of every creation: the flag itself, so a non-zero one
// is refused by the named-object layer.
const void* Security(const BlkCommInitParamTag& param) {
  if (param.type != KV_COMM_PARAM_SECURE) return nullptr;
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(param.securityFlag));
}

u32 BlockSize(KV_HANDLE hShm) {
  u32 size = 0;
  return KvShareMemGetSize(hShm, &size) == KV_OK ? size : 0;
}

u32 ReadHeader(KV_HANDLE hShm, BlkShmCommHeaderTag* header) {
  return KvShareMemRead(hShm, 0, header, sizeof *header);
}

u32 WriteHeader(KV_HANDLE hShm, const BlkShmCommHeaderTag& header) {
  return KvShareMemWrite(hShm, 0, &header, sizeof header);
}

// Request and server numbers count up and skip 0, which means none.
u32 NextNumber(u32 number) { return number + 1 != 0 ? number + 1 : 1; }

// A fresh heartbeat within the liveness limit: the event is reset first, so
// one left over from before does not count.
u32 Alive(const BlkCommShmInfoTag& record) {
  (void)KvEventReset(record.hConnected);
  return KvEventWait(record.hConnected, kLivenessMs);
}

// The number of a starting server (before its own heartbeat runs). A server
// still beating under the name shares its number with the new one, so that
// the requests either takes are answered; otherwise the former server is gone
// and the new one takes the next number.
u32 ClaimServerNumber(const BlkCommShmInfoTag& record, u32* pNumber) {
  BlkShmCommHeaderTag header{};
  u32 rv = ReadHeader(record.hShm, &header);
  if (rv != KV_OK) return rv;
  if (header.server != 0 && Alive(record) == KV_OK) {
    *pNumber = header.server;
    return KV_OK;
  }
  BlockLock lock(record.hShm);
  if (lock.result() != KV_OK) return lock.result();
  rv = ReadHeader(record.hShm, &header);
  if (rv != KV_OK) return rv;
  header.server = NextNumber(header.server);
  rv = WriteHeader(record.hShm, header);
  if (rv == KV_OK) *pNumber = header.server;
  return rv;
}

// A request in the block that no server took: its signal is given again.
void SignalUntakenRequest(const BlkCommShmInfoTag& record) {
  BlkShmCommHeaderTag header{};
  if (ReadHeader(record.hShm, &header) == KV_OK && header.kind == kCommKindRequest &&
      header.sequence != 0 && header.taken == 0)
    (void)KvEventSet(record.hRequest);
}

// What the block holds for a waiting client.
enum class Held { kOurAnswer, kOurUntaken, kOurTaken, kRefused, kGone };

Held WhatTheBlockHolds(KV_HANDLE hShm, u32 sequence) {
  BlkShmCommHeaderTag header{};
  if (ReadHeader(hShm, &header) != KV_OK || header.sequence != sequence) return Held::kGone;
  if (header.kind == kCommKindAnswer) return Held::kOurAnswer;
  if (header.kind != kCommKindRequest) return Held::kGone;
  if (header.taken == 0) return Held::kOurUntaken;
  if (header.taken == kCommTakenRefused) return Held::kRefused;
  // Taken by a server that a newer one has replaced since: nobody will
  // answer it.
  if (header.server != 0 && header.taken != header.server) return Held::kGone;
  return Held::kOurTaken;
}

// The number that marks a request as taken: the listening server's own, or
// the block's current one for a record that started no server.
u32 TakerNumber(const BlkCommShmInfoTag& record, const BlkShmCommHeaderTag& header) {
  const u32 number = record.serverNumber ? record.serverNumber : header.server;
  return number ? number : 1;
}

// Copies the data that a header describes, after checking it against the
// block: the header comes from another process.
u32 ReadData(KV_HANDLE hShm, const BlkShmCommHeaderTag& header, u32 offset, void* buffer) {
  if (header.length == 0) return KV_OK;
  if (offset < kCommHeaderSize ||
      static_cast<u64>(offset) + header.length > BlockSize(hShm))
    return KV_ERR_FAILED;
  return KvShareMemRead(hShm, offset, buffer, header.length);
}

void* SessionHeartBeatThreadProc(void* arg) {
  const auto* beat = static_cast<const CommHeartBeat*>(arg);
  for (;;) {
    const u32 rv = KvEventSet(beat->connected);
    if (rv != KV_OK) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(rv));
    // Also a cancellation point; the stop request ends the loop within one
    // period, so a server's disconnect does not wait for the cancellation.
    if (KvThreadShouldExit(beat->thread)) return nullptr;
    (void)KvOsSleep(kHeartBeatMs);
  }
}

}  // namespace

u32 CKvShmCommunication::GenerateRecord(const BlkCommInitParamTag* param, bool create,
                                        BlkCommShmInfoTag& record) {
  if (!param) return KV_ERR_BAD_ARGUMENT;
  BlkCommShmInfoTag made;
  made.name = ChannelName(*param);
  if (made.name.empty()) return KV_ERR_FAILED;
  if (create && param->dataSize > KV_INFINITE - kCommHeaderSize) return KV_ERR_BAD_LENGTH;
  // Every name is made before the first object, so nothing is left open when
  // an allocation fails.
  const std::string mutexName = made.name + kMutexSuffix;
  const std::string eventNames[3] = {made.name + kRequestSuffix, made.name + kResponseSuffix,
                                     made.name + kConnectedSuffix};
  const void* security = Security(*param);
  // The security description is not used by the named-object layer.
  u32 rv = create ? KvShareMemCreate2(nullptr, security, made.name.c_str(),
                                      param->dataSize + kCommHeaderSize, &made.hShm)
                  : KvShareMemOpen2(security, made.name.c_str(), &made.hShm);
  if (rv != KV_OK) return rv;
  u32 created = 0;
  rv = KvMutexCreate2(security, mutexName.c_str(), &created, &made.hMutex);
  KV_HANDLE* events[3] = {&made.hRequest, &made.hResponse, &made.hConnected};
  for (int i = 0; i < 3 && rv == KV_OK; ++i)
    rv = KvEventCreate2(security, eventNames[i].c_str(), &created, events[i]);
  if (rv != KV_OK) {
    (void)DestroyRecord(made);
    return rv;
  }
  made.isServer = create ? 1 : 0;
  record = std::move(made);
  return KV_OK;
}

u32 CKvShmCommunication::DestroyRecord(BlkCommShmInfoTag& record) {
  if (record.heartbeat) {
    std::unique_ptr<CommHeartBeat> beat(record.heartbeat);
    record.heartbeat = nullptr;
    (void)KvThreadEnd(beat->thread);
  }
  if (record.hShm) (void)KvShareMemClose(record.hShm);
  for (KV_HANDLE* event : {&record.hRequest, &record.hResponse, &record.hConnected})
    if (*event) (void)KvEventClose(*event);
  if (record.hMutex) (void)KvMutexDestroy(record.hMutex);
  record.hShm = record.hRequest = record.hResponse = record.hConnected = record.hMutex = nullptr;
  record.name.clear();
  return KV_OK;
}

u32 CKvShmCommunication::StartHeartBeat(BlkCommShmInfoTag& record) {
  std::unique_ptr<CommHeartBeat> beat(new (std::nothrow) CommHeartBeat);
  if (!beat) return KV_ERR_NO_MEMORY;
  beat->connected = record.hConnected;
  // The thread's handle is stored before the thread runs, so the loop can
  // read it from the same record.
  const u32 rv = KvThreadBegin(SessionHeartBeatThreadProc, beat.get(), &beat->thread);
  if (rv != KV_OK) return rv;
  record.heartbeat = beat.release();
  return KV_OK;
}

u32 CKvShmCommunication::StartAsServer(const BlkCommInitParamTag* param, KV_HANDLE* phChannel) {
  if (!param || !phChannel) return KV_ERR_BAD_ARGUMENT;
  KV_HANDLE handle = nullptr;
  BlkCommShmInfoTag record;
  if (Find(ChannelName(*param), handle, record)) {
    *phChannel = handle;
    return KV_OK;
  }
  u32 rv = GenerateRecord(param, true, record);
  if (rv != KV_OK) return rv;
  handle = record.hShm;
  bool inTable = false;
  ScopeExit undo([&] {
    if (inTable) (void)Delete(handle);
    (void)DestroyRecord(record);
  });
  if (!Insert(handle, record)) return KV_ERR_NOT_CONNECTED;
  inTable = true;
  rv = ClaimServerNumber(record, &record.serverNumber);
  if (rv == KV_OK) SignalUntakenRequest(record);
  if (rv == KV_OK) rv = StartHeartBeat(record);
  if (rv != KV_OK) return rv;
  if (!Update(handle, record)) return KV_ERR_NOT_CONNECTED;
  undo.Dismiss();
  *phChannel = handle;
  return KV_OK;
}

u32 CKvShmCommunication::Connect(const BlkCommInitParamTag* param, u32 timeoutMs,
                                 KV_HANDLE* phChannel) {
  if (!param || !phChannel) return KV_ERR_BAD_ARGUMENT;
  KV_HANDLE handle = nullptr;
  BlkCommShmInfoTag record;
  // A channel this process has open already (its own server too) is reused.
  const bool found = Find(ChannelName(*param), handle, record);
  if (!found) {
    const u32 rv = GenerateRecord(param, false, record);
    if (rv != KV_OK) return rv;
    handle = record.hShm;
  }
  ScopeExit undo([&] {
    if (!found) (void)DestroyRecord(record);
  });
  (void)KvEventReset(record.hConnected);
  const u32 rv = KvEventWait(record.hConnected, timeoutMs);
  if (rv != KV_OK) return rv;
  if (!found && !Insert(handle, record)) return KV_ERR_NOT_CONNECTED;
  undo.Dismiss();
  *phChannel = handle;
  return KV_OK;
}

u32 CKvShmCommunication::IsConnected(KV_HANDLE handle, EnBool* pConnected) {
  if (!pConnected) return KV_ERR_BAD_ARGUMENT;
  *pConnected = KV_FALSE;
  BlkCommShmInfoTag record;
  if (!Find(handle, record)) return KV_ERR_NOT_CONNECTED;
  const u32 rv = Alive(record);
  if (rv == KV_OK) *pConnected = KV_TRUE;
  return rv;
}

u32 CKvShmCommunication::Request(KV_HANDLE handle, const void* data, u32 length, void* answer,
                                 u32 capacity) {
  if (!data && length == 0) return KV_ERR_BAD_ARGUMENT;
  BlkCommShmInfoTag record;
  if (!Find(handle, record)) return KV_ERR_NOT_CONNECTED;
  u32 size = 0;
  u32 rv = KvShareMemGetSize(record.hShm, &size);
  if (rv != KV_OK) return rv;
  if (size < static_cast<u64>(length) + kCommHeaderSize) return KV_ERR_BAD_LENGTH;
  // Without the mutex the exchange is not serialised: the failure is
  // returned, and nothing is written or released. The wait itself has no
  // limit: every holder's exchange is bounded, and a dead holder's lock goes
  // with its process.
  rv = KvMutexWait(record.hMutex, KV_INFINITE);
  if (rv != KV_OK) return rv;
  // A cancellation inside the exchange would leave the channel mutex held by
  // a thread that is gone; it acts after the release instead.
  const kv::NoCancel noCancel;
  if (ServerKnownLost(record)) {
    (void)KvMutexRelease(record.hMutex);
    return KV_ERR_NOT_CONNECTED;
  }
  u32 sequence = 0;
  rv = SendRequest(record, data, length, &sequence);
  if (rv == KV_OK) rv = AwaitAnswer(record, sequence, answer, capacity);
  (void)KvMutexRelease(record.hMutex);
  return rv;
}

u32 CKvShmCommunication::SendRequest(const BlkCommShmInfoTag& record, const void* data,
                                     u32 length, u32* pSequence) {
  if (!data) return KV_ERR_BAD_ARGUMENT;
  {
    BlockLock lock(record.hShm);
    if (lock.result() != KV_OK) return lock.result();
    BlkShmCommHeaderTag last{};
    u32 rv = ReadHeader(record.hShm, &last);
    if (rv != KV_OK) return rv;
    BlkShmCommHeaderTag header{};
    header.kind = kCommKindRequest;
    header.mode = kCommModeAnswer;
    header.length = length;
    header.offset = kCommHeaderSize;
    header.sequence = NextNumber(last.sequence);
    header.server = last.server;
    if (length) rv = KvShareMemWrite(record.hShm, kCommHeaderSize, data, length);
    if (rv == KV_OK) rv = WriteHeader(record.hShm, header);
    if (rv != KV_OK) return rv;
    *pSequence = header.sequence;
  }
  // An answer still signalled for an earlier client is not taken for ours.
  (void)KvEventReset(record.hResponse);
  return KvEventSet(record.hRequest);
}

// Waits while the server lives and holds our request. Each pass without our
// answer looks at the block (a signal may have been consumed by someone else,
// or the block scribbled) and at the heartbeat, so a lost server ends the wait
// within about a second; a restart under the name continues the heartbeat,
// but a request taken by the former server, or untaken for too long, ends too.
u32 CKvShmCommunication::AwaitAnswer(const BlkCommShmInfoTag& record, u32 sequence,
                                     void* answer, u32 capacity) {
  const u64 start = GetTickCount64();
  for (;;) {
    (void)KvEventWait(record.hResponse, kLivenessMs);
    const u64 waited = GetTickCount64() - start;
    switch (WhatTheBlockHolds(record.hShm, sequence)) {
      case Held::kOurAnswer: {
        bool ours = false;
        const u32 rv = GetResponse(record, sequence, answer, capacity, &ours);
        if (ours || rv != KV_OK) return rv;
        return KV_ERR_NOT_CONNECTED;  // replaced between the two reads
      }
      case Held::kRefused:
        return KV_ERR_FAILED;
      case Held::kGone:
        return KV_ERR_NOT_CONNECTED;
      case Held::kOurUntaken:
        if (waited >= kUntakenLimitMs) return KV_ERR_NOT_CONNECTED;
        (void)KvEventSet(record.hRequest);
        break;
      case Held::kOurTaken:
        break;
    }
    if (waited >= kRequestLimitMs) return KV_ERR_TIMEOUT;
    if (Alive(record) != KV_OK) {
      MarkServerLost(record);
      return KV_ERR_NOT_CONNECTED;
    }
  }
}

// Notes in the block that the block's current server was found lost.
void CKvShmCommunication::MarkServerLost(const BlkCommShmInfoTag& record) {
  BlockLock lock(record.hShm);
  if (lock.result() != KV_OK) return;
  BlkShmCommHeaderTag header{};
  if (ReadHeader(record.hShm, &header) != KV_OK || header.server == 0) return;
  header.lost = header.server;
  (void)WriteHeader(record.hShm, header);
}

// The block's server was found lost and has not beaten since (a stopped
// server that runs on, or a new one under the name, clears this).
bool CKvShmCommunication::ServerKnownLost(const BlkCommShmInfoTag& record) {
  BlkShmCommHeaderTag header{};
  if (ReadHeader(record.hShm, &header) != KV_OK || header.lost == 0 ||
      header.lost != header.server)
    return false;
  return KvEventWait(record.hConnected, kRecheckMs) != KV_OK;
}

u32 CKvShmCommunication::GetResponse(const BlkCommShmInfoTag& record, u32 sequence, void* answer,
                                     u32 capacity, bool* pOurs) {
  BlockLock lock(record.hShm);
  if (lock.result() != KV_OK) return lock.result();
  BlkShmCommHeaderTag header{};
  const u32 rv = ReadHeader(record.hShm, &header);
  if (rv != KV_OK) return rv;
  *pOurs = header.kind == kCommKindAnswer && header.sequence == sequence;
  if (!*pOurs || !answer || header.length == 0) return KV_OK;
  if (header.length > capacity) return KV_ERR_BUFFER_TOO_SMALL;
  return ReadData(record.hShm, header, header.offset, answer);
}

u32 CKvShmCommunication::Listen(KV_HANDLE handle, void* buffer, u32* pLength) {
  BlkCommShmInfoTag record;
  if (!Find(handle, record)) return KV_ERR_NOT_CONNECTED;
  if (!buffer || !pLength) return KV_ERR_BAD_ARGUMENT;
  u32 rv = KvEventWait(record.hRequest, kListenMs);
  if (rv != KV_OK) return rv;
  (void)KvEventReset(record.hRequest);
  BlockLock lock(record.hShm);
  if (lock.result() != KV_OK) return lock.result();
  BlkShmCommHeaderTag header{};
  rv = ReadHeader(record.hShm, &header);
  if (rv != KV_OK) return rv;
  // An answer in the block, or a request taken already, is nothing to take.
  if (header.kind != kCommKindRequest || header.taken) return KV_ERR_TIMEOUT;
  // No client writes a request longer than the data area: the header was
  // scribbled, and its client is told so rather than left waiting.
  const bool malformed = static_cast<u64>(header.length) + kCommHeaderSize > BlockSize(record.hShm);
  header.taken = malformed ? kCommTakenRefused : TakerNumber(record, header);
  rv = WriteHeader(record.hShm, header);
  if (rv != KV_OK) return rv;
  if (malformed) return KV_ERR_BAD_LENGTH;
  (void)NoteTaken(handle, header.sequence);  // a handle disconnected meanwhile answers nothing
  if (header.length > *pLength) return KV_ERR_BUFFER_TOO_SMALL;
  rv = ReadData(record.hShm, header, kCommHeaderSize, buffer);
  if (rv == KV_OK) *pLength = header.length;
  return rv;
}

u32 CKvShmCommunication::Notify(KV_HANDLE handle, const BlkCommNotifyDataTag* notify) {
  BlkCommShmInfoTag record;
  if (!Find(handle, record)) return KV_ERR_NOT_CONNECTED;
  if (!notify) return KV_ERR_BAD_ARGUMENT;
  return InnerNotify(record, notify->signal, notify->data, notify->length, false);
}

u32 CKvShmCommunication::InnerNotify(const BlkCommShmInfoTag& record,
                                     EN_COMMUNICATION_SIGNAL signal, const void* data,
                                     u32 length, bool answerWaiting) {
  {
    BlockLock lock(record.hShm);
    if (lock.result() != KV_OK) return lock.result();
    BlkShmCommHeaderTag current{};
    u32 rv = ReadHeader(record.hShm, &current);
    if (rv != KV_OK) return rv;
    // A numbered request that nobody took yet came after the one answered
    // here: its client is waiting, ours has gone. So has ours when another
    // server took the request in the block.
    const bool othersRequest =
        !current.taken || (record.serverNumber && current.taken != record.serverNumber);
    if (!answerWaiting && current.kind == kCommKindRequest && current.sequence != 0 &&
        othersRequest)
      return KV_ERR_NOT_CONNECTED;
    // The block moved on past the request this server took (a server sharing
    // our number took, or answered, a newer one): our answer is for a client
    // that has gone.
    if (!answerWaiting && record.tookRequest && current.sequence != record.takenSequence)
      return KV_ERR_NOT_CONNECTED;
    BlkShmCommHeaderTag header{};
    header.kind = kCommKindAnswer;
    header.signal = signal;
    header.sequence = current.sequence;
    header.server = current.server;
    // Data that does not fit leaves the answer without data.
    if (length && data &&
        static_cast<u64>(length) + kCommHeaderSize <= BlockSize(record.hShm)) {
      rv = KvShareMemWrite(record.hShm, kCommHeaderSize, data, length);
      if (rv != KV_OK) return rv;
      header.length = length;
      header.offset = kCommHeaderSize;
    }
    rv = WriteHeader(record.hShm, header);
    if (rv != KV_OK) return rv;
  }
  return KvEventSet(record.hResponse);
}

u32 CKvShmCommunication::WaitForSingleSignal(KV_HANDLE handle, EN_COMMUNICATION_SIGNAL signal,
                                             u32 timeoutMs, void* buffer, u32 capacity) {
  (void)signal;  // not compared with the received one
  BlkCommShmInfoTag record;
  if (!Find(handle, record)) return KV_ERR_NOT_CONNECTED;
  return InnerWait(record, timeoutMs, buffer, capacity);
}

u32 CKvShmCommunication::InnerWait(const BlkCommShmInfoTag& record, u32 timeoutMs, void* buffer,
                                   u32 capacity) {
  const u64 start = GetTickCount64();
  while (KvEventWait(record.hResponse, kSignalStepMs) != KV_OK) {
    if (timeoutMs != KV_INFINITE && GetTickCount64() - start >= timeoutMs) return KV_ERR_TIMEOUT;
  }
  (void)KvEventReset(record.hResponse);
  BlockLock lock(record.hShm);
  if (lock.result() != KV_OK) return lock.result();
  BlkShmCommHeaderTag header{};
  const u32 rv = ReadHeader(record.hShm, &header);
  if (rv != KV_OK || !buffer) return rv;
  if (header.length > capacity) return KV_ERR_BUFFER_TOO_SMALL;
  return ReadData(record.hShm, header, header.offset, buffer);
}

u32 CKvShmCommunication::WaitForMultiSignal(KV_HANDLE, const EN_COMMUNICATION_SIGNAL*, u32,
                                            EnBool, EN_COMMUNICATION_SIGNAL*) {
  return KV_OK;
}

u32 CKvShmCommunication::InnerCommit(const BlkCommShmInfoTag& record,
                                     const BlkShmCommHeaderTag& header, const void* data,
                                     u32 length, u32 timeoutMs) {
  {
    BlockLock lock(record.hShm);
    if (lock.result() != KV_OK) return lock.result();
    u32 rv = WriteHeader(record.hShm, header);
    if (rv == KV_OK && length && data)
      rv = KvShareMemWrite(record.hShm, kCommHeaderSize, data, length);
    if (rv != KV_OK) return rv;
  }
  (void)KvEventSet(record.hRequest);
  (void)KvEventReset(record.hResponse);
  return KvEventWait(record.hResponse, timeoutMs);
}

u32 CKvShmCommunication::DefaultResponse(const BlkCommShmInfoTag& record) {
  BlkShmCommHeaderTag header{};
  {
    BlockLock lock(record.hShm);
    if (lock.result() != KV_OK || ReadHeader(record.hShm, &header) != KV_OK) return 0;
  }
  if (header.mode == kCommModeSignalOnly) {
    (void)KvEventSet(record.hResponse);
    return 0;
  }
  if (header.mode == kCommModeAnswer) {
    (void)InnerNotify(record, KV_COMM_SIGNAL_DEFAULT, nullptr, 0, true);
    return 1;
  }
  return 0;
}

u32 CKvShmCommunication::Disconnect(KV_HANDLE handle) {
  BlkCommShmInfoTag record;
  if (!Find(handle, record)) return KV_ERR_NOT_CONNECTED;
  (void)Delete(handle);
  return DestroyRecord(record);
}
