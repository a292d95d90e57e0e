// Fuzz target: the SKF vendor command routines over token answers of the
// input's own: the operation number of 80 C3, the padded answer of 80 3C, the
// chunks' answers and the token's refusals, into caller buffers of exact
// sizes: nothing read or written outside an answer or a buffer, and an answer
// that does not fit is never copied.
//
// Input: a routine byte (0 HCntParse, 1 80 3E, 2 80 3C, 3 C3A, 4 C3B, 5 X),
// a mode byte, an IV-flag byte, a u16 data length (whole 16-byte units are
// kept), a u16 output capacity (0xFFFF: no buffer), then the token's answers
// in order, each a status byte (0 refused with 6982, 1 a failing exchange,
// else accepted) and a u16 length with that many bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "SkfInternal.h"
#include "SlotFunListTestSeam.h"

namespace {

kvfuzz::Reader* g_answers = nullptr;

u32 Zero() { return 0; }
u32 Callback(u32, u32, SlotDevEventCallback) { return 0; }
u32 Lock(u32, u32) { return 0; }
u32 Unlock(u32) { return 0; }
u32 Identity(u32, u32, u8* data, u32* length, u32) {
  if (data && length && *length >= 8) std::memset(data, 0, 8);
  if (length) *length = 8;
  return 0;
}
u32 Ids(u32 handle, u32, u32 kind, u32* id) {
  *id = kind == 0 ? (handle & 0xFF) : 0x1000 + kind;
  return 0;
}
u32 SetParamEx(u32, u32, const u8*, u32, u32) { return 0; }
// The next answer of the input, under the slot layer's output rule.
u32 Send(u32, const u8*, u32, u8* answer, u32* answerLength, u32) {
  const u8 status = g_answers->Byte();
  if (status == 0) return 0xE0616982u;
  if (status == 1) return 0xE0616A80u;
  const std::vector<u8> bytes = g_answers->Take(g_answers->Be16());
  const u32 n = static_cast<u32>(bytes.size());
  if (!answer) {
    *answerLength = n;
    return 0;
  }
  if (*answerLength < n) {
    *answerLength = n;
    return 0xE0600005u;
  }
  if (n) std::memcpy(answer, bytes.data(), n);
  *answerLength = n;
  return 0;
}

struct Handles {
  SkfHandle app = 0;
  SkfHandle cnt = 0;
};

const Handles& Started() {
  static const Handles handles = [] {
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibInit>(&Zero);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLibFinal>(&Zero);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotRegDevEventCallback>(&Callback);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotLockTimeout>(&Lock);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotUnlock>(&Unlock);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetParamEx>(&Identity);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetIdViaHandle>(&Ids);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSetParamEx>(&SetParamEx);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSendApduPlus>(&Send);
    Handles h;
    if (SkfLibInit() != 0) return h;
    SkfDevRec dev = {};
    dev.u4SlotId = 3;
    if (SkfNewDevHandle(&dev) != 0) return h;
    SkfAppRec app = {};
    app.u8DevHandle = dev.u8Handle;
    app.u4SlotId = 3;
    app.u4SlotApp = 0x0103;
    if (SkfNewAppHandle(&app) != 0) return h;
    SkfCntRec cnt = {};
    cnt.u8DevHandle = dev.u8Handle;
    cnt.u8AppHandle = app.u8Handle;
    cnt.u4SlotId = 3;
    cnt.u4SlotApp = 0x0103;
    cnt.u4SlotCnt = 0x00050103;
    if (SkfNewCntHandle(&cnt) != 0) return h;
    h.app = static_cast<SkfHandle>(app.u8Handle);
    h.cnt = static_cast<SkfHandle>(cnt.u8Handle);
    return h;
  }();
  return handles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  kvfuzz::Input input(data, size);
  const Handles& h = Started();
  if (!h.app) return 0;
  kvfuzz::Reader in(input.data(), input.size());
  const u32 routine = in.Byte() % 6;
  const u32 mode = in.Byte() & 1 ? 0xA6 : 0xA2;
  const u32 ivFlag = in.Byte() & 1;
  const u32 dataLen = in.Be16() % 6000 / 16 * 16;
  const u32 capacity = in.Be16();
  g_answers = &in;
  std::vector<u8> payload(dataLen + SKF_ECC_CIPHER_HEADER, 0x5A);
  std::memset(payload.data() + SKF_ECC_CIPHER_LEN_AT, 0, 4);
  std::memcpy(payload.data() + SKF_ECC_CIPHER_LEN_AT, &dataLen, 4);
  kvfuzz::Exact out(capacity == 0xFFFF ? 0 : capacity);
  u32 outLen = capacity == 0xFFFF ? 0 : capacity;
  u8* outPtr = capacity == 0xFFFF ? nullptr : out.data();
  static const u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const u8 kIv[16] = {};
  u32 rv = 0;
  switch (routine) {
    case 0: rv = HCntParse(h.cnt, mode, payload.data()); break;
    case 1: rv = SkfVendorApdu3E(h.app, payload.data(), dataLen); break;
    case 2: rv = SkfVendorApdu3C(h.app, mode, 0, outPtr, &outLen); break;
    case 3:
      rv = SkfVendorApduC3A(h.app, mode, 0x401, nullptr, 0, ivFlag, kIv, 16, payload.data(),
                            dataLen, outPtr, &outLen);
      break;
    case 4:
      rv = SkfVendorApduC3B(h.app, mode, 0x402, kKey, 16, ivFlag, kIv, 16, payload.data(),
                            dataLen, outPtr, &outLen);
      break;
    default:
      rv = SkfVendorApduX(h.app, mode, 0x402, kKey, 16, ivFlag, kIv, 16, payload.data(), dataLen,
                          outPtr, &outLen);
      break;
  }
  // What was handed out fits the caller's buffer.
  if (rv == 0 && outPtr && outLen > capacity) __builtin_trap();
  g_answers = nullptr;
  return 0;
}
