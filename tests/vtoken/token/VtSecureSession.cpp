// Secure session of the virtual token, on OpenSSL directly: the token's side
// of the key exchanges (SM2 modes 4 and 6, RSA modes 2, 3 and 5) signed with
// the device keys, and the opening of wrapped commands and sealing of their
// answers under the session key. Sessions are kept by session id, several at
// once (one per host process and slot); an unknown session id or a wrapped
// command that does not open answers 6FFF.
#include "VtSecureSession.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "VtCipher.h"
#include "VtDeviceKeys.h"
#include "VtPkey.h"

namespace vt {

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kSwLost = 0x6FFF;
// Starting status of each key exchange step. It gives way to kSwOk only once the answer is built,
// so an early return refuses with no data.
constexpr uint16_t kSwRefused = 0x6A80;

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

bool Ecb(bool sm4, bool encrypt, const Bytes& key, const Bytes& in, Bytes* out) {
  return VtEcb(sm4, encrypt, key, in, out);
}

// Open compares the result with the last four bytes of a command, so only a four-byte MAC can
// match there.
Bytes Mac(bool sm4, const Bytes& key, const Bytes& data) { return VtCbcMac(sm4, key, data); }

// Reads 128 bytes without a length of its own, so callers check the message size first. The
// exponent is fixed at 65537, and leaving out d makes this a public key.
Pkey RsaPublic(const uint8_t* modulus) {
  return RsaFromParts(Bytes(modulus, modulus + 128), {0x01, 0x00, 0x01});
}

// A fresh 1024-bit token key and its modulus; null on failure.
Pkey NewRsa1024(Bytes* modulus) {
  Pkey key = NewRsaKey(1024);
  if (key) *modulus = RsaModulus(key.get());
  // The size test keeps the fixed offsets used later, such as 82 and 97, inside the modulus.
  // std::move is needed because the conditional would otherwise copy key, which a unique_ptr
  // forbids.
  return key && modulus->size() == 128 ? std::move(key) : nullptr;
}

Bytes Random(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Each byte is widened before the shift, so a top byte of 80 or more does not reach the sign bit
// of an int.
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Carries state from a command to its answer: Open sets current_ and tag_, OpenCommand raises
// sealing_, and SealResponse uses them and lowers sealing_. Commands therefore have to go through
// one at a time, each answered before the next is opened.
class VtSecureSession : public IVtSecureLayer {
 public:
  bool OpenCommand(const VtApdu& received, VtCardState&, VtApdu* command,
                   VtResponse* refusal) override {
    // Cleared first, so a wrapped command whose answer was never sealed cannot cause a later plain
    // answer to be encrypted.
    sealing_ = false;
    if (received.cla == 0x80 && received.ins == 0x33 && received.p1 == 0x4B && received.p2 == 0x4E) {
      *refusal = KeyExchange(received.data);
      // False is no failure here: the layer answers the key exchange itself, and this sends that
      // answer back instead of running a command.
      return false;
    }
    if (received.cla == 0x80 && received.ins == 0x33 && received.p1 == 0x53 && received.p2 == 0x4D) {
      if (!Open(received.data, command)) {
        refusal->data.clear();
        refusal->sw = kSwLost;
        return false;
      }
      // Set after Open, which fills command from the decrypted text.
      command->secured = true;
      sealing_ = true;
      return true;
    }
    *command = received;
    return true;
  }

  VtResponse SealResponse(const VtApdu&, VtCardState&, const VtResponse& answer) override {
    if (!sealing_) return answer;
    sealing_ = false;
    const size_t block = current_.sm4 ? 16 : 8;
    // Zero bytes needed to fill the last block; the 3 counts the q byte and the two status bytes.
    // With 16-byte blocks, 5 data bytes give 8 % 16 = 8 and q = 8. For 13 data bytes the outer
    // modulo turns 16 into 0.
    const size_t q = (block - (answer.data.size() + 3) % block) % block;
    Bytes text = {static_cast<uint8_t>(q)};
    text.insert(text.end(), answer.data.begin(), answer.data.end());
    // The real status word travels inside the cipher, after the data; the outer one stays as a
    // fresh VtResponse has it.
    text.push_back(static_cast<uint8_t>(answer.sw >> 8));
    text.push_back(static_cast<uint8_t>(answer.sw));
    text.insert(text.end(), q, 0);
    Bytes cipher;
    VtResponse sealed;
    Ecb(current_.sm4, true, current_.key, text, &cipher);
    if (current_.mac) {
      sealed.data = {0x00, 0x00};
      sealed.data.insert(sealed.data.end(), tag_.begin(), tag_.end());
      sealed.data.insert(sealed.data.end(), cipher.begin(), cipher.end());
      // The MAC covers the two zero bytes, the tag copied from the command and the cipher, which
      // binds the answer to its command.
      const Bytes mac = Mac(current_.sm4, current_.key, sealed.data);
      sealed.data.insert(sealed.data.end(), mac.begin(), mac.end());
    } else {
      sealed.data = cipher;
    }
    Shorten(&sealed.data);
    return sealed;
  }

  VtResponse SealAgain(VtCardState& state, const VtResponse& answer) override {
    // SealResponse lowered the flag after the first answer, so it is raised again; current_ and
    // tag_ still hold what Open last left. With no sessions the answer goes out plain.
    sealing_ = !sessions_.empty();
    return SealResponse(VtApdu{}, state, answer);
  }

  bool InjectFault(Fault fault, uint8_t target, uint32_t count) override {
    switch (fault) {
      case Fault::kDropSessions:
        sessions_.clear();
        return true;
      case Fault::kCorruptSignature:
        // Added to what is left, so two calls with a count of 1 spoil two signatures; the device
        // key number below is replaced instead.
        corrupt_ += count;
        return true;
      case Fault::kShortAnswer:
        short_ += count;
        return true;
      case Fault::kDeviceKeyNumber:
        keyNumber_ = target;
        return true;
      default:
        return false;
    }
  }

  // Also drops a half-done mode 2 exchange. The fault counters and the device key number stay, so
  // faults set before a reset still apply after it.
  void Reset() override {
    sessions_.clear();
    pending_.reset();
  }

 private:
  struct Session {
    Bytes key;
    bool sm4 = false;
    bool mac = false;
  };

  void Shorten(Bytes* answer) {
    // A count is spent only when there is a byte to drop, so a refusal without data does not use
    // up the fault.
    if (short_ > 0 && !answer->empty()) {
      --short_;
      answer->pop_back();
    }
  }

  // A new session of the given cipher; its id (4 bytes) and key.
  Bytes NewSession(bool sm4, bool mac) {
    Bytes idAndKey;
    do {
      // One draw gives 4 bytes of id and 16 of key. An id already in use is drawn again, as the
      // assignment below would overwrite the live session.
      idAndKey = Random(20);
    } while (sessions_.count(Be32(idAndKey.data())));
    Session session;
    session.key.assign(idAndKey.begin() + 4, idAndKey.end());
    session.sm4 = sm4;
    session.mac = mac;
    sessions_[Be32(idAndKey.data())] = session;
    return idAndKey;
  }

  VtResponse KeyExchange(const Bytes& data) {
    VtResponse answer;
    answer.sw = kSwRefused;
    // The four sizes differ, so at most one exchange runs: 68 is a 4-byte head and an SM2 point,
    // 132 a head and a 1024-bit modulus, 260 a head, modulus and signature. Anything else keeps
    // the refusal.
    if (data.size() == 68 && data[0] == 0x02) answer = Sm2Exchange(data);
    if (data.size() == 132 && data[0] == 0x02) answer = RsaSignedExchange(data);
    if (data.size() == 12 && Be32(data.data()) == 1) answer = RsaFirst(data);
    if (data.size() == 260 && data[0] == 0x01) answer = RsaSecond(data);
    Shorten(&answer.data);
    return answer;
  }

  VtResponse Sm2Exchange(const Bytes& data) {
    VtResponse answer;
    answer.sw = kSwRefused;
    const bool mac = data[1] != 0;
    // The key number set by InjectFault counts only in the MAC variant; otherwise key 0 signs. The
    // % 3 keeps the index between 0 and 2.
    const uint8_t number = mac ? keyNumber_ : 0;
    Pkey device = LoadPem(kDeviceSm2Pem[number % 3]);
    Pkey host = Sm2Public(data.data() + 4);
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    Pkey token(raw);
    if (!device || !host || !token) return answer;
    Bytes content = {0x00, 0x01, 0x00, 0x00};
    const Bytes point = Sm2Point(token.get());
    content.insert(content.end(), point.begin(), point.end());
    Bytes deviceSig = Sm2SignDigest(device.get(), Digest(EVP_sm3(), content));
    if (corrupt_ > 0 && !deviceSig.empty()) {
      --corrupt_;
      // The bit flips before the answer is put together, so the token signature below covers the
      // changed bytes and only the device signature fails to verify.
      deviceSig[10] ^= 0x01;
    }
    const Bytes idAndKey = NewSession(true, mac);
    const Bytes cipher = Sm2Encrypt(host.get(), idAndKey);
    if (point.size() != 64 || deviceSig.size() != 64 || cipher.size() != 116) return answer;
    Bytes out;
    if (mac) out = {0x00, 0x00, 0x00, number};
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), deviceSig.begin(), deviceSig.end());
    out.insert(out.end(), cipher.begin(), cipher.end());
    Bytes transcript = data;
    transcript.insert(transcript.end(), out.begin(), out.end());
    // Signs the request followed by the answer so far, MAC prefix included, which ties the answer
    // to this host message. The whole answer is 68 + 64 + 116 + 64 = 312 bytes, or 316 with the
    // prefix.
    const Bytes tokenSig = Sm2SignDigest(token.get(), Digest(EVP_sm3(), transcript));
    if (tokenSig.size() != 64) return answer;
    out.insert(out.end(), tokenSig.begin(), tokenSig.end());
    answer.data = out;
    answer.sw = kSwOk;
    return answer;
  }

  VtResponse RsaSignedExchange(const Bytes& data) {
    VtResponse answer;
    answer.sw = kSwRefused;
    const bool mac = data[1] != 0;
    const uint8_t number = mac ? keyNumber_ : 0;
    Pkey device = LoadPem(kDeviceRsa1024Pem[number % 3]);
    Pkey host = RsaPublic(data.data() + 4);
    Bytes tokenN;
    Pkey token = NewRsa1024(&tokenN);
    if (!device || !host || !token) return answer;
    static const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    // The block is padded by hand because it carries part of the token modulus behind the hash: 2
    // + 8 + 1 + 15 + 20 + 82 = 128 bytes, the full length that the unpadded RSA operation needs.
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), 8, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), kSha1Info.begin(), kSha1Info.end());
    const Bytes hashN = Digest(EVP_sha1(), tokenN);
    block.insert(block.end(), hashN.begin(), hashN.end());
    block.insert(block.end(), tokenN.begin(), tokenN.begin() + 82);
    Bytes signedBlock = RsaPrivate(device.get(), block, RSA_NO_PADDING, nullptr);
    if (corrupt_ > 0 && !signedBlock.empty()) {
      --corrupt_;
      signedBlock[10] ^= 0x01;
    }
    // The remaining 46 bytes of the token modulus go encrypted to the host together with the id
    // and key: 46 + 20 = 66 bytes, within the 117 that RsaPublicEncrypt can take at 1024 bits.
    Bytes secret(tokenN.begin() + 82, tokenN.end());
    const Bytes idAndKey = NewSession(false, mac);
    secret.insert(secret.end(), idAndKey.begin(), idAndKey.end());
    const Bytes hostBlock = RsaPublicEncrypt(host.get(), secret);
    if (signedBlock.size() != 128 || hostBlock.size() != 128) return answer;
    Bytes out;
    if (mac) out = {0x00, 0x00, 0x00, number};
    out.insert(out.end(), signedBlock.begin(), signedBlock.end());
    out.insert(out.end(), hostBlock.begin(), hostBlock.end());
    Bytes transcript = data;
    transcript.insert(transcript.end(), out.begin(), out.end());
    const Bytes tokenSig =
        RsaPrivate(token.get(), Digest(EVP_sha1(), transcript), RSA_PKCS1_PADDING, EVP_sha1());
    out.insert(out.end(), tokenSig.begin(), tokenSig.end());
    answer.data = out;
    answer.sw = kSwOk;
    return answer;
  }

  // Mode 2, first message: the token key N endorsed by a device key (the
  // 2048-bit key, or 1024-bit key 0 when the device key number is set).
  VtResponse RsaFirst(const Bytes& data) {
    VtResponse answer;
    answer.sw = kSwRefused;
    // A new first message drops an exchange left half done, even if this one then fails.
    pending_.reset();
    const bool wide = keyNumber_ == 0;
    Pkey device = LoadPem(wide ? kDeviceRsa2048Pem : kDeviceRsa1024Pem[0]);
    Bytes tokenN;
    Pkey token = NewRsa1024(&tokenN);
    if (!device || !token) return answer;
    const size_t blockLength = wide ? 256 : 128;
    const size_t inBlock = wide ? 128 : 97;
    Bytes block = {0x00, 0x01};
    // FF bytes fill the block to its full length: 256 - 3 - 20 - 128 = 105 for the 2048-bit key,
    // 128 - 3 - 20 - 97 = 8 for the 1024-bit one. The 3 stands for 00 01 and the closing 00.
    block.insert(block.end(), blockLength - 3 - 20 - inBlock, 0xFF);
    block.push_back(0x00);
    const Bytes hashN = Digest(EVP_sha1(), tokenN);
    block.insert(block.end(), hashN.begin(), hashN.end());
    block.insert(block.end(), tokenN.begin(), tokenN.begin() + static_cast<std::ptrdiff_t>(inBlock));
    Bytes signedBlock = RsaPrivate(device.get(), block, RSA_NO_PADDING, nullptr);
    if (signedBlock.size() != blockLength) return answer;
    if (corrupt_ > 0) {
      --corrupt_;
      signedBlock[10] ^= 0x01;
    }
    Bytes out = {0x00, static_cast<uint8_t>(wide ? 0 : 1)};
    const Bytes filler = Random(10);
    out.insert(out.end(), filler.begin(), filler.end());
    out.insert(out.end(), signedBlock.begin(), signedBlock.end());
    // The part of the modulus that did not fit the signed block follows in clear: nothing for the
    // wide key, 31 bytes otherwise. The answer has 12 + 256 = 268 or 12 + 128 + 31 = 171 bytes.
    out.insert(out.end(), tokenN.begin() + static_cast<std::ptrdiff_t>(inBlock), tokenN.end());
    // Stored only after every step worked, so RsaSecond finds either a complete exchange or none.
    pending_ = std::make_unique<Pending>();
    pending_->token = std::move(token);
    pending_->transcript = data;
    pending_->transcript.insert(pending_->transcript.end(), out.begin(), out.end());
    answer.data = out;
    answer.sw = kSwOk;
    return answer;
  }

  // Mode 2, second message: checks the host signature over the transcript,
  // then sends the session id and key for the host key, signed with N.
  VtResponse RsaSecond(const Bytes& data) {
    VtResponse answer;
    answer.sw = kSwRefused;
    // Taken out of the member at once, so a first message allows one attempt; after a failed
    // second message the host has to start again with RsaFirst.
    std::unique_ptr<Pending> pending = std::move(pending_);
    if (!pending) return answer;
    Pkey host = RsaPublic(data.data() + 4);
    if (!host) return answer;
    Bytes transcript = pending->transcript;
    // The host signature covers the first request, its answer and the first 132 bytes of this
    // message, the head and host modulus. The signature itself joins the transcript only after it
    // verified.
    transcript.insert(transcript.end(), data.begin(), data.begin() + 132);
    const Bytes hostDigest = Digest(EVP_sha1(), transcript);
    PkeyCtx verify(EVP_PKEY_CTX_new(host.get(), nullptr));
    if (!verify || EVP_PKEY_verify_init(verify.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_verify(verify.get(), data.data() + 132, 128, hostDigest.data(),
                        hostDigest.size()) != 1)
      return answer;
    transcript.insert(transcript.end(), data.begin() + 132, data.end());
    // Created after the check, so a host signature that fails leaves no session behind.
    const Bytes idAndKey = NewSession(false, false);
    const Bytes hostBlock = RsaPublicEncrypt(host.get(), idAndKey);
    if (hostBlock.size() != 128) return answer;
    transcript.insert(transcript.end(), hostBlock.begin(), hostBlock.end());
    const Bytes tokenSig = RsaPrivate(pending->token.get(), Digest(EVP_sha1(), transcript),
                                      RSA_PKCS1_PADDING, EVP_sha1());
    if (tokenSig.size() != 128) return answer;
    answer.data = hostBlock;
    answer.data.insert(answer.data.end(), tokenSig.begin(), tokenSig.end());
    answer.sw = kSwOk;
    return answer;
  }

  // Opens a wrapped command; false for an unknown session or a bad form.
  bool Open(const Bytes& data, VtApdu* command) {
    if (data.size() < 8) return false;
    // The two layouts are told apart by the session found. Without a MAC the id is in bytes 4 to 7
    // and the cipher runs from 8 to the end; with one the id is in bytes 8 to 11, the cipher
    // starts at 12 and the last 4 bytes are the MAC. The session's mac flag has to agree with the
    // layout.
    auto plain = sessions_.find(Be32(data.data() + 4));
    size_t offset = 8, end = data.size();
    if (plain != sessions_.end() && !plain->second.mac) {
      current_ = plain->second;
    } else {
      if (data.size() < 16) return false;
      auto mac = sessions_.find(Be32(data.data() + 8));
      if (mac == sessions_.end() || !mac->second.mac) return false;
      current_ = mac->second;
      offset = 12;
      end = data.size() - 4;
      const Bytes covered(data.begin(), data.end() - 4);
      // Checked before anything is decrypted, over all bytes ahead of the MAC, head and id
      // included.
      if (Mac(current_.sm4, current_.key, covered) != Bytes(data.end() - 4, data.end())) return false;
      tag_.assign(data.begin() + 1, data.begin() + 7);
    }
    const size_t block = current_.sm4 ? 16 : 8;
    // The pad count is the byte just ahead of the id: byte 3 without a MAC, byte 7 with one.
    const size_t pad = data[offset - 5];
    const Bytes cipher(data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
    Bytes text;
    if (cipher.empty() || cipher.size() % block || pad >= block ||
        !Ecb(current_.sm4, false, current_.key, cipher, &text))
      return false;
    // Command padding is 80 followed by zeros, so a count of 3 means the text ends in 80 00 00,
    // and 0 means the command filled its last block. Answers are padded differently, with zeros
    // counted by their first byte.
    if (pad > 0) {
      if (text[text.size() - pad] != 0x80) return false;
      for (size_t i = text.size() - pad + 1; i < text.size(); ++i)
        if (text[i] != 0) return false;
    }
    text.resize(text.size() - pad);
    return ParseApdu(text, command);
  }

  // The token key and transcript between the two messages of mode 2.
  struct Pending {
    Pkey token;
    Bytes transcript;
  };

  // Keyed by the big-endian id. Entries leave only through InjectFault or Reset.
  std::map<uint32_t, Session> sessions_;
  std::unique_ptr<Pending> pending_;
  // A copy and not a pointer into the map, so an answer can still be sealed after its session was
  // dropped.
  Session current_;
  Bytes tag_;
  bool sealing_ = false;
  // Device signatures still to be spoiled; an exchange that makes one spends one count.
  uint32_t corrupt_ = 0;
  uint32_t short_ = 0;
  // Zero selects the 2048-bit key in RsaFirst; the two signed exchanges look at it only with a
  // MAC.
  uint8_t keyNumber_ = 0;
};

}  // namespace

// Each call gives a separate layer that starts with no sessions and no faults set.
std::unique_ptr<IVtSecureLayer> MakeSecureSessionLayer() {
  return std::make_unique<VtSecureSession>();
}

}  // namespace vt
