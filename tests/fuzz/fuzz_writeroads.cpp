// Fuzz target: the token object store's write roads, through the PKCS#11 and
// SKF exports, on one virtual token whose card model runs in this process
// (KvFuzzTokenBus.h). Each command the token receives is answered honestly,
// cut before it ran, cut after it ran (a card reset either way) or refused,
// as the input decides. Around each call the card model's state is read
// directly: a call that answers OK made its whole change exactly once, a call
// that fails left the token as it was. A violation traps, with the road, the
// answer and what differed on standard error.
//
// Roads: data objects (create, rewrite, destroy), secret keys (create,
// destroy), key-pair generation, the halves' destroy, an RSA private key's
// import (into a container of its own, or over a pair's key), certificates
// into a key spec of a key pair's container or of a container the call makes
// (create, relabel, destroy), an RSA private key's envelope unwrapped into
// the unwrapping key's own key spec or an empty one; SKF files (create,
// write, delete), containers (create, delete), certificate import and the
// RSA and SM2 envelope imports. A failed call may leave only the settled
// state its road documents: a key an import replaced stays.
//
// Input: calls one after the other, each a road byte, a parameter byte, a
// skip byte (commands of the call answered honestly before the decisions),
// a count byte (at most 8 decisions) and that many decision bytes: low two
// bits 0 honest, 1 cut before it ran, 2 cut after it ran, 3 refused (bits 2-4
// pick the status word). Every run starts from the same token: an
// application with a data object, a secret key, a key pair with its
// certificate, a certificate of its own, an SKF file and an SKF container.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KvFuzzInput.h"
#include "KvFuzzTokenBus.h"
#include "KvProfile.h"
#include "KvTestSupport.h"
#include "P11Blob.h"
#include "P11Types.h"
#include "SkfBodies.h"
#include "VtCosCommon.h"
#include "VtPkey.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kApp[] = "PINAPP";
const char kUserPin[] = "123456";
const char kSoPin[] = "87654321";
constexpr u32 kSkfUser = 1;
constexpr u32 kMaxCalls = 6;
constexpr u32 kMaxDecisions = 8;

// ---- The card model's state as a flat map, read directly ----

using Snapshot = std::map<std::string, Bytes>;

void Put(Snapshot* out, const std::string& key, const Bytes& value) { (*out)[key] = value; }
Bytes Word(uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  Bytes out;
  for (const uint32_t v : {a, b, c})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  return out;
}

Snapshot Take(vt::VtCardState& state) {
  Snapshot out;
  for (const auto& [appName, app] : state.applications) {
    const std::string a = "app " + appName;
    Put(&out, a, Word(app.id, app.createRights));
    for (const auto& [name, file] : app.files) {
      Bytes value = Word(file.size, file.readRights, file.writeRights);
      value.insert(value.end(), file.data.begin(), file.data.end());
      Put(&out, a + " file " + name, value);
    }
    for (const auto& [name, cnt] : app.containers) {
      const std::string c = a + " cnt " + name;
      Put(&out, c, Word(cnt.id, cnt.type));
      const auto half = [&](const char* what, const Bytes& der) {
        if (!der.empty()) Put(&out, c + what, der);
      };
      half(" cert1", cnt.exchangeCert);
      half(" cert2", cnt.signCert);
      half(" key1 pub", cnt.exchangeKey.publicDer);
      half(" key1 pri", cnt.exchangeKey.privateDer);
      half(" key2 pub", cnt.signKey.publicDer);
      half(" key2 pri", cnt.signKey.privateDer);
      for (const auto& [number, object] : cnt.objects) {
        Bytes value = Word(object.size, object.readRights, object.writeRights);
        value.insert(value.end(), object.data.begin(), object.data.end());
        Put(&out, c + " obj " + std::to_string(number), value);
      }
    }
  }
  return out;
}

struct Diff {
  std::vector<std::string> added, removed, changed;
  bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
  std::string Text() const {
    std::string text;
    for (const auto& k : added) text += "  added   " + k + "\n";
    for (const auto& k : removed) text += "  removed " + k + "\n";
    for (const auto& k : changed) text += "  changed " + k + "\n";
    return text.empty() ? "  (no change)\n" : text;
  }
};

Diff Compare(const Snapshot& before, const Snapshot& after) {
  Diff d;
  for (const auto& [key, value] : after) {
    const auto old = before.find(key);
    if (old == before.end())
      d.added.push_back(key);
    else if (old->second != value)
      d.changed.push_back(key);
  }
  for (const auto& [key, value] : before)
    if (!after.count(key)) d.removed.push_back(key);
  return d;
}

// How many times the bytes stand in the state's entries (whose key has the
// given word, when one is given).
uint32_t Occurrences(const Snapshot& s, const Bytes& needle, const char* word = nullptr) {
  if (needle.empty()) return 0;
  uint32_t count = 0;
  for (const auto& [key, value] : s) {
    if (word && key.find(word) == std::string::npos) continue;
    for (auto at = value.begin();;) {
      at = std::search(at, value.end(), needle.begin(), needle.end());
      if (at == value.end()) break;
      ++count;
      ++at;
    }
  }
  return count;
}

uint32_t KeysWith(const Snapshot& s, const char* suffix) {
  uint32_t count = 0;
  const std::string tail = suffix;
  for (const auto& entry : s)
    if (entry.first.size() >= tail.size() &&
        entry.first.compare(entry.first.size() - tail.size(), tail.size(), tail) == 0)
      ++count;
  return count;
}

// ---- Templates ----

struct Attr {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
Attr Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return {type, b};
}
Attr Bool(CK_ATTRIBUTE_TYPE type, bool v) { return {type, Bytes{static_cast<uint8_t>(v)}}; }
Attr Text(CK_ATTRIBUTE_TYPE type, const std::string& s) { return {type, Bytes(s.begin(), s.end())}; }
std::vector<CK_ATTRIBUTE> Template(std::vector<Attr>& attrs) {
  std::vector<CK_ATTRIBUTE> out;
  for (Attr& a : attrs) out.push_back({a.type, a.value.empty() ? nullptr : a.value.data(), a.value.size()});
  return out;
}

// ---- The fixed parts: runtime, bus, profile, a certificate ----

// A self-signed certificate over a fresh EC key, DER; the subject's common
// name is the text given.
Bytes MakeCertificate(const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (out.empty()) std::abort();
  return out;
}

// The parts of a fresh RSA key of 1024 bits as PKCS#11 names them, big
// endian: modulus, public and private exponents, primes, their exponents
// and the coefficient.
std::vector<Attr> RsaParts() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  if (!key) std::abort();
  static const std::pair<CK_ATTRIBUTE_TYPE, const char*> kParts[] = {
      {CKA_MODULUS, "n"},       {CKA_PUBLIC_EXPONENT, "e"},       {CKA_PRIVATE_EXPONENT, "d"},
      {CKA_PRIME_1, "rsa-factor1"}, {CKA_PRIME_2, "rsa-factor2"}, {CKA_EXPONENT_1, "rsa-exponent1"},
      {CKA_EXPONENT_2, "rsa-exponent2"}, {CKA_COEFFICIENT, "rsa-coefficient1"}};
  std::vector<Attr> out;
  for (const auto& [type, name] : kParts) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) std::abort();
    Bytes value(BN_num_bytes(bn));
    BN_bn2bin(bn, value.data());
    BN_free(bn);
    out.push_back({type, value});
  }
  EVP_PKEY_free(key);
  return out;
}

struct World {
  World() {
    BlkProfileTag* profile = nullptr;
    if (LoadConfig(&profile) != 0) std::abort();
    std::snprintf(profile->szDefaultAppName, sizeof profile->szDefaultAppName, "%s", kApp);
    for (int i = 0; i < 4; ++i) certs.push_back(MakeCertificate("kvfuzz " + std::to_string(i)));
    for (int i = 0; i < 2; ++i) keys.push_back(RsaParts());
  }
  kvtest::PrivateRuntime runtime{"kvfuzzrt"};
  kvfuzz::TokenBus bus;
  std::vector<Bytes> certs;
  std::vector<std::vector<Attr>> keys;  // RSA private keys to import
  // The application every run starts from, once made.
  std::optional<vt::VtApplication> start;
};

World& TheWorld() {
  static World* world = new World();  // never destroyed: the bus thread serves to the end
  return *world;
}

// An application with the test PINs and every right, empty.
vt::VtApplication EmptyApplication() {
  vt::VtApplication app;
  app.id = 1;
  const auto pin = [](const char* text, vt::VtPin* out, uint8_t tries) {
    out->key = vt::PinKey(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    out->limit = out->tries = tries;
    out->initial = false;
  };
  pin(kSoPin, &app.so, 10);
  pin(kUserPin, &app.user, 6);
  app.createRights = 0xFF;
  return app;
}

// A fresh token (a new serial, so that no cache of an earlier run holds it)
// with the given application, plugged anew.
void FreshToken(World& world, const vt::VtApplication& app) {
  world.bus.Unplug();
  world.bus.WithState([&](vt::VtCardState& state) {
    const auto longWork = state.longWork;
    state = vt::VtCardState();
    state.longWork = longWork;
    state.applications[kApp] = app;
    state.nextApplicationId = 2;
    return 0;
  });
  world.bus.Plug();
}

// ---- The library's side ----

struct Session {
  CK_SESSION_HANDLE p11 = 0;
  SkfHandleArg dev = nullptr;
  SkfHandleArg app = nullptr;
  bool p11Open = false;
};

// Each step's answer must be 0; the first that is not is told.
bool Step(const char* what, unsigned long rv) {
  if (rv != 0) std::fprintf(stderr, "kvfuzz_writeroads: %s answered 0x%08lX\n", what, rv);
  return rv == 0;
}

bool Open(Session* s) {
  if (!Step("C_Initialize", C_Initialize(nullptr))) return false;
  s->p11Open = true;
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (!Step("C_GetSlotList", C_GetSlotList(CK_TRUE, slots, &count)) || !Step("one slot", count != 1))
    return false;
  if (!Step("C_OpenSession",
            C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s->p11)))
    return false;
  CK_UTF8CHAR pin[] = "123456";
  if (!Step("C_Login", C_Login(s->p11, CKU_USER, pin, 6))) return false;
  char names[512] = {};
  u32 size = sizeof names;
  if (!Step("SKF_EnumDev", KvSKF_EnumDev(1, names, &size)) || !Step("a device", names[0] == '\0'))
    return false;
  if (!Step("SKF_ConnectDev", KvSKF_ConnectDev(names, &s->dev))) return false;
  if (!Step("SKF_OpenApplication", KvSKF_OpenApplication(s->dev, kApp, &s->app))) return false;
  u32 retry = 0;
  return Step("SKF_VerifyPIN", KvSKF_VerifyPIN(s->app, kSkfUser, kUserPin, &retry));
}

void Close(Session* s) {
  if (s->app) KvSKF_CloseApplication(s->app);
  if (s->dev) KvSKF_DisConnectDev(s->dev);
  if (s->p11Open) C_Finalize(nullptr);
  *s = Session();
}

std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls) {
  std::vector<Attr> attrs = {Ulong(CKA_CLASS, cls), Bool(CKA_TOKEN, true)};
  std::vector<CK_ATTRIBUTE> t = Template(attrs);
  std::vector<CK_OBJECT_HANDLE> out;
  if (C_FindObjectsInit(session, t.data(), t.size()) != CKR_OK) return out;
  CK_OBJECT_HANDLE handles[64];
  CK_ULONG count = 0;
  if (C_FindObjects(session, handles, 64, &count) == CKR_OK) out.assign(handles, handles + count);
  C_FindObjectsFinal(session);
  return out;
}

Bytes ReadAttr(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  Bytes value(4096);
  CK_ATTRIBUTE a = {type, value.data(), value.size()};
  if (C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen > value.size()) return {};
  value.resize(a.ulValueLen);
  return value;
}

// Distinct bytes for each value a call writes.
Bytes Marker(const char* tag, uint32_t length = 16) {
  static uint32_t counter = 0;
  ++counter;
  Bytes out(length, 0);
  std::snprintf(reinterpret_cast<char*>(out.data()), length, "%s%08x", tag, counter);
  for (uint32_t i = 12; i < length; ++i) out[i] = static_cast<uint8_t>(0xA0 + i + counter);
  return out;
}

CK_RV CreateData(CK_SESSION_HANDLE s, const Bytes& value, bool isPrivate, CK_OBJECT_HANDLE* h) {
  std::vector<Attr> attrs = {Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, isPrivate),
                             Text(CKA_LABEL, "fuzz data"), Text(CKA_APPLICATION, "kvfuzz"),
                             {CKA_VALUE, value}};
  std::vector<CK_ATTRIBUTE> t = Template(attrs);
  return C_CreateObject(s, t.data(), t.size(), h);
}

CK_RV CreateSecret(CK_SESSION_HANDLE s, const Bytes& value, CK_OBJECT_HANDLE* h) {
  std::vector<Attr> attrs = {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                             Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, true),
                             Text(CKA_LABEL, "fuzz secret"), {CKA_VALUE, value}};
  std::vector<CK_ATTRIBUTE> t = Template(attrs);
  return C_CreateObject(s, t.data(), t.size(), h);
}

// A pair labelled so, whose ID is the label and "#1" (or the suffix given:
// "#2" names the exchange key spec), as the store names a container's key.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE s, const std::string& label, const char* idSuffix = "#1") {
  const Bytes id = Text(CKA_ID, label + idSuffix).value;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  const Bytes exponent = {1, 0, 1};
  std::vector<Attr> pub = {Bool(CKA_VERIFY, true), Bool(CKA_ENCRYPT, true), Ulong(CKA_MODULUS_BITS, 1024),
                           {CKA_PUBLIC_EXPONENT, exponent}, Text(CKA_LABEL, label)};
  std::vector<Attr> pri = {Bool(CKA_SIGN, true), Bool(CKA_DECRYPT, true), {CKA_ID, id}};
  std::vector<CK_ATTRIBUTE> pt = Template(pub), kt = Template(pri);
  CK_OBJECT_HANDLE hp = 0, hk = 0;
  return C_GenerateKeyPair(s, &mechanism, pt.data(), pt.size(), kt.data(), kt.size(), &hp, &hk);
}

// The DER subject name of a certificate.
Bytes SubjectOf(const Bytes& der) {
  const unsigned char* at = der.data();
  X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  if (!cert) std::abort();
  unsigned char* name = nullptr;
  const int length = i2d_X509_NAME(X509_get_subject_name(cert), &name);
  Bytes out(name, name + (length > 0 ? length : 0));
  OPENSSL_free(name);
  X509_free(cert);
  return out;
}

CK_RV CreateCert(CK_SESSION_HANDLE s, const Bytes& der, const Bytes& id, const std::string& label) {
  std::vector<Attr> attrs = {{CKA_SUBJECT, SubjectOf(der)}, Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                             Bool(CKA_TOKEN, true), Text(CKA_LABEL, label), {CKA_ID, id}, {CKA_VALUE, der}};
  std::vector<CK_ATTRIBUTE> t = Template(attrs);
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(s, t.data(), t.size(), &h);
}

// The start of every run, made once through the library on an empty
// application with every command answered honestly.
bool MakeStart(World& world, Session* s) {
  CK_OBJECT_HANDLE h = 0;
  const Bytes pairId = Text(0, "K0#1").value;
  const Bytes fileBytes(64, 0x5A);
  SkfHandleArg cnt = nullptr;
  const bool made =
      Step("data object", CreateData(s->p11, Marker("D"), false, &h)) &&
      Step("secret key", CreateSecret(s->p11, Marker("S", 32), &h)) &&
      Step("key pair", GenerateKeyPair(s->p11, "K0")) &&
      Step("key-spec certificate", CreateCert(s->p11, world.certs[0], pairId, "K0")) &&
      Step("container's own certificate", CreateCert(s->p11, world.certs[1], Text(0, "C0#2").value, "C0")) &&
      Step("SKF file", KvSKF_CreateFile(s->app, "F0", 64, 0xFF, 0x10)) &&
      Step("SKF file write", KvSKF_WriteFile(s->app, "F0", 0, fileBytes.data(), 64)) &&
      Step("SKF container", KvSKF_CreateContainer(s->app, "SC0", &cnt));
  if (cnt) KvSKF_CloseContainer(cnt);
  if (!made) return false;
  world.start = world.bus.WithState([](vt::VtCardState& state) { return state.applications.at(kApp); });
  return true;
}

// ---- The roads ----

enum Road : uint8_t {
  kDataCreate, kDataRewrite, kDataDestroy, kSecretCreate, kSecretDestroy, kPairGenerate,
  kPrivateDestroy, kPublicDestroy, kKeyCertCreate, kCntCertCreate, kCertDestroy, kCertRelabel,
  kFileCreate, kFileWrite, kFileDelete, kCntCreate, kCntDelete, kCertImport, kKeyImport,
  kKeyUnwrap, kEnvImport, kRoads
};
const char* const kRoadNames[kRoads] = {
    "data create", "data rewrite", "data destroy", "secret create", "secret destroy",
    "pair generate", "private destroy", "public destroy", "key-spec cert create",
    "container cert create", "cert destroy", "cert relabel", "SKF file create", "SKF file write",
    "SKF file delete", "SKF container create", "SKF container delete", "SKF cert import",
    "private key import", "key unwrap", "SKF envelope import"};

// What a call must have done when it answers OK, given the states around
// it; an empty text when it did.
using Check = std::function<std::string(const Snapshot&, const Snapshot&)>;

struct Call {
  std::function<uint32_t()> run;  // its answer (CKR or SAR)
  Check whole;
  // Where the road documents a settled state for a failed call (an import
  // that replaced a key, which cannot be put back): empty when the token
  // stands so.
  Check settled;
  bool skipped = false;  // nothing to call it on
};

std::string Expect(bool ok, const char* what) { return ok ? "" : what; }

// A new value stands once in the token and stood nowhere before; nothing was
// taken away.
Check OnceMore(Bytes value, const char* word = nullptr) {
  return [value, word](const Snapshot& before, const Snapshot& after) {
    const Diff d = Compare(before, after);
    if (Occurrences(after, value, word) != Occurrences(before, value, word) + 1)
      return std::string("the new value is not there exactly once more");
    return Expect(d.removed.empty(), "an entry went");
  };
}

// A value that stood in the token stands there no more; nothing was added.
Check Gone(Bytes value) {
  return [value](const Snapshot& before, const Snapshot& after) {
    if (Occurrences(before, value) == 0) return std::string("the value was not there before");
    if (Occurrences(after, value) != 0) return std::string("the value is still there");
    return Expect(Compare(before, after).added.empty(), "an entry was added");
  };
}

// Only the named entries changed as told: added, removed or changed.
Check Only(std::vector<std::string> added, std::vector<std::string> removed,
           std::vector<std::string> changed) {
  return [=](const Snapshot& before, const Snapshot& after) {
    const Diff d = Compare(before, after);
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    if (sorted(d.added) != sorted(added) || sorted(d.removed) != sorted(removed) ||
        sorted(d.changed) != sorted(changed))
      return std::string("other entries changed than the call's own");
    return std::string();
  };
}

// What the certificate write's slot hook takes away besides: the same
// certificate in other containers, and containers left holding no key (with
// what they held). The rest of the diff is the call's own.
// (A container's entries are its key followed by a space and the part.)
std::string ContainerOf(const std::string& key) {
  const size_t at = key.find(" cnt ");
  return at == std::string::npos ? std::string() : key.substr(0, key.find(' ', at + 5));
}

Diff WithoutCertTidying(const Snapshot& before, const Diff& d, const Bytes& der) {
  std::set<std::string> certGone;  // containers whose copy of the certificate went
  for (const std::string& key : d.removed)
    if (key.find(" cert") != std::string::npos && before.at(key) == der) certGone.insert(ContainerOf(key));
  Diff out = d;
  out.removed.clear();
  for (const std::string& key : d.removed) {
    const std::string cnt = ContainerOf(key);
    bool keyless = !cnt.empty();
    for (const auto& entry : before)
      if (entry.first.compare(0, cnt.size() + 1, cnt + " ") == 0 && entry.first.find(" key") != std::string::npos)
        keyless = false;
    // The copy and its attribute object.
    const bool copy = certGone.count(cnt) && (key.find(" cert") != std::string::npos || key.find(" obj ") != std::string::npos);
    if (!keyless && !copy) out.removed.push_back(key);
  }
  return out;
}

// A certificate stands once more in the token, and nothing went but what
// the certificate write's tidying takes.
Check CertOnceMore(Bytes der) {
  return [der](const Snapshot& before, const Snapshot& after) {
    const Diff all = Compare(before, after);
    const Diff d = WithoutCertTidying(before, all, der);
    // Copies the tidying took away count as gone (one it could not read
    // stays: the hook keeps what it cannot compare).
    uint32_t copiesGone = 0;
    for (const std::string& key : all.removed)
      if (key.find(" cert") != std::string::npos && before.at(key) == der) ++copiesGone;
    if (Occurrences(after, der, " cert") + copiesGone != Occurrences(before, der, " cert") + 1)
      return std::string("the certificate is not there exactly once more");
    return Expect(d.removed.empty(), "an entry went");
  };
}

// ---- The envelope roads: C_UnwrapKey of a private key envelope, and the
// SKF envelope imports ----

// Keys that envelopes carry, made once: RSA keys of 1024 bits and SM2 keys.
struct EnvelopeKeys {
  EnvelopeKeys() {
    for (int i = 0; i < 4; ++i) {
      rsa.push_back(vt::NewRsaKey(1024));
      sm2.push_back(vt::NewSm2Key());
      if (!rsa.back() || !sm2.back()) std::abort();
    }
  }
  std::vector<vt::Pkey> rsa, sm2;
};

const EnvelopeKeys& TheEnvelopeKeys() {
  static const EnvelopeKeys* keys = new EnvelopeKeys();
  return *keys;
}

// The public numbers of a key: an RSA modulus, an SM2 point X || Y.
Bytes PublicNumbers(EVP_PKEY* key) {
  return vt::IsSm2(key) ? vt::Sm2Point(key) : vt::RsaModulus(key);
}

// The public numbers of the key a key spec of a container holds in the
// state; empty when it holds none.
Bytes HeldNumbers(const Snapshot& s, const std::string& cnt, u32 keySpec) {
  const auto pub = s.find(cnt + (keySpec == 1 ? " key1 pub" : " key2 pub"));
  if (pub == s.end()) return {};
  const vt::Pkey key = vt::FromPublicDer(pub->second);
  return key ? PublicNumbers(key.get()) : Bytes();
}

// A key of the pool whose public numbers differ from those the key spec
// holds now, from the one the parameter names on.
EVP_PKEY* NewEnvelopeKey(const std::vector<vt::Pkey>& pool, uint32_t from, const Bytes& held) {
  for (size_t i = 0; i < pool.size(); ++i) {
    EVP_PKEY* key = pool[(from + i) % pool.size()].get();
    if (PublicNumbers(key) != held) return key;
  }
  return nullptr;
}

// The container's key of a key spec, public half, as the card model keeps
// it; null when it holds none.
vt::Pkey CardPublicKey(World& world, const std::string& cnt, u32 keySpec) {
  const Bytes der = world.bus.WithState([&](vt::VtCardState& state) {
    const auto& containers = state.applications.at(kApp).containers;
    const auto found = containers.find(cnt);
    if (found == containers.end()) return Bytes();
    return (keySpec == 1 ? found->second.exchangeKey : found->second.signKey).publicDer;
  });
  return der.empty() ? nullptr : vt::FromPublicDer(der);
}

// SM4 in ECB, PKCS#7-padded when asked.
Bytes Sm4Ecb(const Bytes& key, const Bytes& in, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Bytes PrivateKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_clear_free(der, length > 0 ? static_cast<size_t>(length) : 0);
  if (out.empty()) std::abort();
  return out;
}

void PutLe32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

const Bytes kSessionKey = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                           0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};

// The token's envelope of an RSA key for C_UnwrapKey: u16 version 1, u32
// algorithm (RSA), u32 vendor word, then the SM4 session key wrapped under
// the transport key and the key's DER enciphered with it, each behind its
// length.
Bytes TokenEnvelope(EVP_PKEY* transport, EVP_PKEY* key) {
  const Bytes wrapped = vt::RsaPublicEncrypt(transport, kSessionKey);
  const Bytes data = Sm4Ecb(kSessionKey, PrivateKeyDer(key), true);
  Bytes out = {1, 0};
  PutLe32(&out, 1);
  PutLe32(&out, static_cast<uint32_t>(P11_VENDOR(P11_VENDOR_WORD_RESERVED27)));
  PutLe32(&out, static_cast<uint32_t>(wrapped.size()));
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  PutLe32(&out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An ENVELOPEDKEYBLOB of an SM2 key for a container whose signature key is
// given: the private value under SM4 (ECB, 0x401), the SM4 key under the
// signature key with SM2, the public point beside; in a buffer of exactly
// its size.
Bytes Sm2EnvelopeBlob(EVP_PKEY* sign, EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(key, "priv", &d)) std::abort();
  Bytes value(32);
  BN_bn2binpad(d, value.data(), 32);
  BN_clear_free(d);
  const Bytes encrypted = Sm4Ecb(kSessionKey, value, false);
  const Bytes point = vt::Sm2Point(key);
  const Bytes raw = vt::Sm2Encrypt(sign, kSessionKey);  // x || y || hash || cipher
  if (raw.size() != 96 + kSessionKey.size() || point.size() != 64) std::abort();
  Bytes blob(208 + 164 + kSessionKey.size(), 0);
  const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(blob.data() + at, &v, 4); };
  put32(4, 0x401);
  put32(8, 256);
  std::memcpy(blob.data() + 12 + 32, encrypted.data(), 32);
  put32(76, 256);
  std::memcpy(blob.data() + 80 + 32, point.data(), 32);
  std::memcpy(blob.data() + 144 + 32, point.data() + 32, 32);
  std::memcpy(blob.data() + 208 + 32, raw.data(), 32);
  std::memcpy(blob.data() + 272 + 32, raw.data() + 32, 32);
  std::memcpy(blob.data() + 336, raw.data() + 64, 32);
  put32(368, static_cast<uint32_t>(kSessionKey.size()));
  std::memcpy(blob.data() + 372, raw.data() + 96, kSessionKey.size());
  return blob;
}

// The diff touches the container's named entries only (a container's
// entries are its key, a space and the part).
std::string OnlyWithin(const Diff& d, const std::string& cnt, const std::set<std::string>& parts) {
  for (const auto* keys : {&d.added, &d.removed, &d.changed})
    for (const std::string& key : *keys)
      if (key.compare(0, cnt.size() + 1, cnt + " ") != 0 || !parts.count(key.substr(cnt.size() + 1)))
        return "another entry changed: " + key;
  return "";
}

// What the library lists as the private key of that ID: its modulus, once;
// empty when none or more are found.
Bytes ListedModulus(CK_SESSION_HANDLE session, const Bytes& id) {
  std::vector<Attr> attrs = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Bool(CKA_TOKEN, true), {CKA_ID, id}};
  std::vector<CK_ATTRIBUTE> t = Template(attrs);
  if (C_FindObjectsInit(session, t.data(), t.size()) != CKR_OK) return {};
  CK_OBJECT_HANDLE handles[4];
  CK_ULONG count = 0;
  const CK_RV rv = C_FindObjects(session, handles, 4, &count);
  C_FindObjectsFinal(session);
  if (rv != CKR_OK || count != 1) return {};
  Bytes modulus = ReadAttr(session, handles[0], CKA_MODULUS);
  while (!modulus.empty() && modulus[0] == 0) modulus.erase(modulus.begin());
  return modulus;
}

// C_UnwrapKey of an RSA private key envelope (CKM_RSA_PKCS) with a
// signature key ("#1", key spec 2) as the unwrapping key, into key spec 2
// of a container whose exchange key ("#2") is the envelope's transport
// key: the unwrapping key's own container (its key replaced), or a
// container E1/E2 whose key spec 2 is empty at first.
//   param bit 0: the own container; bit 1: E1 or E2; bits 2-3: the key;
//   bits 4-7: which signature key unwraps.
void PrepareUnwrap(World& world, Session& s, uint8_t param, Call* call) {
  std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> signKeys;  // with their container
  for (const CK_OBJECT_HANDLE h : Find(s.p11, CKO_PRIVATE_KEY)) {
    const Bytes id = ReadAttr(s.p11, h, CKA_ID);
    if (id.size() > 2 && id[id.size() - 2] == '#' && id.back() == '1')
      signKeys.push_back({h, std::string(id.begin(), id.end() - 2)});
  }
  if (signKeys.empty()) return;
  const auto& [unwrapping, own] = signKeys[(param >> 4) % signKeys.size()];
  const std::string name = param & 1 ? own : "E" + std::to_string(1 + ((param >> 1) & 1));
  // The transport key, made when the container has none.
  vt::Pkey transport = CardPublicKey(world, name, 1);
  if (!transport && GenerateKeyPair(s.p11, name, "#2") == CKR_OK)
    transport = CardPublicKey(world, name, 1);
  if (!transport) return;
  const std::string cnt = std::string("app ") + kApp + " cnt " + name;
  const Snapshot now = world.bus.WithState(Take);
  EVP_PKEY* key = NewEnvelopeKey(TheEnvelopeKeys().rsa, (param >> 2) & 3, HeldNumbers(now, cnt, 2));
  if (!key) return;
  const Bytes envelope = TokenEnvelope(transport.get(), key);
  const Bytes modulus = PublicNumbers(key);
  const Bytes id = Text(CKA_ID, name + "#1").value;
  const Bytes label = Text(CKA_LABEL, name).value;
  const CK_OBJECT_HANDLE h = unwrapping;
  call->run = [&s, h, envelope, name, id] {
    std::vector<Attr> attrs = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
                               Text(CKA_LABEL, name), {CKA_ID, id}, Bool(CKA_SIGN, true),
                               Bool(CKA_TOKEN, true), Bool(CKA_DECRYPT, true)};
    std::vector<CK_ATTRIBUTE> t = Template(attrs);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped = envelope;
    CK_OBJECT_HANDLE made = 0;
    return static_cast<uint32_t>(C_UnwrapKey(s.p11, &mechanism, h, wrapped.data(), wrapped.size(),
                                             t.data(), t.size(), &made));
  };
  // Key spec 2: its key, its public (4) and private (5) attribute objects.
  const std::set<std::string> parts = {"key2 pub", "key2 pri", "obj 4", "obj 5"};
  // The key spec holds the envelope's key, with the attribute objects the
  // road writes: the private one with the template's ID and the key's
  // modulus, the public one with the ID and the label. (One whose data the
  // token refused is left out: the half lists with the container's own
  // attributes.) The library lists the key by that ID.
  call->whole = [&s, cnt, parts, modulus, id, label](const Snapshot& before, const Snapshot& after) {
    if (HeldNumbers(after, cnt, 2) != modulus) return std::string("the key spec does not hold the key");
    const auto priv = after.find(cnt + " obj 5");
    const auto pub = after.find(cnt + " obj 4");
    const bool listed = ListedModulus(s.p11, id) == modulus;
    const std::string listing = listed ? "; the key listed" : "; the key NOT listed by its ID";
    if (priv != after.end() && (Occurrences({*priv}, modulus) == 0 || Occurrences({*priv}, id) == 0))
      return "the private attribute object does not tell of the key" + listing;
    if (pub != after.end() && (Occurrences({*pub}, id) == 0 || Occurrences({*pub}, label) == 0))
      return "the public attribute object does not tell of the key" + listing;
    if (!listed) return std::string("the key is not listed by its ID");
    return OnlyWithin(Compare(before, after), cnt, parts);
  };
  // An import that replaced the key whose attribute objects still cannot
  // be written: the new key in place, its attribute objects gone, listed
  // with the container's own attributes.
  call->settled = [&s, cnt, parts, modulus, id](const Snapshot& before, const Snapshot& after) {
    const Bytes old = HeldNumbers(before, cnt, 2);
    if (old.empty()) return std::string("the key spec was empty, it holds a key now");
    if (HeldNumbers(after, cnt, 2) != modulus) return std::string("the key spec does not hold the key");
    // The library's listing, told in each case.
    const Bytes listed = ListedModulus(s.p11, id);
    const std::string listing = listed == modulus ? "the new key listed"
                                : listed == old   ? "the OLD modulus listed"
                                                  : "no key listed by its ID";
    if (after.count(cnt + " obj 4") || after.count(cnt + " obj 5"))
      return "an attribute object of the key spec is left; " + listing;
    if (listed != modulus) return listing;
    return OnlyWithin(Compare(before, after), cnt, parts);
  };
}

// SKF_ImportRSAKeyPair / SKF_ImportECCKeyPair into the exchange key spec of
// a container whose signature key the envelope's session key is wrapped
// under: ER1/ER2 (RSA), EM1/EM2 (SM2), made with their signature key first.
//   param bit 0: SM2; bit 1: which container; bits 2-3: the key.
void PrepareEnvImport(World& world, Session& s, uint8_t param, Call* call) {
  const bool sm2 = param & 1;
  const std::string name = std::string(sm2 ? "EM" : "ER") + std::to_string(1 + ((param >> 1) & 1));
  vt::Pkey sign = CardPublicKey(world, name, 2);
  if (!sign) {
    SkfHandleArg cnt = nullptr;
    u32 rv = KvSKF_CreateContainer(s.app, name.c_str(), &cnt);
    u8 blob[512] = {};
    if (rv == 0)
      rv = sm2 ? KvSKF_GenECCKeyPair(cnt, 0x00020100, blob) : KvSKF_GenRSAKeyPair(cnt, 1024, blob);
    if (cnt) KvSKF_CloseContainer(cnt);
    if (rv != 0 || !(sign = CardPublicKey(world, name, 2))) return;
  }
  const std::string cnt = std::string("app ") + kApp + " cnt " + name;
  const Snapshot now = world.bus.WithState(Take);
  const EnvelopeKeys& keys = TheEnvelopeKeys();
  EVP_PKEY* key = NewEnvelopeKey(sm2 ? keys.sm2 : keys.rsa, (param >> 2) & 3, HeldNumbers(now, cnt, 1));
  if (!key) return;
  Bytes wrapped, encrypted, blob;
  if (sm2) {
    blob = Sm2EnvelopeBlob(sign.get(), key);
  } else {
    wrapped = vt::RsaPublicEncrypt(sign.get(), kSessionKey);
    encrypted = Sm4Ecb(kSessionKey, PrivateKeyDer(key), true);
  }
  call->run = [&s, name, sm2, wrapped, encrypted, blob] {
    SkfHandleArg cnt = nullptr;
    u32 rv = KvSKF_OpenContainer(s.app, name.c_str(), &cnt);
    kvfuzz::Exact w(wrapped), e(encrypted), b(blob);
    if (rv == 0)
      rv = sm2 ? KvSKF_ImportECCKeyPair(cnt, b.data())
               : KvSKF_ImportRSAKeyPair(cnt, 0x401, w.data(), w.size(), e.data(), e.size());
    if (cnt) KvSKF_CloseContainer(cnt);
    return rv;
  };
  // The exchange key spec holds the envelope's key; nothing else changed.
  // (A failed call leaves the token as it was: an import that took the old
  // key's place answers success.)
  const Bytes numbers = PublicNumbers(key);
  call->whole = [cnt, numbers](const Snapshot& before, const Snapshot& after) {
    if (HeldNumbers(after, cnt, 1) != numbers) return std::string("the key spec does not hold the key");
    return OnlyWithin(Compare(before, after), cnt, {"key1 pub", "key1 pri"});
  };
}

// A certificate create that fails after its write ran leaves the tidying the
// write made besides (the slot layer's, which a take-back of the certificate
// does not undo): containers that held nothing gone, and nothing else.
Check EmptyContainersGone() {
  return [](const Snapshot& before, const Snapshot& after) {
    const Diff d = Compare(before, after);
    bool tidying = d.added.empty() && d.changed.empty();
    for (const std::string& key : d.removed) {
      bool held = false;
      for (const auto& entry : before) held = held || entry.first.compare(0, key.size() + 1, key + " ") == 0;
      tidying = tidying && ContainerOf(key) == key && !held;
    }
    return Expect(tidying, "more changed than empty containers gone");
  };
}

Call Prepare(World& world, Session& s, uint8_t road, uint8_t param) {
  const std::string a = std::string("app ") + kApp;
  const auto pick = [&](CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE* h, Bytes* value) {
    const std::vector<CK_OBJECT_HANDLE> all = Find(s.p11, cls);
    if (all.empty()) return false;
    *h = all[param % all.size()];
    if (value) *value = ReadAttr(s.p11, *h, cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY ? CKA_ID : CKA_VALUE);
    return true;
  };
  Call call;
  CK_OBJECT_HANDLE h = 0;
  Bytes old;
  switch (road % kRoads) {
    case kDataCreate: {
      const Bytes value = Marker("D");
      call.run = [&s, value, param] {
        CK_OBJECT_HANDLE made = 0;
        return static_cast<uint32_t>(CreateData(s.p11, value, param & 1, &made));
      };
      call.whole = OnceMore(value);
      break;
    }
    case kDataRewrite:
    case kCertRelabel: {
      const bool cert = road % kRoads == kCertRelabel;
      if (!pick(cert ? CKO_CERTIFICATE : CKO_DATA, &h, &old)) break;
      const Bytes value = Marker(cert ? "L" : "V", param & 1 ? 16 : 40);
      const CK_ATTRIBUTE_TYPE type = cert ? CKA_LABEL : CKA_VALUE;
      call.run = [&s, h, value, type] {
        Bytes v = value;
        CK_ATTRIBUTE attr = {type, v.data(), v.size()};
        return static_cast<uint32_t>(C_SetAttributeValue(s.p11, h, &attr, 1));
      };
      if (cert) {
        call.whole = OnceMore(value);
      } else {
        call.whole = [value, old](const Snapshot& before, const Snapshot& after) {
          if (Occurrences(after, value) != 1) return std::string("the new value is not there once");
          if (Occurrences(after, old) >= Occurrences(before, old))
            return std::string("the old value is still there");
          return std::string();
        };
      }
      break;
    }
    case kDataDestroy:
    case kSecretDestroy:
    case kCertDestroy: {
      const uint8_t r = road % kRoads;
      const CK_OBJECT_CLASS cls = r == kDataDestroy ? CKO_DATA : r == kSecretDestroy ? CKO_SECRET_KEY : CKO_CERTIFICATE;
      if (!pick(cls, &h, &old) || old.size() < 8) break;
      call.run = [&s, h] { return static_cast<uint32_t>(C_DestroyObject(s.p11, h)); };
      call.whole = Gone(cls == CKO_SECRET_KEY ? Bytes() : old);
      if (cls == CKO_SECRET_KEY) {
        // A secret key's value may be kept enciphered: one object file less.
        call.whole = [](const Snapshot& before, const Snapshot& after) {
          const Diff d = Compare(before, after);
          return Expect(d.removed.size() >= 1 && d.added.empty(), "no object file went");
        };
      }
      break;
    }
    case kSecretCreate: {
      const Bytes value = Marker("S", param & 1 ? 16 : 32);
      call.run = [&s, value] {
        CK_OBJECT_HANDLE made = 0;
        return static_cast<uint32_t>(CreateSecret(s.p11, value, &made));
      };
      call.whole = [](const Snapshot& before, const Snapshot& after) {
        const Diff d = Compare(before, after);
        return Expect(d.added.size() == 1 && d.removed.empty() && d.changed.empty(),
                      "not exactly one object file added");
      };
      break;
    }
    case kPairGenerate: {
      static uint32_t pairs = 0;
      const std::string label = "K" + std::to_string(++pairs);
      call.run = [&s, label] { return static_cast<uint32_t>(GenerateKeyPair(s.p11, label)); };
      call.whole = [](const Snapshot& before, const Snapshot& after) {
        const uint32_t pub = KeysWith(after, " pub") - KeysWith(before, " pub");
        const uint32_t pri = KeysWith(after, " pri") - KeysWith(before, " pri");
        return Expect(pub == 1 && pri == 1 && Compare(before, after).removed.empty(),
                      "not exactly one key pair more");
      };
      break;
    }
    case kPrivateDestroy:
    case kPublicDestroy: {
      const bool isPrivate = road % kRoads == kPrivateDestroy;
      if (!pick(isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, &h, nullptr)) break;
      call.run = [&s, h] { return static_cast<uint32_t>(C_DestroyObject(s.p11, h)); };
      const char* half = isPrivate ? " pri" : " pub";
      // A public half stays on the token with its private one: its
      // attribute object then becomes the mark of a destroyed object.
      call.whole = [half](const Snapshot& before, const Snapshot& after) {
        const Diff d = Compare(before, after);
        const bool less = KeysWith(after, half) + 1 == KeysWith(before, half);
        // (The mark is written over the attribute object, or made when the
        // half had none.)
        const std::vector<std::string>& mark = d.changed.empty() ? d.added : d.changed;
        const bool marked = KeysWith(after, half) == KeysWith(before, half) &&
                            d.changed.size() + d.added.size() == 1 &&
                            mark[0].find(" obj ") != std::string::npos && d.removed.empty();
        // A private half goes from the token, then its mark is made (over
        // its attribute object, or where it had none).
        const bool onlyMark =
            d.added.empty() || (d.added.size() == 1 && d.added[0].find(" obj ") != std::string::npos);
        return Expect(less ? onlyMark : marked, "not exactly one key half less");
      };
      break;
    }
    case kKeyCertCreate:
    case kCntCertCreate: {
      // Into the exchange key spec of a key pair's container, or of a
      // container the call makes for it.
      std::string label = "C" + std::to_string(1 + param % 4);
      if (road % kRoads == kKeyCertCreate) {
        Bytes pairLabel;
        if (!pick(CKO_PRIVATE_KEY, &h, nullptr)) break;
        pairLabel = ReadAttr(s.p11, h, CKA_LABEL);
        if (pairLabel.empty()) break;
        label.assign(pairLabel.begin(), pairLabel.end());
      }
      const Bytes id = Text(0, label + (param & 0x80 ? "#1" : "#2")).value;
      const Bytes der = world.certs[2 + (param & 1)];
      call.run = [&s, der, id, label] { return static_cast<uint32_t>(CreateCert(s.p11, der, id, label)); };
      call.whole = CertOnceMore(der);
      call.settled = EmptyContainersGone();
      break;
    }
    case kFileCreate: {
      const std::string name = "N" + std::to_string(param % 4);
      const u32 size = 16u + (param >> 2);
      call.run = [&s, name, size] { return KvSKF_CreateFile(s.app, name.c_str(), size, 0xFF, 0x10); };
      call.whole = [a, name, size](const Snapshot& before, const Snapshot& after) {
        const std::string key = a + " file " + name;
        const auto made = after.find(key);
        if (made == after.end() || made->second.size() != 12 + size) return std::string("the file is not there");
        return Only({key}, {}, {})(before, after);
      };
      break;
    }
    case kFileWrite: {
      const u32 offset = param % 48;
      const Bytes data = Marker("W", 16);
      call.run = [&s, offset, data] { return KvSKF_WriteFile(s.app, "F0", offset, data.data(), 16); };
      call.whole = [a, offset, data](const Snapshot& before, const Snapshot& after) {
        const std::string key = a + " file F0";
        const auto file = after.find(key);
        if (file == after.end() || !std::equal(data.begin(), data.end(), file->second.begin() + 12 + offset))
          return std::string("the bytes are not in the file");
        return Only({}, {}, {key})(before, after);
      };
      break;
    }
    case kFileDelete: {
      const std::string name = param & 1 ? "F0" : "N" + std::to_string(param % 4);
      call.run = [&s, name] { return KvSKF_DeleteFile(s.app, name.c_str()); };
      call.whole = Only({}, {a + " file " + name}, {});
      break;
    }
    case kCntCreate: {
      const std::string name = "SC" + std::to_string(1 + param % 3);
      call.run = [&s, name] {
        SkfHandleArg cnt = nullptr;
        const u32 rv = KvSKF_CreateContainer(s.app, name.c_str(), &cnt);
        if (cnt) KvSKF_CloseContainer(cnt);
        return rv;
      };
      // (One of that name there already is found, not made again.)
      call.whole = [a, name](const Snapshot& before, const Snapshot& after) {
        const Diff d = Compare(before, after);
        const std::string key = a + " cnt " + name;
        return Expect(after.count(key) && d.removed.empty() && d.changed.empty() &&
                          d.added.size() == (before.count(key) ? 0u : 1u),
                      "the container is not there alone");
      };
      break;
    }
    case kCntDelete: {
      const std::string name = param & 1 ? "SC0" : "SC" + std::to_string(1 + param % 3);
      call.run = [&s, name] { return KvSKF_DeleteContainer(s.app, name.c_str()); };
      call.whole = [a, name](const Snapshot& before, const Snapshot& after) {
        const Diff d = Compare(before, after);
        const std::string key = a + " cnt " + name;
        bool own = !after.count(key) && d.added.empty() && d.changed.empty();
        for (const auto& k : d.removed) own = own && k.compare(0, key.size(), key) == 0;
        return Expect(own && before.count(key), "the container is not gone alone");
      };
      break;
    }
    case kCertImport: {
      const bool sign = param & 1;
      const Bytes der = world.certs[2 + ((param >> 1) & 1)];
      call.run = [&s, sign, der] {
        SkfHandleArg cnt = nullptr;
        u32 rv = KvSKF_OpenContainer(s.app, "SC0", &cnt);
        if (rv == 0) rv = KvSKF_ImportCertificate(cnt, sign, der.data(), static_cast<u32>(der.size()));
        if (cnt) KvSKF_CloseContainer(cnt);
        return rv;
      };
      call.whole = [a, sign, der](const Snapshot& before, const Snapshot& after) {
        const std::string key = a + " cnt SC0" + (sign ? " cert2" : " cert1");
        const auto cert = after.find(key);
        if (cert == after.end() || cert->second != der) return std::string("the certificate is not there");
        const Diff d = WithoutCertTidying(before, Compare(before, after), der);
        const bool had = before.count(key) != 0;
        const bool same = had && before.at(key) == der;  // imported again: nothing to change
        return Expect(d.removed.empty() && d.added.size() == (had ? 0u : 1u) &&
                          d.changed.size() == (had && !same ? 1u : 0u),
                      "other entries changed than the certificate");
      };
      break;
    }
    case kKeyImport: {
      // An RSA private key created on the token: into a key spec of a key
      // pair's container (one there is replaced), or of a container of its
      // own the call makes.
      std::string label = "I" + std::to_string(1 + param % 2);
      if (param & 2) {
        if (!pick(CKO_PRIVATE_KEY, &h, nullptr)) break;
        const Bytes pairLabel = ReadAttr(s.p11, h, CKA_LABEL);
        if (pairLabel.empty()) break;
        label.assign(pairLabel.begin(), pairLabel.end());
      }
      const std::vector<Attr>& parts = world.keys[(param >> 2) & 1];
      std::vector<Attr> attrs = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
                                 Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, true), Bool(CKA_SIGN, true),
                                 Text(CKA_LABEL, label), Text(CKA_ID, label + (param & 0x80 ? "#1" : "#2"))};
      attrs.insert(attrs.end(), parts.begin(), parts.end());
      call.run = [&s, attrs]() mutable {
        std::vector<CK_ATTRIBUTE> t = Template(attrs);
        CK_OBJECT_HANDLE made = 0;
        return static_cast<uint32_t>(C_CreateObject(s.p11, t.data(), t.size(), &made));
      };
      // A private half more (into an empty container the token makes a
      // signature pair first, to carry the key enciphered under it), or one
      // replaced; nothing taken away.
      call.whole = [](const Snapshot& before, const Snapshot& after) {
        const Diff d = Compare(before, after);
        const bool more = KeysWith(after, " pri") > KeysWith(before, " pri");
        bool replaced = KeysWith(after, " pri") == KeysWith(before, " pri");
        bool changedPri = false;
        for (const auto& k : d.changed) changedPri = changedPri || k.find(" pri") != std::string::npos;
        replaced = replaced && changedPri;
        return Expect((more || replaced) && d.removed.empty(), "not one private key more or replaced");
      };
      call.settled = [](const Snapshot& before, const Snapshot& after) {
        const Diff d = Compare(before, after);
        bool keys = d.added.empty() && d.removed.empty();
        for (const auto& k : d.changed)
          keys = keys && (k.find(" key") != std::string::npos || k.find(" obj ") != std::string::npos);
        return Expect(keys, "more changed than the replaced key");
      };
      break;
    }
    case kKeyUnwrap:
      PrepareUnwrap(world, s, param, &call);
      break;
    case kEnvImport:
      PrepareEnvImport(world, s, param, &call);
      break;
    default:
      break;
  }
  call.skipped = !call.run;
  return call;
}

// The commands of the call, one a line, when KVFUZZ_LOG is set (and with
// every violation).
void PrintLog(const std::vector<vt::VtCommandRecord>& log) {
  for (const vt::VtCommandRecord& r : log) {
    std::fprintf(stderr, "    %02X %02X %02X %02X lc %u -> %04X", r.cla, r.ins, r.p1, r.p2, r.lc, r.sw);
    for (size_t i = 0; i < r.data.size() && i < 24; ++i) std::fprintf(stderr, "%s%02X", i ? "" : " ", r.data[i]);
    std::fprintf(stderr, "\n");
  }
}

// A violation traps, unless KVFUZZ_KEEP_GOING is set (a sweep over many
// inputs by hand, which reads them all from standard error).
void Violation(const char* road, uint32_t rv, uint32_t faults, const std::string& what,
                            const Diff& d, const std::vector<vt::VtCommandRecord>& log) {
  std::fprintf(stderr, "write-road violation: %s answered 0x%08X after %u cut(s)/refusal(s): %s\n%s", road,
               rv, faults, what.c_str(), d.Text().c_str());
  std::fprintf(stderr, "  the call's commands (as the card OS ran them):\n");
  PrintLog(log);
  if (!std::getenv("KVFUZZ_KEEP_GOING")) __builtin_trap();
}

std::deque<kvfuzz::Decision> Decisions(kvfuzz::Reader& in) {
  static constexpr uint16_t kRefusals[] = {0x6A80, 0x6985, 0x6982, 0x6A82, 0x6581, 0x6A84, 0x6F00, 0x6983};
  std::deque<kvfuzz::Decision> out(in.Byte() % 32);  // honest ones first
  const u32 count = in.Byte() % (kMaxDecisions + 1);
  for (u32 i = 0; i < count; ++i) {
    const uint8_t b = in.Byte();
    out.push_back({static_cast<kvfuzz::Fate>(b & 3), kRefusals[(b >> 2) & 7]});
  }
  return out;
}

void RunCall(World& world, Session& s, uint8_t road, uint8_t param, std::deque<kvfuzz::Decision> plan) {
  Call call = Prepare(world, s, road, param);
  if (call.skipped) return;
  const char* name = kRoadNames[road % kRoads];
  const Snapshot before = world.bus.WithState(Take);
  world.bus.plan().Load(std::move(plan));
  world.bus.plan().TakeFaults();
  (void)world.bus.TakeLog();
  world.bus.StartPlan();
  const uint32_t rv = call.run();
  world.bus.EndPlan();
  const std::vector<vt::VtCommandRecord> log = world.bus.TakeLog();
  if (std::getenv("KVFUZZ_LOG")) {
    std::fprintf(stderr, "%s answered 0x%08X:\n", name, rv);
    PrintLog(log);
  }
  const uint32_t faults = world.bus.plan().TakeFaults();
  const Snapshot after = world.bus.WithState(Take);
  const Diff d = Compare(before, after);
  // A PKCS#11 answer is one the standard names, never a card's status word
  // passed on; told once per road (the store's rule, not its change).
  static std::set<std::string> vendorTold;
  const uint8_t r = road % kRoads;
  if ((r < kFileCreate || r == kKeyImport || r == kKeyUnwrap) && rv >= 0x80000000u &&
      vendorTold.insert(name).second)
    std::fprintf(stderr, "write-road note: %s answered the vendor code 0x%08X\n", name, rv);
  if (rv != 0) {
    const std::string unsettled = !d.empty() && call.settled ? call.settled(before, after) : "";
    if (!d.empty() && !(call.settled && unsettled.empty()))
      Violation(name, rv, faults,
                "a failed call changed the token" + (unsettled.empty() ? "" : " (" + unsettled + ")"),
                d, log);
    return;
  }
  const std::string missing = call.whole(before, after);
  if (!missing.empty()) Violation(name, rv, faults, missing, d, log);
}

}  // namespace

// The library's pauses (polls of a busy token, of a lock, of a device's
// arrival) only let other threads run: a run takes no wall-clock waits.
extern "C" u32 __wrap_KvOsSleep(u32) {
  std::this_thread::yield();
  return KV_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  World& world = TheWorld();
  if (!world.start) {
    FreshToken(world, EmptyApplication());
    Session s;
    const bool made = Open(&s) && MakeStart(world, &s);
    Close(&s);
    if (!made) {
      std::fprintf(stderr, "kvfuzz_writeroads: the start token could not be made\n");
      std::abort();
    }
  }
  FreshToken(world, *world.start);
  Session s;
  if (!Open(&s)) {
    std::fprintf(stderr, "kvfuzz_writeroads: the library did not open the fresh token\n");
    std::abort();
  }
  kvfuzz::Reader in(input.data(), input.size());
  for (u32 i = 0; i < kMaxCalls && !in.Empty(); ++i) {
    const uint8_t road = in.Byte();
    const uint8_t param = in.Byte();
    RunCall(world, s, road, param, Decisions(in));
  }
  Close(&s);
  return 0;
}
