// Fuzz target: the card-OS driver's parsers of token answers, fed through
// the scripted token of the command-layer suites (the device slot's
// transmit and control exchange, wrapped at link time): device information
// and the token information built from it, PIN information, application,
// file and container lists and records, file and certificate reads, random
// numbers, the answer-to-reset, the driver state that the answers fill
// (applications, containers, the container list), the key answers: key
// pairs generated, public keys read (into the 1036-byte public-key form
// alone), RSA and SM2 signatures and SM2 cipher records, and the answers of
// the 80 33 tag commands (PIN state, key information, objects, key
// generation, private-key operations, session-key handles, the media id,
// the pieces of a 4096-bit enveloped import).
//
// Input: a count byte (low two bits plus one operations), that many
// operation bytes, a parameter byte, then the token's answers one after the
// other, each a status byte (0: 9000; 0xFE: a transport that misreports the
// length; other values pick a status word), a big-endian u16 length and the
// data. An operation byte of 20 modulo 21 runs a key command, chosen by the
// byte divided by 21.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CosApdu.h"
#include "CosApduTag.h"
#include "CosContext.h"
#include "CosPinCmd.h"
#include "CosScriptedToken.h"
#include "CosServices.h"
#include "KvDevSlot.h"
#include "KvFuzzInput.h"

namespace {

using costest::kSlot;
using kvfuzz::Exact;
using kvfuzz::Reader;

constexpr u32 kOperations = 31;
constexpr u32 kTagOperations = 21;  // operations from here on are tag commands
// Answers left for commands the input did not script: no operation sends
// that many, and each ends the command with a status word.
constexpr u32 kSpareAnswers = 32;
constexpr u32 kStatusWords[] = {0x6A88, 0x6A94, 0x6E02, 0x6986, 0x6FF2, 0x6A82,
                                0x6982, 0x63C3, 0x6D00, 0x6F00, 0x6100, 0x6AA6};
constexpr u8 kMisreport = 0xFE;

void ScriptAnswers(Reader& in) {
  costest::Script& token = costest::Token();
  while (!in.Empty()) {
    const u8 status = in.Byte();
    costest::Reply reply = costest::Ok(in.Take(in.Be16()));
    if (status == kMisreport) {
      reply.misreport = true;
      reply.reportedLength = in.Be32();
    } else if (status != 0) {
      reply.sw =
          static_cast<u16>(kStatusWords[status % (sizeof kStatusWords / sizeof kStatusWords[0])] |
                           (status >= 0x80 ? status & 0x0F : 0));
    }
    token.replies.push_back(std::move(reply));
  }
  for (u32 i = 0; i < kSpareAnswers; ++i) token.replies.push_back(costest::Sw(0x6F00));
  // The answer-to-reset comes through the control exchange.
  token.controlAnswer = token.replies.front().data;
}

// A call that fills a caller's buffer of the capacity the input chose (none
// for 0: a size query); what it delivers must lie inside the buffer.
template <typename Call>
costest::Bytes Delivered(u32 capacity, Call call) {
  Exact buffer(capacity);
  u32 length = capacity;
  if (call(buffer.data(), &length) != KV_OK || !buffer.data()) return {};
  if (length > capacity) std::abort();
  return costest::Bytes(buffer.data(), buffer.data() + length);
}

// The driver's state of the test slot: a context as CosContextOpen makes
// it, over a state in process memory, with one application open.
class Driver {
 public:
  Driver() : state_(new BlkCosSharedStateTag()) {
    if (DevSlotSetAttr(kSlot, COS_ATTR_CONTEXT, nullptr, sizeof(BlkCosDeviceContextTag)) != KV_OK ||
        CosGetDeviceContext(kSlot, &ctx_) != KV_OK)
      std::abort();
    ctx_->u4SlotId = kSlot;
    ctx_->pState = state_.get();
    ctx_->u4MappedSize = sizeof(BlkCosSharedStateTag);
    if (CosCreateContextLists(ctx_) != KV_OK) std::abort();
    BlkCosAppRecordTag& app = ctx_->astApp[kAppIndex];
    app.u4Index = kAppIndex;
    std::strcpy(app.szName, "APP");
    app.u4OpenCount = 1;
  }
  ~Driver() {
    if (CosContextClose(ctx_, 1) != KV_OK) std::abort();
    DevSlotSetAttr(kSlot, COS_ATTR_CONTEXT, nullptr, 0);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  static constexpr u32 kAppIndex = 3;
  BlkCosDeviceContextTag* ctx() { return ctx_; }
  BlkCosSharedStateTag* state() { return state_.get(); }
  // The application's shared record, loaded from the token when absent.
  BlkCosSharedAppTag* App() {
    BlkCosAppRecordTag* app = nullptr;
    BlkCosSharedAppTag* shared = nullptr;
    if (CosFindApplication(ctx_, kAppIndex, 1, &app, &shared) != KV_OK) return nullptr;
    return shared;
  }

 private:
  std::unique_ptr<BlkCosSharedStateTag> state_;
  BlkCosDeviceContextTag* ctx_ = nullptr;
};

// Lengths that the token information keeps must stay inside their fields.
void CheckTokenInfo(const BlkCosTokenInfoCacheTag* info) {
  if (info->u4ManufacturerLen > sizeof info->szManufacturer ||
      info->u4IssuerLen > sizeof info->szIssuer || info->u4LabelLen > sizeof info->szLabel ||
      info->u4SerialLen > sizeof info->szSerial || info->u4MediaIdLen > sizeof info->au1MediaId)
    std::abort();
}

// Key commands, chosen by the operation byte's multiple of kOperations.
void RunKeyCommand(u32 which, u8 parameter) {
  const u32 capacity = parameter * 17u;
  static const u8 kHash[32] = {};
  switch (which % 6) {
    case 0: {
      static const u32 kBits[] = {1024, 2048, 4096};
      auto key = std::make_unique<BlkAsymKeyTag>();
      CosApduGenRsaKeyPair(kSlot, 1, 2, kBits[parameter % 3], key.get());
      break;
    }
    case 1: {
      auto key = std::make_unique<BlkAsymKeyTag>();
      CosApduGenEccKeyPair(kSlot, 1, 2, 256, key.get());
      break;
    }
    case 2: {
      // The public-key form of a shared container record, nothing behind it.
      Exact form(1036);
      CosApduExportPublicKey(kSlot, 1, 2, (parameter & 1) + 1,
                             reinterpret_cast<BlkAsymKeyTag*>(form.data()));
      break;
    }
    case 3:
      Delivered(capacity, [](u8* out, u32* len) {
        return CosApduRsaSignData(kSlot, 1, 2, 1, 0x80000003u, kHash, sizeof kHash, out, len);
      });
      break;
    case 4:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduEccSignData(kSlot, 1, 2, (parameter & 1) + 1, kHash, 16, kHash,
                                  sizeof kHash, out, len);
      });
      break;
    default: {
      BlkAsymKeyTag key{};
      key.u4AlgId = KV_ASYM_SM2;
      key.u4KeyLen = 32;
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduExtEccEncrypt(kSlot, &key, kHash, sizeof kHash, out, len);
      });
      break;
    }
  }
}

// The 80 33 tag commands whose answers carry values or lengths; outputs
// are exactly as large as the input chose.
void RunTag(u32 which, u8 parameter) {
  const u32 capacity = parameter * 3u;
  const u32 appId = 0x0102, cntId = 0x0304;
  const u32 keySpec = (parameter & 1) + 1;
  static const u8 kBlock[96 + 16] = {};
  switch (which) {
    case 0: {
      u32 limit = 0, tries = 0, initial = 0;
      CosApduExtGetPinInfo(kSlot, parameter, &limit, &tries, &initial);
      u32 values[7];
      CosApduExtGetKeyInfo(kSlot, appId, cntId, &values[0], &values[1], &values[2], &values[3],
                           &values[4], &values[5], &values[6]);
      break;
    }
    case 1:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduExtReadObject(kSlot, appId, cntId, 3, parameter, out, len);
      });
      break;
    case 2: {
      static const u32 kBits[] = {1024, 2048, 4096, 256};
      BlkAsymKeyTag key;
      if (CosApduExtGenKeyPair(kSlot, appId, cntId, keySpec, kBits[parameter & 3], &key) == KV_OK &&
          key.u4KeyLen > sizeof key.key.rsa.n)
        std::abort();
      break;
    }
    case 3:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduExtRsaPriKeyDecrypt(kSlot, appId, cntId, keySpec, kBlock,
                                          parameter % sizeof kBlock, out, len);
      });
      break;
    case 4:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduExtSm2Sign(kSlot, appId, cntId, keySpec, 0, nullptr, 0, kBlock, 32, out,
                                 len);
      });
      break;
    case 5:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduExtSm2Decrypt(kSlot, appId, cntId, keySpec, 32, kBlock, sizeof kBlock, out,
                                    len);
      });
      break;
    case 6: {
      u32 handle = 0;
      CosApduExtImportSessionKey(kSlot, appId, cntId, 1024, parameter & 1, kBlock, 16, &handle);
      if (handle > 0xFFFF) std::abort();
      break;
    }
    case 7:
      Delivered(capacity,
                [&](u8* out, u32* len) { return CosApduExtReadMediaId(kSlot, 33, out, len); });
      break;
    case 8: {
      // Three pieces; each status word ends the import where it stands.
      static const u8 kEnciphered[1290] = {};
      CosApduExtImportRsaEnvKeyPair(kSlot, appId, cntId, keySpec, parameter & 3, 1024, 0, kBlock,
                                    16, 4096, kEnciphered, sizeof kEnciphered);
      break;
    }
    default:
      CosApduExtDeleteObject(kSlot, appId, cntId, 3, parameter & 1);
      CosApduExtDeleteCntItem(kSlot, appId, cntId, keySpec, (parameter & 1) ? 16 : 32);
      break;
  }
}

void Run(u8 operation, u8 parameter, Driver& driver, costest::Bytes* listed) {
  if (operation % kOperations >= kTagOperations) {
    RunTag(operation % kOperations - kTagOperations, parameter);
    return;
  }
  const u32 capacity = parameter * 17u;
  const u32 appId = 0x0102;
  switch (operation % kOperations) {
    case 0: {
      BlkCosDeviceInfoTag* info = nullptr;
      CosReadDeviceInfo(kSlot, &info);
      BlkCosDeviceInfoTag copy;
      CosCopyDeviceInfo(kSlot, &copy);
      break;
    }
    case 1: {
      u32 tries = 0, limit = 0, initial = 0;
      CosApduGetPinInfo(kSlot, appId, (parameter & 1) + 1, &tries, &limit, &initial);
      break;
    }
    case 2:
      Delivered(capacity, [](u8* out, u32* len) { return CosApduEnumApp(kSlot, out, len); });
      break;
    case 3: {
      BlkCosOpenAppTag record;
      CosApduOpenApp(kSlot, "APP", 3, &record);
      break;
    }
    case 4: {
      Exact out(capacity);
      CosApduGenRandom(kSlot, out.data(), capacity);
      break;
    }
    case 5: {
      Exact out(capacity);
      CosApduGenRandomChannel(kSlot, out.data(), capacity);
      break;
    }
    case 6:
      Delivered(capacity,
                [&](u8* out, u32* len) { return CosApduEnumFile(kSlot, appId, out, len); });
      break;
    case 7: {
      BlkCosFileAttrTag attr;
      CosApduGetFileInfo(kSlot, appId, "FILE", 4, &attr);
      break;
    }
    case 8:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduReadFile(kSlot, appId, "FILE", 4, 0, parameter, out, len);
      });
      break;
    case 9: {
      u32 cntId = 0;
      if (parameter & 1)
        CosApduCreateContainer(kSlot, appId, "CNT", 3, &cntId);
      else
        CosApduOpenContainer(kSlot, appId, "CNT", 3, &cntId);
      break;
    }
    case 10:
      *listed = Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduEnumContainer(kSlot, appId, out, len);
      });
      break;
    case 11: {
      BlkCosCntInfoTag info;
      CosApduGetContainerInfo(kSlot, appId, "CNT", 3, &info);
      break;
    }
    case 12:
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosApduExportCert(kSlot, appId, 5, (parameter & 1) + 1, out, len);
      });
      break;
    case 13:
      Delivered(capacity, [](u8* out, u32* len) { return CosResetCard(kSlot, out, len); });
      break;
    case 14:
      Delivered(capacity, [](u8* out, u32* len) { return CosGetSerialNumber(kSlot, out, len); });
      break;
    case 15: {
      BlkCosTokenInfoCacheTag* info = nullptr;
      if (CosGetTokenInfoCache(kSlot, driver.state(), &info) == KV_OK) CheckTokenInfo(info);
      break;
    }
    case 16: {
      BlkCosSharedAppTag* shared = driver.App();
      u32 tries = 0, limit = 0, state = 0;
      if (shared) CosGetPinInfoCached(kSlot, shared, (parameter & 1) + 1, &tries, &limit, &state);
      break;
    }
    case 17: {
      BlkCosSharedAppTag* shared = driver.App();
      BlkCosCntRecordTag* cnt = nullptr;
      BlkCosSharedCntTag* sharedCnt = nullptr;
      if (shared) CosCntLookupOrLoad(driver.ctx(), shared, "CNT", &cnt, &sharedCnt);
      break;
    }
    case 18: {
      // The token's container list decides which records stay.
      BlkCosSharedAppTag* shared = driver.App();
      if (shared && !listed->empty())
        CosSyncCntList(driver.ctx(), Driver::kAppIndex, shared,
                       reinterpret_cast<const char*>(listed->data()),
                       static_cast<u32>(listed->size()));
      break;
    }
    case 19: {
      // The PIN commands take a fresh challenge from the token first; the
      // extension's forms find the application's id in the driver's state.
      static const u8 kPin[] = {'1', '2', '3', '4', '5', '6'};
      u8 apdu[COS_APDU_BUFFER_SIZE];
      u32 apduLen = sizeof apdu;
      const u32 pinType = (parameter & 4) ? 5 : 1;
      switch (parameter & 3) {
        case 0:
          CosUnblockPinCmd(kSlot, appId, kPin, sizeof kPin, kPin, sizeof kPin);
          break;
        case 1:
          if (driver.App())
            CosExtVerifyPinCmd(kSlot, Driver::kAppIndex, pinType, kPin, sizeof kPin, apdu, &apduLen);
          break;
        case 2:
          if (driver.App())
            CosExtChangePinCmd(kSlot, Driver::kAppIndex, pinType, kPin, sizeof kPin, kPin,
                               sizeof kPin, apdu, &apduLen);
          break;
        default:
          CosApduChangePin(kSlot, appId, 1, kPin, sizeof kPin, kPin, sizeof kPin);
          break;
      }
      if (apduLen > sizeof apdu) std::abort();
      break;
    }
    case 20:
      RunKeyCommand(operation / kOperations, parameter);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  Reader in(copy.data(), copy.size());
  const u32 count = (in.Byte() & 3) + 1;
  std::vector<u8> operations;
  for (u32 i = 0; i < count; ++i) operations.push_back(in.Byte());
  const u8 parameter = in.Byte();

  costest::Token() = costest::Script();
  DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0);
  ScriptAnswers(in);
  {
    Driver driver;
    costest::Bytes listed;
    for (const u8 operation : operations) Run(operation, parameter, driver, &listed);
  }
  DevSlotSetAttr(kSlot, COS_ATTR_DEVICE_INFO, nullptr, 0);
  costest::Token() = costest::Script();
  return 0;
}
