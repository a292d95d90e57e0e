// The daemon's side of the socket: the clients of one listening socket (the
// stand-ins of the test's processes and the test's control), whose request
// frames a handler answers in order. The token daemon serves its bus so; a
// program that keeps the bus in process (a fuzz target) serves it on a
// thread of its own with a handler that wraps the bus's.
#ifndef VT_BUS_SERVER_H
#define VT_BUS_SERVER_H

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vt {

class VtBusServer {
 public:
  // One request frame of a client; returns the answer frame.
  using Handler = std::function<std::vector<uint8_t>(uint32_t client, const std::vector<uint8_t>&)>;
  // A client went away.
  using Dropper = std::function<void(uint32_t client)>;

  VtBusServer(int listener, Handler handle, Dropper drop)
      : listener_(listener), handle_(std::move(handle)), drop_(std::move(drop)) {}
  ~VtBusServer();
  VtBusServer(const VtBusServer&) = delete;
  VtBusServer& operator=(const VtBusServer&) = delete;

  // One poll of the listener, the clients and *extra (when given; its
  // revents filled) of at most timeoutMs: new clients accepted, complete
  // frames answered, answers sent. -1 when the poll failed, else what poll
  // returned.
  int Round(int timeoutMs, pollfd* extra = nullptr);

 private:
  struct Client {
    int fd = -1;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
  };
  bool Serve(uint32_t id, Client& client);

  int listener_;
  Handler handle_;
  Dropper drop_;
  std::map<uint32_t, Client> clients_;
  uint32_t nextClient_ = 1;
};

}  // namespace vt

#endif
