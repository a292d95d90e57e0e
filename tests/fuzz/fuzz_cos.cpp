// Fuzz target: the card-OS driver's parsers of token answers, fed through
// the scripted token of the command-layer suites (the device slot's
// transmit and control exchange, wrapped at link time): device information
// and the token information built from it, PIN information, application,
// file and container lists and records, file and certificate reads, random
// numbers, the answer-to-reset, the driver state that the answers fill
// (applications, containers, the container list, the user PIN's tries that
// VERIFY's status leaves, the PIN-cache record read back from the shared
// state and the kept fingerprint list), the key answers (key pairs
// generated, public keys read into the 1036-byte public-key form alone, RSA
// and SM2 signatures and SM2 cipher records), the fingerprint list and state,
// the remote-authentication parameters, applications created, described and
// listed with the slot layer's check of that list, and the answers of the
// 80 33 tag commands (PIN state, key information, objects, key generation,
// private-key operations, session-key handles, the media id, the three
// commands of a 4096-bit enveloped import).
//
// Input: a count byte (low two bits plus one operations), that many
// operation bytes, a parameter byte, then the token's answers one after the
// other, each a status byte (0: 9000; 0xFE: a transport that misreports the
// length; other values pick a status word), a big-endian u16 length and the
// data. An operation byte of 20 modulo 37 runs a key command, chosen by the
// byte divided by 37; 27 to 36 modulo 37 run the tag commands.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CosApdu.h"
#include "CosApduFp.h"
#include "CosApduTag.h"
#include "CosContext.h"
#include "CosFunList.h"
#include "CosObjectFiles.h"
#include "CosPinCmd.h"
#include "CosScriptedToken.h"
#include "CosServices.h"
#include "KvDevSlot.h"
#include "KvFuzzInput.h"
#include "SlotAppInternal.h"
#include "SlotServices.h"

namespace {

using costest::kSlot;
using kvfuzz::Exact;
using kvfuzz::Reader;

constexpr u32 kOperations = 37;
constexpr u32 kTagOperations = 27;  // operations from here on are tag commands
// Answers left for commands the input did not script: no operation sends
// that many, and each ends the command with a status word.
constexpr u32 kSpareAnswers = 32;
// 6985 among them: a command refused because the application it needs is
// not open, which opens the token's applications again.
constexpr u32 kStatusWords[] = {0x6A88, 0x6A94, 0x6E02, 0x6986, 0x6FF2, 0x6A82, 0x6982,
                                0x63C3, 0x6D00, 0x6F00, 0x6100, 0x6AA6, 0x6985};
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

// The fingerprint and remote-authentication answers: the list into records
// of the number the parameter picks (exactly that many), the state, the
// remote parameters under the output-buffer rule, the two verifications.
void RunFingerprint(u8 parameter) {
  const u32 appId = 0x0102;
  switch (parameter & 3) {
    case 0: {
      const u32 capacity = parameter >> 4;
      Exact records(capacity * static_cast<u32>(sizeof(BlkCosFpListTag)));
      u32 count = capacity;
      const u32 rv =
          CosApduFpEnum(kSlot, appId, (parameter & 4) ? COS_FP_KIND_ALL : 1, parameter & 8,
                        reinterpret_cast<BlkCosFpListTag*>(records.data()), &count);
      if (rv == KV_OK && count > capacity) std::abort();
      if (rv == KV_OK) {
        const auto* list = reinterpret_cast<const BlkCosFpListTag*>(records.data());
        for (u32 i = 0; i < count; ++i)
          if (list[i].u1Count > COS_FP_LIST_ENTRIES) std::abort();
      }
      break;
    }
    case 1: {
      u32 second = 0, first = 0, flag = 0;
      CosApduFpGetState(kSlot, appId, 1, parameter & 4, &second, &first, &flag);
      break;
    }
    case 2: {
      static const u8 kData[] = {0x11, 0x22, 0x33};
      u8 key[COS_REMOTE_PUBKEY_SIZE];
      Delivered(parameter >> 2, [&](u8* out, u32* len) {
        return CosApduGetRemoteAuthParam(kSlot, appId, kData, sizeof kData, out, len, key);
      });
      break;
    }
    default: {
      static const u8 kHmac[COS_FP_HMAC_DATA_SIZE] = {};
      CosApduFpVerify(kSlot, appId, 1, parameter & 4);
      CosApduFpVerifyHmac(kSlot, appId, 1, 0x80000002u, kHmac, sizeof kHmac);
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
      // Three commands; each status word ends the import where it stands.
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
      // A size taken is one that the file commands reach: callers allocate
      // by it.
      BlkCosFileAttrTag attr;
      if (CosApduGetFileInfo(kSlot, appId, "FILE", 4, &attr) == KV_OK &&
          attr.u4FileSize > COS_FILE_SIZE_MAX)
        std::abort();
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
      if (!shared) break;
      if (!(parameter & 2)) {
        CosGetPinInfoCached(kSlot, shared, (parameter & 1) + 1, &tries, &limit, &state);
        break;
      }
      // VERIFY of the user PIN and the mirror its status leaves; then a
      // cache record whose length word another process wrote.
      static const u8 kUserPin[] = {'1', '2', '3', '4', '5', '6'};
      CosVerifyPin(kSlot, Driver::kAppIndex, 1, kUserPin, sizeof kUserPin);
      CosGetPinInfo(kSlot, Driver::kAppIndex, 1, &limit, &tries, &state);
      std::memcpy(shared->au1PinCache1, &capacity, sizeof capacity);
      u8 record[COS_PIN_CACHE_SIZE];
      if (CosPinCacheGet(kSlot, Driver::kAppIndex, 1, 2, record) == KV_OK &&
          (capacity > 64 || capacity % 8 != 0))
        std::abort();
      // The fingerprint PIN's state and, on a fingerprint token, the list of
      // fingers that clearing the security state reads and keeps.
      CosGetPinInfo(kSlot, Driver::kAppIndex, (parameter & 4) ? 6 : 7, &limit, &tries, &state);
      CosClearSecureState(kSlot, Driver::kAppIndex);
      for (const BlkCosSharedFpTag& list : driver.state()->astFp)
        if (list.u1Count > COS_FP_ENTRIES) std::abort();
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
    case 21: {
      // Every text of the record within its field, whatever the token sent.
      BlkTokenInfoTag info;
      if (CosGetTokenInfo(kSlot, &info) == KV_OK &&
          (info.u4LabelLen > sizeof info.achLabel || info.u4SerialLen > sizeof info.achSerial ||
           info.u4ManufacturerLen > sizeof info.achManufacturer ||
           info.u4IssuerLen > sizeof info.achIssuer || info.u4Size != sizeof info))
        std::abort();
      break;
    }
    case 22:
      Delivered(capacity, [](u8* out, u32* len) { return CosGetMediaId(kSlot, out, len); });
      break;
    case 23: {
      static const u8 kCommand[] = {0x80, 0xCA, 0x00, 0x00, 0x00, 0x00, 0x00};
      Delivered(capacity, [&](u8* out, u32* len) {
        return CosSendApdu(kSlot, parameter & 1, kCommand, sizeof kCommand, out, len);
      });
      break;
    }
    case 24:
      RunFingerprint(parameter);
      break;
    case 25: {
      // Created (after the token information, when it is stale) and opened;
      // then described from what the opening answered.
      static const u8 kPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
      u32 index = 0;
      const char* name = (parameter & 1) ? "NEW" : "OTHER";
      CosSetParamEx4(kSlot, (parameter >> 1) & 1);
      if (CosAppCreate(kSlot, name, kPin, sizeof kPin, 10, kPin, 6, 6, 0xFF, &index) == KV_OK) {
        u8 info[49];
        if (CosAppGetInfo(kSlot, index, info) != KV_OK) std::abort();
        if (info[8 + 32] != 0) std::abort();
        CosAppClose(kSlot, index);
      }
      break;
    }
    case 26: {
      const costest::Bytes list =
          Delivered(8449, [](u8* out, u32* len) { return CosAppEnum(kSlot, out, len); });
      Delivered(capacity, [&](u8* out, u32* len) {
        return SlotAppListClean(list.data(), static_cast<u32>(list.size()), out, len);
      });
      break;
    }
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
