// korvane::CApplication and korvane::CCert: an opened application of a token
// and the certificate of one key pair, with an identity in the device's
// tables. Neither keeps token data: every question goes to the token.
#ifndef KV_MGR_APPLICATION_H
#define KV_MGR_APPLICATION_H

#include <vector>

#include "KvMgrInterfaces.h"

struct BlkCertInfoTag;

namespace korvane {

class CApplication : public IApplication, public CObject {
 public:
  // Holds a reference to the device (never null) for its whole life.
  CApplication(ICryptDevice* device, u32 appHandle);
  ~CApplication() override;
  CApplication(const CApplication&) = delete;
  CApplication& operator=(const CApplication&) = delete;

  u32 GetAppHandle() const override;
  // On a token in application mode 1 the token's whole name list; else this
  // application's name, without its NUL.
  u32 GetAppName(u8* out, u32* outLength) const override;
  ICryptDevice* GetDevice() const override;

 private:
  ICryptDevice* device_;
  u32 appHandle_;
  char name_[33];
};

class CCert : public ICert, public CObject {
 public:
  CCert(ICryptDevice* device, u32 container, u32 keySpec);
  ~CCert() override;
  CCert(const CCert&) = delete;
  CCert& operator=(const CCert&) = delete;

  u32 GetCntHandle() const override;
  u32 GetKeySpec() const override;
  bool IsSm2() const override;
  u32 GetCntName(wchar_t* out, u32 capacity) const override;
  u32 GetCntName(char* out, u32 capacity) const override;
  u32 GetCertData(u8* out, u32* outLength) const override;
  // Texts YYYYMMDDhhmmss in local time; days left counted from now (1 for a
  // certificate that ends within the day, -1 for one ended within a day).
  u32 GetDateInfo(int* daysLeft, wchar_t* notBefore, u32 notBeforeCapacity, wchar_t* notAfter,
                  u32 notAfterCapacity) const override;
  u32 GetDateInfo(int* daysLeft, char* notBefore, u32 notBeforeCapacity, char* notAfter,
                  u32 notAfterCapacity) const override;
  u32 GetCn(wchar_t* out, u32 capacity) const override;
  u32 GetCn(char* out, u32 capacity) const override;
  u32 GetDn(wchar_t* out, u32 capacity) const override;
  u32 GetDn(char* out, u32 capacity) const override;
  ICryptDevice* GetDevice() const override;

 private:
  // The certificate read from the token and parsed; info points into data.
  u32 ReadCertificate(std::vector<u8>& data, BlkCertInfoTag& info) const;
  // The subject as UTF-8 text.
  u32 SubjectText(char* text, u32* length) const;

  ICryptDevice* device_;
  u32 container_;
  u32 keySpec_;
};

}  // namespace korvane

#endif
