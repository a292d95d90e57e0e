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
//   UNBLOCK), by a reset and by unplugging.
// - Access: creating and deleting applications needs no device
//   authentication; creating and deleting containers and writing
//   certificates need the user PIN; files follow GM/T 0016 rights (0xFF
//   anyone, 0x10 user, 0x01 SO, 0x11 either, 0x00 nobody): reading by the
//   file's read rights, writing by its write rights, creating and deleting by
//   the application's file-creation rights. Commands on an application need
//   it open (else 6985; 80 1C only needs it to exist). Commands carrying PINs or keys (80 10, 80 12, 84 12,
//   80 18, 84 16, 84 1A, 80 20) are taken only through the secure session
//   (else 6982). Unmet rights answer 6982. The relax switch lifts all of
//   these checks, not the PIN checks themselves.
// - The initial-PIN flag of both PINs is set when the application is
//   created and when the SO unblocks the user PIN; CHANGE PIN by the PIN's
//   holder clears it.
// - Device authentication (80 10, P2 00 for SM4 on this hardware version 2):
//   the cryptogram is SM4-ECB under the device key of the last challenge and
//   eight zero bytes; wrong ones count down like a PIN. 80 12 00 FF sets a
//   plain 16-byte key after device authentication; 84 12 carries the new key
//   block {10 00 key[16] 80 zeros} enciphered under the current key, with the
//   MAC of CHANGE PIN under the current key.
// - Reading a file with a count of 0 reads from the offset to its end; a
//   read past its end gives what is there; an offset past its size and a
//   write past its size answer 6B00.
// - Lists of names (applications, files, containers) are NUL-terminated
//   names followed by one more NUL; no application answers 6A88, no
//   container 6A94, no file a lone NUL.
// - Commands of later issues answer 6D00 (no handler).
#ifndef VT_CARD_STATE_H
#define VT_CARD_STATE_H

#include <array>
#include <cstdint>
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
  VtKey deviceKey{};
  VtPin deviceAuth;  // tries of device authentication
  std::map<std::string, VtApplication> applications;  // by name
  uint16_t nextApplicationId = 1;
  std::vector<uint8_t> tokenParams;  // E0
  std::vector<uint8_t> mediaId;      // D0 / D1, at most 32 bytes
  VtPin typeFivePin;                 // state answered by E3
  static constexpr uint32_t kTotalSpace = 0x00100000;
  uint32_t FreeSpace() const;

  // Volatile part.
  std::set<uint16_t> openApplications;
  std::map<uint16_t, uint8_t> security;  // application id -> state bits
  std::optional<std::array<uint8_t, 8>> lastChallenge;
  bool deviceAuthenticated = false;
  std::map<uint16_t, VtSessionKey> sessionKeys;  // by handle
  uint16_t nextSessionKey = 1;
  std::optional<VtPieceImport> pieceImport;
  bool relaxed = false;            // switch: access checks off
  bool keysWithoutPin = false;     // switch: key use without the user PIN
  uint8_t openAnswerLength = 12;   // switch: 10, 11 or 12
  VtFaultSwitches faults;          // card-OS faults (kInflatedField)
  // Reset and unplug: every volatile item goes but the test's switches.
  void ResetVolatile();

  // The application of a name or of an id; null when none.
  VtApplication* FindApplication(const std::string& name);
  VtApplication* FindApplication(uint16_t id, std::string* name = nullptr);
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
