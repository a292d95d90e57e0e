// The token behind a virtual USB device: APDU bytes in, answer bytes out,
// through the secure layer, the command dispatch and the card-OS state.
// Framings of the USB interfaces hand it the APDUs they unpack.
//
// Like hardware, the token works on a command while its USB interface goes
// on answering: a framing starts a command and collects its answer later.
// Commands run on the token's own thread; most have answered by the time
// Start returns, but one that takes long (key generation, VtCardState's
// LongWork) lets Start return while it works, and the framing answers the
// host's polls with its transport's busy status until the answer is there.
// Everything else that reaches the token (a new command, switches, the
// command log, a reset) first waits for the command at work, and ends a
// command that the test holds (kHoldAnswer) unanswered.
#ifndef VT_TOKEN_H
#define VT_TOKEN_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VtCardState.h"
#include "VtCommandDispatch.h"
#include "VtDeviceDesc.h"
#include "VtSecureLayer.h"
#include "VtWire.h"

namespace vt {

class VtToken {
 public:
  VtToken();
  ~VtToken();
  VtToken(const VtToken&) = delete;
  VtToken& operator=(const VtToken&) = delete;

  // One command APDU, waited for (and never held); a malformed one answers
  // 6700.
  std::vector<uint8_t> Transmit(const std::vector<uint8_t>& apdu);
  // While a fingerprint operation waits for the sensor: the answer the
  // sensor's next event gives to a read of the wait command, sealed as the
  // start command was; none while the sensor has nothing queued. Both see
  // the card OS only while no command is at work (one started on another
  // interface, or one whose answer a new command left unread), and neither
  // waits for one nor ends one the test holds: the card OS is the worker's
  // then, and a read carries no command.
  bool FingerWaiting();
  std::optional<std::vector<uint8_t>> FingerPoll();

  // Starts one command APDU and returns its ticket; returns once the answer
  // is ready or the command has begun a long work.
  uint64_t Start(const std::vector<uint8_t>& apdu);
  enum class Progress { kWorking, kReady, kGone };
  // The answer of a started command, once: kReady moves it to *answer;
  // kWorking while the token works on it; kGone when it was collected, or
  // a later command or a reset took its place. With waitMs the call waits
  // that long at most for a command at work to end (a reader that holds its
  // reply a while before it reports more time).
  Progress Collect(uint64_t ticket, std::vector<uint8_t>* answer, int waitMs = 0);
  // Collect for a framing that keeps a flag while an answer is to come:
  // true with the answer once it is there; *working turns false once the
  // answer is taken or gone, and stays true while the token works.
  bool TakeAnswer(uint64_t ticket, bool* working, std::vector<uint8_t>* answer, int waitMs = 0);

  VtCardState& state() {
    Settle();
    return state_;
  }
  VtCommandDispatch& dispatch() {
    Settle();
    return dispatch_;
  }
  void SetSecureLayer(std::unique_ptr<IVtSecureLayer> layer) {
    Settle();
    secure_ = std::move(layer);
  }
  IVtSecureLayer& secureLayer() {
    Settle();
    return *secure_;
  }

  // Switches of the APDU layer (kEnvelopeOnly, kPieces61, kPiecesA6,
  // kStatus6FF2, kForcedStatus, kLongAnswer), of the card OS (kInflatedField,
  // kFalseFileSize, kRelaxAccess, kCardReset, kOpenAnswerLength, kKeysWithoutPin,
  // kCloseAfter), of the token's work (kHoldAnswer, kReleaseAnswer) and of
  // the secure layer; false for another fault.
  bool InjectFault(Fault fault, uint8_t target, uint32_t count);
  // The host that held the token's interface let it go (its lock period
  // ended, or its handle closed): the close that kCloseAfter keeps for the
  // end of that period happens now, or behind the command still at work.
  // Another process's close reaches a real token only between two lock
  // periods of the host, whose claim keeps every other opener off.
  void ClaimReleased();
  // Reset or unplug: a held command is dropped unanswered, pieces and chains
  // in progress end, sessions go, the card OS loses its volatile state.
  void Reset();

  // Every whole command received (key exchanges and refused ones included),
  // the newest kCommandLogLimit.
  static constexpr std::size_t kCommandLogLimit = 16384;
  const std::deque<VtCommandRecord>& commandLog() {
    Settle();
    return log_;
  }
  void ClearCommandLog() {
    Settle();
    log_.clear();
  }
  // The holds of kHoldAnswer that no command took yet go.
  void DropHolds() {
    std::lock_guard<std::mutex> lock(workMutex_);
    holds_ = ranHolds_ = 0;
  }
  // A held command (kHoldAnswer) waits for a release that no kReleaseAnswer
  // has given: with target 1 it has run. Read without settling the work.
  bool AwaitsRelease() {
    std::lock_guard<std::mutex> lock(workMutex_);
    return awaiting_ && releases_ == 0;
  }
  // How many session keys the card OS holds now (all applications).
  std::size_t SessionKeyCount() {
    Settle();
    return state_.sessionKeys.size();
  }
  // The next command of instruction ins (after the secure layer opened it)
  // answers data with 9000 without running: for the vendor commands whose
  // handling is the token's own. Scripts of one instruction answer in order.
  static constexpr std::size_t kScriptedAnswerMax = 4096;
  void ScriptAnswer(uint8_t ins, std::vector<uint8_t> data) {
    Settle();
    scripted_.push_back({ins, std::move(data)});
  }

 private:
  // Waits until no command is at work; a held one ends unanswered (one at
  // work is let finish: the card OS keeps no half state).
  void Settle();
  void AwaitWork(std::unique_lock<std::mutex>& lock);
  uint64_t Begin(const std::vector<uint8_t>& apdu, bool mayHold);
  // The worker's loop, and what LongWork does on it.
  void Work();
  void BeginLongWork();
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& apdu);
  std::vector<uint8_t> Run(const std::vector<uint8_t>& apdu);
  std::vector<uint8_t> Deliver(const std::vector<uint8_t>& answer);
  std::vector<uint8_t> NextPiece(uint32_t limit);
  void Log(const VtApdu& command, uint16_t sw, const std::vector<uint8_t>* answer = nullptr);
  // The answer of a command that a switch of the APDU layer answers in
  // place of the card OS; false when none does.
  bool ForcedAnswer(const VtApdu& command, VtResponse* answer);
  void Lengthen(VtResponse* answer);
  // kCloseAfter: a command carried out keeps a close for the end of its
  // lock period (ClaimReleased).
  void CloseAfter(const VtApdu& command, uint16_t sw);
  // Closes every open application if a close is kept; workMutex_ held and
  // no command at work.
  void CloseKept();

  VtCardState state_;
  bool envelopeOnly_ = false;
  // The most answer data one frame of any transport carries.
  static constexpr uint32_t kLongestPiece = 4096;
  uint32_t pieces61_ = 0;
  uint32_t piecesA6_ = 0;
  uint32_t status6FF2_ = 0;
  // The refusal of kForcedStatus: count as the switch gives it.
  void SetForced(uint8_t ins, uint32_t count);
  struct Forced {
    uint8_t ins = 0;
    uint16_t sw = 0;
    uint32_t count = 0;
  } forced_;
  struct CloseAfterSwitch {
    uint8_t ins = 0;
    uint32_t count = 0;
  } closeAfter_;
  uint8_t longTarget_ = 0;
  uint32_t longCount_ = 0;
  std::deque<VtCommandRecord> log_;
  struct Scripted {
    uint8_t ins;
    std::vector<uint8_t> data;
  };
  std::deque<Scripted> scripted_;
  std::vector<uint8_t> envelope_;  // ENVELOPE data received so far
  std::vector<uint8_t> rest_;      // answer data still to fetch
  uint16_t restSw_ = 0;
  uint16_t restKind_ = 0;          // 0x61 or 0xA6 while pieces are pending
  VtCommandDispatch dispatch_;
  std::unique_ptr<IVtSecureLayer> secure_;

  // The command at work, between the caller's thread and the worker.
  std::mutex workMutex_;
  std::condition_variable workChanged_;
  std::optional<std::vector<uint8_t>> request_;  // guarded by workMutex_
  std::vector<uint8_t> answer_;                  // guarded by workMutex_
  uint64_t ticket_ = 0;                          // guarded by workMutex_
  bool busy_ = false;       // a command is at work; guarded by workMutex_
  bool long_ = false;       // it has begun a long work; guarded by workMutex_
  bool ready_ = false;      // answer_ waits for Collect; guarded by workMutex_
  bool held_ = false;       // it waits for kReleaseAnswer; guarded by workMutex_
  bool dropped_ = false;    // a reset drops the held command; guarded by workMutex_
  bool stopping_ = false;   // guarded by workMutex_
  uint32_t holds_ = 0;      // commands still to hold; guarded by workMutex_
  uint32_t ranHolds_ = 0;   // commands still to run, then hold; guarded by workMutex_
  bool ranFirst_ = false;   // the held command runs before its release; guarded by workMutex_
  uint32_t releases_ = 0;   // releases not yet used; guarded by workMutex_
  bool awaiting_ = false;   // the held command waits for a release; guarded by workMutex_
  bool closeKept_ = false;  // kCloseAfter fired in this lock period; guarded by workMutex_
  bool closeAtIdle_ = false;  // the period ended with a command at work; guarded by workMutex_
  std::thread worker_;      // started with the token
};

}  // namespace vt

#endif
