// Fingerprint commands of the card OS (80 57, the function in P1): the
// lists and aliases of the enrolled fingers, their state, enrolment and
// verification that wait for the test's sensor events, deletion, the end of
// a wait, and the HMAC check of the key a verification gives. The token's
// rules are written in VtCardState.h.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "VtCosCommon.h"
#include "VtToken.h"

namespace vt {

namespace {

// Serves one instruction whose P1 picks the function, working on a per-application, per-kind set
// of aliases, tries and key held in the card state. Enrolment and verification only check the
// command and record a wait; the set changes later, when FingerWaitStep takes an event from the
// sensor queue and settles that wait. The state holds a single wait, so a newly started function
// replaces one still pending. The HMAC check depends on a key made by an earlier enrolment and on
// a challenge already stored in the state.
constexpr uint8_t kFingers = 10;
constexpr std::size_t kAliasField = 16;
constexpr std::size_t kKeySize = 24;
constexpr std::size_t kHmacKeyPart = 8;
constexpr std::size_t kHmacMacPart = 16;
constexpr std::size_t kChallengeSize = 16;
constexpr uint16_t kSwStarted = 0x90E0;
constexpr uint16_t kSwProgress = 0x90E1;
constexpr uint16_t kSwNothing = 0x6A83;
constexpr uint16_t kSwMismatch = 0x6300;
constexpr uint16_t kSwCancelled = 0x6FF8;
constexpr uint16_t kSwSensorTimeOut = 0x6FF9;
constexpr uint16_t kSwNoWait = 0x6FFA;

using Key = std::pair<uint16_t, uint8_t>;

// The application and kind that open every command's data; null with
// *refusal set when the application is not there or not open.
VtFingerSet* FingersOf(VtCardState& state, FieldReader& in, Key* key, VtResponse* refusal) {
  const uint16_t appId = static_cast<uint16_t>(in.Be(2));
  const uint8_t kind = static_cast<uint8_t>(in.Be(1));
  if (!in.ok()) {
    *refusal = Sw(kSwWrongLength);
    return nullptr;
  }
  if (!CommandApplication(state, appId, refusal)) return nullptr;
  *key = {appId, kind};
  // Indexing creates an empty set for a pair not seen before, so handlers get a set even when no
  // finger was ever enrolled and must test for that themselves.
  return &state.fingers[*key];
}

// Writes one group: a length byte, the kind, then the entries. The length counts the kind but not
// itself: two fingers give 1 + 2 * 1 = 3, or 1 + 2 * 17 = 35 with aliases. Ten fingers with
// aliases give 171, which still fits the byte.
void PutGroup(std::vector<uint8_t>& out, uint8_t kind, const VtFingerSet& set, bool aliases) {
  out.push_back(static_cast<uint8_t>(1 + set.aliases.size() * (aliases ? 1 + kAliasField : 1)));
  out.push_back(kind);
  for (const auto& [finger, alias] : set.aliases) {
    out.push_back(finger);
    if (!aliases) continue;
    // The field starts as zeros so that a short alias is padded to the fixed width; the copy needs
    // an alias of at most kAliasField bytes.
    std::vector<uint8_t> field(kAliasField, 0);
    std::memcpy(field.data(), alias.data(), alias.size());
    out.insert(out.end(), field.begin(), field.end());
  }
}

VtResponse List(const VtApdu& command, VtCardState& state) {
  FieldReader in(command.data);
  const uint16_t appId = static_cast<uint16_t>(in.Be(2));
  // P2 is read as flags: bit 0 says a kind byte follows and limits the list to it, bit 7 adds the
  // aliases, so 81 asks for one kind with aliases.
  const bool oneKind = command.p2 & 0x01;
  const uint8_t kind = oneKind ? static_cast<uint8_t>(in.Be(1)) : 0;
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  VtResponse refusal;
  if (!CommandApplication(state, appId, &refusal)) return refusal;
  const bool aliases = command.p2 & 0x80;
  VtResponse answer;
  for (uint8_t k = 0; k <= 1; ++k) {
    if (oneKind && k != kind) continue;
    // Looked up with find, so that listing does not create empty sets as FingersOf does.
    const auto it = state.fingers.find({appId, k});
    if (it != state.fingers.end() && !it->second.aliases.empty())
      PutGroup(answer.data, k, it->second, aliases);
  }
  if (answer.data.empty()) return Sw(kSwNothing);
  return answer;
}

// The functions whose data open with the application and the kind get the
// reader past those, the key and its fingers.
VtResponse State([[maybe_unused]] const VtApdu& command, [[maybe_unused]] VtCardState& state,
               FieldReader& in, [[maybe_unused]] const Key& key, VtFingerSet* set) {
  (void)in.Be(1);  // the extended query resets nothing more here
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  VtResponse answer;
  // With a limit of 5 and 3 tries left the answer is 00 05 00 03 00.
  AppendBe(answer.data, set->limit, 2);
  AppendBe(answer.data, set->tries, 2);
  answer.data.push_back(0);
  return answer;
}

VtResponse Enrol([[maybe_unused]] const VtApdu& command, [[maybe_unused]] VtCardState& state,
               FieldReader& in, [[maybe_unused]] const Key& key, VtFingerSet* set) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  const uint8_t finger = static_cast<uint8_t>(in.Be(1));
  const std::vector<uint8_t> alias = in.Take(kAliasField);
  (void)in.Be(2);
  (void)in.Be(2);
  // P2 00 carries one more two-byte field, so the data are 26 bytes in all instead of 24.
  if (command.p2 == 0x00) (void)in.Be(2);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  // Fingers run from 0 to 9, and an enrolled one must be deleted before it can be enrolled again.
  if (finger >= kFingers || set->aliases.count(finger)) return Sw(kSwWrongData);
  // The leading 2 is the function's own P1, by which FingerWaitStep tells an enrolment from a
  // verification. Nothing is added to the set until the finger event comes.
  state.fingerWait = VtFingerWait{2, key.first, key.second, finger,
                                  FieldText(alias.data(), alias.size()), false, command.secured};
  return Sw(kSwStarted);
}

VtResponse Verify([[maybe_unused]] const VtApdu& command, [[maybe_unused]] VtCardState& state,
               FieldReader& in, [[maybe_unused]] const Key& key, VtFingerSet* set) {
  if (RoadRefused(command, state)) return Sw(kSwSecurity);
  const bool newForm = command.p2 == 0x02;
  if (newForm) (void)in.Be(2);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  // An empty set is reported before the tries are looked at, so a kind without fingers never
  // answers as blocked.
  if (set->aliases.empty()) return Sw(kSwNotFound);
  if (set->tries == 0) return Sw(kSwBlocked);
  // The finger stays 0 and the alias empty because a verification is not tied to one finger.
  state.fingerWait = VtFingerWait{3, key.first, key.second, 0, {}, newForm, command.secured};
  return Sw(kSwStarted);
}

VtResponse Delete([[maybe_unused]] const VtApdu& command, [[maybe_unused]] VtCardState& state,
               FieldReader& in, [[maybe_unused]] const Key& key, VtFingerSet* set) {
  const bool one = command.p2 == 0x01;
  const uint8_t finger = one ? static_cast<uint8_t>(in.Be(1)) : 0;
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  if (!one) {
    // Only the aliases go: the key, limit and tries stay, so a later enrolment finds the key
    // present and keeps it.
    set->aliases.clear();
    return Sw(kSwOk);
  }
  if (!set->aliases.erase(finger)) return Sw(kSwNotFound);
  return Sw(kSwOk);
}

VtResponse Cancel(const VtApdu&, VtCardState& state) {
  if (state.fingerWait.function == 0) return Sw(kSwNoWait);
  // Events still queued in the sensor are left there and go to the next wait. A successful cancel
  // answers 6FF8, not the OK status.
  state.fingerWait = VtFingerWait{};
  return Sw(kSwCancelled);
}

VtResponse SetAlias([[maybe_unused]] const VtApdu& command, [[maybe_unused]] VtCardState& state,
               FieldReader& in, [[maybe_unused]] const Key& key, VtFingerSet* set) {
  const uint8_t finger = static_cast<uint8_t>(in.Be(1));
  const std::vector<uint8_t> alias = in.Take(kAliasField);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  // Uses find so that naming an unknown finger fails instead of enrolling it.
  const auto it = set->aliases.find(finger);
  if (it == set->aliases.end()) return Sw(kSwNotFound);
  it->second = FieldText(alias.data(), alias.size());
  return Sw(kSwOk);
}

VtResponse CheckHmac([[maybe_unused]] const VtApdu& command, [[maybe_unused]] VtCardState& state,
               FieldReader& in, [[maybe_unused]] const Key& key, VtFingerSet* set) {
  (void)in.Be(1);  // the hash code: SHA-256 is the one the token knows
  // The 24 bytes are the first 8 of the key followed by the first 16 of the HMAC; the AtEnd check
  // guarantees that length for the comparisons below.
  const std::vector<uint8_t> data = in.Take(kHmacKeyPart + kHmacMacPart);
  if (!in.AtEnd()) return Sw(kSwWrongLength);
  std::vector<uint8_t> challenge;
  // The challenge is taken out of the state before anything is compared, so it serves one check
  // whether that matches or not. A command of the wrong length returns earlier and leaves it in
  // place.
  challenge.swap(state.lastChallengeWhole);
  state.lastChallenge.reset();
  if (set->key.size() != kKeySize || challenge.size() != kChallengeSize) return Sw(kSwNothing);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned macLength = 0;
  if (!HMAC(EVP_sha256(), set->key.data(), static_cast<int>(kKeySize), challenge.data(),
            challenge.size(), mac, &macLength) ||
      macLength < kHmacMacPart)
    return Sw(kSwFailure);
  const bool match = std::equal(set->key.begin(), set->key.begin() + kHmacKeyPart, data.begin()) &&
                     std::equal(mac, mac + kHmacMacPart, data.begin() + kHmacKeyPart);
  return Sw(match ? kSwOk : kSwMismatch);
}

VtResponse Fingerprint(const VtApdu& command, VtCardState& state) {
  // These two are handled apart because their data differ: the list's kind byte is optional, and
  // the cancel reads no data.
  if (command.p1 == 0x00) return List(command, state);
  if (command.p1 == 0x05) return Cancel(command, state);
  using Handler = VtResponse (*)(const VtApdu&, VtCardState&, FieldReader&, const Key&,
                                 VtFingerSet*);
  Handler handler = nullptr;
  switch (command.p1) {
    case 0x01: handler = State; break;
    case 0x02: handler = Enrol; break;
    case 0x03: handler = Verify; break;
    case 0x04: handler = Delete; break;
    case 0x0B: handler = SetAlias; break;
    case 0x0D: handler = CheckHmac; break;
    // An unknown P1 leaves here, before FingersOf could create a set for it.
    default: return Sw(kSwWrongP1P2);
  }
  // Every other function's data open with the application and the kind.
  FieldReader in(command.data);
  Key key;
  VtResponse refusal;
  VtFingerSet* set = FingersOf(state, in, &key, &refusal);
  if (!set) return refusal;
  return handler(command, state, in, key, set);
}

// The end of an enrolment with the finger: kept with its alias, and the
// kind's key made at its first enrolment.
VtResponse Enrolled(VtCardState& state, VtFingerSet& set) {
  const VtFingerWait& wait = state.fingerWait;
  // The key comes before the alias, so a failed random draw leaves the finger unenrolled; clearing
  // the buffer lets the next enrolment try again.
  if (set.key.empty()) {
    set.key.resize(kKeySize);
    if (RAND_bytes(set.key.data(), static_cast<int>(kKeySize)) != 1) {
      set.key.clear();
      return Sw(kSwFailure);
    }
  }
  set.aliases[wait.finger] = wait.alias;
  return Sw(kSwOk);
}

// Both outcomes are told in the data, not by a status of their own: a result byte, then the tries
// left. A wrong finger with 3 tries gives 01 00 02, and an accepted one restores the limit first.
VtResponse Judged(const VtFingerWait& wait, VtFingerSet& set, bool accepted) {
  VtResponse answer;
  if (accepted) {
    set.tries = set.limit;
  } else if (set.tries > 0) {
    --set.tries;
  }
  answer.data.push_back(accepted ? 0 : 1);
  AppendBe(answer.data, set.tries, 2);
  if (accepted && wait.keyWanted) answer.data.insert(answer.data.end(), set.key.begin(), set.key.end());
  return answer;
}

}  // namespace

// Consumes at most one sensor event per call, and returns nullopt, changing nothing, when no wait
// is pending or the queue is empty.
std::optional<VtResponse> FingerWaitStep(VtCardState& state) {
  if (state.fingerWait.function == 0 || state.sensor.empty()) return std::nullopt;
  const auto event = static_cast<VtSensorEvent>(state.sensor.front());
  state.sensor.pop_front();
  const VtFingerWait wait = state.fingerWait;
  VtFingerSet& set = state.fingers[{wait.appId, wait.kind}];
  VtResponse answer;
  switch (event) {
    case VtSensorEvent::kProgress:
      // Returns without reaching the reset below, so the wait goes on to the next event.
      return Sw(kSwProgress);
    case VtSensorEvent::kEnrolledFinger:
      answer = wait.function == 2 ? Enrolled(state, set) : Judged(wait, set, true);
      break;
    case VtSensorEvent::kWrongFinger:
      answer = wait.function == 2 ? Sw(kSwWrongData) : Judged(wait, set, false);
      break;
    default:
      answer = Sw(kSwSensorTimeOut);
  }
  // Every outcome but progress ends the wait, failures included. The reset must come after the
  // switch because Enrolled reads the finger and alias from state.fingerWait.
  state.fingerWait = VtFingerWait{};
  return answer;
}

void RegisterFingerprintCommands(VtToken& token) { token.dispatch().Register(0x57, Fingerprint); }

}  // namespace vt
