// C_Sign through the PKCS#11 exports, with CKM_SHA256_RSA_PKCS (RSA-2048)
// and the vendor CKM_SM3_SM2, on pairs that C_GenerateKeyPair made on a
// virtual token, beside the slot layer signing the same message with the
// same container key through the entries of its function list
// (SlotGetFunctionList) that the PKCS#11 layer itself ends in: a hash object
// made, fed, finished, signed and released. The difference is the PKCS#11
// layer's own share: frame, session, key object, confirmation hook and the
// DER form of SM2 signatures. Every signature either side produces is
// verified by OpenSSL with the public key read from the token's objects (the
// modulus and exponent, the SM2 point); a bad one fails the benchmark.
//
// C_Sign also runs at 1, 4 and 16 threads on one token, each thread on a
// session of its own, with the signatures per second (items_per_second) and
// the host's CPU per signature (cpu_us_per_sig: this process's CPU time over
// the run, the token daemon's excluded); one token works one command at a
// time, so the rate should stay flat as the threads grow. Each thread's
// first signature is verified by OpenSSL after its timed loop.
//
// Build with the tests and the benchmarks, then run on the stand-in:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON   (one command line)
//   cmake --build build-bench --target bench_p11sign
//   LD_LIBRARY_PATH=build-bench/tests/vtoken/standin build-bench/bench/bench_p11sign
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KvBenchCpu.h"
#include "KvBenchRatio.h"
#include "KvHash.h"
#include "KvProfile.h"
#include "KvTestSupport.h"
#include "P11Frame.h"
#include "P11KeyObjectTestUtil.h"
#include "P11Mech.h"
#include "P11Tmpl.h"
#include "SlotFunList.h"
#include "VtBench.h"
#include "VtKeyTestUtil.h"
#include "XSlot.h"

namespace {

using Bytes = std::vector<u8>;

const std::string kSo = "87654321", kFirstUser = "123456", kUser = "246813";
const char kApp[] = "BENCHAPP";
const Bytes kMessage(300, 0x5A);

CK_MECHANISM_TYPE Sm3Sm2() { return P11VendorNumber(P11VW_CKM_SM3_SM2); }

// One pair of the token: its private-key object, its container in the slot
// layer (key spec 2) and OpenSSL's copy of its public key.
struct Pair {
  CK_OBJECT_HANDLE priv = 0;
  u32 container = 0;
  vtcos::Key publicKey;
};

// The library started on one virtual token, an application of the bench's
// own (made the profile's default) with a user PIN changed from its first
// value, a logged-in session and an RSA-2048 and an SM2 pair generated
// through C_GenerateKeyPair.
class Token {
 public:
  explicit Token(benchmark::State& state) {
    if (!runtime_.ok()) {
      error_ = "no runtime folder";
      return;
    }
    if (!kvbench::PlugVirtualToken(bench_, state)) {
      error_ = "no virtual token bench";
      return;
    }
    // The slot layer first, as the PKCS#11 layer binds it: the application
    // is made before the PKCS#11 layer looks for it.
    if (XSlotLibInit() != 0) {
      error_ = "XSlotLibInit failed";
      return;
    }
    bound_ = true;
    error_ = PrepareSlot();
    if (!error_.empty()) return;
    if (C_Initialize(nullptr) != CKR_OK) {
      error_ = "C_Initialize failed";
      return;
    }
    initialised_ = true;
    error_ = Prepare();
  }
  ~Token() {
    if (initialised_) C_Finalize(nullptr);
    if (bound_) XSlotLibFinal();
  }
  const std::string& error() const { return error_; }
  const BlkSlotFunListTag& list() const { return list_; }
  u32 slot() const { return slot_; }
  CK_SESSION_HANDLE session() const { return h_; }
  const Pair& rsa() const { return rsa_; }
  const Pair& sm2() const { return sm2_; }

 private:
  static const u8* P(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
  static u32 L(const std::string& s) { return static_cast<u32>(s.size()); }

  std::string PrepareSlot() {
    list_.u4Size = sizeof list_;
    if (SlotGetFunctionList(&list_) != 0) return "SlotGetFunctionList failed";
    u32 slots[32];
    u32 count = 0;
    if (list_.SlotList(1, slots, &count) != 0 || count != 1) return "the token was not listed";
    slot_ = slots[0];
    BlkProfileTag* profile = nullptr;
    if (LoadConfig(&profile) != 0 || profile == nullptr) return "no profile";
    // The PKCS#11 layer's objects live in an application of the bench's own
    // (the token may carry others); signing refuses a user PIN that is
    // still the first one.
    std::snprintf(profile->szDefaultAppName, sizeof profile->szDefaultAppName, "%s", kApp);
    u32 rv = list_.SlotAppCreate(slot_, profile->szDefaultAppName, P(kSo), L(kSo), 10,
                                 P(kFirstUser), L(kFirstUser), 6, 0xFF, &app_);
    if (rv == 0) rv = list_.SlotChangePin(app_, 1, P(kFirstUser), L(kFirstUser), P(kUser), L(kUser));
    if (rv != 0) return "no application with a changed user PIN: " + std::to_string(rv);
    return std::string();
  }

  std::string Prepare() {
    CK_SLOT_ID p11slots[32];
    CK_ULONG n = 32;
    std::string pin = kUser;
    if (C_GetSlotList(CK_TRUE, p11slots, &n) != CKR_OK || n != 1 ||
        C_OpenSession(p11slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_) !=
            CKR_OK ||
        C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) != CKR_OK)
      return "no logged-in session";
    if (!Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "BENCHRSA", &rsa_)) return "no RSA pair";
    if (!Generate(P11VendorNumber(P11VW_CKM_SM2_KEY_PAIR_GEN), "BENCHSM2", &sm2_))
      return "no SM2 pair";
    // The slot layer's own handle of the application verifies the PIN too.
    if (list_.SlotVerifyPin(app_, 1, P(kUser), L(kUser)) != 0) return "SlotVerifyPin failed";
    return std::string();
  }

  Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) { return p11test::AttrValue(h_, h, type); }

  // A pair in key spec 2 of the container named by the label (the default
  // ID is the label followed by "#1").
  bool Generate(CK_MECHANISM_TYPE mech, std::string label, Pair* pair) {
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    std::vector<CK_ATTRIBUTE> pt = {{CKA_VERIFY, &yes, 1}, {CKA_LABEL, &label[0], label.size()}};
    if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      pt.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
      pt.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
    }
    CK_ATTRIBUTE vt[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM m{mech, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    if (C_GenerateKeyPair(h_, &m, pt.data(), pt.size(), vt, 1, &pub, &pair->priv) != CKR_OK)
      return false;
    if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      pair->publicKey = vtcos::RsaKeyFrom(Attr(pub, CKA_MODULUS), Attr(pub, CKA_PUBLIC_EXPONENT));
    } else {
      Bytes xy = Attr(pub, P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_X)]);
      const Bytes y = Attr(pub, P11VendorNumbers[P11_VENDOR_INDEX(P11_VENDOR_WORD_CKA_SM2_Y)]);
      if (xy.size() != 32 || y.size() != 32) return false;
      xy.insert(xy.end(), y.begin(), y.end());
      pair->publicKey = vtcos::Sm2KeyFrom(xy);
    }
    return pair->publicKey != nullptr &&
           list_.SlotCntFind(app_, label.c_str(), &pair->container) == 0;
  }

  kvtest::PrivateRuntime runtime_{"kvbenchrt"};
  vt::Bench bench_;
  BlkSlotFunListTag list_{};
  bool bound_ = false;
  bool initialised_ = false;
  std::string error_;
  u32 slot_ = 0;
  u32 app_ = 0;
  CK_SESSION_HANDLE h_ = 0;
  Pair rsa_, sm2_;
};

// Made by the first benchmark that runs, kept for the others of the run.
std::unique_ptr<Token>& Shared() {
  static std::unique_ptr<Token> token;
  return token;
}

Token* TokenFor(benchmark::State& state) {
  if (!Shared()) Shared() = std::make_unique<Token>(state);
  if (!Shared()->error().empty()) {
    if (!state.error_occurred()) state.SkipWithError(Shared()->error().c_str());
    return nullptr;
  }
  return Shared().get();
}

struct Case {
  const char* name;
  bool rsa;
};
const Case kCases[] = {{"SHA256_RSA_PKCS", true}, {"SM3_SM2", false}};

// OpenSSL's verdict on a signature over kMessage: PKCS#1 v1.5 with SHA-256
// and a 2048-bit key, or SM2 with SM3 and Z of the default signer id (exactly
// one DER SEQUENCE from C_Sign, r || s from the slot layer).
bool Verifies(const Token& token, bool rsa, const Bytes& signature, bool der) {
  if (rsa)
    return signature.size() == 256 &&
           vtcos::RsaVerifiesSha256(token.rsa().publicKey.get(), kMessage, signature);
  return vtcos::Sm2Verifies(token.sm2().publicKey.get(), kMessage,
                            der ? kvtest::DerSigToRaw(signature, 32) : signature);
}

CK_RV CSign(const Token& token, bool rsa, Bytes* signature) {
  CK_MECHANISM m{rsa ? static_cast<CK_MECHANISM_TYPE>(CKM_SHA256_RSA_PKCS) : Sm3Sm2(), nullptr, 0};
  signature->assign(512, 0);
  CK_ULONG len = signature->size();
  CK_RV rv = C_SignInit(token.session(), &m, rsa ? token.rsa().priv : token.sm2().priv);
  if (rv == CKR_OK)
    rv = C_Sign(token.session(), const_cast<u8*>(kMessage.data()), kMessage.size(),
                signature->data(), &len);
  signature->resize(rv == CKR_OK ? len : 0);
  return rv;
}

u32 SlotSign(const Token& token, bool rsa, Bytes* signature) {
  const BlkSlotFunListTag& list = token.list();
  u32 hash = 0;
  u32 rv = list.SlotHashInit(token.slot(), rsa ? KV_HASH_SHA256 : KV_HASH_SM3, &hash);
  if (rv != 0) return rv;
  signature->assign(512, 0);
  u32 len = static_cast<u32>(signature->size());
  rv = list.SlotHashData(hash, kMessage.data(), static_cast<u32>(kMessage.size()), 1);
  if (rv == 0)
    rv = list.SlotCntSignHash(rsa ? token.rsa().container : token.sm2().container, 2, hash,
                              signature->data(), &len);
  list.SlotHashRelease(hash);
  signature->resize(rv == 0 ? len : 0);
  return rv;
}

void BM_CSign(benchmark::State& state, bool rsa) {
  Token* token = TokenFor(state);
  if (token == nullptr) return;
  Bytes signature;
  for (auto _ : state) {
    if (!kvbench::Check(state, CSign(*token, rsa, &signature) == CKR_OK, "C_Sign failed")) break;
    state.PauseTiming();
    const bool good = Verifies(*token, rsa, signature, !rsa);
    state.ResumeTiming();
    if (!kvbench::Check(state, good, "OpenSSL refuses a C_Sign signature")) break;
  }
}

void BM_SlotSign(benchmark::State& state, bool rsa) {
  Token* token = TokenFor(state);
  if (token == nullptr) return;
  Bytes signature;
  for (auto _ : state) {
    if (!kvbench::Check(state, SlotSign(*token, rsa, &signature) == 0, "slot signature failed"))
      break;
    state.PauseTiming();
    const bool good = Verifies(*token, rsa, signature, false);
    state.ResumeTiming();
    if (!kvbench::Check(state, good, "OpenSSL refuses a slot-layer signature")) break;
  }
}

// C_Sign from several threads, each on a session of its own. The token is
// made by a single-thread run (the first of each family).
void BM_CSignThreads(benchmark::State& state, bool rsa) {
  if (state.threads() == 1 && TokenFor(state) == nullptr) return;
  Token* token = Shared() ? Shared().get() : nullptr;
  if (token == nullptr || !token->error().empty()) {
    state.SkipWithError("no token");
    return;
  }
  CK_SESSION_HANDLE session = 0;
  if (C_OpenSession(token->slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    state.SkipWithError("C_OpenSession failed");
    return;
  }
  const double cpuStart = state.thread_index() == 0 ? kvbench::ProcessCpuUs() : 0;
  CK_MECHANISM m{rsa ? static_cast<CK_MECHANISM_TYPE>(CKM_SHA256_RSA_PKCS) : Sm3Sm2(), nullptr, 0};
  const CK_OBJECT_HANDLE key = rsa ? token->rsa().priv : token->sm2().priv;
  Bytes first, signature(512);
  for (auto _ : state) {
    CK_ULONG len = signature.size();
    CK_RV rv = C_SignInit(session, &m, key);
    if (rv == CKR_OK)
      rv = C_Sign(session, const_cast<u8*>(kMessage.data()), kMessage.size(), signature.data(),
                  &len);
    if (!kvbench::Check(state, rv == CKR_OK, "C_Sign failed")) break;
    if (first.empty()) first.assign(signature.begin(), signature.begin() + len);
    signature.resize(len);
    signature.resize(512);
  }
  const double cpuUs = state.thread_index() == 0 ? kvbench::ProcessCpuUs() - cpuStart : 0;
  state.SetItemsProcessed(state.iterations());
  // Summed over the threads (only the first measures the process), then
  // divided by all threads' signatures.
  state.counters["cpu_us_per_sig"] = benchmark::Counter(cpuUs, benchmark::Counter::kAvgIterations);
  (void)C_CloseSession(session);
  if (!first.empty() && !Verifies(*token, rsa, first, !rsa))
    state.SkipWithError("OpenSSL refuses a C_Sign signature");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<kvbench::RatioPair> pairs;
  for (const Case& c : kCases) {
    const std::string ours = std::string("C_Sign/") + c.name;
    const std::string slot = std::string("slot/") + c.name;
    benchmark::RegisterBenchmark(ours.c_str(), BM_CSign, c.rsa)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(slot.c_str(), BM_SlotSign, c.rsa)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    pairs.push_back({c.name, ours + "/real_time", slot + "/real_time"});
  }
  for (const Case& c : kCases) {
    const std::string threaded = std::string("C_Sign_threads/") + c.name;
    benchmark::RegisterBenchmark(threaded.c_str(), BM_CSignThreads, c.rsa)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Threads(1)
        ->Threads(4)
        ->Threads(16);
  }
  const int rv = kvbench::RunWithRatios(argc, argv, pairs);
  Shared().reset();
  return rv;
}
