// Label and application commands of the card OS: 80 02 label, 80 20 create
// and its second form 80 33 E4, 80 22 list, 80 24 delete, 80 26 open, 80 28
// close. The rules they follow are written in VtCardState.h.
#include <openssl/crypto.h>

#include "VtCosCommon.h"
#include "VtToken.h"

namespace vt {

namespace {

constexpr std::size_t kNameField = 32;
constexpr std::size_t kCreateRecord = 80;
constexpr std::size_t kPinField = 16;
constexpr std::size_t kMostApplications = 16;

VtResponse SetLabel(const VtApdu& command, VtCardState& state) {
  if (command.p1 || command.p2) return Sw(kSwWrongP1P2);
  if (command.data.empty() || command.data.size() > kNameField) return Sw(kSwWrongLength);
  state.label.assign(command.data.begin(), command.data.end());
  return Sw(kSwOk);
}

// A PIN of the creation record: its key, tries and the initial flag.
bool TakePin(const uint8_t* field, uint32_t retries, VtPin* pin) {
  std::string text = FieldText(field, kPinField);
  if (text.empty() || retries == 0 || retries > 0xFF) return false;
  pin->key = PinKey(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  OPENSSL_cleanse(text.data(), text.size());
  pin->limit = pin->tries = static_cast<uint8_t>(retries);
  pin->initial = true;
  return true;
}

uint16_t NewApplicationId(VtCardState& state) {
  for (;;) {
    const uint16_t id = state.nextApplicationId++;
    if (id != 0 && id != 0xFFFF && !state.FindApplication(id)) return id;
  }
}

// The 80-byte record: name[32], SO PIN[16], u32 SO tries, user PIN[16], u32
// user tries, u32 file-creation rights, u8 A, u8 B, u16 C (big-endian).
VtResponse CreateFromRecord(const uint8_t* record, const VtApdu& command, VtCardState& state) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  const std::vector<uint8_t> d(record, record + kCreateRecord);
  const std::string name = FieldText(d.data(), kNameField);
  VtApplication app;
  if (name.empty() || !TakePin(&d[32], Be32(d, 48), &app.so) || !TakePin(&d[52], Be32(d, 68), &app.user))
    return Sw(kSwWrongData);
  if (state.FindApplication(name)) return Sw(kSwExists);
  if (state.applications.size() >= kMostApplications) return Sw(kSwNoSpace);
  app.createRights = Be32(d, 72);
  app.paramA = d[76];
  app.paramB = d[77];
  app.paramC = Be16(d, 78);
  app.id = NewApplicationId(state);
  state.applications[name] = app;
  return Sw(kSwOk);
}

VtResponse CreateApplication(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != kCreateRecord) return Sw(kSwWrongLength);
  return CreateFromRecord(command.data.data(), command, state);
}

// E4 58, the 80-byte record, then two u32 words the token takes as given.
VtResponse CreateApplicationTagged(const VtApdu& command, VtCardState& state) {
  constexpr std::size_t kTagged = 2 + kCreateRecord + 8;
  if (command.data.size() != kTagged || command.data[1] != kTagged - 2)
    return Sw(kSwWrongLength);
  return CreateFromRecord(&command.data[2], command, state);
}

VtResponse ListApplications(const VtApdu&, VtCardState& state) {
  if (state.applications.empty()) return Sw(kSwNotFound);
  VtResponse answer;
  answer.data = NameList(state.applications);
  return answer;
}

VtResponse DeleteApplication(const VtApdu& command, VtCardState& state) {
  const std::string name(command.data.begin(), command.data.end());
  const auto app = state.applications.find(name);
  if (app == state.applications.end()) return Sw(kSwNoSuchApplication);
  state.CloseApplication(app->second.id);
  state.applications.erase(app);
  return Sw(kSwOk);
}

// Answer: u32 file-creation rights, A, B, u16 C, u16 application id, then
// (answers of 11 and 12 bytes) 01 and 00.
VtResponse OpenApplication(const VtApdu& command, VtCardState& state) {
  const std::string name(command.data.begin(), command.data.end());
  VtApplication* app = state.FindApplication(name);
  if (!app) return Sw(kSwNotFound);
  state.openApplications.insert(app->id);
  VtResponse answer;
  AppendBe(answer.data, app->createRights, 4);
  answer.data.push_back(app->paramA);
  answer.data.push_back(app->paramB);
  AppendBe(answer.data, app->paramC, 2);
  AppendBe(answer.data, app->id, 2);
  answer.data.push_back(0x01);
  answer.data.push_back(0x00);
  answer.data.resize(state.openAnswerLength);
  return answer;
}

VtResponse CloseApplication(const VtApdu& command, VtCardState& state) {
  if (command.data.size() != 2) return Sw(kSwWrongLength);
  const uint16_t id = Be16(command.data, 0);
  if (!state.FindApplication(id)) return Sw(kSwNotFound);
  state.CloseApplication(id);
  return Sw(kSwOk);
}

}  // namespace

void RegisterApplicationCommands(VtToken& token) {
  token.dispatch().Register(0x02, SetLabel);
  token.dispatch().Register(0x20, CreateApplication);
  token.dispatch().RegisterTag(0xE4, CreateApplicationTagged);
  token.dispatch().Register(0x22, ListApplications);
  token.dispatch().Register(0x24, DeleteApplication);
  token.dispatch().Register(0x26, OpenApplication);
  token.dispatch().Register(0x28, CloseApplication);
}

}  // namespace vt
