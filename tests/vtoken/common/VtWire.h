// Messages between the libusb stand-in, the test bench and the token daemon:
// length-prefixed little-endian frames over a Unix stream socket, with
// bounded waits on both sides.
#ifndef VT_WIRE_H
#define VT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// Names the daemon's socket in the processes of a test; without it the
// stand-in shows an empty bus.
constexpr const char* kSocketEnv = "KV_VTOKEN_SOCKET";

// How long the stand-in waits for the daemon's answer to a request; a
// transfer may take its own time-out on top of it.
constexpr int kCallTimeoutMs = 10000;

// Largest frame either side accepts.
constexpr std::size_t kMaxFrame = 1u << 20;

// Requests. The first group is what the stand-in asks on behalf of libusb
// callers; the second is the test's control of the bus and the tokens.
enum class Op : uint8_t {
  kList = 1,
  kOpen,
  kClose,
  kKernelDriverActive,
  kDetachKernelDriver,
  kAttachKernelDriver,
  kClaimInterface,
  kReleaseInterface,
  kControl,
  kTransfer,
  kClearHalt,

  kPlug = 0x40,
  kUnplug,
  kReplug,
  kInjectFault,
  kCounters,
  kCommandLog,  // the commands a token received (VtCommandRecord), optionally cleared
  kSessionKeyCount,  // how many session keys a token holds
  kScriptAnswer,  // the token answers the next command of an INS with given data and 9000
  kAwaitsRelease,  // whether a token's held command waits for a release that is not given
};

// Faults the test can inject into one device.
enum class Fault : uint8_t {
  kOpenFailures = 1,  // the next n opens fail (code: LIBUSB_ERROR_ACCESS)
  kStall,             // endpoint target halts until a clear halt
  kTimeout,           // the next n transfers (target endpoint, 0xFF any) time out
  kZeroLength,        // the next n transfers move no bytes
  kKernelDriver,      // a kernel driver is bound to interface target
  kVanish,            // the next transfer unplugs the device mid-way
  kVanishAfter,       // the transfer after the next n (target endpoint, 0xFF any) unplugs
                      // the device mid-way
  kOuterOpener,       // an opener off the bus (another user's process) takes interface
                      // target as soon as it is free, at once or at the release of the
                      // claim that holds it, and keeps it until n 0 lets it go

  // Faults of the token's framings; each framing takes those it knows.
  kBusy = 0x10,      // the next answer comes after n busy status frames
  kErrorStatus,      // the next n answers are an error status with code target
  kSplitAnswer,      // the next n answers travel target data bytes per packet
  kSequenceBreak,    // the next n answers skip a packet sequence number
  kOversizedLength,  // the next n answers carry a length beyond the framing's bounds
  kInflatedLength,   // the next n answers announce more bytes than they carry
  kForeignTag,       // the next n status wrappers carry another tag (CCID: the next n
                     // messages another slot and sequence number)
  kTimeExtension,    // the next answer comes after n answers 9060
  kKeepUnread,       // target 1: a new command leaves the answers nobody read queued before
                     // its own, as a token without that rule would (HID packets, CCID); 0: off
  kCutCommand,       // the next command of more than one packet stops after its first: the
                     // next n packets of it are not taken (their transfers time out), as
                     // when its host dies there (HID packets)

  // Switches of the token's APDU layer and its secure session.
  kEnvelopeOnly = 0x20,  // target 1: extended-length commands only in ENVELOPE pieces; 0: off
  kPieces61,             // answers longer than n bytes go in pieces with 61xx (n 0: off)
  kPiecesA6,             // answers longer than n bytes go in pieces with 6AA6 (n 0: off)
  kStatus6FF2,           // the next n commands answer 6FF2
  kDropSessions,         // the token forgets every secure session
  kCorruptSignature,     // the next n key exchanges carry a broken device signature
  kShortAnswer,          // the next n key-exchange or wrapped answers are one byte short
  kDeviceKeyNumber,      // target: the device key number the key exchanges name and use

  // Switches of the token's card OS.
  kForcedStatus = 0x30,  // the next commands of INS target (0xFF any) answer a status word
                         // without running: count = status word | commands << 16 (0: one);
                         // count 0: off. Given while the token holds a command that has
                         // not run (kHoldAnswer), the held command is the next
  kLongAnswer,           // the next n answers with status 9000 carry target bytes more than
                         // asked or announced (target 0: the data grow to 4097 bytes)
  kInflatedField,        // the next n answers with a length field (80 4E) announce target
                         // bytes more than they carry (target 0: 0x10000 more)
  kRelaxAccess,          // target 1: every access check is off (rights, PINs held, open
                         // application, secure road); 0: on again
  kCardReset,            // the token resets now as at power-on and stays on the bus
  kOpenAnswerLength,     // target 10, 11 or 12: length of the OPEN APPLICATION answer
  kKeysWithoutPin,       // target 1: private-key operations, key generation and key import
                         // need no user PIN (the other checks stay); 0: off
  kHoldAnswer,           // the next n commands work until a kReleaseAnswer each: the token
                         // meanwhile answers busy as it does while it generates a key;
                         // target 1: each runs at once and only its answer waits (a reset
                         // before the release loses the answer of a command that ran),
                         // taken after the holds of target 0
  kReleaseAnswer,        // ends the work of n held commands (given early, it waits for them)
  kFingerSensor,         // the fingerprint sensor's next events, count times the event
                         // target (VtSensorEvent)
  kCloseAfter,           // at the end of each of the next n lock periods (the host lets the
                         // interface go) in which the token carries out (9000) a command of
                         // INS target (0xFF any), it closes every open application, with its
                         // security state: a close between two of the host's lock periods,
                         // as another user's process that ends there makes it
  kOddPublicKeys,        // every key pair the token holds now answers its public-key read
                         // (80 88) with a bit length one more than its own from now on, no
                         // whole number of bytes: a key no host can parse
  kGrowCertificates,     // every certificate the token holds now grows by n zero bytes, as
                         // another program may write one longer than a host reads
  kFalseFileSize,        // the next n answers of a file's attributes (80 36) report the size
                         // target << 24 | 0xFFFF00 in place of the file's own, as a broken
                         // token may: target 0xFF 0xFFFFFF00; target 0 16 MiB less 256
                         // bytes, a size the file commands' 24-bit offsets still reach
};

// Events of the fingerprint sensor (the target of Fault::kFingerSensor).
enum class VtSensorEvent : uint8_t {
  kProgress = 1,     // one more touch of an enrolment in progress
  kEnrolledFinger,   // the finger the operation waits for
  kWrongFinger,      // a finger the token does not accept
  kTimeOut,          // the sensor gives up
};

// Target value of a fault that applies to every endpoint.
constexpr uint8_t kAnyEndpoint = 0xFF;

class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& I32(int32_t v);
  // A u32 length followed by the bytes.
  Writer& Bytes(const uint8_t* data, std::size_t length);
  Writer& Bytes(const std::vector<uint8_t>& data) { return Bytes(data.data(), data.size()); }
  Writer& Str(const std::string& text);
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Reads a frame; every read is checked against the remaining bytes, and the
// first short read leaves the reader failed with zero values after it.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t length) : data_(data), left_(length) {}
  explicit Reader(const std::vector<uint8_t>& data) : Reader(data.data(), data.size()) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32();
  std::vector<uint8_t> Bytes(std::size_t maxLength = kMaxFrame);
  std::string Str() {
    const auto bytes = Bytes(4096);
    return std::string(bytes.begin(), bytes.end());
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return left_ == 0; }

 private:
  bool Take(void* out, std::size_t n);
  const uint8_t* data_;
  std::size_t left_;
  bool ok_ = true;
};

// Sends or receives one whole frame within timeoutMs; false on any failure,
// on a peer that closed, or on a frame above kMaxFrame.
bool SendFrame(int fd, const std::vector<uint8_t>& payload, int timeoutMs);
bool RecvFrame(int fd, std::vector<uint8_t>* payload, int timeoutMs);

// Connects to the daemon's socket; -1 on failure. The descriptor is
// close-on-exec.
int ConnectSocket(const std::string& path);
// A listening socket at path, for its owner only; -1 on failure. The
// descriptor is close-on-exec and non-blocking.
int ListenSocket(const std::string& path);

// One request and its answer on a connected socket.
bool Call(int fd, const Writer& request, std::vector<uint8_t>* answer, int timeoutMs);

}  // namespace vt

#endif
