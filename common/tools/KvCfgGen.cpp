// Build-time generator of the built-in configuration table: reads the readable
// table source (one row per item) and the file of built-in passwords, checks the
// table and writes the C++ source that defines g_pu1ConfigProjZARNQel.
//
// Usage: KvCfgGen <table source> <password file> <output .cpp>
// Error messages name items and settings, never the value of a password.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

enum ItemType : uint32_t { kRaw = 0, kString = 1, kU1 = 2, kU2 = 3, kU4 = 4 };

struct TypeName {
  const char* name;
  ItemType type;
  uint64_t max;  // largest number the type holds
};
const TypeName kTypes[] = {
    {"raw", kRaw, 0}, {"str", kString, 0}, {"u8", kU1, 0xFF}, {"u16", kU2, 0xFFFF},
    {"u32", kU4, 0xFFFFFFFF},
};

// The table stores the languages of a string in this order: simplified
// Chinese, English, traditional Chinese; rows give them in the same order.
const uint8_t kLanguageOrder[] = {1, 0, 2};
constexpr size_t kLanguages = 3;
// Reader limits: a stored text with its NUL, and a referenced value.
constexpr size_t kMaxText = 2047;
constexpr size_t kMaxReferenced = 1024;
constexpr size_t kMaxPassword = 64;

struct Item {
  uint32_t id = 0;
  ItemType type = kRaw;
  int line = 0;
  uint64_t number = 0;
  std::vector<std::string> texts;  // in kLanguageOrder
  Bytes raw;
};

struct LengthRule {  // a raw item's length must lie between two number items
  uint32_t item, minItem, maxItem;
  int line;
};

struct Table {
  std::vector<Item> items;
  std::map<std::string, uint32_t> expectedPerType;
  std::map<uint32_t, uint32_t> expectedPerGroup;
  std::vector<LengthRule> lengthRules;
};

[[noreturn]] void Fail(int line, const std::string& what) {
  std::ostringstream s;
  if (line) s << "line " << line << ": ";
  s << what;
  throw std::runtime_error(s.str());
}

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

uint32_t Group(uint32_t id) { return id >> 20; }
uint32_t TypeOf(uint32_t id) { return (id >> 16) & 0xF; }
uint32_t Slot(uint32_t id) { return (id >> 20) << 12 | (id & 0xFFF); }

uint64_t ParseNumber(const std::string& s, int line) {
  size_t used = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(s, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != s.size() || s.empty() || s[0] == '-') Fail(line, "not a number: " + s);
  return v;
}

// Splits a row into tokens; quoted tokens keep their quotes as a marker and
// know only the escapes \\ \" \r \n (any other backslash is an error, so a
// path such as .\Res must be written .\\Res).
std::vector<std::string> Tokenize(const std::string& row, int line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < row.size()) {
    if (row[i] == ' ' || row[i] == '\t') {
      ++i;
      continue;
    }
    std::string tok;
    if (row[i] != '"') {
      while (i < row.size() && row[i] != ' ' && row[i] != '\t') tok += row[i++];
      out.push_back(tok);
      continue;
    }
    tok = "\"";
    for (++i;; ++i) {
      if (i >= row.size()) Fail(line, "unterminated text");
      if (row[i] == '"') break;
      if (row[i] != '\\') {
        tok += row[i];
        continue;
      }
      if (++i >= row.size()) Fail(line, "unterminated escape");
      const char c = row[i];
      if (c == '\\' || c == '"')
        tok += c;
      else if (c == 'r')
        tok += '\r';
      else if (c == 'n')
        tok += '\n';
      else
        Fail(line, std::string("unknown escape \\") + c);
    }
    ++i;
    out.push_back(tok);
  }
  return out;
}

bool IsText(const std::string& tok) { return !tok.empty() && tok[0] == '"'; }

void CheckUtf8(const std::string& s, int line) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\r' && c != '\n') Fail(line, "text holds a control character");
      ++i;
      continue;
    }
    const size_t n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
    if (n == 0 || i + n >= s.size())
      Fail(line, "text is not valid UTF-8");
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) Fail(line, "text is not valid UTF-8");
    i += n + 1;
  }
}

std::map<std::string, Bytes> ReadPasswords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(0, "cannot read " + path);
  std::map<std::string, Bytes> out;
  std::string row;
  for (int line = 1; std::getline(in, row); ++line) {
    if (row.empty()) continue;
    const size_t eq = row.find('=');
    if (eq == std::string::npos || eq == 0) Fail(line, "password file: expected NAME=value");
    const std::string name = row.substr(0, eq), value = row.substr(eq + 1);
    for (char c : value)
      if (c < 0x21 || c > 0x7E) Fail(0, "setting " + name + " holds a character that is not printable ASCII");
    if (value.empty() || value.size() > kMaxPassword)
      Fail(0, "setting " + name + " must hold 1 to 64 characters");
    out[name] = Bytes(value.begin(), value.end());
  }
  return out;
}

// Raw value: bytes 0xNN, quoted texts (without NUL) and @NAME for a built-in
// password taken from the password file.
Bytes ParseRaw(const std::vector<std::string>& toks, size_t first, int line,
               const std::map<std::string, Bytes>& passwords) {
  Bytes out;
  for (size_t i = first; i < toks.size(); ++i) {
    const std::string& t = toks[i];
    if (IsText(t)) {
      out.insert(out.end(), t.begin() + 1, t.end());
    } else if (t[0] == '@') {
      const auto it = passwords.find(t.substr(1));
      if (it == passwords.end()) Fail(line, "no setting " + t.substr(1) + " in the password file");
      out.insert(out.end(), it->second.begin(), it->second.end());
    } else {
      const uint64_t v = ParseNumber(t, line);
      if (v > 0xFF) Fail(line, "raw byte out of range: " + t);
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  if (out.empty()) Fail(line, "raw item without bytes");
  return out;
}

void ParseDirective(const std::vector<std::string>& toks, int line, Table& table) {
  if (toks[0] == "%expect-group" && toks.size() == 3) {
    table.expectedPerGroup[static_cast<uint32_t>(ParseNumber(toks[1], line))] =
        static_cast<uint32_t>(ParseNumber(toks[2], line));
  } else if (toks[0] == "%expect-type" && toks.size() == 3) {
    table.expectedPerType[toks[1]] = static_cast<uint32_t>(ParseNumber(toks[2], line));
  } else if (toks[0] == "%length-within" && toks.size() == 4) {
    table.lengthRules.push_back({static_cast<uint32_t>(ParseNumber(toks[1], line)),
                                 static_cast<uint32_t>(ParseNumber(toks[2], line)),
                                 static_cast<uint32_t>(ParseNumber(toks[3], line)), line});
  } else {
    Fail(line, "unknown directive " + toks[0]);
  }
}

Item ParseItem(const std::vector<std::string>& toks, int line,
               const std::map<std::string, Bytes>& passwords) {
  if (toks.size() < 3) Fail(line, "expected: id type value");
  Item item;
  item.line = line;
  const uint64_t id = ParseNumber(toks[0], line);
  if (id > 0xFFFFFFFF || (id & 0xFF00F000) || Group(static_cast<uint32_t>(id)) > 2)
    Fail(line, "bad item id " + toks[0]);
  item.id = static_cast<uint32_t>(id);
  const TypeName* type = nullptr;
  for (const TypeName& t : kTypes)
    if (toks[1] == t.name) type = &t;
  if (!type) Fail(line, "unknown type " + toks[1]);
  if (TypeOf(item.id) != type->type) Fail(line, "type " + toks[1] + " differs from the id's type bits");
  item.type = type->type;
  if (item.type == kString) {
    if (toks.size() != 2 + kLanguages) Fail(line, "a string needs exactly three texts");
    for (size_t i = 2; i < toks.size(); ++i) {
      if (!IsText(toks[i])) Fail(line, "texts must be quoted");
      item.texts.push_back(toks[i].substr(1));
      CheckUtf8(item.texts.back(), line);
      if (item.texts.back().size() + 1 > kMaxText) Fail(line, "text longer than the reader takes");
    }
  } else if (item.type == kRaw) {
    item.raw = ParseRaw(toks, 2, line, passwords);
  } else {
    if (toks.size() != 3) Fail(line, "a number item holds one number");
    item.number = ParseNumber(toks[2], line);
    if (item.number > type->max) Fail(line, "number out of range for " + toks[1]);
  }
  return item;
}

Table ReadTable(const std::string& path, const std::map<std::string, Bytes>& passwords) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(0, "cannot read " + path);
  Table table;
  std::string row;
  for (int line = 1; std::getline(in, row); ++line) {
    if (!row.empty() && row.back() == '\r') Fail(line, "CR LF line end; use LF");
    const size_t first = row.find_first_not_of(" \t");
    if (first == std::string::npos || row[first] == '#') continue;
    const std::vector<std::string> toks = Tokenize(row, line);
    if (toks[0][0] == '%')
      ParseDirective(toks, line, table);
    else
      table.items.push_back(ParseItem(toks, line, passwords));
  }
  return table;
}

// Every "$(0x<1-8 hex digits>)" of a text, in order; anything else that starts
// like a reference is an error in the table.
std::vector<uint32_t> References(const std::string& text, int line) {
  std::vector<uint32_t> out;
  for (size_t pos = text.find("$(0x"); pos != std::string::npos; pos = text.find("$(0x", pos + 1)) {
    const size_t close = text.find(')', pos);
    const std::string digits =
        close == std::string::npos ? std::string() : text.substr(pos + 4, close - pos - 4);
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      Fail(line, "malformed reference in \"" + text + "\"");
    out.push_back(static_cast<uint32_t>(std::stoul(digits, nullptr, 16)));
  }
  return out;
}

// printf conversions of a text ("%d", "%s", "%08x", ...), "%%" left out.
std::vector<std::string> Conversions(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && std::string("-+ #0123456789.lhz").find(text[j]) != std::string::npos) ++j;
    if (j < text.size() && text[j] != '%') out.push_back(text.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

void CheckStrings(const Table& table, const std::map<uint32_t, const Item*>& byId) {
  for (const Item& item : table.items) {
    if (item.type != kString) continue;
    const std::vector<std::string> conversions = Conversions(item.texts[0]);
    for (const std::string& text : item.texts) {
      if (Conversions(text) != conversions)
        Fail(item.line, "the three texts of " + Hex32(item.id) + " differ in their printf conversions");
      for (uint32_t ref : References(text, item.line)) {
        const auto it = byId.find(ref);
        if (it == byId.end()) Fail(item.line, "reference to " + Hex32(ref) + ", which the table lacks");
        const Item& target = *it->second;
        if (target.type == kRaw) Fail(item.line, "reference to the raw item " + Hex32(ref));
        for (const std::string& t : target.texts) {
          if (t.find("$(0x") != std::string::npos)
            Fail(item.line, "referenced text " + Hex32(ref) + " holds a reference itself");
          if (t.size() + 1 > kMaxReferenced) Fail(item.line, "referenced text " + Hex32(ref) + " too long");
        }
      }
    }
  }
}

void CheckCounts(const Table& table) {
  std::map<std::string, uint32_t> perType;
  std::map<uint32_t, uint32_t> perGroup;
  for (const Item& item : table.items) {
    ++perType[kTypes[item.type].name];
    ++perGroup[Group(item.id)];
  }
  if (table.expectedPerType.empty() || table.expectedPerGroup.empty())
    Fail(0, "the table source must state its expected counts");
  for (const TypeName& t : kTypes)
    if (perType[t.name] != table.expectedPerType.at(t.name))
      Fail(0, std::string("items of type ") + t.name + ": " + std::to_string(perType[t.name]) +
                  ", expected " + std::to_string(table.expectedPerType.at(t.name)));
  for (const auto& [group, want] : table.expectedPerGroup)
    if (perGroup[group] != want)
      Fail(0, "items of group " + std::to_string(group) + ": " + std::to_string(perGroup[group]) +
                  ", expected " + std::to_string(want));
  if (perGroup.size() != table.expectedPerGroup.size()) Fail(0, "items in a group without expected count");
}

void CheckLengthRules(const Table& table, const std::map<uint32_t, const Item*>& byId) {
  for (const LengthRule& rule : table.lengthRules) {
    const auto item = byId.find(rule.item), lo = byId.find(rule.minItem), hi = byId.find(rule.maxItem);
    if (item == byId.end() || lo == byId.end() || hi == byId.end() || item->second->type != kRaw)
      Fail(rule.line, "length rule names a missing or unsuitable item");
    const size_t len = item->second->raw.size();
    if (len < lo->second->number || len > hi->second->number)
      Fail(rule.line, "the setting for " + Hex32(rule.item) + " has a length outside " +
                          std::to_string(lo->second->number) + " to " + std::to_string(hi->second->number));
  }
}

std::map<uint32_t, const Item*> CheckTable(const Table& table) {
  std::map<uint32_t, const Item*> byId;
  std::set<uint32_t> slots;
  for (const Item& item : table.items) {
    if (!slots.insert(Slot(item.id)).second) Fail(item.line, "item " + Hex32(item.id) + " given twice");
    byId[item.id] = &item;
  }
  CheckCounts(table);
  CheckStrings(table, byId);
  CheckLengthRules(table, byId);
  return byId;
}

void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Encode(const Item& item) {
  Bytes data;
  if (item.type == kString) {
    for (size_t i = 0; i < kLanguages; ++i) {
      const std::string& text = item.texts[i];
      data.push_back(kLanguageOrder[i]);
      PutLe32(data, static_cast<uint32_t>(text.size() + 1));
      data.insert(data.end(), text.begin(), text.end());
      data.push_back(0);
    }
  } else if (item.type == kRaw) {
    data = item.raw;
  } else {
    const int width = item.type == kU1 ? 1 : item.type == kU2 ? 2 : 4;
    for (int i = 0; i < width; ++i) data.push_back(static_cast<uint8_t>(item.number >> (8 * i)));
  }
  Bytes record;
  PutLe32(record, item.id);
  PutLe32(record, static_cast<uint32_t>(data.size()));
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

void WriteSource(const std::string& path, const Bytes& stream) {
  const uint32_t len = static_cast<uint32_t>(stream.size());
  Bytes blob = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  blob.insert(blob.end(), stream.begin(), stream.end());
  std::ostringstream s;
  s << "// Generated at build time by KvCfgGen from KvConfigProjZARNQel.txt; do not edit.\n"
    << "#include \"KvConfigProjZARNQel.h\"\n\n"
    << "extern \"C\" {\n\n"
    << "// Big-endian length of the record stream, then the stream.\n"
    << "const u8 g_pu1ConfigProjZARNQel[" << blob.size() << "] = {";
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 16 == 0) s << "\n   ";
    char b[8];
    std::snprintf(b, sizeof b, " 0x%02X,", blob[i]);
    s << b;
  }
  s << "\n};\n\n"
    << "const u8* KvConfigData(void) { return g_pu1ConfigProjZARNQel + 4; }\n\n"
    << "u32 KvConfigDataLen(void) { return " << len << "u; }\n\n"
    << "}  // extern \"C\"\n";
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << s.str();
    if (!out.flush()) Fail(0, "cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) Fail(0, "cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <table source> <password file> <output.cpp>\n", argv[0]);
    return 2;
  }
  try {
    const Table table = ReadTable(argv[1], ReadPasswords(argv[2]));
    CheckTable(table);
    Bytes stream;
    for (const Item& item : table.items) {
      const Bytes record = Encode(item);
      stream.insert(stream.end(), record.begin(), record.end());
    }
    WriteSource(argv[3], stream);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
