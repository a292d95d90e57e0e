// The remote-unblock dialog's data as the device reads it: one DER SEQUENCE
// that opens with two OCTET STRINGs, whose contents are copied into rooms of
// 1024 bytes; the first must hold the 8-byte authentication value at offset
// 16. Kept apart so that the fuzz target reaches the parser.
#ifndef KV_MGR_REMOTE_UNBLOCK_H
#define KV_MGR_REMOTE_UNBLOCK_H

#include <array>

#include "KvTypes.h"

namespace korvane {

constexpr u32 kRemotePartRoom = 1024;
constexpr u32 kRemoteAuthOffset = 16;
constexpr u32 kRemoteAuthSize = 8;

struct RemoteUnblockParts {
  std::array<u8, kRemotePartRoom> first{};
  u32 firstLength = 0;
  std::array<u8, kRemotePartRoom> second{};
  u32 secondLength = 0;
};

// 0 with both contents copied; 0xE0600003 for data that is not such a
// SEQUENCE inside [data, data + length), a string longer than its room, or a
// first string without the authentication value.
u32 ParseRemoteUnblockData(const u8* data, u32 length, RemoteUnblockParts& parts);

}  // namespace korvane

#endif
