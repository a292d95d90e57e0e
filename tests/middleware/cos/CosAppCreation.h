// The application-creation record as the token receives it, read from the
// bytes of a sent 80 20 or 80 33 E4 command by its published layout: name[32],
// SO PIN[16], u32 SO tries, user PIN[16], u32 user tries, u32 rights, A, B,
// u16 C, the numbers big-endian.
#ifndef COS_APP_CREATION_H
#define COS_APP_CREATION_H

#include <string>

#include "CosScriptedToken.h"

namespace costest {

struct SentCreation {
  bool tagged = false;  // 80 33 E4 rather than 80 20
  std::string name;
  std::string soPin, userPin;
  u32 soRetry = 0, userRetry = 0, rights = 0;
  u8 a = 0, b = 0;
  u16 c = 0;
  u32 first = 0, second = 0;  // the two words of the tagged form
  bool valid = false;
};

inline u32 Be32At(const Bytes& b, size_t at) {
  return u32{b[at]} << 24 | u32{b[at + 1]} << 16 | u32{b[at + 2]} << 8 | b[at + 3];
}

inline std::string Field(const Bytes& b, size_t at, size_t width) {
  std::string text(reinterpret_cast<const char*>(&b[at]), width);
  return text.substr(0, text.find('\0'));
}

inline SentCreation ReadCreation(const Bytes& command) {
  SentCreation out;
  size_t at = 0;
  if (command.size() == 7 + 80 && command[0] == 0x80 && command[1] == 0x20 && command[5] == 0 &&
      command[6] == 80) {
    at = 7;
  } else if (command.size() == 95 && command[0] == 0x80 && command[1] == 0x33 &&
             command[4] == 0x5A && command[5] == 0xE4 && command[6] == 0x58) {
    at = 7;
    out.tagged = true;
    out.first = Be32At(command, 87);
    out.second = Be32At(command, 91);
  } else {
    return out;
  }
  out.name = Field(command, at, 32);
  out.soPin = Field(command, at + 32, 16);
  out.soRetry = Be32At(command, at + 48);
  out.userPin = Field(command, at + 52, 16);
  out.userRetry = Be32At(command, at + 68);
  out.rights = Be32At(command, at + 72);
  out.a = command[at + 76];
  out.b = command[at + 77];
  out.c = static_cast<u16>(command[at + 78] << 8 | command[at + 79]);
  out.valid = true;
  return out;
}

// An answer of 80 26 for an application id: rights, A, B, C, the id, 01 00.
inline Bytes OpenAnswer(u16 appId) {
  Bytes answer{0, 0, 0, 0xFF, 0, 0, 0, 0};
  answer.push_back(static_cast<u8>(appId >> 8));
  answer.push_back(static_cast<u8>(appId));
  answer.push_back(0x01);
  answer.push_back(0x00);
  return answer;
}

}  // namespace costest

#endif
