// The device-information window and the system text it shows.
#include "KvMgrDevStatusInfoDlg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "KvMgrGladeSet.h"
#include "KvMgrSysText.h"

// Shows the operating system's name, the tool's version and the state of one token. ResetDevice
// hands over the token; OnInit then reads the system text and fills the labels. Removal events
// arrive in HandleEvent, which compares ids and sets flags without touching device_; DoTimer reads
// the flags and hides the window. The system text comes from the issue file or, failing that, from
// lsb_release run as a child process with a time limit.
extern char** environ;

namespace {

constexpr u32 kTextRoom = 128;
// The most of lsb_release's output that is read, and how long it may take.
constexpr size_t kOutputRoom = 16384;
constexpr int kProgramMs = 5000;

// The first line of the file, or empty.
std::string FirstLine(const char* path) {
  if (path == nullptr) return {};
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return {};
  char line[KV_MGR_SYS_LINE] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  (void)std::fclose(file);
  return read ? std::string(line) : std::string();
}

// The standard output of the program run with the one argument "-a", or
// false when it cannot be started. A program that outlives its time is
// killed; what it wrote so far counts.
bool RunForOutput(const char* program, std::string* output) {
  if (program == nullptr || access(program, X_OK) != 0) return false;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that adddup2 makes on its
  // standard output stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(program), const_cast<char*>("-a"), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go, or read would not report the end of the output once the child
  // has exited.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return false;
  }
  // The deadline is fixed once, so neither a program that trickles its output nor signals that
  // interrupt poll can stretch the reading beyond 5000 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramMs);
  char chunk[1024];
  while (output->size() < kOutputRoom) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fds[0], POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Appends no more than the room left: with 16000 bytes held, 384 of a 1024-byte chunk are
    // taken and the loop ends.
    output->append(chunk, static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n),
                                                                kOutputRoom - output->size())));
  }
  close(fds[0]);
  (void)kill(child, SIGKILL);
  // Collects the child so that no zombie remains. Until then its process id cannot be reused, so
  // the kill above reaches no other process, even when the child had already exited.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

std::string Cleaned(const std::string& line) {
  char clean[KV_MGR_SYS_LINE] = {};
  const int length = TrimVersion(line.c_str(), clean);
  // A length of zero or less becomes an empty string, which ReadSystemVersion takes as "nothing
  // usable here".
  return std::string(clean, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace

// An empty result means that the program could not be started; "Unknown system" means that it ran
// but gave no usable description.
std::string ReadSystemVersion(const char* issuePath, const char* lsbReleasePath) {
  std::string text = Cleaned(FirstLine(issuePath));
  if (!text.empty()) return text;
  std::string output;
  if (!RunForOutput(lsbReleasePath, &output)) return {};
  text = Cleaned(LsbReleaseDescription(output));
  return text.empty() ? std::string("Unknown system") : text;
}

CDevStatusInfoDlg::CDevStatusInfoDlg(korvane::IConfig* config, GtkWindow* parent)
    : CWindow(KV_GLADE_DEVICE_INFO, parent), CMainToolManager(config), configRef_(config) {
  if (configRef_ != nullptr) configRef_->AddRef();
}

CDevStatusInfoDlg::~CDevStatusInfoDlg() {
  ForgetDevice();
  if (configRef_ != nullptr) configRef_->Release();
}

void CDevStatusInfoDlg::ForgetDevice() {
  korvane::ICryptDevice* device = device_;
  device_ = nullptr;
  // Zero tells HandleEvent that nothing is held, so removals are ignored from here on.
  heldId_ = 0;
  if (device != nullptr) device->Release();
}

bool CDevStatusInfoDlg::Create(int definitionIndex, GtkWindow* parent) {
  if (IsCreated()) return true;
  if (CWindow::Create(definitionIndex, parent)) return true;
  created_ = 0;
  return false;
}

void CDevStatusInfoDlg::ResetDevice(korvane::ICryptDevice* device) {
  // Taken first, because the device passed in may be the very one that ForgetDevice releases.
  if (device != nullptr) device->AddRef();
  ForgetDevice();
  device_ = device;
  removed_ = 0;
  anyRemoved_ = 0;
  // Published after the flags are cleared: a removal noted for the new device is then not wiped
  // out here.
  heldId_ = device != nullptr ? device->GetObjedtId() : 0;
}

u32 CDevStatusInfoDlg::OnInit() {
  // Has to run before RenewUI, which puts systemText_ into a label.
  GetOSVersion();
  RenewUI();
  return 1;
}

void CDevStatusInfoDlg::GetOSVersion() {
  const std::string text = ReadSystemVersion("/etc/issue", "/usr/bin/lsb_release");
  std::memset(systemText_, 0, sizeof systemText_);
  // Copies at most one byte less than the buffer holds, so the zero from memset still ends a text
  // that was cut.
  std::memcpy(systemText_, text.data(), std::min(text.size(), sizeof systemText_ - 1));
}

void CDevStatusInfoDlg::RenewUI() {
  char text[kTextRoom];
  // Returns the shared buffer, so a result has to be used before the next call overwrites it.
  const auto configText = [&](u32 item) {
    std::memset(text, 0, sizeof text);
    if (configRef_ != nullptr) (void)configRef_->GetString(item, text, sizeof text);
    return text;
  };
  const auto label = [&](const char* id, const char* value) {
    (void)SetLabelText(id, value);
    (void)SetWidgetFont(id, "Sans", 9, KV_FALSE);
  };
  (void)SetTitle(configText(0x21005E));
  label("SYS_VERSION_LABEL", configText(0x21005F));
  label("MANAGER_TOOL_VERSION_LABEL", configText(0x210061));
  label("USBKEY_STATUS_LABEL", configText(0x210062));
  label("USBKEY_SERIAL_NUM_LABEL", configText(0x210066));
  label("PIN_REMAINDER_LABEL", configText(0x210067));
  const bool disconnected = device_ == nullptr || device_->IsDisconnected();
  label("USBKEY_STATUS_TEXT", configText(disconnected ? 0x210064 : 0x210063));
  std::memset(text, 0, sizeof text);
  if (device_ != nullptr) (void)device_->GetSn(text, sizeof text);
  // Forces a terminator in case the serial number fills all 128 bytes.
  text[sizeof text - 1] = '\0';
  label("USBKEY_SERIAL_NUM_TEXT", text);
  // Stays 0 when no device is held, and the label then reads "0".
  u32 triesLeft = 0;
  if (device_ != nullptr) (void)device_->GetPinInfo(1, nullptr, &triesLeft, nullptr);
  std::memset(text, 0, sizeof text);
  (void)std::snprintf(text, sizeof text, "%d", static_cast<int>(triesLeft));
  label("PIN_REMAINDER_TEXT", text);
  label("MANAGER_TOOL_VERSION_TEXT", configText(0x1000D));
  label("SYS_VERSION_TEXT", systemText_);
}

u32 CDevStatusInfoDlg::DoDelete() {
  ForgetDevice();
  (void)SetWindowShow(KV_FALSE, KV_FALSE);
  return 1;
}

u32 CDevStatusInfoDlg::DoTimer() {
  // This flag leads to the log line alone; removed_ decides about the window.
  if (anyRemoved_.exchange(0) != 0 && device_ != nullptr)
    g_print("CDevStatusInfoDlg::HandleEvent remove");
  if (removed_.exchange(0) != 0 && device_ != nullptr) {
    (void)SetWindowShow(KV_FALSE, KV_FALSE);
    ForgetDevice();
  }
  return 1;
}

u32 CDevStatusInfoDlg::HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) {
  const korvane::CRef<korvane::ICryptDevice> handed(device);
  if (tag == korvane::kDeviceEventRemoved && device != nullptr) {
    // Read once into a local, since heldId_ may change between the two tests. With 7 held, the
    // removal of 9 sets anyRemoved_ alone, while the removal of 7 sets both flags.
    const u32 held = heldId_.load();
    if (held != 0) anyRemoved_ = 1;
    if (held != 0 && device->GetObjedtId() == held) removed_ = 1;
  }
  return 0;
}
