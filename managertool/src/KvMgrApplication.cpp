// Applications and certificates of a token, read from the token on every
// question; certificate contents parsed by the crypto library each time.
#include "KvMgrApplication.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "KvCert.h"
#include "KvCore.h"
#include "KvMgrRecords.h"
#include "KvString.h"
#include "SlotApi.h"

namespace korvane {

namespace {

constexpr u32 kCodePageDefault = 0;
constexpr u32 kCodePageUtf8 = 65001;
constexpr u32 kCertRoom = 10240;
constexpr u32 kTextRoom = 4096;
constexpr u32 kCntNameMax = 64;
constexpr u32 kParseWithSignature = 2;
constexpr u32 kSecondsPerDay = 86400;

// The common name inside a DN text: after the first "CN=", up to the next
// ',' or the end.
constexpr char kCommonName[] = "CN=";

// Local time of a YYYYMMDDhhmmss text.
time_t LocalInstant(const char* text) {
  auto number = [text](int from, int digits) {
    int value = 0;
    for (int i = from; i < from + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm broken{};
  broken.tm_year = number(0, 4) - 1900;
  broken.tm_mon = number(4, 2) - 1;
  broken.tm_mday = number(6, 2);
  broken.tm_hour = number(8, 2);
  broken.tm_min = number(10, 2);
  broken.tm_sec = number(12, 2);
  broken.tm_isdst = 0;
  return std::mktime(&broken);
}

bool IsTimeText(const char* text) {
  for (u32 i = 0; i < KV_CERT_TIME_TEXT - 1; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return text[KV_CERT_TIME_TEXT - 1] == '\0';
}

}  // namespace

// ---- CApplication ----

CApplication::CApplication(ICryptDevice* device, u32 appHandle)
    : device_(device), appHandle_(appHandle) {
  std::memset(name_, 0, sizeof name_);
  device_->AddRef();
}

CApplication::~CApplication() {
  device_->Release();
  std::memset(name_, 0, sizeof name_);
}

u32 CApplication::GetAppHandle() const { return appHandle_; }

u32 CApplication::GetAppName(u8* out, u32* outLength) const {
  const u32 slot = device_->GetSlotId();
  u8 tokenInfo[kTokenInfoSize] = {};
  u32 rv = SlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(tokenInfo));
  if (rv != KV_OK) return rv;
  if (ReadU32(tokenInfo, kTokenInfoAppMode) == kAppModeSingle)
    return SlotAppEnum(slot, out, outLength);
  u8 appInfo[kAppInfoSize] = {};
  rv = SlotAppGetInfo(appHandle_, appInfo);
  if (rv != KV_OK) return rv;
  const char* name = reinterpret_cast<const char*>(appInfo + kAppInfoName);
  const u32 length = static_cast<u32>(strnlen(name, kAppInfoSize - kAppInfoName));
  return KvGetReturnData(name, length, out, outLength);
}

ICryptDevice* CApplication::GetDevice() const {
  device_->AddRef();
  return device_;
}

// ---- CCert ----

CCert::CCert(ICryptDevice* device, u32 container, u32 keySpec)
    : device_(device), container_(container), keySpec_(keySpec) {
  device_->AddRef();
}

CCert::~CCert() { device_->Release(); }

u32 CCert::GetCntHandle() const { return container_; }

u32 CCert::GetKeySpec() const { return keySpec_; }

bool CCert::IsSm2() const {
  u8 info[kCntInfoSize] = {};
  if (SlotCntGetInfo(container_, info) != KV_OK) return false;
  return KeyType(info, keySpec_) == kKeyTypeSm2;
}

u32 CCert::GetCntName(char* out, u32 capacity) const {
  u8 info[kCntInfoSize] = {};
  const u32 rv = SlotCntGetInfo(container_, info);
  if (rv != KV_OK) return rv;
  const u32 length = ReadU32(info, kCntInfoNameLength);
  if (length > kCntNameMax) return KV_ERR_FAILED;  // beyond the record's name field
  return KvGetReturnString(reinterpret_cast<const char*>(info + kCntInfoName), length, out,
                           &capacity);
}

u32 CCert::GetCntName(wchar_t* out, u32 capacity) const {
  char name[kCntNameMax + 1] = {};
  const u32 rv = GetCntName(name, sizeof name);
  if (rv != KV_OK) return rv;
  return KvMultiByteToWideChar(name, kCodePageDefault, out, &capacity);
}

u32 CCert::GetCertData(u8* out, u32* outLength) const {
  return SlotCntReadCert(container_, keySpec_, out, outLength);
}

u32 CCert::ReadCertificate(std::vector<u8>& data, BlkCertInfoTag& info) const {
  data.assign(kCertRoom, 0);
  u32 length = kCertRoom;
  const u32 rv = GetCertData(data.data(), &length);
  if (rv != KV_OK) return rv;
  info = BlkCertInfoTag{};
  info.mode = kParseWithSignature;
  return KvCertParse(data.data(), length, nullptr, 1, &info);
}

u32 CCert::SubjectText(char* text, u32* length) const {
  std::vector<u8> data;
  BlkCertInfoTag info{};
  const u32 rv = ReadCertificate(data, info);
  if (rv != KV_OK) return rv;
  if (info.i4SubjectLen < 0) return KV_ERR_FAILED;
  return KvCertParseDn(info.pSubject, static_cast<u32>(info.i4SubjectLen), text, length);
}

u32 CCert::GetDn(wchar_t* out, u32 capacity) const {
  std::vector<char> text(kTextRoom);
  u32 length = kTextRoom;
  const u32 rv = SubjectText(text.data(), &length);
  if (rv != KV_OK) return rv;
  return KvMultiByteToWideChar(text.data(), kCodePageUtf8, out, &capacity);
}

u32 CCert::GetDn(char* out, u32 capacity) const {
  std::vector<wchar_t> wide(kTextRoom);
  const u32 rv = GetDn(wide.data(), kTextRoom);
  if (rv != KV_OK) return rv;
  return KvWideCharToMultiByte(wide.data(), kCodePageDefault, out, &capacity);
}

u32 CCert::GetCn(wchar_t* out, u32 capacity) const {
  std::vector<char> text(kTextRoom);
  u32 length = kTextRoom;
  const u32 rv = SubjectText(text.data(), &length);
  if (rv != KV_OK) return rv;
  char* start = std::strstr(text.data(), kCommonName);
  if (!start) return KV_ERR_NOT_FOUND;
  start += sizeof kCommonName - 1;
  char* end = std::strchr(start, ',');
  if (end) *end = '\0';
  return KvMultiByteToWideChar(start, kCodePageUtf8, out, &capacity);
}

u32 CCert::GetCn(char* out, u32 capacity) const {
  std::vector<wchar_t> wide(kTextRoom);
  const u32 rv = GetCn(wide.data(), kTextRoom);
  if (rv != KV_OK) return rv;
  return KvWideCharToMultiByte(wide.data(), kCodePageDefault, out, &capacity);
}

u32 CCert::GetDateInfo(int* daysLeft, char* notBefore, u32 notBeforeCapacity, char* notAfter,
                       u32 notAfterCapacity) const {
  std::vector<u8> data;
  BlkCertInfoTag info{};
  u32 rv = ReadCertificate(data, info);
  if (rv != KV_OK) return rv;
  if (info.i4ValidityLen < 0) return KV_ERR_FAILED;
  const u32 validityLength = static_cast<u32>(info.i4ValidityLen);
  rv = KvCertParseValidity(info.pValidity, validityLength, notBefore, &notBeforeCapacity,
                               notAfter, &notAfterCapacity);
  if (rv != KV_OK || !daysLeft) return rv;
  // The end date again, into room of its own: the caller's may be absent.
  char end[KV_CERT_TIME_TEXT] = {};
  u32 endLength = sizeof end;
  rv = KvCertParseValidity(info.pValidity, validityLength, nullptr, nullptr, end, &endLength);
  if (rv != KV_OK) return rv;
  if (!IsTimeText(end)) return KV_ERR_FAILED;
  const double seconds = std::difftime(LocalInstant(end), std::time(nullptr));
  const long long s = static_cast<long long>(seconds);
  const long long days = s / kSecondsPerDay;
  *daysLeft = static_cast<int>(s >= 1 ? days + 1 : days - 1);
  return KV_OK;
}

u32 CCert::GetDateInfo(int* daysLeft, wchar_t* notBefore, u32 notBeforeCapacity,
                       wchar_t* notAfter, u32 notAfterCapacity) const {
  char before[KV_CERT_TIME_TEXT] = {};
  char after[KV_CERT_TIME_TEXT] = {};
  u32 rv = GetDateInfo(daysLeft, before, sizeof before, after, sizeof after);
  if (rv != KV_OK) return rv;
  rv = KvMultiByteToWideChar(after, kCodePageDefault, notAfter, &notAfterCapacity);
  if (rv != KV_OK) return rv;
  return KvMultiByteToWideChar(before, kCodePageDefault, notBefore, &notBeforeCapacity);
}

ICryptDevice* CCert::GetDevice() const {
  device_->AddRef();
  return device_;
}

}  // namespace korvane
