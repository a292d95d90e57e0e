// Vendor commands of the token sent directly, beside the card-OS driver's
// operations: the import of an SM2-enveloped container record, two single
// commands and three multi-step symmetric operations. They answer in a result
// family of their own (0xE050xxxx) beside a few SAR codes, and are reached
// only through entry points that are not exported.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KvAlgSymm.h"
#include "KvCore.h"
#include "KvPadding.h"
#include "SkfState.h"
#include "XSlot.h"

namespace {

constexpr u32 kBufferSize = 4096;
constexpr u32 kHeaderSize = 7;  // CLA INS P1 P2 and the three-byte extended Lc
constexpr u32 kDataPrefix = 6;  // application id, FF FF, operation number
constexpr u32 kKeyFields = 14;  // algorithm, key length, eight zero bytes
constexpr u32 kModeA2 = 0xA2;
constexpr u32 kModeA6 = 0xA6;
constexpr u32 kSm4Ecb = 0x00000401u;
constexpr u32 kSm4Cbc = 0x00000402u;
constexpr u32 kIvLen = 16;
constexpr u32 kDataUnit = 16;
constexpr u32 kChunkLimit = 2048;
constexpr u32 k3eLimit = 2048;
constexpr u32 kParamContentChanged = 11;
constexpr u32 kEccCoord = 64;
constexpr u32 kEccHash = 32;
constexpr u32 kEccHalf = 32;

bool ModeKnown(u32 mode) { return mode == kModeA2 || mode == kModeA6; }

// A command in the making: 80 INS P1 P2, the extended Lc written at the end.
class Command {
 public:
  Command(u8 ins, u8 p1, u8 p2) : bytes_{0x80, ins, p1, p2, 0, 0, 0} {}
  Command& U8(u32 v) {
    bytes_.push_back(static_cast<u8>(v));
    return *this;
  }
  Command& U16(u32 v) { return U8(v >> 8).U8(v); }
  Command& U32(u32 v) { return U16(v >> 16).U16(v); }
  Command& Put(const u8* data, u32 length) {
    if (length) bytes_.insert(bytes_.end(), data, data + length);
    return *this;
  }
  // The whole command; false when it would not fit the command buffer.
  bool Finish() {
    if (bytes_.size() > kBufferSize) return false;
    const size_t lc = bytes_.size() - kHeaderSize;
    bytes_[5] = static_cast<u8>(lc >> 8);
    bytes_[6] = static_cast<u8>(lc);
    return true;
  }
  const u8* Data() const { return bytes_.data(); }
  u32 Size() const { return static_cast<u32>(bytes_.size()); }
  ~Command() { KvMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size())); }

 private:
  std::vector<u8> bytes_;
};

// An answer of at most the answer buffer's size, wiped when it goes.
struct Answer {
  std::vector<u8> bytes = std::vector<u8>(kBufferSize);
  u32 length = 0;
  ~Answer() { KvMemSafeClear(bytes.data(), static_cast<u32>(bytes.size())); }
};

// A result of the family: unchanged when it is one already, the token's
// 6982 as 0xE0500001, anything else a failure.
u32 Family(u32 rv) {
  if (rv == KV_OK || (rv & 0xFFFF0000u) == 0xE0500000u) return rv;
  if (rv == 0xE0616982u) return SKF_VENDOR_DENIED;
  return SAR_FAIL;
}

// Sends a built command; a command that did not fit is refused unsent.
u32 Send(u32 slotId, Command& command, Answer* answer) {
  if (!command.Finish()) return SAR_FAIL;
  answer->length = kBufferSize;
  const u32 rv = SkfTransmitPlain(slotId, command.Data(), command.Size(), answer->bytes.data(),
                                  &answer->length);
  if (rv != KV_OK) return Family(rv);
  return answer->length <= kBufferSize ? KV_OK : SAR_FAIL;
}

// Slot and ids of a handle through the slot layer's id lookup, with the
// handle's slot lock released at the exit.
u32 ParseIds(const char* logName, SkfHandle handle, u32 kind, u32* slotId, u32* appId,
             u32* cntId) {
  SkfLockToken token = 0;
  void* found = nullptr;
  u32 rv = SKF_HANDLE_KIND(handle) == kind ? KV_OK : SAR_INVALIDHANDLEERR;
  if (rv == KV_OK) rv = SkfResolveObject(handle, 1, &found, &token);
  if (rv == KV_OK) {
    const u32 slotHandle = kind == SKF_KIND_APP ? static_cast<SkfAppRec*>(found)->u4SlotApp
                                                : static_cast<SkfCntRec*>(found)->u4SlotCnt;
    const u32 mode = kind == SKF_KIND_APP ? 0 : 1;
    rv = XSlotGetIdViaHandle(slotHandle, mode, 0, slotId);
    if (rv == KV_OK) rv = XSlotGetIdViaHandle(slotHandle, mode, 1, appId);
    if (rv == KV_OK && cntId) rv = XSlotGetIdViaHandle(slotHandle, mode, 2, cntId);
  }
  rv = SkfMapError(logName, rv, &token);
  if (rv == SAR_INVALIDHANDLEERR)
    return kind == SKF_KIND_APP ? SKF_VENDOR_UNKNOWN_APP : SKF_VENDOR_UNKNOWN_CONTAINER;
  return rv == SAR_OK ? KV_OK : SAR_FAIL;
}

// The commands of a multi-step operation.
struct Steps {
  u8 key;    // the key
  u8 one;    // all data in one command
  u8 first;  // every chunk but the last
  u8 last;   // the last chunk
};
constexpr Steps kStepsA = {0xA4, 0xA6, 0xA8, 0xAA};
constexpr Steps kStepsB = {0xAC, 0xAE, 0xB0, 0xB2};
constexpr Steps kStepsX = {0xBC, 0xBE, 0, 0};

struct SymmArgs {
  SkfHandle app;
  u32 mode;
  u32 alg;
  const u8* key;
  u32 keyLen;
  u32 ivFlag;
  const u8* iv;
  u32 ivLen;
  const u8* data;
  u32 dataLen;
  u8* out;
  u32* outLen;
};

// The operation number: from 80 C3 with an initial value, else 0x8000 | mode.
u32 OperationNumber(u32 slotId, u32 appId, const SymmArgs& a, u32* opNumber) {
  if (!a.ivFlag) {
    *opNumber = 0x8000u | a.mode;
    return KV_OK;
  }
  Command c3(0xC3, 0, 0);
  c3.U16(appId).U16(0xFFFF).U8(0x80).U8(a.mode).U32(a.alg).U32(kIvLen).Put(a.iv, kIvLen);
  Answer answer;
  const u32 rv = Send(slotId, c3, &answer);
  if (rv != KV_OK) return rv;
  if (answer.length < 2) return SAR_FAIL;
  *opNumber = static_cast<u32>(answer.bytes[0]) << 8 | answer.bytes[1];
  return KV_OK;
}

// The data commands' prefix: application id, FF FF, operation number.
Command DataCommand(u8 ins, u32 appId, u32 opNumber) {
  Command c(ins, 0, 0);
  c.U16(appId).U16(0xFFFF).U16(opNumber);
  return c;
}

u32 SymmOperation(const SymmArgs& a, const Steps& steps) {
  if (!ModeKnown(a.mode)) return SKF_VENDOR_BAD_MODE;
  if (!a.outLen) return SAR_FAIL;
  const bool chunked = steps.first != 0;
  if (!chunked && a.alg != kSm4Cbc) return SAR_FAIL;
  const bool keyless = chunked && a.alg == kSm4Ecb;
  if (keyless ? (a.key || a.keyLen) : (!a.key || !a.keyLen)) return SAR_FAIL;
  if (a.dataLen % kDataUnit != 0 || (a.dataLen && !a.data)) return SAR_FAIL;
  if (a.ivFlag && (a.ivLen != kIvLen || !a.iv)) return SAR_FAIL;
  // A key command, or the one data command, that would not fit the command
  // buffer is refused before the first command goes out.
  if (a.keyLen > kBufferSize - kHeaderSize - kDataPrefix - kKeyFields) return SAR_FAIL;
  if (!chunked && a.dataLen > kBufferSize - kHeaderSize - kDataPrefix) return SAR_FAIL;
  u32 slotId = 0, appId = 0, opNumber = 0;
  u32 rv = HAppParse(a.app, &slotId, &appId);
  if (rv == KV_OK) rv = OperationNumber(slotId, appId, a, &opNumber);
  if (rv != KV_OK) return rv;
  {
    Command keyCommand = DataCommand(steps.key, appId, opNumber);
    keyCommand.U32(a.alg).U16(a.keyLen).Put(a.key, a.keyLen);
    for (int i = 0; i < 8; ++i) keyCommand.U8(0);
    Answer ignored;
    rv = Send(slotId, keyCommand, &ignored);
    if (rv != KV_OK) return rv;
  }
  Answer joined;  // the chunks' answers in order
  joined.bytes.clear();
  joined.bytes.reserve(a.dataLen);  // no copy left behind by a reallocation
  std::vector<u8>& output = joined.bytes;
  if (!chunked) {
    // Everything in one command; the whole answer is the output.
    Command one = DataCommand(steps.one, appId, opNumber);
    one.Put(a.data, a.dataLen);
    Answer answer;
    rv = Send(slotId, one, &answer);
    if (rv != KV_OK) return rv;
    if (a.out && answer.length > *a.outLen) {
      *a.outLen = answer.length;
      return SAR_FAIL;
    }
    if (a.out) std::memcpy(a.out, answer.bytes.data(), answer.length);
    *a.outLen = answer.length;
    return KV_OK;
  }
  if (!a.out) {
    *a.outLen = a.dataLen;
    return KV_OK;
  }
  if (*a.outLen < a.dataLen) return SAR_FAIL;
  u32 cipher = 0, block = 0, keySize = 0;
  if (SkfSymmAlgInfo(a.alg, &cipher, nullptr) != KV_OK ||
      _CheckAlgId(cipher, &block, &keySize) != KV_OK || block == 0)
    return SAR_FAIL;
  const u32 chunk = kChunkLimit / block * block;
  for (u32 at = 0; at == 0 || at < a.dataLen;) {
    const u32 n = std::min(chunk, a.dataLen - at);
    const bool last = at + n >= a.dataLen;
    const u8 ins = at == 0 && last ? steps.one : last ? steps.last : steps.first;
    Command c = DataCommand(ins, appId, opNumber);
    c.Put(a.data + at, n);
    Answer answer;
    rv = Send(slotId, c, &answer);
    if (rv != KV_OK) return rv;
    // An answer joins the output only when it is no longer than its chunk
    // and fits what the caller has left.
    if (answer.length > n || answer.length > *a.outLen - output.size()) return SAR_FAIL;
    output.insert(output.end(), answer.bytes.begin(), answer.bytes.begin() + answer.length);
    at += n;
    if (last) break;
  }
  if (!output.empty()) std::memcpy(a.out, output.data(), output.size());
  *a.outLen = static_cast<u32>(output.size());
  return KV_OK;
}

}  // namespace

extern "C" {

u32 SkfTransmitPlain(u32 slotId, const u8* command, u32 length, u8* answer, u32* answerLength) {
  *answerLength = kBufferSize;
  return XSlotSendApduPlus(slotId, command, length, answer, answerLength, 1);
}

u32 HAppParse(SkfHandle hApplication, u32* pSlotId, u32* pAppId) {
  return ParseIds("HAppParse", hApplication, SKF_KIND_APP, pSlotId, pAppId, nullptr);
}

u32 HCntParse(SkfHandle hContainer, u32 mode, const u8* record) {
  if (!record) return SAR_FAIL;
  if (!ModeKnown(mode)) return SKF_VENDOR_BAD_MODE;
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, record + SKF_ECC_CIPHER_LEN_AT, sizeof cipherLen);
  if (cipherLen > kBufferSize) return SAR_FAIL;
  u32 slotId = 0, appId = 0, cntId = 0;
  u32 rv = ParseIds("HCntParse", hContainer, SKF_KIND_CONTAINER, &slotId, &appId, &cntId);
  if (rv != KV_OK) return rv;
  Command c(0xA0, 0x80, static_cast<u8>(mode));
  c.U16(appId).U16(cntId).U16(0).U16(0x0403).U32(cipherLen + 104).U16(0).U16(0x0100);
  c.Put(record + kEccHalf, kEccHalf);             // X, its last 32 bytes
  c.Put(record + kEccCoord + kEccHalf, kEccHalf);  // Y, its last 32 bytes
  c.Put(record + 2 * kEccCoord, kEccHash);
  c.U32(cipherLen).Put(record + SKF_ECC_CIPHER_HEADER, cipherLen);
  Answer ignored;
  return Send(slotId, c, &ignored);
}

u32 SkfVendorApdu3E(SkfHandle hApplication, const u8* data, u32 length) {
  if (!data || length > k3eLimit || length % kDataUnit != 0) return SAR_FAIL;
  u32 slotId = 0, appId = 0;
  u32 rv = HAppParse(hApplication, &slotId, &appId);
  if (rv != KV_OK) return rv;
  Command c(0x3E, 0, 0);
  c.U16(appId).U16(length).Put(data, length);
  Answer ignored;
  rv = Send(slotId, c, &ignored);
  if (rv != KV_OK) return rv;
  (void)XSlotSetParamEx(slotId, kParamContentChanged, nullptr, 0, 0);
  return KV_OK;
}

u32 SkfVendorApdu3C(SkfHandle hApplication, u32 mode, u32 /*ignored*/, u8* out, u32* pulOutLen) {
  if (!ModeKnown(mode)) return SKF_VENDOR_BAD_MODE;
  if (!pulOutLen) return SAR_FAIL;
  u32 slotId = 0, appId = 0;
  u32 rv = HAppParse(hApplication, &slotId, &appId);
  if (rv != KV_OK) return rv;
  Command c(0x3C, 0, 0);
  c.U16(appId).U8(0x80).U8(mode);
  Answer answer;
  rv = Send(slotId, c, &answer);
  if (rv != KV_OK) return rv;
  if (!out) {
    *pulOutLen = answer.length;
    return KV_OK;
  }
  Answer plain;
  plain.length = kBufferSize;
  if (KvPaddingRemove(answer.bytes.data(), answer.length, KV_PAD_PKCS5, kDataUnit,
                      plain.bytes.data(), &plain.length) != KV_OK ||
      plain.length > kBufferSize)
    return SAR_FAIL;
  // Nothing is written into a buffer that cannot hold the whole.
  if (plain.length > *pulOutLen) {
    *pulOutLen = plain.length;
    return SAR_FAIL;
  }
  std::memcpy(out, plain.bytes.data(), plain.length);
  *pulOutLen = plain.length;
  return KV_OK;
}

#define KV_SKF_VENDOR_SYMM(name, steps)                                                      \
  u32 name(SkfHandle hApplication, u32 mode, u32 alg, const u8* key, u32 keyLen,        \
           u32 ivFlag, const u8* iv, u32 ivLen, const u8* data, u32 dataLen, u8* out,      \
           u32* pulOutLen) {                                                                \
    return SymmOperation({hApplication, mode, alg, key, keyLen, ivFlag, iv, ivLen, data,    \
                          dataLen, out, pulOutLen},                                         \
                         steps);                                                            \
  }
KV_SKF_VENDOR_SYMM(SkfVendorApduC3A, kStepsA)
KV_SKF_VENDOR_SYMM(SkfVendorApduC3B, kStepsB)
KV_SKF_VENDOR_SYMM(SkfVendorApduX, kStepsX)
#undef KV_SKF_VENDOR_SYMM

// The entry points, not exported.
u32 SkfEntryHCntParse(SkfHandleArg hContainer, u32 mode, const u8* record) {
  SkfHandle handle = 0;
  if (SkfHandleFromArg(hContainer, &handle) != KV_OK) return SKF_VENDOR_UNKNOWN_CONTAINER;
  return HCntParse(handle, mode, record);
}
u32 SkfEntryVendorApdu3E(SkfHandleArg hApplication, const u8* data, u32 length) {
  SkfHandle handle = 0;
  if (SkfHandleFromArg(hApplication, &handle) != KV_OK) return SKF_VENDOR_UNKNOWN_APP;
  return SkfVendorApdu3E(handle, data, length);
}
u32 SkfEntryVendorApdu3C(SkfHandleArg hApplication, u32 mode, u32 ignored, u8* out,
                         u32* pulOutLen) {
  SkfHandle handle = 0;
  if (SkfHandleFromArg(hApplication, &handle) != KV_OK) return SKF_VENDOR_UNKNOWN_APP;
  return SkfVendorApdu3C(handle, mode, ignored, out, pulOutLen);
}
#define KV_SKF_VENDOR_ENTRY(entry, routine)                                                  \
  u32 entry(SkfHandleArg hApplication, u32 mode, u32 alg, const u8* key, u32 keyLen,       \
            u32 ivFlag, const u8* iv, u32 ivLen, const u8* data, u32 dataLen, u8* out,     \
            u32* pulOutLen) {                                                               \
    SkfHandle handle = 0;                                                                   \
    if (SkfHandleFromArg(hApplication, &handle) != KV_OK) return SKF_VENDOR_UNKNOWN_APP;    \
    return routine(handle, mode, alg, key, keyLen, ivFlag, iv, ivLen, data, dataLen,  \
                   out, pulOutLen);                                                         \
  }
KV_SKF_VENDOR_ENTRY(SkfEntryVendorApduC3A, SkfVendorApduC3A)
KV_SKF_VENDOR_ENTRY(SkfEntryVendorApduC3B, SkfVendorApduC3B)
KV_SKF_VENDOR_ENTRY(SkfEntryVendorApduX, SkfVendorApduX)
#undef KV_SKF_VENDOR_ENTRY

}  // extern "C"
