// Token daemon of the virtual token bench: owns the virtual bus of one test
// and serves the stand-ins of the test's processes and the test's control
// over one Unix socket. Single-threaded: one poll loop over the listening
// socket, the clients and standard input. It ends when standard input
// reaches its end or reads "quit" (the test's end), or when its parent dies.
//
//   vtokend <socket path> [<parent pid>]
//
// Prints "ready" once the socket accepts connections.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VtBus.h"
#include "VtWire.h"

namespace {

// Buffers of one client: frames are taken from its input as they complete,
// answers leave from its output as the socket takes them.
struct Client {
  int fd = -1;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
};

// Answers a client may leave unread: the stand-in and the bench wait for
// each answer, so more means a client that sends without reading.
constexpr std::size_t kMaxUnread = 2 * (vt::kMaxFrame + 4);

// Takes every complete frame of the client's input; false when the client
// sent a frame above the limit or leaves its answers unread.
bool Serve(vt::VtBus& bus, uint32_t id, Client& client) {
  for (;;) {
    if (client.output.size() > kMaxUnread) return false;
    if (client.input.size() < 4) return true;
    const uint32_t length = vt::Reader(client.input.data(), 4).U32();
    if (length > vt::kMaxFrame) return false;
    if (client.input.size() < 4 + static_cast<std::size_t>(length)) return true;
    const std::vector<uint8_t> request(client.input.begin() + 4, client.input.begin() + 4 + length);
    client.input.erase(client.input.begin(), client.input.begin() + 4 + length);
    const std::vector<uint8_t> answer = bus.Handle(id, request);
    vt::Writer header;
    header.U32(static_cast<uint32_t>(answer.size()));
    client.output.insert(client.output.end(), header.data().begin(), header.data().end());
    client.output.insert(client.output.end(), answer.begin(), answer.end());
  }
}

bool ReadClient(Client& client) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      client.input.insert(client.input.end(), chunk, chunk + n);
      if (client.input.size() > vt::kMaxFrame + 4 + sizeof chunk) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // closed or failed
  }
}

bool WriteClient(Client& client) {
  while (!client.output.empty()) {
    const ssize_t n = send(client.fd, client.output.data(), client.output.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      client.output.erase(client.output.begin(), client.output.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// Standard input: "quit" or its end stops the daemon.
bool StdinSaysStop() {
  char chunk[256];
  const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return false;
  if (n <= 0) return true;
  return std::string(chunk, static_cast<std::size_t>(n)).find("quit") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vtokend <socket path> [<parent pid>]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  pid_t parent = 0;
  if (argc >= 3) {
    // The parent's death ends the daemon even when its standard input was
    // handed on to another process.
    parent = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;
  }
  const std::string path = argv[1];
  const int listener = vt::ListenSocket(path);
  if (listener < 0) {
    std::perror("vtokend: listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  vt::VtBus bus;
  std::map<uint32_t, Client> clients;
  uint32_t nextClient = 1;
  bool running = true;
  while (running) {
    std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
    std::vector<uint32_t> ids;
    for (const auto& [id, client] : clients) {
      fds.push_back({client.fd, static_cast<short>(POLLIN | (client.output.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    // Bounded so that a parent that died without closing our input is seen.
    const int ready = poll(fds.data(), fds.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    if (parent && getppid() != parent) break;
    if (ready <= 0) continue;
    if (fds[0].revents && StdinSaysStop()) running = false;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) clients[nextClient++].fd = fd;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Client& client = clients[ids[i]];
      bool alive = true;
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
        alive = ReadClient(client);
        if (!Serve(bus, ids[i], client)) alive = false;
      }
      if (alive) alive = WriteClient(client);
      if (!alive) {
        close(client.fd);
        bus.DropClient(ids[i]);
        clients.erase(ids[i]);
      }
    }
  }
  for (auto& [id, client] : clients) close(client.fd);
  close(listener);
  unlink(path.c_str());
  return 0;
}
