// The dialog bridge end to end: the bridge starts the headless answerer
// through its own start path and speaks the protected session protocol with
// it; the answerer logs every deciphered request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "KvSystem.h"
#include "UiBridgeFixture.h"
#include "UiServiceProcess.h"

namespace {

using kvui::Field;
using kvui::ReadU32;

constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kNotShown = 0xE060300Au;

BlkUiReqInfoTag Descriptor(u32 dialogMode = 0) {
  BlkUiReqInfoTag info;
  std::memset(&info, 0, sizeof info);
  info.u4SlotId = 3;
  info.u4DialogWord = dialogMode;
  info.u4ParamFlag = 1;
  const char label[] = "Token label";
  std::memcpy(info.achLabel, label, sizeof label - 1);
  info.u2LabelLen = sizeof label - 1;
  info.u4UserPinMinLen = 5;
  info.u4UserPinMaxLen = 17;
  info.u4SoPinMinLen = 7;
  info.u4SoPinMaxLen = 19;
  info.u4LabelMinLen = 3;
  info.u4LabelMaxLen = 21;
  return info;
}

std::string Pin(const BlkUiPinAnswerTag& pin) { return std::string(pin.szPin, pin.u4PinLen); }

class UiBridge : public kvui::UiBridgeTest {};

// Inodes of pipes an answerer holds open.
std::set<std::string> OpenPipes(pid_t pid) {
  std::set<std::string> pipes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return pipes;
  while (dirent* e = readdir(d)) {
    char target[256] = {};
    if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::strncmp(target, "pipe:", 5) == 0)
      pipes.insert(target);
  }
  closedir(d);
  return pipes;
}

std::string PipeName(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

TEST_F(UiBridge, FirstRequestStartsTheAnswererAndASecondProcessReusesIt) {
  Script("pin 123456\npin 654321\n");
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);  // without close-on-exec: the child must close it
  ASSERT_EQ(uibridge::CountServiceInstances(ChannelName().c_str()), 0u);
  Init();
  const BlkUiReqInfoTag info = Descriptor();
  BlkUiPinAnswerTag pin{};
  ASSERT_EQ(UiVerifyPin(&info, 1, 0, &pin), 0u);
  EXPECT_EQ(Pin(pin), "123456");
  EXPECT_EQ(pin.szPin[6], '\0');

  const std::vector<pid_t> started = AnswererPids();
  ASSERT_EQ(started.size(), 1u);
  // Started by this process with the program name and the channel as argv.
  const std::string startLine = Log("start ").front();
  EXPECT_EQ(Field(startLine, "argv0"), "QELKeyExtUI");
  EXPECT_EQ(Field(startLine, "name"), ChannelName());
  std::ifstream stat("/proc/" + std::to_string(started[0]) + "/stat");
  std::string pidField, comm, state;
  pid_t parent = 0;
  stat >> pidField >> comm >> state >> parent;
  EXPECT_EQ(parent, getpid());
  const std::set<std::string> pipes = OpenPipes(started[0]);
  EXPECT_EQ(pipes.count(PipeName(inherited[0])), 0u) << "inherited descriptor left open";
  EXPECT_EQ(pipes.count(PipeName(inherited[1])), 0u) << "inherited descriptor left open";
  close(inherited[0]);
  close(inherited[1]);
  EXPECT_EQ(uibridge::CountServiceInstances(ChannelName().c_str()), 1u);

  char idText[16];
  std::snprintf(idText, sizeof idText, "%X", uiId_);
  int status = -1;
  const std::string out = kvtest::RunCapture({kvtest::UiClientPath(), idText}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "result 00000000 pin 654321\n");
  EXPECT_EQ(AnswererPids().size(), 1u) << "the running answerer must be reused";
  const std::vector<std::string> sessions = Log("mgmt cmd=1");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(Field(sessions[0], "client"), Field(sessions[1], "client"));
  EXPECT_EQ(Field(sessions[0], "client"), std::to_string(getpid()));
}

}  // namespace
