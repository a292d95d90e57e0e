// Fuzz target: the session-key, symmetric and key-agreement commands over
// token answers. The scripted token of the command-layer suites answers (the
// device slot's transmit and control exchange, wrapped at link time). Every
// command that reads an answer is run with outputs of exactly the size the
// caller gives, so that ASan sees any copy past them: wrapped keys, the ECC
// cipher record of the SM2 export (the room of 33 cipher bytes the driver
// gives it), the data steps' outputs, the temporary key records and the
// handles.
//
// Input: an operation byte, an output-length byte, then the token's answers
// one after the other, each a status byte (0: 9000; other values pick a
// status word), a big-endian u16 length and the data.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CosApdu.h"
#include "CosScriptedToken.h"
#include "KvFuzzInput.h"

namespace {

using costest::kSlot;
using kvfuzz::Reader;

constexpr u32 kSm4 = 1024;
constexpr u32 kOperations = 9;
constexpr u32 kStatusWords[] = {0x6A88, 0x6982, 0x6A80, 0x6985};

void ScriptAnswers(Reader& in) {
  costest::Script& token = costest::Token();
  while (!in.Empty()) {
    const u8 status = in.Byte();
    costest::Reply reply = costest::Ok(in.Take(in.Be16()));
    if (status != 0) reply.sw = static_cast<u16>(kStatusWords[status % 4]);
    token.replies.push_back(std::move(reply));
  }
  token.replies.push_back(costest::Sw(0x6F00));
}

BlkAsymKeyTag Key(u32 alg) {
  BlkAsymKeyTag key{};
  key.u4AlgId = alg;
  if (alg == KV_ASYM_RSA) {
    key.u4KeyLen = 256;
    key.key.rsa.u4ExpLen = 3;
  } else {
    key.u4KeyLen = 32;
  }
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, static_cast<u32>(size));
  const u32 op = in.Byte() % kOperations;
  const u32 room = in.Byte();
  costest::Token() = costest::Script();
  ScriptAnswers(in);

  std::vector<u8> out(room);
  u8* buffer = room ? out.data() : nullptr;
  u32 len = room;
  u32 handle = 0;
  const BlkAsymKeyTag rsa = Key(KV_ASYM_RSA);
  const BlkAsymKeyTag sm2 = Key(KV_ASYM_SM2);
  const u8 bytes[32] = {};
  auto temp = std::make_unique<BlkAsymKeyTag>();
  BlkCosAgreeParamTag param{};
  param.u4AlgId = kSm4;
  param.pPublicKey = &sm2;
  param.pTempKey = &sm2;
  switch (op) {
    case 0:
      (void)CosApduRsaExportSessionKey(kSlot, 1, 2, kSm4, 0, &rsa, &handle, buffer, &len);
      break;
    case 1: {
      std::vector<u8> record(COS_ECC_EXPORT_RECORD);
      (void)CosApduEccExportSessionKey(kSlot, 1, 2, kSm4, 0, &sm2, &handle, record.data(),
                                       COS_ECC_EXPORT_RECORD);
      break;
    }
    case 2:
      if (room >= COS_ECC_CIPHER_RECORD_MIN || room == 0) {
        std::vector<u8> record(COS_ECC_CIPHER_RECORD_MIN + room);
        u32 answered = 0;
        (void)CosApduEccExportKey(kSlot, 1, 2, 3, &sm2, record.data(), static_cast<u32>(record.size()), &answered);
      }
      break;
    case 3:
      (void)CosApduRsaExportKey(kSlot, 1, 2, 3, &rsa, out.data(), &len);
      break;
    case 4:
      (void)CosApduImportSessionKey(kSlot, 1, 2, kSm4, 0, bytes, 16, &handle);
      (void)CosApduSetSymmKey(kSlot, 1, 2, kSm4, 0, bytes, 16, &handle);
      break;
    case 5:
      (void)CosApduEncryptUpdate(kSlot, 1, 2, 3, bytes, 16, buffer, &len);
      len = room;
      (void)CosApduDecryptFinal(kSlot, 1, 2, 3, nullptr, 0, buffer, &len);
      break;
    case 6:
      (void)CosApduMacFinal(kSlot, 1, 2, 3, bytes, 16, buffer, &len);
      break;
    case 7:
      (void)CosApduGenAgreementData(kSlot, 1, 2, kSm4, 0, bytes, 16, &handle, temp.get());
      (void)CosApduGenAgreementDataAndKey(kSlot, 1, 2, &param, &handle, temp.get());
      break;
    default:
      (void)CosApduGenAgreementKey(kSlot, 1, 2, 5, &param, &handle);
      (void)CosApduDigestFinal(kSlot, bytes, 16, buffer, &len);
      break;
  }
  costest::Token() = costest::Script();
  return 0;
}
