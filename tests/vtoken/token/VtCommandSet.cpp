// The commands every token model answers: device information (80 04), GET
// CHALLENGE (80 50), the test's echo (80 EC) and the card-OS command groups.
// The token's integers are big-endian.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "VtCosCommon.h"
#include "VtSecureSession.h"
#include "VtTokenFramings.h"

namespace vt {

namespace {

constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint32_t kLargestChallenge = 4096;
constexpr std::size_t kDeviceInfoLength = 288;

void PutText(std::vector<uint8_t>& out, std::size_t offset, std::size_t width,
             const std::string& text) {
  std::memcpy(out.data() + offset, text.data(), std::min(width, text.size()));
}

void PutBe(std::vector<uint8_t>& out, std::size_t offset, std::size_t width, uint32_t value) {
  for (std::size_t i = 0; i < width; ++i)
    out[offset + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

VtResponse DeviceInformation(const VtApdu& command, VtCardState& state) {
  VtResponse answer;
  if (command.p1 || command.p2 || !command.data.empty()) {
    answer.sw = kSwWrongParameters;
    return answer;
  }
  std::vector<uint8_t> info(kDeviceInfoLength, 0);
  PutBe(info, 0, 4, 1);  // structure version
  PutText(info, 4, 64, "Virtual token maker");
  PutText(info, 68, 64, "Virtual token issuer");
  PutText(info, 132, 32, state.label.empty() ? "Virtual token" : state.label);
  PutText(info, 164, 32, state.SerialText());
  info[196] = state.hardwareMajor;  // hardware version major.0
  info[198] = 1;  // firmware version 1.0
  PutBe(info, 200, 4, state.symmCapsWord);
  PutBe(info, 204, 4, 0x00030700);  // RSA, SM2 with its uses
  PutBe(info, 208, 4, 0x00000007);  // SM3, SHA-1, SHA-256
  PutBe(info, 212, 4, state.devAuthWord);
  PutBe(info, 216, 4, VtCardState::kTotalSpace);
  PutBe(info, 220, 4, state.FreeSpace());
  PutBe(info, 224, 2, 1024);        // largest data piece of one command
  PutBe(info, 226, 2, 16);
  PutBe(info, 228, 2, 6);
  info[230] = 10;
  info[231] = 10;
  PutBe(info, 232, 2, 2048);
  answer.data = std::move(info);
  return answer;
}

// The first 8 bytes of an answer of 8 or more are the token's last
// challenge.
VtResponse GetChallenge(const VtApdu& command, VtCardState& state) {
  VtResponse answer;
  if (!command.hasLe || command.le > kLargestChallenge || !command.data.empty()) {
    answer.sw = kSwWrongLength;
    return answer;
  }
  answer.data.assign(command.le, 0);
  state.lastChallenge.reset();
  if (RAND_bytes(answer.data.data(), static_cast<int>(answer.data.size())) != 1) {
    answer.data.clear();
    answer.sw = 0x6F00;
  } else if (answer.data.size() >= 8) {
    state.lastChallenge.emplace();
    std::copy(answer.data.begin(), answer.data.begin() + 8, state.lastChallenge->begin());
  }
  return answer;
}

// Test command 80 EC: answers its data (an extended command may carry up
// to 4096 bytes) followed by their SHA-256, so that a host sees whether a
// long command arrived whole.
VtResponse Echo(const VtApdu& command, VtCardState&) {
  VtResponse answer;
  answer.data = command.data;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(command.data.data(), command.data.size(), digest);
  answer.data.insert(answer.data.end(), digest, digest + sizeof digest);
  return answer;
}

}  // namespace

void RegisterBaseCommands(VtToken& token) {
  token.dispatch().Register(0x04, DeviceInformation);
  token.dispatch().Register(0x50, GetChallenge);
  token.dispatch().Register(0xEC, Echo);
  RegisterPinCommands(token);
  RegisterApplicationCommands(token);
  RegisterFileCommands(token);
  RegisterContainerCommands(token);
  RegisterRemoteCommands(token);
  RegisterKeyCommands(token);
  RegisterTagCommands(token);
  token.SetSecureLayer(MakeSecureSessionLayer());
}

bool IsGetResponse(const std::vector<uint8_t>& apdu) {
  static const std::vector<uint8_t> kGetResponse = {0x00, 0xC0, 0x00, 0x00, 0x00};
  return apdu == kGetResponse;
}

}  // namespace vt
