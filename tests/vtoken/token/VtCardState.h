// Card-OS state of the virtual token: what the token keeps between commands.
// The persistent part lives as long as the daemon's device (it survives
// unplugging and every host process); the volatile part goes with a reset.
//
// The token's rules, where the host's command descriptions leave them open:
// - PINs are stored only as K = the first 16 bytes of SHA-1(PIN).
// - VERIFY (80 18, P2 1 user, 0 SO) succeeds when SM4-ECB-decrypting its
//   16-byte cryptogram under K gives {08 00, last challenge[8], 80, 00 x5}.
// - CHANGE PIN (84 16) and UNBLOCK PIN (84 1A) end in a 4-byte SM4 CBC-MAC
//   (ISO 9797-1 padding 2, initial value: last challenge and eight zero
//   bytes) over the command as sent up to the MAC, under the K of the PIN
//   being changed or under the SO PIN's K; the rest of the data is the
//   new-PIN block {length, 00, PIN, 80, zeros} enciphered with SM4-ECB under
//   the same K, and its PIN becomes the new K. UNBLOCK resets the user PIN's
//   tries.
// - A wrong PIN or MAC answers 63Cx with the tries left (x at most 15), 63C0
//   at the last one; a PIN without tries answers 6983 whatever is sent. A
//   right PIN restores the tries.
// - One last challenge per token: GET CHALLENGE of 8 bytes or more keeps the
//   first 8 answer bytes (a shorter one leaves none). Only a command that
//   uses it (VERIFY, CHANGE, UNBLOCK, device authentication, the MAC-ed key
//   change) consumes it, whether it succeeds or not; a key exchange of the
//   secure session in between leaves it. No challenge: 6985.
// - Security state per application (bit 0x10 user, 0x01 SO), one for every
//   host process: set by a right VERIFY; cleared by 80 1C, by closing the
//   application, by a failed VERIFY (and a wrong PIN or MAC in CHANGE or
//   UNBLOCK), by a reset and by unplugging. The switch kCloseAfter closes
//   every open application, with its security state, at the end of the
//   host's lock periods in which the token carries out a command of an
//   instruction, as another user's process that ends between two of the
//   host's lock periods closes them.
// - Access: creating and deleting applications needs no device
//   authentication; creating and deleting containers and writing
//   certificates need the user PIN; files follow GM/T 0016 rights (0xFF
//   anyone, 0x10 user, 0x01 SO, 0x11 either, 0x00 nobody): reading by the
//   file's read rights, writing by its write rights, creating and deleting by
//   the application's file-creation rights. An application holds at most
//   512 files (the next one answers 6A84, as a full token does) and at most
//   as many containers as byte A of its creation record says (the device
//   information's byte 230, 10, which the host reads as the container
//   limit; 32 when A is 0), the next one answering 6A84; an answer
//   with more than 4096 data bytes (a long file list) comes in 6AA6 pieces of
//   4096. Commands on an application need
//   it open (else 6985; 80 1C only needs it to exist). Commands carrying PINs or keys (80 10, 80 12, 84 12,
//   80 18, 84 16, 84 1A, 80 20, 80 33 E4) are taken only through the secure
//   session (else 6982). Unmet rights answer 6982. The relax switch lifts all of
//   these checks, not the PIN checks themselves.
// - The initial-PIN flag of both PINs is set when the application is
//   created and when the SO unblocks the user PIN; CHANGE PIN by the PIN's
//   holder clears it.
// - Device information (80 04) names the token's hardware major version (2
//   unless the model chose 1), its symmetric capability word and its
//   device-authentication word (GM/T 0006 codes, 0x00000401 SM4 unless the
//   model chose others): a model "token;hw=1;sym=<hex>;auth=<hex>" sets them.
// - Device authentication (80 10): P2 names the device-authentication
//   cipher by the hardware version: SSF33 (0x201) 01; SM1 (0x101) 00 below
//   version 2, 02 from it; SM4 (0x401) 02 below version 2, 00 from it; any
//   other P2 answers 6A86 (84 12 likewise). The cryptogram is SM4-ECB under
//   the device key (whatever cipher the word names) of the last challenge
//   and eight zero bytes; wrong ones count down like a PIN. 80 12 00 FF sets a
//   plain 16-byte key after device authentication; 84 12 carries the new key
//   block {10 00 key[16] 80 zeros} enciphered under the current key, with the
//   MAC of CHANGE PIN under the current key.
// - The token-level PIN (PIN type 5) belongs to no application: it starts
//   as 12345678 with 6 tries (kTokenPinDefault). 80 33 with the key id E1 10
//   verifies it: the 16-byte cryptogram after the key id is SM4-ECB under K
//   of {last challenge[8], zeros x8}. 80 33 with E2 14 changes it: 16 bytes
//   of the new K enciphered with SM4-ECB under the current K, then the MAC
//   of CHANGE PIN under the current K over those 16 cipher bytes alone.
//   Both come only through the secure session; wrong ones count down, a
//   right one restores the tries, and a verified token PIN is volatile.
// - Reading a file with a count of 0 reads from the offset to its end; a
//   read past its end gives what is there; an offset past its size and a
//   write past its size answer 6B00.
// - Generating a key takes long: the token's transport answers busy (HID
//   status packets and frames, CCID 90 60, mass-storage status blocks) until
//   the key is there, and the host polls for the answer.
// - Lists of names (applications, files, containers) are NUL-terminated
//   names followed by one more NUL; no application answers 6A88, no
//   container 6A94, no file a lone NUL.
// - Remote authentication (80 3B 02, the application open): the token keeps
//   one SM2 key pair of its remote authority (the test key
//   kRemoteAuthoritySm2Pem, taken at first use, kept for the device's life)
//   and answers C0 with a fresh 16-byte challenge (kept until a reset) and
//   SHA-256 of the request's data, then C1 0084 with 00 00 01 00, the
//   authority's X and Y and 64 reserved zero bytes.
// - Remote unblock (80 3B 03, P2 01 = SM3, else 6A86; through the secure
//   session, the application open): data C0 0004 appId 0000, C1 length[2]
//   authorisation, C2 length[2] new PIN (items in this order, lengths
//   matching, else 6A80). The authorisation is the authority's SM2
//   signature r || s (64 bytes; SM3 with Z of the default id
//   1234567812345678) over the remote challenge (16 bytes) followed by the
//   application id (2 bytes, big-endian); the new PIN is 1 to 64 bytes
//   enciphered with SM2 under the authority's key (x || y || hash ||
//   cipher). The challenge is consumed by every attempt that reaches this
//   check (none: 6985). A signature that does not verify answers 6982, a
//   cipher that does not open or a PIN of another length 6A80; neither
//   touches the PINs. A sound block sets the user PIN's K from the new PIN,
//   restores its tries (a blocked PIN too) and sets its initial-PIN flag,
//   as the SO's unblock does.
// - 80 33 with tag E4 creates an application as 80 20 does, from the same
//   record followed by two u32 words that it takes as given.
// - Commands of later issues answer 6D00 (no handler).
// - Keys: every container holds an exchange pair (key spec 1) and a
//   signature pair (key spec 2), RSA of 1024, 2048 or 4096 bits or SM2, and
//   a certificate for each. 80 54 and 80 70 make the signature pair; EA makes
//   either (key code: 0x01, 0x02, 0x04 or 0x81 for RSA 1024, 2048, 4096 or
//   SM2, then 01 for the signature pair, 02 for the exchange pair). The
//   container information (80 4A) follows the pairs: type of the newest
//   (after a removal, of a pair that stays), the bit length of each.
// - Private-key operations, generation, imports, removals and the object
//   commands E5 and E9 need the user PIN verified in the application (else
//   6982); the switch kKeysWithoutPin lifts that rule alone, the relax switch
//   lifts it with the others. Commands carrying keys (80 56, 80 72, EF, F7)
//   are taken only through the secure session (else 6982). Public keys are
//   read without the PIN. A key that is not there answers 6A88; nothing to
//   remove (E9, EB, EC) 6A93; a cipher, block or envelope that does not
//   open, or a key of the other algorithm, 6A80.
// - 80 58 and 80 74 always sign with the signature pair; P1 01 or 02 and
//   the hash code in P2 (01-05, FF) are checked, not used by 80 58. 80 58
//   signs a block of the modulus length raw, a shorter one as a DigestInfo
//   with PKCS#1 v1.5 type-1 padding. 80 74 P1 02 signs the 32-byte hash as
//   given; P1 01 carries idLength[4] id message and the token hashes with Z
//   of the id. The answer is u32 256, r, s.
// - 80 5E, 80 76 and 80 7A carry their public key and need no PIN. 80 5E
//   takes 00 00 bits[2] (1024, 2048 or 4096) modulus exponent[4]
//   dataLength[4] data signatureLength[2] signature: data of the modulus
//   length is the block the signature must open to, shorter data the digest
//   of P2's hash (PKCS#1 v1.5). 80 76 verifies r || s over a 32-byte hash as
//   given, over other data with Z of the default id. A signature that does
//   not verify answers 6A80. 80 7A answers the GM/T 0016 cipher record: X
//   and Y right-aligned in 64-byte fields, hash[32], the cipher length as a
//   little-endian u32 (the record's host order), the cipher.
// - ED (appId cntId 00 spec, spec 1 signature, 0 exchange) works by the
//   key: RSA length[4] block of the modulus length, raw; SM2 decryption when
//   the next word is 256 and c2Length[4] after x, y and hash matches the
//   rest, otherwise the signature firstLength[4] first secondLength[4]
//   second (of the hash second when first is empty, else of the message
//   second with Z of the id first; answer u32 32, r, s). SM2 ciphers are
//   x || y || hash || cipher (C1 C3 C2).
// - Envelopes: the session key is wrapped under a container key (RSA PKCS#1
//   v1.5, or an SM2 cipher x || y || hash || cipher) and must have its
//   algorithm's length. Algorithm codes: 0x00000401/02 SM4, 0x80000201/02
//   and 0x80000401/02 3DES of two and three keys, 0x80000801/02,
//   0x80001001/02, 0x80002001/02 AES-128/192/256; 01 ECB, 02 CBC with a zero
//   initial value. An RSA private key travels as its DER RSAPrivateKey
//   (PKCS#1, PKCS#8 also taken) enciphered with PKCS#7 padding; an SM2
//   private value as 32 bytes enciphered without padding, and the public key
//   given must be its own. 80 56 and 80 72 import the exchange pair and
//   unwrap under the signature pair; EF key codes 0x0102/0x0182 import the
//   exchange pair, 0x0302/0x0382 the signature pair (RSA/SM2), unwrapping
//   under the signature pair with 0x0400 added, else under the exchange
//   pair. 80 72 tells its layouts by the first word (1 or 0x00020100).
// - A three-piece EF import (piece number in bits 16-17 of the key code)
//   keeps pieces 1 and 2 until piece 3 of the same ids and code arrives; a
//   piece out of order answers 6985 and drops what was kept; a reset drops
//   it too. Piece 2 carries 1288 4096 1280 and 1280 bytes.
// - Plain EF import (kinds 0, 1, 128, 129) sets the exchange pair; the key
//   buffer's bit length is read big-endian, or little-endian when that is
//   the only order naming a key size; bytes after the key are not read.
//   Kinds 0 and 128 keep the public half alone.
// - Container objects 1 to 6 (E5 create with size and three rights words,
//   read and write rights checked as for files; E7 read answers u32 size
//   then the bytes asked, 0 all; E8 writes from the start). E6 answers
//   seven u32: the sizes of objects 6, 4, 5 (signature certificate, public,
//   private), 3, 1, 2 (the same of the exchange key), then 0. E9 sub-kind 0
//   removes the object; sub-kind 1 also the half it names (1 and 4 public,
//   2 and 5 private, 3 and 6 the certificate, of the exchange and the
//   signature pair). EB removes a pair, EC a certificate (spec byte last).
// - E0 keeps the token parameters (an empty value clears them, at most 247
//   bytes); E3 (value 00 00 00 00) answers E3 03 retry limit, tries left,
//   initial flag of PIN type 5, the token-level PIN of E1/E2 (6, 6, 1 on a
//   new token); D0 sets the media
//   id (1 to 32 bytes), D1 answers D1 n id; F7 keeps a session key of 8 to
//   32 bytes (its algorithm's length when the token knows it) until a reset
//   and answers a 2-byte handle; appId and cntId 0xFFFF keep it at the
//   device level.
// - Fingerprints (80 57, P1 the function; every model takes them, the model
//   "fingertoken" reports verification kind 5 in its device information
//   where the others report 6): fingers 0 to 9 are kept per
//   application and PIN kind (1 for PIN type 6, 0 for type 7), each with an
//   alias of at most 16 bytes; each kind has a retry limit of 5 and its tries
//   left, and gets a 24-byte key (OpenSSL's generator) at its first
//   enrolment. Enrolment (02) and verification (03) answer 90E0 and leave
//   the token waiting for the sensor, which the test drives with the events
//   of VtSensorEvent (Fault::kFingerSensor); the wait command's reads find
//   busy status frames until an event is queued. Its answers, sealed under
//   the session of the start command: a progress step 90E1 (the wait goes
//   on); enrolment ends with the finger (9000, the finger and alias kept)
//   and verification with the enrolled finger (9000: 00, tries left as u16,
//   and the kind's key when the new form asked for it; tries restored) or a
//   wrong finger (9000: 01 and the tries left after one less); the sensor's
//   time-out ends either with 6FF9. 05 ends a wait (6FF8; none: 6FFA).
//   The user PIN stands behind the user's fingerprint (kind 1): a right
//   VERIFY of the user PIN, a CHANGE PIN of it and its unblock (84 1A, and
//   the remote 80 3B 03) restore that kind's tries too, a blocked one
//   included; the kind-0 fingerprint keeps its own count.
//   Enrolling a registered finger or one above 9 answers 6A80; no finger
//   registered for a verification, or a finger not registered for 04 or 0B,
//   6A88; no tries left 6983. 0D checks data of 24 bytes: the first 8 bytes
//   of the kind's key, then the first 16 bytes of HMAC-SHA-256 under the
//   whole key of the last challenge of 16 bytes, which it consumes (no key
//   or no such challenge 6A83, a mismatch 6300). The list (00) answers one
//   group per kind with fingers: c = 1 + entries x (17 with aliases, else 1),
//   the kind, the entries; none at all 6A83.
// - Session keys (volatile, under u16 handles, in a container or at the
//   device level with appId and cntId 0xFFFF): 80 5A and 80 78 generate one
//   of the code's length (SM4, SSF33, 3DES, AES; SM1 is not kept: 6A80)
//   and answer it wrapped under the RSA public key of the command (PKCS#1
//   v1.5: handle[2] wrapped) or the SM2 one (bits[4] X Y hash[32]
//   length[4] cipher handle[2]); 80 5C and 80 80 wrap an existing one the
//   same way (80 80: the GM/T 0016 cipher record, length little-endian);
//   80 A0 imports one wrapped under the container's exchange key, else its
//   signature key (RSA PKCS#1 v1.5, or bits[4] x y hash length[4] cipher);
//   80 A2 installs a plain one; 80 C4 closes a handle (6A88 when unknown).
//   80 A4, 80 AC and 80 BC start an encryption, decryption or CBC-MAC
//   (code mode 01 ECB, 02 CBC, 10 MAC; the padding word must be 0: the host
//   pads) from the initial value given; 80 A8, 80 B0 and 80 C0 take whole
//   blocks only (else 6700); 80 AA, 80 B2 and 80 C2 end the operation, the
//   MAC answering its last chaining block. A step without its operation
//   answers 6985. SSF33 (code 0x00000200) has no public description: the
//   token runs SM4 under its code, test-only, so checks of the session-key
//   road, the buffering and the chaining hold, not of that cipher.
// - SM2 key agreement (GM/T 0003.3, with the container's exchange pair, the
//   key of the code's length, w = 127, cofactor 1): 80 82 keeps the
//   initiator's temporary key under a u32 agreement handle and answers
//   00 00 01 00 X Y handle[4]; 80 84 (the initiator's public and temporary
//   keys, its identifier, the responder's identifier) answers the
//   responder's temporary point and the handle of its session key (u32);
//   80 86 (agreement handle, the responder's public and temporary keys and
//   identifier) answers the initiator's session key handle. Both keys are
//   KDF(x || y || Z_initiator || Z_responder) with SM3; the agreement handle
//   is used up by 80 86.
// - Commands of later issues answer 6D00 (no handler); so does an 80 33 tag
//   without one.
#ifndef VT_CARD_STATE_H
#define VT_CARD_STATE_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VtFaultSwitch.h"

namespace vt {

using VtKey = std::array<uint8_t, 16>;

// Security-state bits and file rights of GM/T 0016.
constexpr uint8_t kRightSo = 0x01;
constexpr uint8_t kRightUser = 0x10;
constexpr uint8_t kRightAnyone = 0xFF;

struct VtPin {
  VtKey key{};
  uint8_t limit = 0;
  uint8_t tries = 0;
  bool initial = true;
};

struct VtFile {
  uint32_t size = 0;
  uint32_t readRights = 0;
  uint32_t writeRights = 0;
  std::vector<uint8_t> data;  // size bytes, zero until written
};

// A key pair of a container, kept in OpenSSL's DER forms (PKCS#8 for the
// private half, SubjectPublicKeyInfo for the public half); an absent half is
// empty.
struct VtKeyPair {
  uint8_t algorithm = 0;  // 0 none, 1 RSA, 2 SM2
  uint32_t bits = 0;
  std::vector<uint8_t> publicDer;
  std::vector<uint8_t> privateDer;
};

// A container object (numbers 1 to 6).
struct VtObject {
  uint32_t size = 0;
  uint32_t readRights = 0;
  uint32_t writeRights = 0;
  uint32_t useRights = 0;
  std::vector<uint8_t> data;  // size bytes, zero until written
};

struct VtContainer {
  uint16_t id = 0;
  uint8_t type = 0;  // 0 empty, 1 RSA, 2 SM2
  uint32_t signBits = 0;
  uint32_t exchangeBits = 0;
  std::vector<uint8_t> signCert;
  std::vector<uint8_t> exchangeCert;
  VtKeyPair exchangeKey;  // key spec 1
  VtKeyPair signKey;      // key spec 2
  std::map<uint8_t, VtObject> objects;  // by object number
};

// A session key imported with F7 (volatile).
struct VtSessionKey {
  uint16_t appId = 0;
  uint16_t cntId = 0;
  uint32_t algorithm = 0;
  std::vector<uint8_t> key;
  // The stepwise operation in progress: 0 none, 1 encryption, 2 decryption,
  // 3 MAC; its code and the chaining value (the last cipher block).
  uint8_t operation = 0;
  uint32_t operationCode = 0;
  std::vector<uint8_t> chain;
};

// The initiator's side of an SM2 key agreement between 80 82 and 80 86
// (volatile): its temporary private value and point, its identifier.
struct VtAgreement {
  uint16_t appId = 0;
  uint16_t cntId = 0;
  uint32_t code = 0;
  std::vector<uint8_t> temporary;  // r, 32 bytes
  std::vector<uint8_t> point;      // R = rG, X || Y
  std::vector<uint8_t> id;
};

// An enveloped RSA import in three pieces, between its first and last piece.
struct VtPieceImport {
  uint16_t appId = 0;
  uint16_t cntId = 0;
  uint32_t keyCode = 0;  // without the piece number
  uint32_t algorithm = 0;
  uint32_t bits = 0;
  uint8_t nextPiece = 2;
  std::vector<uint8_t> wrapped;
  std::vector<uint8_t> enciphered;
};

// The fingers of one application and PIN kind.
struct VtFingerSet {
  std::map<uint8_t, std::string> aliases;  // finger -> alias
  uint8_t limit = 5;
  uint8_t tries = 5;
  std::vector<uint8_t> key;  // 24 bytes once a finger was enrolled
};

// An enrolment or verification between its start command and its end.
struct VtFingerWait {
  uint8_t function = 0;  // 0 none, 2 enrolment, 3 verification
  uint16_t appId = 0;
  uint8_t kind = 0;
  uint8_t finger = 0;
  std::string alias;
  bool keyWanted = false;
  bool secured = false;  // its answers are sealed under the start command's session
};

struct VtApplication {
  uint16_t id = 0;
  VtPin so;
  VtPin user;
  uint32_t createRights = 0;
  uint8_t paramA = 0;
  uint8_t paramB = 0;
  uint16_t paramC = 0;
  std::map<std::string, VtFile> files;            // by name, in name order
  std::map<std::string, VtContainer> containers;  // by name
  uint16_t nextContainerId = 1;
};

class VtCardState {
 public:
  VtCardState();
  const std::vector<uint8_t>& serial() const { return serial_; }
  // The serial number as the device information carries it: 32 upper-case
  // hexadecimal digits.
  std::string SerialText() const;
  // Answer-to-reset (ISO 7816-3 section 8): direct convention, T=1, with the
  // serial's first bytes as historical bytes.
  std::vector<uint8_t> Atr() const;

  // Persistent part.
  std::string label;
  // Chosen by the model at plug time.
  uint8_t hardwareMajor = 2;
  uint32_t symmCapsWord = 0x00000401;
  uint32_t devAuthWord = 0x00000401;
  // P2 of 80 10 and 84 12 for the device-authentication word and hardware
  // version; -1 for a word whose cipher has no P2.
  int DeviceAuthP2() const;
  VtKey deviceKey{};
  VtPin deviceAuth;  // tries of device authentication
  VtPin tokenPin;    // PIN type 5
  static constexpr char kTokenPinDefault[] = "12345678";
  static constexpr uint8_t kTokenPinTries = 6;
  std::map<std::string, VtApplication> applications;  // by name
  uint16_t nextApplicationId = 1;
  // The remote authority's key pair (PKCS#8 DER); empty until first used.
  std::vector<uint8_t> remoteAuthority;
  std::vector<uint8_t> tokenParams;  // E0
  std::vector<uint8_t> mediaId;      // D0 / D1, at most 32 bytes
  static constexpr uint32_t kTotalSpace = 0x00100000;
  uint32_t FreeSpace() const;
  std::map<std::pair<uint16_t, uint8_t>, VtFingerSet> fingers;  // by application id and kind
  bool fingerprintSensor = false;  // model "fingertoken": verification kind 5

  // Volatile part.
  std::set<uint16_t> openApplications;
  std::map<uint16_t, uint8_t> security;  // application id -> state bits
  std::optional<std::array<uint8_t, 8>> lastChallenge;
  bool deviceAuthenticated = false;
  std::optional<std::array<uint8_t, 16>> remoteChallenge;
  bool tokenPinVerified = false;
  std::map<uint16_t, VtSessionKey> sessionKeys;  // by handle
  uint16_t nextSessionKey = 1;
  std::map<uint32_t, VtAgreement> agreements;  // by agreement handle
  uint32_t nextAgreement = 1;
  std::optional<VtPieceImport> pieceImport;
  std::vector<uint8_t> lastChallengeWhole;  // the last GET CHALLENGE answer, for 80 57 0D
  VtFingerWait fingerWait;
  std::deque<uint8_t> sensor;  // queued VtSensorEvent values
  bool relaxed = false;            // switch: access checks off
  bool keysWithoutPin = false;     // switch: key use without the user PIN
  uint8_t openAnswerLength = 12;   // switch: 10, 11 or 12
  VtFaultSwitches faults;          // card-OS faults (kInflatedField, kFalseFileSize)
  // Called by a command before a work that takes long (key generation):
  // the token then lets its transport answer busy until the command ends.
  std::function<void()> longWork;
  void LongWork() const {
    if (longWork) longWork();
  }
  // Reset and unplug: every volatile item goes but the test's switches.
  void ResetVolatile();

  // Closes an application (80 28, its removal, the switch kCloseAfter): it
  // is no longer open, and its security state goes.
  void CloseApplication(uint16_t id);
  // The application of a name or of an id; null when none.
  VtApplication* FindApplication(const std::string& name);
  VtApplication* FindApplication(uint16_t id, std::string* name = nullptr);
  // After the user PIN of the application was proved, changed or unblocked:
  // the user's fingerprint (kind 1) gets its tries back.
  void RestoreUserFingerTries(uint16_t appId);
  // Takes the last challenge (it is gone afterwards); false when none.
  bool TakeChallenge(std::array<uint8_t, 8>* challenge);
  uint8_t SecurityOf(uint16_t id) const;
  // True when the rights word lets the application's current state in.
  bool Allows(uint16_t id, uint32_t rights) const;

 private:
  std::vector<uint8_t> serial_;  // 16 bytes from OpenSSL's generator
};

}  // namespace vt

#endif
