// The skeleton every command builder shares: a zeroed 4096-byte command
// buffer started from a header row, fields appended big-endian with the
// capacity checked, the length patched, and one send on the plain or secure
// road into a zeroed 4096-byte answer buffer. Both buffers are wiped when
// the builder leaves, since many of them carry PINs, PIN blocks or keys.
#ifndef COS_COMMAND_H
#define COS_COMMAND_H

#include <array>
#include <cstring>

#include "CosApdu.h"
#include "KvWiped.h"

namespace cosapdu {

enum class Road { kPlain, kChannel };

inline u16 LoadBe16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 LoadBe32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}

// A u32 in the caller's host order, as key buffers and enveloped key pairs
// carry them.
inline u32 LoadHost32(const u8* p) {
  u32 value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Offsets in the GM/T 0016 enveloped key pair (COS_ENVELOPE_FIXED_SIZE bytes
// before the cipher): version, symmetric algorithm, bits, encrypted private
// key[64], public key {bit length, X[64], Y[64]}, cipher {X[64], Y[64],
// hash[32], length, cipher}.
struct Envelope {
  static constexpr u32 kSymmAlg = 4;
  static constexpr u32 kBits = 8;
  static constexpr u32 kPrivateKey = 12;
  static constexpr u32 kPublicBits = 76;
  static constexpr u32 kPublicX = 80;
  static constexpr u32 kPublicY = 144;
  static constexpr u32 kCipherX = 208;
  static constexpr u32 kCipherY = 272;
  static constexpr u32 kHash = 336;
  static constexpr u32 kCipherLen = 368;
  static constexpr u32 kCipher = COS_ENVELOPE_FIXED_SIZE;
  static constexpr u32 kField = 64;
};

// A card status word other than 9000, compared by its low 16 bits.
inline bool IsStatus(u32 rv, u32 sw) {
  return (rv & 0xFFFF0000u) == COS_SW_BASE && (rv & 0xFFFFu) == sw;
}

class Command {
 public:
  // Starts from the first headerBytes of a row; the rest of the buffer is 0.
  explicit Command(const u8 (&row)[8], u32 headerBytes = 7);

  void SetByte(u32 index, u8 value) { buf_.value[index] = value; }
  // Appends; data that does not fit marks the command as refused.
  void Put(const void* data, u32 n);
  void PutU8(u32 value);
  void PutU16(u32 value);
  void PutU32(u32 value);
  // Bytes 5 and 6 take the data length behind the 7-byte header.
  void SetExtendedLc();
  // Marks the command as refused: nothing will be sent.
  void Refuse() { refused_ = true; }

  const u8* Bytes() const { return buf_.value.data(); }
  u8* Bytes() { return buf_.value.data(); }
  u32 Length() const { return length_; }
  bool Refused() const { return refused_; }

 private:
  kv::Wiped<std::array<u8, COS_APDU_BUFFER_SIZE>> buf_;
  u32 length_ = 0;
  bool refused_ = false;
};

class Answer {
 public:
  u8* Data() { return buf_.value.data(); }
  const u8* Data() const { return buf_.value.data(); }
  u32 Length() const { return length_; }
  u32* LengthSlot() { return &length_; }

 private:
  kv::Wiped<std::array<u8, COS_APDU_BUFFER_SIZE>> buf_;
  u32 length_ = COS_APDU_BUFFER_SIZE;
};

// Sends a command (a refused one sends nothing: COS_ERR_BAD_PARAM). The
// answer, when given, receives at most its 4096 bytes; a transport that
// reports more than that is refused with COS_ERR_BAD_ANSWER.
u32 Send(u32 slotId, Road road, const Command& command, Answer* answer);

// The answer handed to the caller under the output-buffer rule.
u32 ReturnAnswer(const Answer& answer, u8* out, u32* pLen);

// The caller's application-creation record takes the wire order of its
// numbers in place.
void AppRecordToWire(BlkCosAppCreateTag* pRecord);

// A one-zero-byte list: the answer of a listing command that finds nothing.
u32 ReturnEmptyList(u8* out, u32* pLen);

// Key answers into a key record: the public-key form (the record's first
// kPublicKeyForm bytes, all that the shared container records keep) or the
// whole record is zeroed, then algorithm, key length in bytes and the values
// at the start of their fields. The caller has checked the lengths.
constexpr u32 kPublicKeyForm = 1036;
constexpr u32 kWholeKeyRecord = sizeof(BlkAsymKeyTag);
void PutRsaPublicKey(BlkAsymKeyTag* key, u32 extent, const u8* modulus, u32 keyLen,
                     const u8* exponent, u32 exponentLen);
void PutSm2PublicKey(BlkAsymKeyTag* key, u32 extent, const u8* x, const u8* y, u32 keyLen);

// An SM2 signature answer {u32 n, r, s}, r and s n bytes each (n given in
// bits when inBits), joined to r || s in the caller's output. An answer whose
// n does not describe exactly the bytes received, or exceeds the 64-byte
// fields, is refused (COS_ERR_BAD_ANSWER).
u32 JoinSignatureAnswer(const Answer& answer, bool inBits, u8* out, u32* pLen);

}  // namespace cosapdu

#endif
