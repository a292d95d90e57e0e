// The token side of the HID class-1 frames: one feature report per frame,
// the report id naming the frame size; status frames while the token is
// busy; the transport session: the host's RSA-1024 modulus in, a frame key
// (two-key 3DES, ECB) and session id back under it.
#include <libusb.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <deque>
#include <stdexcept>

#include "VtFaultSwitch.h"
#include "VtTokenFramings.h"

namespace vt {

namespace {

constexpr uint8_t kTypeStatus = 0x00;
constexpr uint8_t kTypeApdu = 0x04;
constexpr uint8_t kTypeData = 0x08;
constexpr uint8_t kTypeSetup = 0x20;
constexpr uint8_t kTypeSecure = 0x24;
constexpr uint8_t kTypeUnknown = 0x30;  // what a token says to a session it does not know
constexpr uint8_t kAnswerReport = 51;
constexpr uint8_t kBeyondAnswerReport = 52;
constexpr std::size_t kModulus = 128;
constexpr uint8_t kBusyPolls = 10;  // in 5 ms steps

// Frame size of a report id: 8-byte steps to 272, then 64, 128 and 256-byte
// steps up to 528, 1040 and 4112.
std::size_t FrameSize(uint8_t id) {
  if (id >= 1 && id <= 34) return id * 8u;
  if (id >= 35 && id <= 38) return 272 + (id - 34u) * 64;
  if (id >= 39 && id <= 42) return 528 + (id - 38u) * 128;
  if (id >= 43 && id <= 54) return 1040 + (id - 42u) * 256;
  return 0;
}

// The smallest frame for a payload: its report id and size.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  for (uint8_t id = 1; id <= 54; ++id) {
    const std::size_t size = FrameSize(id);
    if (size < payload.size() + 3) continue;
    std::vector<uint8_t> frame(size, 0);
    frame[0] = id;
    frame[1] = static_cast<uint8_t>(size - payload.size() - 3);
    frame[2] = type;
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    return frame;
  }
  throw std::length_error("answer beyond the largest frame");
}

std::vector<uint8_t> StatusFrame(uint8_t unit, uint8_t count, uint8_t state) {
  std::vector<uint8_t> frame(8, 0);
  frame[0] = 1;
  frame[1] = 0;
  frame[2] = kTypeStatus;
  frame[5] = unit;
  frame[6] = count;
  frame[7] = state;
  return frame;
}

// Two-key 3DES in ECB, no padding.
std::vector<uint8_t> Des3(const uint8_t key[16], const std::vector<uint8_t>& in, bool encrypt) {
  std::vector<uint8_t> out(in.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("3DES failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The raw RSA public operation with exponent 65537 (RFC 8017 section 5.1.1).
std::vector<uint8_t> RsaPublic(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& block) {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  std::vector<uint8_t> out(modulus.size());
  size_t outLength = out.size();
  bool ok = n && e && build && fromData && BN_set_word(e, RSA_F4) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
            EVP_PKEY_fromdata_init(fromData) == 1 &&
            EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* encrypt = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  ok = ok && encrypt && EVP_PKEY_encrypt_init(encrypt) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_NO_PADDING) == 1 &&
       EVP_PKEY_encrypt(encrypt, out.data(), &outLength, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(encrypt);
  EVP_PKEY_free(key);
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  if (!ok || outLength != modulus.size()) throw std::runtime_error("RSA failed");
  return out;
}

class HidClass1Framing : public IVtFraming {
 public:
  HidClass1Framing(VtToken& token, bool session) : token_(token), sessionAllowed_(session) {}

  int Control(const VtSetup& setup, const std::vector<uint8_t>& out,
              std::vector<uint8_t>* in) override {
    if ((setup.value >> 8) != 0x03) return LIBUSB_ERROR_PIPE;
    if (setup.requestType == 0x21 && setup.request == 0x09) {
      const uint8_t id = static_cast<uint8_t>(setup.value);
      if (out.size() < 8 || out[0] != id || FrameSize(id) != out.size()) return LIBUSB_ERROR_PIPE;
      Take(out);
      return static_cast<int>(out.size());
    }
    if (setup.requestType == 0xA1 && setup.request == 0x01) {
      if (static_cast<uint8_t>(setup.value) != kAnswerReport) return LIBUSB_ERROR_PIPE;
      if (frames_.empty() && working_) Collect(true);
      if (frames_.empty() && working_) {
        *in = StatusFrame(3, kBusyPolls, 0x60);  // at work: ask again in 50 ms
      } else if (frames_.empty()) {
        in->assign(8, 0);
      } else {
        *in = std::move(frames_.front());
        frames_.pop_front();
      }
      return static_cast<int>(in->size());
    }
    return LIBUSB_ERROR_PIPE;
  }
  int DataOut(uint8_t, const std::vector<uint8_t>&) override { return LIBUSB_ERROR_PIPE; }
  int DataIn(uint8_t, uint32_t, std::vector<uint8_t>*) override { return LIBUSB_ERROR_PIPE; }
  void Reset() override {
    frames_.clear();
    held_.clear();
    session_ = false;
    working_ = false;
  }
  bool InjectFault(Fault fault, uint8_t target, uint32_t count) override {
    if (fault != Fault::kBusy && fault != Fault::kErrorStatus && fault != Fault::kOversizedLength)
      return false;
    faults_.Add(fault, target, count);
    return true;
  }

 private:
  void Take(const std::vector<uint8_t>& frame) {
    frames_.clear();  // a new frame: answers left unread go
    working_ = false;
    const std::size_t pad = frame[1];
    if (pad + 3 > frame.size()) {
      frames_.push_back(Frame(kTypeUnknown, {}));
      return;
    }
    const std::vector<uint8_t> content(frame.begin() + 3, frame.end() - static_cast<long>(pad));
    switch (frame[2]) {
      case kTypeData:
        frames_.push_back(Frame(kTypeData, token_.state().Atr()));
        return;
      case kTypeApdu:
        Run(content, false);
        return;
      case kTypeSetup:
        Setup(content);
        return;
      case kTypeSecure:
        Secure(frame, content.size());
        return;
      default:
        frames_.push_back(Frame(kTypeUnknown, {}));
    }
  }

  // A plain or opened APDU: GET RESPONSE fetches an answer held back while
  // the token was busy.
  void Run(const std::vector<uint8_t>& apdu, bool secure) {
    std::vector<uint8_t> answer;
    if (IsGetResponse(apdu) && !held_.empty()) {
      answer.swap(held_);
    } else {
      held_.clear();  // a new command: the held answer was never fetched
      uint8_t code = 0;
      if (faults_.Take(Fault::kErrorStatus, &code)) {
        frames_.push_back(StatusFrame(0, code, 0x00));
        return;
      }
      ticket_ = token_.Start(apdu);
      working_ = true;
      secureAnswer_ = secure;
      Collect(false);
      return;
    }
    AnswerFrame(answer, secure);
  }

  // The answer once the token has it. One that comes after the host's polls
  // (or after the busy switch's frames) is announced as ready and handed to
  // the GET RESPONSE that follows.
  void Collect(bool polled) {
    std::vector<uint8_t> answer;
    if (!token_.TakeAnswer(ticket_, &working_, &answer)) return;
    if (!polled && !faults_.Pending(Fault::kBusy)) return AnswerFrame(answer, secureAnswer_);
    for (uint32_t busy = faults_.TakeAll(Fault::kBusy); busy > 0; --busy)
      frames_.push_back(StatusFrame(3, 1, 0x60));  // 5 ms
    frames_.push_back(StatusFrame(0, 0, 0xC0));
    held_ = std::move(answer);
  }

  void AnswerFrame(const std::vector<uint8_t>& answer, bool secure) {
    std::vector<uint8_t> frame = secure ? SealedFrame(answer) : Frame(kTypeApdu, answer);
    if (faults_.Take(Fault::kOversizedLength)) {
      frame.resize(FrameSize(kBeyondAnswerReport), 0);
      frame[0] = kBeyondAnswerReport;
    }
    frames_.push_back(std::move(frame));
  }

  void Setup(const std::vector<uint8_t>& content) {
    held_.clear();
    if (!sessionAllowed_ || content.size() < 1 + kModulus) {
      frames_.push_back(Frame(kTypeApdu, {0x6D, 0x00}));
      return;
    }
    const std::vector<uint8_t> modulus(content.begin() + 1, content.begin() + 1 + kModulus);
    // 00 02, nonzero random filler, 00, then session id and key in the last
    // 20 bytes (PKCS#1 v1.5 encryption block form).
    std::vector<uint8_t> block(kModulus, 0);
    block[1] = 0x02;
    // A failing generator refuses the set-up rather than spinning on zeros.
    bool random = true;
    for (std::size_t i = 2; random && i < 107; ++i) {
      do {
        random = RAND_bytes(&block[i], 1) == 1;
      } while (random && block[i] == 0);
    }
    do {
      random = random && RAND_bytes(sessionId_, sizeof sessionId_) == 1;
    } while (random && !sessionId_[0] && !sessionId_[1] && !sessionId_[2] && !sessionId_[3]);
    random = random && RAND_bytes(key_, sizeof key_) == 1;
    if (!random) {
      frames_.push_back(Frame(kTypeApdu, {0x6F, 0x00}));
      return;
    }
    std::copy(sessionId_, sessionId_ + 4, block.begin() + 108);
    std::copy(key_, key_ + 16, block.begin() + 112);
    session_ = true;
    std::vector<uint8_t> payload = {0x00};
    const std::vector<uint8_t> sealed = RsaPublic(modulus, block);
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    frames_.push_back(Frame(kTypeSetup, payload));
  }

  void Secure(const std::vector<uint8_t>& frame, std::size_t contentLength) {
    const std::size_t pad = frame[1];
    if (!session_ || contentLength < 13 || !std::equal(sessionId_, sessionId_ + 4, frame.begin() + 4)) {
      frames_.push_back(Frame(kTypeUnknown, {}));
      return;
    }
    const std::vector<uint8_t> cipher(frame.begin() + 8, frame.end() - static_cast<long>(pad));
    if (cipher.size() % 8 != 0 || frame[3] > 7 || frame[3] >= cipher.size()) {
      frames_.push_back(Frame(kTypeUnknown, {}));
      return;
    }
    std::vector<uint8_t> apdu = Des3(key_, cipher, false);
    apdu.resize(apdu.size() - frame[3]);
    Run(apdu, true);
  }

  std::vector<uint8_t> SealedFrame(const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> plain = answer;
    const uint8_t pad = static_cast<uint8_t>((8 - plain.size() % 8) % 8);
    if (pad) {
      plain.push_back(0x80);
      plain.resize(plain.size() + pad - 1, 0);
    }
    std::vector<uint8_t> payload = {pad, sessionId_[0], sessionId_[1], sessionId_[2], sessionId_[3]};
    const std::vector<uint8_t> cipher = Des3(key_, plain, true);
    payload.insert(payload.end(), cipher.begin(), cipher.end());
    return Frame(kTypeSecure, payload);
  }

  VtToken& token_;
  const bool sessionAllowed_;
  VtFaultSwitches faults_;
  bool session_ = false;
  uint8_t sessionId_[4] = {};
  uint8_t key_[16] = {};
  uint64_t ticket_ = 0;        // the command the token works on
  bool working_ = false;       // its answer is still to come
  bool secureAnswer_ = false;  // it came through the transport session
  std::vector<uint8_t> held_;                // answer waiting for GET RESPONSE
  std::deque<std::vector<uint8_t>> frames_;  // answer frames still to go
};

}  // namespace

std::unique_ptr<IVtFraming> MakeHidClass1Framing(VtToken& token, bool session) {
  return std::make_unique<HidClass1Framing>(token, session);
}

}  // namespace vt
