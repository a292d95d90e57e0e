// The SKF test client (kvskfclient) in a process of its own with the
// installed token library loaded, and the text helpers of its answer lines.
#ifndef SKF_CLIENT_PEER_H
#define SKF_CLIENT_PEER_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "KvTestSupport.h"

namespace skftest {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One client process with the library loaded.
class ClientBase {
 public:
  ClientBase() : peer_(std::vector<std::string>{}, KV_SKF_CLIENT_PATH) {
    EXPECT_EQ(Ask(std::string("load ") + KV_SKF_LIBRARY_PATH), "0");
  }
  // quit: dlclose, then the end of main; exit: the process ends with the
  // library still loaded.
  explicit ClientBase(const char* end) : ClientBase() { end_ = end; }
  ~ClientBase() {
    peer_.WriteLine(end_);
    const int status = peer_.Wait();
    // LeakSanitizer reports at the client's exit: nothing the library
    // allocated may be left.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ClientBase(const ClientBase&) = delete;
  ClientBase& operator=(const ClientBase&) = delete;
  std::string Ask(const std::string& line) {
    peer_.WriteLine(line);
    return peer_.ReadLine();
  }
  // The result code of a command (first word).
  unsigned long Rv(const std::string& line) {
    const std::vector<std::string> w = Words(Ask(line));
    return w.empty() ? 0xDEADu : std::stoul(w[0], nullptr, 16);
  }
  // A command that answers a result and a new handle: the handle, after
  // checking that the command succeeded and wrote the whole pointer-size
  // variable (preset to all ones) zero-extended.
  std::string NewHandle(const std::string& line) {
    const std::vector<std::string> w = Words(Ask(line));
    EXPECT_EQ(w.size(), 2u) << line;
    if (w.size() != 2) return "0";
    EXPECT_EQ(w[0], "0") << line;
    EXPECT_LE(std::stoull(w[1], nullptr, 16), 0xFFFFFFFFull) << w[1];
    EXPECT_NE(w[1], "0");
    return w[1];
  }
  std::string Connect(const std::string& name) { return NewHandle("connect " + name); }
  kvtest::Peer& peer() { return peer_; }

 private:
  kvtest::Peer peer_;
  const char* end_ = "quit";
};

}  // namespace skftest

#endif
