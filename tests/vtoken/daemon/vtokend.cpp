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
#include <string>
#include <vector>

#include "VtBus.h"
#include "VtBusServer.h"
#include "VtWire.h"

namespace {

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
  vt::VtBusServer server(
      listener, [&bus](uint32_t client, const std::vector<uint8_t>& request) { return bus.Handle(client, request); },
      [&bus](uint32_t client) { bus.DropClient(client); });
  for (;;) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    // Bounded so that a parent that died without closing our input is seen.
    const int ready = server.Round(1000, &input);
    if (ready < 0) break;
    if (parent && getppid() != parent) break;
    if (input.revents && StdinSaysStop()) break;
  }
  close(listener);
  unlink(path.c_str());
  return 0;
}
