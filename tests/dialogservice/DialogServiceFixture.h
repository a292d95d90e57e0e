// The dialog service under test: an X server of the test's own (Xvfb), the
// service as a second process, and the test as its client on the channel.
// Requests are built and enciphered with OpenSSL's EVP interface from the
// build's built-in values, never with the service's own protection.
#ifndef DIALOG_SERVICE_FIXTURE_H
#define DIALOG_SERVICE_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DialogDesktop.h"
#include "KvCfgUse.h"
#include "KvComm.h"
#include "KvConfigProjZARNQel.h"
#include "KvCore.h"
#include "KvSafeStr.h"
#include "KvTestSupport.h"
#include "SafeCommReference.h"

namespace dlgtest {

using safecommref::Bytes;

constexpr u32 kBlock = 4096, kRecord = 1044;
constexpr u32 kOffBody = 312, kBodySize = 3104, kOffNonce = 24, kOffToken = 40, kOffCipher = 296;

inline u32 Get(const u8* b, u32 off) {
  u32 v;
  std::memcpy(&v, b + off, 4);
  return v;
}
inline void Put(u8* b, u32 off, u32 v) { std::memcpy(b + off, &v, 4); }

inline BlkCommInitParamTag ChannelParam(const std::string& name) {
  BlkCommInitParamTag p;
  std::memset(&p, 0, sizeof p);
  p.type = 1;
  (void)KvStrCopy(p.name, sizeof p.name, name.c_str());
  p.dataSize = kBlock;
  return p;
}

// The result of a connect under the name, the handle closed again: KV_OK
// once a server's heartbeat is seen within waitMs, KV_ERR_NOT_EXIST at once
// when no channel of the name exists (nobody holds its block).
inline u32 ConnectResult(const std::string& name, u32 waitMs) {
  const BlkCommInitParamTag p = ChannelParam(name);
  KV_HANDLE h = nullptr;
  const u32 rv = KvCommConnect(&p, waitMs, &h);
  if (rv == KV_OK) (void)KvCommDisconnect(h);
  return rv;
}

// True when a server answers under the name; the handle is closed again.
inline bool ChannelAnswers(const std::string& name, u32 waitMs = 200) {
  return ConnectResult(name, waitMs) == KV_OK;
}

// True once the live process holds no object of the channel (its block, its
// mutex and events, whose files all carry the channel's name) among its
// descriptors: a server has let go of the channel, which no slow heartbeat
// can fake. False while it holds one, and for a process that has ended.
inline bool LetGoOfChannel(pid_t pid, const std::string& channel) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t state = text.rfind(") ");
  if (state == std::string::npos || state + 2 >= text.size() || text[state + 2] == 'Z' ||
      text[state + 2] == 'X')
    return false;
  DIR* fds = opendir((dir + "/fd").c_str());
  if (!fds) return false;
  bool held = false;
  while (const dirent* entry = readdir(fds)) {
    char target[4096];
    const std::string link = dir + "/fd/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const char* leaf = std::strrchr(target, '/');
    if (leaf && std::strstr(leaf, channel.c_str())) held = true;
  }
  closedir(fds);
  return !held;
}

// A request as the token library builds it: nonce, token of this moment,
// the body's fields.
struct Request {
  u8 block[kBlock] = {};
  Bytes nonce;

  Request(u32 command, u32 async) {
    Put(block, 4, command);
    Put(block, 8, async);
    nonce.resize(16);
    EXPECT_EQ(RAND_bytes(nonce.data(), 16), 1);
    std::memcpy(block + kOffNonce, nonce.data(), 16);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const Bytes token = safecommref::TokenMadeAt(nonce, local);
    EXPECT_EQ(token.size(), 80u);
    std::memcpy(block + kOffToken, token.data(), std::min<size_t>(token.size(), 80));
  }
  void Body(u32 off, u32 v) { Put(block, off, v); }
  void Text(u32 off, const std::string& text) { std::memcpy(block + off, text.data(), text.size()); }
  // The block as sent: the body enciphered under the nonce's key.
  std::vector<u8> Enciphered() const {
    std::vector<u8> out(block, block + kBlock);
    const Bytes body(block + kOffBody, block + kOffBody + kBodySize);
    const Bytes cipher = safecommref::Des3Ecb(safecommref::ExpectedBodyKey(nonce), body, true);
    EXPECT_EQ(cipher.size(), kBodySize);
    if (cipher.size() == kBodySize) std::memcpy(out.data() + kOffBody, cipher.data(), kBodySize);
    Put(out.data(), kOffCipher, 1);
    return out;
  }
  std::vector<u8> Plain() const { return std::vector<u8>(block, block + kBlock); }
  // An answer's body deciphered under this request's key.
  // A missing answer (a failed exchange) fails the test and reads as zeros.
  std::vector<u8> Decipher(const std::vector<u8>& answer) const {
    if (answer.size() != kBlock) {
      ADD_FAILURE() << "an answer of " << answer.size() << " bytes, not " << kBlock;
      return std::vector<u8>(kBlock, 0);
    }
    std::vector<u8> out = answer;
    const Bytes body(answer.begin() + kOffBody, answer.begin() + kOffBody + kBodySize);
    const Bytes plain = safecommref::Des3Ecb(safecommref::ExpectedBodyKey(nonce), body, false);
    EXPECT_EQ(plain.size(), kBodySize);
    if (plain.size() == kBodySize) std::memcpy(out.data() + kOffBody, plain.data(), kBodySize);
    return out;
  }
};

// The service as a second process, serving a management channel of a name
// of this test's own.
class Service {
 public:
  explicit Service(std::string name = "") : name_(std::move(name)) {
    static int serial = 0;
    if (name_.empty())
      name_ = "kvdlgtest-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    peer_ = std::make_unique<kvtest::Peer>(std::vector<std::string>{name_}, KV_DIALOG_SERVICE_PATH);
  }
  // The service is killed first: this process's close is then the last one
  // of the channel, which removes its named objects (a close while the
  // service still held it would leave them to the killed service).
  ~Service() {
    End();
    if (management_) (void)KvCommDisconnect(management_);
  }
  // Kills and reaps the service (once).
  void End() { peer_->Wait(0); }
  pid_t pid() const { return peer_->pid(); }
  const std::string& name() const { return name_; }
  kvtest::Peer& peer() { return *peer_; }

  bool WaitReady() {
    return kvtest::WaitUntil([&] { return ChannelAnswers(name_); });
  }
  // One management record; the reply, or empty when the exchange failed.
  std::vector<u8> Manage(u32 command, u32 sessionId, u32 clientPid) {
    if (!management_) {
      const BlkCommInitParamTag p = ChannelParam(name_);
      if (KvCommConnect(&p, 2000, &management_) != KV_OK) return {};
    }
    std::vector<u8> record(kRecord, 0);
    Put(record.data(), 0, command);
    Put(record.data(), 8, sessionId);
    Put(record.data(), 1040, clientPid);
    if (KvCommCommit(management_, record.data(), kRecord, record.data(), kRecord) != KV_OK) return {};
    return record;
  }
  // A session for this process: its channel name.
  std::string StartSession(u32 sessionId) {
    const std::vector<u8> reply = Manage(1, sessionId, static_cast<u32>(getpid()));
    if (reply.size() != kRecord || Get(reply.data(), 4) != 2) return {};
    return reinterpret_cast<const char*>(reply.data() + 12);
  }

 private:
  std::string name_;
  std::unique_ptr<kvtest::Peer> peer_;
  KV_HANDLE management_ = nullptr;
};

// A client's session channel.
class Session {
 public:
  explicit Session(const std::string& name) {
    const BlkCommInitParamTag p = ChannelParam(name);
    if (KvCommConnect(&p, 2000, &channel_) != KV_OK) channel_ = nullptr;
  }
  ~Session() { Close(); }
  bool ok() const { return channel_ != nullptr; }
  // Lets go of the channel before the object goes.
  void Close() {
    if (channel_) (void)KvCommDisconnect(channel_);
    channel_ = nullptr;
  }
  // Sends a block and waits for the answer (as long as the dialog is open).
  std::vector<u8> Send(const std::vector<u8>& block) {
    std::vector<u8> answer(kBlock, 0);
    if (!channel_ ||
        KvCommCommit(channel_, block.data(), kBlock, answer.data(), kBlock) != KV_OK)
      return {};
    return answer;
  }

 private:
  KV_HANDLE channel_ = nullptr;
};

// A service with one session of this process.
struct ServedSession {
  explicit ServedSession(u32 sessionId)
      : session(service.WaitReady() ? service.StartSession(sessionId) : std::string()) {}
  // The session's channel is closed after the service has ended (see ~Service).
  ~ServedSession() { service.End(); }
  Service service;
  Session session;
};

// The built-in table with one number item changed, its record found by
// walking the record stream ({u32 id, u32 length, data}).
inline std::vector<u8> TableWith(u32 id, u8 value) {
  std::vector<u8> table(KvConfigData(), KvConfigData() + KvConfigDataLen());
  for (size_t at = 0; at + 8 <= table.size();) {
    const u32 recordId = Get(table.data() + at, 0), length = Get(table.data() + at, 4);
    if (recordId == id && length >= 1 && at + 8 + length <= table.size()) {
      table[at + 8] = value;
      return table;
    }
    at += 8 + static_cast<size_t>(length);
  }
  ADD_FAILURE() << "item " << std::hex << id << " not in the table";
  return table;
}

// The service's readable memory holds no copy of the text.
inline bool MemoryHolds(pid_t pid, const std::string& text) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  bool found = false;
  for (std::string line; std::getline(maps, line) && !found;) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r')
      continue;
    if (line.find("[vvar]") != std::string::npos || to - from > (1ull << 32)) continue;
    std::string region(static_cast<size_t>(to - from), '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(from));
    mem.read(&region[0], static_cast<std::streamsize>(region.size()));
    region.resize(static_cast<size_t>(mem.gcount()));
    found = region.find(text) != std::string::npos;
  }
  return found;
}

class DialogService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(XServer::Get().ok()) << XServer::Get().why();
    ASSERT_EQ(KvCommonLibInit(), KV_OK);
  }
  void TearDown() override { (void)KvCommonLibRelease(); }
};

// A service with one session of the test, for the tests of one session.
class DialogSession : public DialogService {
 protected:
  void SetUp() override {
    DialogService::SetUp();
    if (HasFatalFailure()) return;
    served_ = std::make_unique<ServedSession>(1);
    ASSERT_TRUE(served_->session.ok()) << "no session from the service";
  }
  void TearDown() override {
    served_.reset();
    DialogService::TearDown();
  }
  Service& service() { return served_->service; }
  Session& session() { return served_->session; }

 private:
  std::unique_ptr<ServedSession> served_;
};

// A NUL-terminated answer field of at most 32 bytes and its NUL.
inline std::string Field(const std::vector<u8>& block, u32 offset) {
  return std::string(reinterpret_cast<const char*>(block.data() + offset),
                     strnlen(reinterpret_cast<const char*>(block.data() + offset), 33));
}

// The answer of a request sent on a thread of its own: a synchronous dialog
// answers once it is closed, and one that is never closed would hold the
// exchange for as long as the channel allows. When the answer has not come
// within the limit, or the test leaves without taking it (a failed
// assertion), the service is killed by its pid: the exchange then fails at
// once and the test gets an empty answer instead of hanging.
class PendingAnswer {
 public:
  PendingAnswer(Session& session, pid_t service, std::vector<u8> block)
      : service_(service),
        answer_(std::async(std::launch::async,
                           [&session, block] { return session.Send(block); })) {}
  ~PendingAnswer() {
    if (answer_.valid()) (void)get(0);
  }
  PendingAnswer(PendingAnswer&&) = default;
  PendingAnswer& operator=(PendingAnswer&&) = delete;

  // Empty when the exchange failed or the dialog stayed open past the limit.
  std::vector<u8> get(int limitMs = kvtest::kHangGuardMs) {
    if (answer_.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready &&
        service_ > 0)
      (void)kill(service_, SIGKILL);
    return answer_.get();
  }

 private:
  pid_t service_;
  std::future<std::vector<u8>> answer_;
};

inline PendingAnswer SendAsync(Session& session, Service& service, std::vector<u8> block) {
  return PendingAnswer(session, service.pid(), std::move(block));
}

}  // namespace dlgtest

#endif
