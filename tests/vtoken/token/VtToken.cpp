/*
 * Carries card commands from callers to a single worker thread and hands each answer back once, by
 * ticket. Begin posts a request, Work takes it through Exchange, which serves pending pieces and
 * envelope chains, and Run, which opens the command, answers it from a script, a forced status or
 * the dispatch, logs it and seals the answer; Deliver then cuts long answers. workMutex_ guards
 * the handover, not the card state: while busy_ is set the state belongs to the worker, so other
 * callers settle the work first or stay away.
 */
#include "VtToken.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "VtCosCommon.h"

namespace vt {

namespace {

constexpr uint8_t kEnvelope = 0xC2;
constexpr uint8_t kGetResponse = 0xC0;
constexpr uint8_t kContinuation = 0xA6;

std::vector<uint8_t> Status(uint16_t sw) {
  return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

}  // namespace

VtToken::VtToken() : secure_(std::make_unique<VtPlainLayer>()) {
  // The callback fires on the worker in the middle of a command, and lets the caller blocked in
  // Begin go on.
  state_.longWork = [this] { BeginLongWork(); };
  // Started last, when the members that Work uses are all in place.
  worker_ = std::thread([this] { Work(); });
}

VtToken::~VtToken() {
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    stopping_ = true;
    // stopping_ only ends the wait for a request. A command held for a release watches dropped_,
    // and without it the join below would never return.
    dropped_ = true;
  }
  workChanged_.notify_all();
  worker_.join();
}

void VtToken::Settle() {
  std::unique_lock<std::mutex> lock(workMutex_);
  AwaitWork(lock);
}

void VtToken::AwaitWork(std::unique_lock<std::mutex>& lock) {
  // Frees a held command from its wait; one that is running goes on to its end. The flag is
  // cleared again before the lock goes back to the caller, so that the next held command does not
  // fall to it.
  dropped_ = true;
  workChanged_.notify_all();
  workChanged_.wait(lock, [this] { return !busy_; });
  dropped_ = false;
}

uint64_t VtToken::Start(const std::vector<uint8_t>& apdu) { return Begin(apdu, true); }

uint64_t VtToken::Begin(const std::vector<uint8_t>& apdu, bool mayHold) {
  std::unique_lock<std::mutex> lock(workMutex_);
  AwaitWork(lock);
  // A new ticket makes the earlier ones answer kGone, even if their answer was never collected.
  ++ticket_;
  busy_ = true;
  long_ = false;
  ready_ = false;
  answer_.clear();
  // Holds before the run are used up before holds after it: with holds_ = 1 and ranHolds_ = 1, the
  // first command waits without having run, and the second runs and then waits.
  held_ = mayHold && (holds_ > 0 || ranHolds_ > 0);
  ranFirst_ = held_ && holds_ == 0;
  if (held_) --(ranFirst_ ? ranHolds_ : holds_);
  request_ = apdu;
  workChanged_.notify_all();
  // A held command also ends this wait, since Work marks it long before it waits for its release.
  workChanged_.wait(lock, [this] { return !busy_ || long_; });
  return ticket_;
}

VtToken::Progress VtToken::Collect(uint64_t ticket, std::vector<uint8_t>* answer, int waitMs) {
  std::unique_lock<std::mutex> lock(workMutex_);
  if (ticket != ticket_) return Progress::kGone;
  if (waitMs > 0)
    workChanged_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !busy_; });
  if (busy_) return Progress::kWorking;
  // Nothing at work and nothing ready: the answer was collected already, or the command was
  // dropped.
  if (!ready_) return Progress::kGone;
  ready_ = false;
  *answer = std::move(answer_);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  answer_.clear();
  return Progress::kReady;
}

bool VtToken::TakeAnswer(uint64_t ticket, bool* working, std::vector<uint8_t>* answer,
                         int waitMs) {
  const Progress progress = Collect(ticket, answer, waitMs);
  if (progress != Progress::kWorking) *working = false;
  return progress == Progress::kReady;
}

// Never held: nothing could release a command its own caller waits for.
std::vector<uint8_t> VtToken::Transmit(const std::vector<uint8_t>& apdu) {
  const uint64_t ticket = Begin(apdu, false);
  // Begin may come back while the command is still in a long work; this waits for its end, so that
  // Collect finds the answer.
  Settle();
  std::vector<uint8_t> answer;
  Collect(ticket, &answer);
  return answer;
}

void VtToken::BeginLongWork() {
  // Runs on the worker inside exchange, which has let go of workMutex_, so taking it here cannot
  // deadlock.
  std::lock_guard<std::mutex> lock(workMutex_);
  long_ = true;
  workChanged_.notify_all();
}

// The token's own thread: one command at a time. A held command counts as
// long from its start and runs once released (or at once, when only its
// answer is held); a reset drops it unanswered.
void VtToken::Work() {
  std::unique_lock<std::mutex> lock(workMutex_);
  for (;;) {
    workChanged_.wait(lock, [this] { return stopping_ || request_.has_value(); });
    if (stopping_) return;
    const std::vector<uint8_t> apdu = std::move(*request_);
    // Without the reset the wait above would see the same request again and run it twice.
    request_.reset();
    // The lock is released while the command runs, so that BeginLongWork can take it and callers
    // can poll the progress meanwhile.
    const auto exchange = [&] {
      lock.unlock();
      std::vector<uint8_t> answer = Exchange(apdu);
      lock.lock();
      return answer;
    };
    std::vector<uint8_t> answer;
    bool run = true;
    if (held_) {
      long_ = true;
      workChanged_.notify_all();
      if (ranFirst_) answer = exchange();
      awaiting_ = true;
      // Releases can be given in advance: with releases_ = 2, the next two held commands pass
      // without waiting.
      workChanged_.wait(lock, [this] { return releases_ > 0 || dropped_; });
      awaiting_ = false;
      run = !dropped_;
      if (run) --releases_;
      // A command that ran before its hold has changed the card state already; only its answer is
      // lost.
      if (!run) answer.clear();
    }
    if (run && !(held_ && ranFirst_)) answer = exchange();
    // The host let the interface go while the command worked: a close kept
    // for then comes behind it.
    if (closeAtIdle_) CloseKept();
    answer_ = std::move(answer);
    // A dropped command leaves ready_ false, which Collect reports as kGone.
    ready_ = run;
    busy_ = false;
    long_ = false;
    held_ = false;
    workChanged_.notify_all();
  }
}

bool VtToken::InjectFault(Fault fault, uint8_t target, uint32_t count) {
  // The work switches reach a token at work: a release is what a held
  // command waits for.
  if (fault == Fault::kHoldAnswer || fault == Fault::kReleaseAnswer) {
    std::lock_guard<std::mutex> lock(workMutex_);
    uint32_t& pending = fault == Fault::kReleaseAnswer ? releases_ : target == 1 ? ranHolds_ : holds_;
    // The sum stops at UINT32_MAX instead of wrapping to a small count.
    pending = count > UINT32_MAX - pending ? UINT32_MAX : pending + count;
    workChanged_.notify_all();
    return true;
  }
  // A refusal given while the token holds a command that has not run
  // (kHoldAnswer, target 0) is for that command: it is set under the work
  // lock, which the held command takes again before it runs, and its work
  // goes on.
  if (fault == Fault::kForcedStatus) {
    std::lock_guard<std::mutex> lock(workMutex_);
    if (awaiting_ && !ranFirst_) {
      SetForced(target, count);
      return true;
    }
  }
  // The switches below are read by the worker without a lock, so they change only when no command
  // is at work. A command still held ends unanswered here.
  Settle();
  switch (fault) {
    case Fault::kEnvelopeOnly:
      envelopeOnly_ = target != 0;
      return true;
    case Fault::kPieces61:
      pieces61_ = count;
      return true;
    case Fault::kPiecesA6:
      piecesA6_ = count;
      return true;
    case Fault::kStatus6FF2:
      // Adds to what is pending, whereas the other counts of the APDU layer are replaced.
      status6FF2_ += count;
      return true;
    case Fault::kForcedStatus:
      SetForced(target, count);
      return true;
    case Fault::kLongAnswer:
      longTarget_ = target;
      longCount_ = count;
      return true;
    case Fault::kInflatedField:
    case Fault::kFalseFileSize:
      state_.faults.Add(fault, target, count);
      return true;
    case Fault::kRelaxAccess:
      state_.relaxed = target != 0;
      return true;
    case Fault::kFingerSensor:
      for (uint32_t i = 0; i < count; ++i) state_.sensor.push_back(target);
      return true;
    case Fault::kKeysWithoutPin:
      state_.keysWithoutPin = target != 0;
      return true;
    case Fault::kCloseAfter:
      closeAfter_.ins = target;
      closeAfter_.count = count;
      return true;
    case Fault::kCardReset:
      Reset();
      return true;
    case Fault::kOddPublicKeys:
    case Fault::kGrowCertificates:
      // Key pairs that exist get a bit length one higher, such as 256 to 257; certificates that
      // exist get count zero bytes at their end, and empty ones stay empty.
      for (auto& app : state_.applications) {
        for (auto& named : app.second.containers) {
          VtContainer& container = named.second;
          if (fault == Fault::kOddPublicKeys) {
            for (VtKeyPair* pair : {&container.signKey, &container.exchangeKey})
              if (pair->algorithm != 0) ++pair->bits;
          } else {
            for (std::vector<uint8_t>* cert : {&container.signCert, &container.exchangeCert})
              if (!cert->empty()) cert->resize(cert->size() + count, 0);
          }
        }
      }
      return true;
    case Fault::kOpenAnswerLength:
      // Only 10, 11 and 12 are accepted; a refused value leaves the earlier setting in place.
      if (target < 10 || target > 12) return false;
      state_.openAnswerLength = target;
      return true;
    default:
      return secure_->InjectFault(fault, target, count);
  }
}

void VtToken::Reset() {
  {
    // Power goes: no answer is left to collect.
    std::unique_lock<std::mutex> lock(workMutex_);
    AwaitWork(lock);
    ready_ = false;
    answer_.clear();
    closeKept_ = false;
    closeAtIdle_ = false;
  }
  // A half-received chain would otherwise become the start of the next one. The switches, scripted
  // answers and command log of this class outlive a reset.
  envelope_.clear();
  rest_.clear();
  restKind_ = 0;
  secure_->Reset();
  state_.ResetVolatile();
}

void VtToken::Log(const VtApdu& command, uint16_t sw, const std::vector<uint8_t>* answer) {
  VtCommandRecord record;
  record.cla = command.cla;
  record.ins = command.ins;
  record.p1 = command.p1;
  record.p2 = command.p2;
  record.lc = static_cast<uint32_t>(command.data.size());
  record.le = command.hasLe ? command.le : 0;
  record.secured = command.secured;
  record.sw = sw;
  record.data = command.data;
  if (answer) record.answer = *answer;
  if (log_.size() >= kCommandLogLimit) log_.pop_front();
  log_.push_back(record);
}

void VtToken::SetForced(uint8_t ins, uint32_t count) {
  forced_.ins = ins;
  forced_.sw = static_cast<uint16_t>(count);
  // The low 16 bits of count are the status and the high 16 bits the repeats: 0x00036985 refuses
  // three commands with 6985, 0x00006985 refuses one, and 0 ends the refusal.
  forced_.count = count == 0 ? 0 : (count >> 16) ? (count >> 16) : 1;
}

bool VtToken::ForcedAnswer(const VtApdu& command, VtResponse* answer) {
  // A script goes before a forced status and leaves its count alone. The search takes the first
  // match, which keeps scripts of one instruction in order.
  const auto script = std::find_if(scripted_.begin(), scripted_.end(),
                                   [&](const Scripted& s) { return s.ins == command.ins; });
  if (script != scripted_.end()) {
    answer->data = std::move(script->data);
    answer->sw = kSwOk;
    scripted_.erase(script);
    return true;
  }
  if (forced_.count == 0 || (forced_.ins != kAnyEndpoint && forced_.ins != command.ins)) return false;
  --forced_.count;
  answer->data.clear();
  answer->sw = forced_.sw;
  return true;
}

// One close per lock period: the commands of the switch after the first in
// the same period leave its count.
void VtToken::CloseAfter(const VtApdu& command, uint16_t sw) {
  if (closeAfter_.count == 0 || sw != kSwOk ||
      (closeAfter_.ins != kAnyEndpoint && closeAfter_.ins != command.ins))
    return;
  // Only the mark is set here; the applications stay open until ClaimReleased. With a count of 2,
  // three matching commands in one period use up one, and the next period uses the other.
  std::lock_guard<std::mutex> lock(workMutex_);
  if (closeKept_) return;
  --closeAfter_.count;
  closeKept_ = true;
}

void VtToken::ClaimReleased() {
  std::lock_guard<std::mutex> lock(workMutex_);
  // The worker owns the card state now, so the close is left to the end of its loop.
  if (busy_) {
    closeAtIdle_ = true;
    return;
  }
  CloseKept();
}

void VtToken::CloseKept() {
  closeAtIdle_ = false;
  if (!closeKept_) return;
  closeKept_ = false;
  // The loop walks a copy, so its iterators stay valid whatever CloseApplication does to the set.
  const std::set<uint16_t> open = state_.openApplications;
  for (const uint16_t id : open) state_.CloseApplication(id);
}

void VtToken::Lengthen(VtResponse* answer) {
  if (longCount_ == 0 || answer->sw != kSwOk) return;
  --longCount_;
  // With a target of 16, 10 bytes grow to 26. With target 0 they grow to 4097, one more than
  // kLongestPiece, and an answer of 5000 bytes grows to 5001.
  const std::size_t grown = longTarget_ ? answer->data.size() + longTarget_
                                        : std::max<std::size_t>(answer->data.size() + 1, 4097);
  answer->data.resize(grown, 0xA5);
}

// Runs one whole command through the secure layer and the dispatch.
std::vector<uint8_t> VtToken::Run(const std::vector<uint8_t>& bytes) {
  VtApdu received;
  if (!ParseApdu(bytes, &received)) return Status(kSwWrongLength);
  // Comes before the secure layer and the log, so a command answered this way leaves no record and
  // no trace in the session.
  if (status6FF2_ > 0) {
    --status6FF2_;
    return Status(0x6FF2);
  }
  if (envelopeOnly_ && received.extended) return Status(kSwWrongLength);
  VtApdu command;
  VtResponse refusal;
  if (!secure_->OpenCommand(received, state_, &command, &refusal)) {
    // The command could not be opened, so it is logged as received, and its refusal goes out
    // without SealResponse.
    Log(received, refusal.sw);
    return refusal.Bytes();
  }
  VtResponse answer;
  // Scripts and forced statuses match the instruction of the opened command, and their answers are
  // sealed like those of the dispatch.
  if (!ForcedAnswer(command, &answer)) answer = dispatch_.Dispatch(command, state_);
  Lengthen(&answer);
  // Logged before sealing, so the record holds the plain answer, with any lengthening.
  Log(command, answer.sw, &answer.data);
  CloseAfter(command, answer.sw);
  return secure_->SealResponse(received, state_, answer).Bytes();
}

// The next piece of a pending answer, at most limit bytes.
std::vector<uint8_t> VtToken::NextPiece(uint32_t limit) {
  const size_t n = std::min<size_t>(limit, rest_.size());
  std::vector<uint8_t> out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
  rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
  // The command's own status comes only with the last piece; earlier ones say that more is
  // waiting.
  if (rest_.empty()) {
    restKind_ = 0;
    const auto sw = Status(restSw_);
    out.insert(out.end(), sw.begin(), sw.end());
  } else if (restKind_ == 0x61) {
    out.push_back(0x61);
    // Tells how much is left, in one byte: 44 bytes give 2C, while 256 or more give 00.
    out.push_back(static_cast<uint8_t>(std::min<size_t>(rest_.size(), 256)));
  } else {
    out.push_back(0x6A);
    out.push_back(0xA6);
  }
  return out;
}

// Cuts an answer in pieces when a switch asks for it, and always one whose
// data exceed what one frame carries (6AA6 pieces of that size).
std::vector<uint8_t> VtToken::Deliver(const std::vector<uint8_t>& answer) {
  // The 6AA6 size wins when both switches are set.
  const uint32_t piece = piecesA6_ ? piecesA6_ : pieces61_ ? pieces61_ : kLongestPiece;
  // The two status bytes do not count: 4096 data bytes pass whole at the default size, while 4097
  // go out as 4096 with 6AA6 and then 1 with the real status.
  if (answer.size() < 2 || answer.size() - 2 <= piece) return answer;
  rest_.assign(answer.begin(), answer.end() - 2);
  restSw_ = static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
  restKind_ = piecesA6_ || !pieces61_ ? 0xA6 : 0x61;
  return NextPiece(piece);
}

bool VtToken::FingerWaiting() {
  std::lock_guard<std::mutex> lock(workMutex_);
  return !busy_ && state_.fingerWait.function != 0;
}

std::optional<std::vector<uint8_t>> VtToken::FingerPoll() {
  // Held throughout: no command starts while the wait takes its step.
  std::lock_guard<std::mutex> lock(workMutex_);
  if (busy_) return std::nullopt;
  // Read before the step, which works on the same state and may end the wait.
  const bool secured = state_.fingerWait.secured;
  std::optional<VtResponse> answer = FingerWaitStep(state_);
  if (!answer) return std::nullopt;
  return (secured ? secure_->SealAgain(state_, *answer) : *answer).Bytes();
}

std::vector<uint8_t> VtToken::Exchange(const std::vector<uint8_t>& bytes) {
  // Only a matching fetch of exactly five bytes continues a pending answer. Any other command
  // falls through and discards what is left of it.
  if (bytes.size() >= 5 && bytes[0] == 0x00 && restKind_ != 0) {
    if (restKind_ == 0x61 && bytes[1] == kGetResponse && bytes.size() == 5)
      return NextPiece(bytes[4] == 0 ? 256 : bytes[4]);
    if (restKind_ == 0xA6 && bytes[1] == kContinuation && bytes.size() == 5)
      return NextPiece(piecesA6_ ? piecesA6_ : kLongestPiece);
  }
  rest_.clear();
  restKind_ = 0;
  if (bytes.size() >= 5 && bytes[0] == 0x00 && bytes[1] == kEnvelope) {
    const size_t lc = bytes[4];
    // The length must match exactly, so a chain part with a trailing Le byte is refused.
    if (bytes.size() != 5 + lc) return Status(kSwWrongLength);
    if (lc > 0) {
      envelope_.insert(envelope_.end(), bytes.begin() + 5, bytes.end());
      return Status(kSwOk);
    }
    std::vector<uint8_t> whole;
    // An empty part ends the chain. The swap leaves envelope_ empty before the command runs, so
    // the next chain starts from nothing.
    whole.swap(envelope_);
    const bool only = envelopeOnly_;
    envelopeOnly_ = false;  // the chain's own command may be extended
    std::vector<uint8_t> answer = Run(whole);
    envelopeOnly_ = only;
    return Deliver(answer);
  }
  return Deliver(Run(bytes));
}

}  // namespace vt
