// Container and certificate commands of the card OS: 80 40 create, 80 42
// open, 80 44 close, 80 46 list, 80 48 delete, 80 4A information, 80 4C
// write certificate, 80 4E read certificate. The application id leads the
// data. The rules they follow are written in VtCardState.h.
#include "VtCosCommon.h"
#include "VtToken.h"

namespace vt {

namespace {

constexpr std::size_t kLongestName = 64;
// Without a container count in its creation record an application takes
// as many containers as the token's own table holds.
constexpr std::size_t kMostContainers = 32;

// appId then a container name of 1 to 64 bytes; null with *refusal when the
// command or its application does not serve.
VtApplication* NamedCommand(const VtApdu& command, VtCardState& state, std::string* name,
                            VtResponse* refusal) {
  const std::vector<uint8_t>& d = command.data;
  if (d.size() < 3 || d.size() > 2 + kLongestName) {
    *refusal = Sw(kSwWrongLength);
    return nullptr;
  }
  name->assign(d.begin() + 2, d.end());
  return CommandApplication(state, Be16(d, 0), refusal);
}

// The same for a container that must exist (else 6A88).
VtApplication* ExistingContainer(const VtApdu& command, VtCardState& state, std::string* name,
                                 VtResponse* refusal) {
  VtApplication* app = NamedCommand(command, state, name, refusal);
  if (app && !app->containers.count(*name)) {
    *refusal = Sw(kSwNotFound);
    return nullptr;
  }
  return app;
}

VtResponse IdAnswer(uint16_t id) {
  VtResponse answer;
  AppendBe(answer.data, id, 2);
  return answer;
}

VtResponse CreateContainer(const VtApdu& command, VtCardState& state) {
  std::string name;
  VtResponse refusal;
  VtApplication* app = NamedCommand(command, state, &name, &refusal);
  if (!app) return refusal;
  if (!state.Allows(app->id, kRightUser)) return Sw(kSwSecurity);
  if (app->containers.count(name)) return Sw(kSwContainerExists);
  const std::size_t most = app->paramA ? app->paramA : kMostContainers;
  if (app->containers.size() >= most) return Sw(kSwNoSpace);
  VtContainer container;
  do {
    container.id = app->nextContainerId++;
  } while (container.id == 0 || container.id == 0xFFFF || ContainerById(*app, container.id));
  app->containers[name] = container;
  return IdAnswer(container.id);
}

VtResponse OpenContainer(const VtApdu& command, VtCardState& state) {
  std::string name;
  VtResponse refusal;
  VtApplication* app = ExistingContainer(command, state, &name, &refusal);
  return app ? IdAnswer(app->containers[name].id) : refusal;
}

VtResponse CloseContainer(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 4) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, Be16(command.data, 0), &refusal);
  if (!app) return refusal;
  return Sw(ContainerById(*app, Be16(command.data, 2)) ? kSwOk : kSwNotFound);
}

VtResponse ListContainers(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 2) return Sw(kSwWrongLength);
  VtResponse answer;
  VtApplication* app = CommandApplication(state, Be16(command.data, 0), &answer);
  if (!app) return answer;
  if (app->containers.empty()) return Sw(kSwNoContainer);
  answer.data = NameList(app->containers);
  return answer;
}

VtResponse DeleteContainer(const VtApdu& command, VtCardState& state) {
  std::string name;
  VtResponse refusal;
  VtApplication* app = ExistingContainer(command, state, &name, &refusal);
  if (!app) return refusal;
  if (!state.Allows(app->id, kRightUser)) return Sw(kSwSecurity);
  app->containers.erase(name);
  return Sw(kSwOk);
}

// type, u32 signature key bits, u32 exchange key bits, signature and
// exchange certificate present (11 bytes).
VtResponse ContainerInformation(const VtApdu& command, VtCardState& state) {
  std::string name;
  VtResponse answer;
  VtApplication* app = ExistingContainer(command, state, &name, &answer);
  if (!app) return answer;
  const VtContainer& c = app->containers[name];
  answer.data.push_back(c.type);
  AppendBe(answer.data, c.signBits, 4);
  AppendBe(answer.data, c.exchangeBits, 4);
  answer.data.push_back(c.signCert.empty() ? 0 : 1);
  answer.data.push_back(c.exchangeCert.empty() ? 0 : 1);
  return answer;
}

// appId cntId flag(1 signature, 0 exchange) length[4] certificate.
VtResponse WriteCertificate(const VtApdu& command, VtCardState& state) {
  const std::vector<uint8_t>& d = command.data;
  if (d.size() < 9 || d.size() - 9 != Be32(d, 5)) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, Be16(d, 0), &refusal);
  if (!app) return refusal;
  VtContainer* container = ContainerById(*app, Be16(d, 2));
  if (!container) return Sw(kSwNotFound);
  if (!state.Allows(app->id, kRightUser)) return Sw(kSwSecurity);
  if (d[4] > 1 || d.size() == 9) return Sw(kSwWrongData);
  std::vector<uint8_t>& slot = d[4] == 1 ? container->signCert : container->exchangeCert;
  if (d.size() - 9 > uint64_t{state.FreeSpace()} + slot.size()) return Sw(kSwNoSpace);
  slot.assign(d.begin() + 9, d.end());
  return Sw(kSwOk);
}

// P1 1 signature, 0 exchange; appId cntId; answer length[4] certificate.
VtResponse ReadCertificate(const VtApdu& command, VtCardState& state) {
  if (command.p1 > 1 || command.p2) return Sw(kSwWrongP1P2);
  if (command.data.size() != 4) return Sw(kSwWrongLength);
  VtResponse answer;
  VtApplication* app = CommandApplication(state, Be16(command.data, 0), &answer);
  if (!app) return answer;
  const VtContainer* container = ContainerById(*app, Be16(command.data, 2));
  if (!container) return Sw(kSwNotFound);
  const std::vector<uint8_t>& cert = command.p1 == 1 ? container->signCert : container->exchangeCert;
  if (cert.empty()) return Sw(kSwNotFound);
  uint32_t announced = static_cast<uint32_t>(cert.size());
  uint8_t raise = 0;
  if (state.faults.Take(Fault::kInflatedField, &raise)) announced += raise ? raise : 0x10000;
  AppendBe(answer.data, announced, 4);
  answer.data.insert(answer.data.end(), cert.begin(), cert.end());
  return answer;
}

}  // namespace

void RegisterContainerCommands(VtToken& token) {
  token.dispatch().Register(0x40, CreateContainer);
  token.dispatch().Register(0x42, OpenContainer);
  token.dispatch().Register(0x44, CloseContainer);
  token.dispatch().Register(0x46, ListContainers);
  token.dispatch().Register(0x48, DeleteContainer);
  token.dispatch().Register(0x4A, ContainerInformation);
  token.dispatch().Register(0x4C, WriteCertificate);
  token.dispatch().Register(0x4E, ReadCertificate);
}

}  // namespace vt
