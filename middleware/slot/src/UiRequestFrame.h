// The frame that the synchronous dialog builders share: the request block,
// the descriptor's display, the PIN length ranges, the answer records and
// the send. The PIN-entry and change-PIN builders live in a file of their own
// (the suite of the hook bodies' PIN wiping puts scripted dialogs in their
// place).
#ifndef UI_REQUEST_FRAME_H
#define UI_REQUEST_FRAME_H

#include <cstring>

#include "KvCore.h"
#include "UiBridge.h"
#include "UiClient.h"

namespace uirequest {

using uibridge::ReadU32;
using uibridge::WriteU32;

constexpr u32 kPinField = 33;
constexpr u32 kPinMax = 32;

inline bool NoUi() { return uibridge::UiNoUiSelected(); }

// A request block on the requesting thread's stack, wiped when it goes.
using RequestBlock = uibridge::WipedBuffer<UI_PARAM_SIZE>;

inline u32 CopyDisplay(const BlkUiReqInfoTag& info, u8* block) {
  if (info.u2LabelLen > UI_DISPLAY_SIZE) return KV_ERR_BAD_LENGTH;
  const u16 length = info.u2LabelLen;
  std::memcpy(block + UI_OFF_DISPLAY_LEN, &length, sizeof length);
  std::memcpy(block + UI_OFF_DISPLAY, info.achLabel, length);
  return 0;
}

inline void WriteRange(u8* block, u32 offset, u32 minimum, u32 maximum) {
  WriteU32(block, offset, minimum);
  WriteU32(block, offset + 4, maximum);
}

inline void WriteUserRange(u8* block, u32 offset, const BlkUiReqInfoTag& info) {
  WriteRange(block, offset, info.u4UserPinMinLen, info.u4UserPinMaxLen);
}

inline void WritePinRange(u8* block, u32 offset, const BlkUiReqInfoTag& info, u32 pinType) {
  if (pinType == 2)
    WriteRange(block, offset, info.u4SoPinMinLen, info.u4SoPinMaxLen);
  else
    WriteUserRange(block, offset, info);
}

// A text answer (text field, then its u32 length) into a record of the same
// layout: the length must fit the field and a NUL must end the text there.
// Anything else leaves the record zero.
inline u32 ReadText(const u8* block, u32 offset, u32 field, u32 maximum, void* record) {
  const u32 length = ReadU32(block, offset + field);
  const char* source = reinterpret_cast<const char*>(block + offset);
  u8* out = static_cast<u8*>(record);
  std::memset(out, 0, field + sizeof(u32));
  if (length > maximum || strnlen(source, field) != length) return KV_ERR_BAD_LENGTH;
  std::memcpy(out, source, length);
  WriteU32(out, field, length);
  return 0;
}

inline u32 ReadPin(const u8* block, u32 offset, BlkUiPinAnswerTag* pin) {
  static_assert(offsetof(BlkUiPinAnswerTag, u4PinLen) == kPinField, "PIN record layout");
  return ReadText(block, offset, kPinField, kPinMax, pin);
}

// Two PIN answers; on any failure both records are left zero.
inline u32 ReadPinPair(const u8* block, u32 firstOffset, BlkUiPinAnswerTag* first,
                       u32 secondOffset, BlkUiPinAnswerTag* second) {
  u32 rv = ReadPin(block, firstOffset, first);
  if (rv == 0) rv = ReadPin(block, secondOffset, second);
  if (rv != 0) {
    KvMemSafeClear(first, sizeof *first);
    KvMemSafeClear(second, sizeof *second);
  }
  return rv;
}

// The frame of every synchronous builder: header, body, display, send, then
// the answer records.
template <typename Body, typename Answer>
u32 SyncRequest(u32 code, const BlkUiReqInfoTag* pInfo, Body writeBody, Answer readAnswer) {
  if (NoUi()) return UI_ERR_NO_DIALOG;
  if (!pInfo) return UI_ERR_BAD_ARGUMENT;
  RequestBlock block;
  u32 rv = UiBuildHeader(code, pInfo, block.data());
  if (rv != 0) return rv;
  writeBody(block.data());
  rv = CopyDisplay(*pInfo, block.data());
  if (rv == 0) rv = UiSendRequest(pInfo->u4SlotId, block.data());
  if (rv == 0) rv = readAnswer(block.data());
  return rv;
}

}  // namespace uirequest

#endif
