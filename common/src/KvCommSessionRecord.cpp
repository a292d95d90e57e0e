// The table of the channels open in this runtime copy and its lock.
#include "KvShmCommunication.h"

namespace {

// The cast loses nothing, so the lookup by name can turn a key back into its handle.
std::uintptr_t Key(KV_HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Holds a CLock for one scope; the table operations leave through exceptions
// too (a failed allocation in the map or a name).
class LockScope {
 public:
  explicit LockScope(CLock& lock) : m_lock(lock), m_held(lock.Lock()) {}
  ~LockScope() {
    if (m_held) m_lock.Unlock();
  }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
  bool held() const { return m_held; }
  // Releases early and tells whether the release worked.
  bool Release() {
    // Cleared before the unlock, so the destructor does not unlock a second time even when this
    // one fails.
    m_held = false;
    return m_lock.Unlock();
  }

 private:
  CLock& m_lock;
  bool m_held;
};

}  // namespace

CLock::CLock() { (void)KvMutexCreate(nullptr, &m_hMutex); }

CLock::CLock(const char* name) { (void)KvMutexCreate(name, &m_hMutex); }

CLock::~CLock() {
  if (m_hMutex) (void)KvMutexDestroy(m_hMutex);
}

// Waits without a time limit. With no mutex handle it fails at once, and the table operations then
// return false instead of running unguarded.
bool CLock::Lock() { return m_hMutex && KvMutexWait(m_hMutex, KV_INFINITE) == KV_OK; }

bool CLock::Unlock() { return m_hMutex && KvMutexRelease(m_hMutex) == KV_OK; }

bool CCommShmSessionRecord::Find(KV_HANDLE handle, BlkCommShmInfoTag& record) {
  LockScope scope(m_lock);
  if (!scope.held()) return false;
  const auto it = m_records.find(Key(handle));
  if (it == m_records.end()) return false;
  // Copied while the lock is held, so the caller gets a snapshot that later updates do not change.
  // If the release then fails, the result is false although record is already filled.
  record = it->second;
  return scope.Release();
}

bool CCommShmSessionRecord::Find(const std::string& name, KV_HANDLE& handle,
                                 BlkCommShmInfoTag& record) {
  LockScope scope(m_lock);
  if (!scope.held()) return false;
  for (const auto& entry : m_records) {
    if (entry.second.name == name) {
      handle = reinterpret_cast<KV_HANDLE>(entry.first);
      record = entry.second;
      return true;
    }
  }
  return false;
}

bool CCommShmSessionRecord::Insert(KV_HANDLE handle, const BlkCommShmInfoTag& record) {
  LockScope scope(m_lock);
  if (!scope.held()) return false;
  KV_HANDLE found = nullptr;
  BlkCommShmInfoTag existing;
  // Find locks m_lock again on this thread, so the mutex must allow nested locking by its owner. A
  // record already stored under the same name and handle is left as it is, not overwritten.
  if (Find(record.name, found, existing) && found == handle) return true;
  m_records[Key(handle)] = record;
  return true;
}

bool CCommShmSessionRecord::Update(KV_HANDLE handle, const BlkCommShmInfoTag& record) {
  LockScope scope(m_lock);
  if (!scope.held()) return false;
  KV_HANDLE found = nullptr;
  BlkCommShmInfoTag existing;
  // The check is by name, while the write below goes to the key of handle.
  if (!Find(record.name, found, existing)) return false;
  m_records[Key(handle)] = record;
  return true;
}

bool CCommShmSessionRecord::NoteTaken(KV_HANDLE handle, u32 sequence) {
  LockScope scope(m_lock);
  if (!scope.held()) return false;
  const auto it = m_records.find(Key(handle));
  if (it == m_records.end()) return false;
  // Changes only these two fields in place, so the rest of the entry stays as stored.
  it->second.tookRequest = true;
  it->second.takenSequence = sequence;
  return true;
}

bool CCommShmSessionRecord::Delete(KV_HANDLE handle) {
  LockScope scope(m_lock);
  if (!scope.held()) return false;
  // Erasing an absent handle does nothing and still counts as success.
  m_records.erase(Key(handle));
  return true;
}
