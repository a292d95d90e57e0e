// File commands of the card OS: 80 30 create, 80 32 delete, 80 34 list,
// 80 36 attributes, 80 38 read, 80 3A write. The application id is P1 P2,
// but in the data of reading and writing. The rules they follow are written
// in VtCardState.h.
#include <algorithm>

#include "VtCosCommon.h"
#include "VtToken.h"

namespace vt {

namespace {

constexpr std::size_t kNameField = 32;
constexpr std::size_t kMostFiles = 512;

// P1 is the high byte: P1 01 and P2 02 name application 0x0102.
uint16_t IdOfP1P2(const VtApdu& command) {
  return static_cast<uint16_t>(command.p1 << 8 | command.p2);
}

bool NameFits(const std::string& name) { return !name.empty() && name.size() <= kNameField; }

// Two forms: name[32] zero[32] size read write (76 bytes), or name[32] size
// read write (44 bytes); u32 fields big-endian.
VtResponse CreateFile(const VtApdu& command, VtCardState& state) {
  const std::vector<uint8_t>& d = command.data;
  if (d.size() != 76 && d.size() != 44) return Sw(kSwWrongLength);
  const uint16_t id = IdOfP1P2(command);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, id, &refusal);
  if (!app) return refusal;
  if (!state.Allows(id, app->createRights)) return Sw(kSwSecurity);
  // The three u32 fields are the last 12 bytes of both forms, so they start at 64 of 76 or at 32
  // of 44. The zero[32] part of the long form is skipped unread.
  const std::size_t at = d.size() - 12;
  const std::string name = FieldText(d.data(), kNameField);
  if (name.empty()) return Sw(kSwWrongData);
  if (app->files.count(name)) return Sw(kSwExists);
  VtFile file;
  file.size = Be32(d, at);
  file.readRights = Be32(d, at + 4);
  file.writeRights = Be32(d, at + 8);
  // The size comes from the host as any u32 value, so it is held against the free space before the
  // buffer is allocated. A file that takes exactly the free space still fits.
  if (file.size > state.FreeSpace() || app->files.size() >= kMostFiles) return Sw(kSwNoSpace);
  // From here on data holds exactly size bytes. ReadFile and WriteFile check their ranges against
  // size and then index data, so the two must stay equal.
  file.data.assign(file.size, 0);
  app->files[name] = std::move(file);
  return Sw(kSwOk);
}

VtResponse DeleteFile(const VtApdu& command, VtCardState& state) {
  const uint16_t id = IdOfP1P2(command);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, id, &refusal);
  if (!app) return refusal;
  // The whole data field is the name, with no cut at a NUL as in CreateFile, so a name sent with
  // NUL padding matches no file.
  const auto file = app->files.find(std::string(command.data.begin(), command.data.end()));
  if (file == app->files.end()) return Sw(kSwFileNotFound);
  // Deleting needs the application's createRights, not the file's own rights. A missing file is
  // reported first, whatever rights are held.
  if (!state.Allows(id, app->createRights)) return Sw(kSwSecurity);
  app->files.erase(file);
  return Sw(kSwOk);
}

VtResponse ListFiles(const VtApdu& command, VtCardState& state) {
  VtResponse answer;
  VtApplication* app = CommandApplication(state, IdOfP1P2(command), &answer);
  if (!app) return answer;
  answer.data = NameList(app->files);
  return answer;
}

VtResponse FileAttributes(const VtApdu& command, VtCardState& state) {
  VtResponse answer;
  VtApplication* app = CommandApplication(state, IdOfP1P2(command), &answer);
  if (!app) return answer;
  const auto file = app->files.find(std::string(command.data.begin(), command.data.end()));
  if (file == app->files.end()) return Sw(kSwFileNotFound);
  uint32_t size = file->second.size;
  uint8_t falseTop = 0;
  // The fault changes only the size in this answer, not the stored file: a falseTop of 0x01
  // announces 0x01FFFF00.
  if (state.faults.Take(Fault::kFalseFileSize, &falseTop))
    size = uint32_t{falseTop} << 24 | 0xFFFF00u;
  AppendBe(answer.data, size, 4);
  AppendBe(answer.data, file->second.readRights, 4);
  AppendBe(answer.data, file->second.writeRights, 4);
  return answer;
}

// The file a read or write names: application id, offset (P2 its bits 16
// to 23), then at `nameAt` a 2-byte name length and the name.
struct FileRef {
  uint16_t id = 0;
  uint32_t offset = 0;
  std::string name;
};

// Fills *ref only after the length checks, and returns false for a non-zero P1, short data or a
// name that is empty or longer than kNameField. nameAt must be at least 4, because the check for
// nameAt + 2 bytes is also what covers the id and offset in bytes 0 to 3.
bool TakeFileRef(const VtApdu& command, std::size_t nameAt, FileRef* ref) {
  const std::vector<uint8_t>& d = command.data;
  if (command.p1 || d.size() < nameAt + 2) return false;
  const std::size_t nameLength = Be16(d, nameAt);
  if (d.size() < nameAt + 2 + nameLength) return false;
  ref->id = Be16(d, 0);
  // P2 01 with offset bytes 00 10 gives 0x010010; the largest offset is 0xFFFFFF.
  ref->offset = uint32_t{command.p2} << 16 | Be16(d, 2);
  ref->name.assign(d.begin() + static_cast<std::ptrdiff_t>(nameAt + 2),
                   d.begin() + static_cast<std::ptrdiff_t>(nameAt + 2 + nameLength));
  return NameFits(ref->name);
}

// appId offset[2] count[2] nameLength[2] name; a count of 0 reads to the end.
VtResponse ReadFile(const VtApdu& command, VtCardState& state) {
  FileRef ref;
  // The 8 fixed bytes are id, offset, count and name length, so bytes after the name are refused
  // too.
  if (!TakeFileRef(command, 6, &ref) || command.data.size() != 8 + ref.name.size())
    return Sw(kSwWrongLength);
  VtResponse answer;
  VtApplication* app = CommandApplication(state, ref.id, &answer);
  if (!app) return answer;
  const auto file = app->files.find(ref.name);
  if (file == app->files.end()) return Sw(kSwFileNotFound);
  if (!state.Allows(ref.id, file->second.readRights)) return Sw(kSwSecurity);
  // An offset equal to the size passes and reads nothing, with a good status. Anything larger must
  // stop here, or the unsigned subtraction below would wrap.
  if (ref.offset > file->second.size) return Sw(kSwWrongOffset);
  const uint32_t rest = file->second.size - ref.offset;
  const uint16_t count = Be16(command.data, 4);
  // A count past the end is shortened, not refused: size 100, offset 90 and count 20 give 10
  // bytes.
  const uint32_t n = count == 0 ? rest : std::min<uint32_t>(count, rest);
  const auto from = file->second.data.begin() + ref.offset;
  answer.data.assign(from, from + n);
  return answer;
}

// appId offset[2] nameLength[2] name dataLength[2] data.
VtResponse WriteFile(const VtApdu& command, VtCardState& state) {
  FileRef ref;
  if (!TakeFileRef(command, 4, &ref)) return Sw(kSwWrongLength);
  const std::vector<uint8_t>& d = command.data;
  // Id, offset and name length take 6 bytes, so a 3-byte name puts the data length at 9 and the
  // data at 11.
  const std::size_t lengthAt = 6 + ref.name.size();
  // The first test must stay in front, since it keeps Be16 from reading past the end of a command
  // that stops after the name.
  if (d.size() < lengthAt + 2 || d.size() != lengthAt + 2 + Be16(d, lengthAt)) return Sw(kSwWrongLength);
  VtResponse refusal;
  VtApplication* app = CommandApplication(state, ref.id, &refusal);
  if (!app) return refusal;
  const auto file = app->files.find(ref.name);
  if (file == app->files.end()) return Sw(kSwFileNotFound);
  if (!state.Allows(ref.id, file->second.writeRights)) return Sw(kSwSecurity);
  const std::size_t n = Be16(d, lengthAt);
  // Unlike a read, a write past the end is refused whole and the file never grows: at offset 90 of
  // 100, 10 bytes fit and 11 do not. The sum is taken in 64 bits so that it cannot wrap.
  if (uint64_t{ref.offset} + n > file->second.size) return Sw(kSwWrongOffset);
  std::copy(d.begin() + static_cast<std::ptrdiff_t>(lengthAt + 2), d.end(),
            file->second.data.begin() + ref.offset);
  return Sw(kSwOk);
}

}  // namespace

void RegisterFileCommands(VtToken& token) {
  token.dispatch().Register(0x30, CreateFile);
  token.dispatch().Register(0x32, DeleteFile);
  token.dispatch().Register(0x34, ListFiles);
  token.dispatch().Register(0x36, FileAttributes);
  token.dispatch().Register(0x38, ReadFile);
  token.dispatch().Register(0x3A, WriteFile);
}

}  // namespace vt
