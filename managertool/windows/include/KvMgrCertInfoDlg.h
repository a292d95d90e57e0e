// The certificate-details window: the common names and the validity of one
// certificate on its general page, and the version, subject, issuer and
// validity as a list with the selected entry in full on its details page.
#ifndef KV_MGR_CERT_INFO_DLG_H
#define KV_MGR_CERT_INFO_DLG_H

#include <atomic>

#include "KvCert.h"
#include "KvMgrMainToolManager.h"
#include "KvMgrWindow.h"

class CertInfoDlg : public CWindow, public korvane::CMainToolManager {
 public:
  static constexpr u32 kNameRoom = 4096;
  static constexpr u32 kDateRoom = 50;
  // The validity as the window shows it, "YYYY/MM/DD-YYYY/MM/DD".
  static constexpr u32 kRangeRoom = 200;

  CertInfoDlg(korvane::IConfig* config, GtkWindow* parent);
  ~CertInfoDlg() override;

  bool Create(int definitionIndex, GtkWindow* parent) override;
  u32 OnInit() override;
  u32 DoDelete() override;
  u32 DoTimer() override;
  // Device removal (any token) while a certificate is held: noted here on
  // the monitor thread; the window's timer hides the window and lets go of
  // the certificate on the GTK thread.
  u32 HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) override;

  void RsetCert(korvane::ICert* cert);
  u32 GetCertInfo();
  void RenewUI();
  void RefreshText();
  void SetTableRowData(const char* key, const char* value);
  // The value of the first "CN=" of name into out; a comma after it ends the
  // name text there (the comma becomes its NUL).
  static u32 GetCn(char* name, u32 nameLength, char* out, u32 capacity);
  static void OnChangedTreeViewSelcet(GtkWidget* widget, void* window);

  korvane::ICert* HeldCert() const { return cert_; }
  CTreeView& AttributeList() { return list_; }

 private:
  void ForgetCert();
  // Every value of the shown certificate, emptied.
  void ClearCertInfo();
  // The validity dates as shown, empty when none were read.
  void ValidityRange(char (&out)[kRangeRoom]) const;

  CTreeView list_;
  korvane::IConfig* configRef_;
  korvane::ICert* cert_ = nullptr;
  BlkCertInfoTag parsed_{};
  char subjectName_[kNameRoom] = {};
  char issuerName_[kNameRoom] = {};
  char subjectCn_[kNameRoom] = {};
  char issuerCn_[kNameRoom] = {};
  char notBefore_[kDateRoom] = {};
  char notAfter_[kDateRoom] = {};
  int daysLeft_ = 0;
  u8 der_[10240] = {};
  std::atomic<u32> removed_{0};
};

#endif
