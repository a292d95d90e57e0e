// The certificate-details window.
#include "KvMgrCertInfoDlg.h"

#include <cstdio>
#include <cstring>

#include <initializer_list>

#include "KvMgrGladeSet.h"

namespace {

// Shows one certificate in a details window: a key/value table and a text pane that expands the
// selected row. RsetCert takes the certificate first; OnInit then has it parsed, GetCertInfo
// copies names and dates into member buffers, and RenewUI fills the table from them. Selecting a
// row leads to RefreshText, which maps the row's key back to those buffers. HandleEvent merely
// raises removed_; DoTimer acts on the flag later, hides the window and drops the certificate.
constexpr u32 kLogoItem = 0x210016;
constexpr u32 kNotFound = 0xE0600008;
constexpr u32 kTooSmall = 0xE0600005;
constexpr u32 kKeyRoom = 100;

const char* const kVersion = "V3";

}  // namespace

CertInfoDlg::CertInfoDlg(korvane::IConfig* config, GtkWindow* parent)
    : CWindow(KV_GLADE_CERT_DETAILS, parent), CMainToolManager(config), configRef_(config) {
  if (configRef_ != nullptr) configRef_->AddRef();
}

CertInfoDlg::~CertInfoDlg() {
  ForgetCert();
  if (configRef_ != nullptr) configRef_->Release();
}

void CertInfoDlg::ForgetCert() {
  korvane::ICert* cert = cert_;
  // The member is cleared before Release, so cert_ is not left pointing at an object that may just
  // have gone.
  cert_ = nullptr;
  if (cert != nullptr) cert->Release();
}

bool CertInfoDlg::Create(int definitionIndex, GtkWindow* parent) {
  if (IsCreated()) return true;
  (void)CWindow::Create(definitionIndex, parent);
  (void)SetTitle("CERT");
  (void)SetWidgetFont("TABLE_LABEL_COMMON", "Sans", 9, KV_FALSE);
  (void)SetWidgetFont("TABLE_LABEL_DETAIL", "Sans", 9, KV_FALSE);
  char logo[512] = {};
  // Room for "res/" and the longest logo name: 4 + 511 characters and the terminator take 516 of
  // the 520 bytes.
  char logoPath[512 + 8] = {};
  if (configRef_ != nullptr) (void)configRef_->GetString(kLogoItem, logo, sizeof logo);
  (void)std::snprintf(logoPath, sizeof logoPath, "res/%s", logo);
  (void)SetImageFromFile("CERT_LOGO", logoPath);
  if (!list_.CreatKVTable(builder_, "TREE_VIEW_CERT_INFO", nullptr)) {
    // Takes back the created mark, so the next Create builds again instead of returning true at
    // the top.
    created_ = 0;
    return false;
  }
  for (const char* id : {"ISSURE_LABEL", "SUBJECT_LABEL", "VALIDITY_LABEL", "ISSURE_LABEL_TEXT",
                         "SUBJECT_LABEL_TEXT", "VALIDITY_LABEL_TEXT", "FRAM_TREE_VIEW_LABEL",
                         "FRAM_TEXT_VIEW_LABEL"})
    (void)SetWidgetFont(id, "Sans", 9, KV_FALSE);
  (void)SetWidgetFont("TREE_VIEW_CERT_INFO", "Sans", 8, KV_FALSE);
  (void)SetWidgetFont("TEXT_VIEW_TEXT", "Sans", 8, KV_FALSE);
  return list_.SetSelectedChangeEnvent(G_CALLBACK(OnChangedTreeViewSelcet), this);
}

void CertInfoDlg::RsetCert(korvane::ICert* cert) {
  // AddRef comes before ForgetCert: handing in the certificate already held could otherwise drop
  // its last reference.
  if (cert != nullptr) cert->AddRef();
  ForgetCert();
  cert_ = cert;
  // A removal noted for the previous certificate must not close the window on the new one.
  removed_ = 0;
}

u32 CertInfoDlg::OnInit() {
  parsed_ = BlkCertInfoTag{};
  (void)SetNoteBookPage("NOTE_BOOK", 0);
  if (cert_ == nullptr) return 0;
  // length goes in as the buffer's capacity and comes back as the size of the data; a size beyond
  // der_ is treated like a failed read.
  u32 length = sizeof der_;
  if (cert_->GetCertData(der_, &length) != 0 || length > sizeof der_) return 0;
  parsed_.mode = 1;
  if (KvCertParse(der_, length, nullptr, 1, &parsed_) != 0) return 0;
  (void)GetCertInfo();
  RenewUI();
  (void)SetTextData("TEXT_VIEW_TEXT", " ", 1);
  return 1;
}

void CertInfoDlg::ClearCertInfo() {
  std::memset(subjectName_, 0, sizeof subjectName_);
  std::memset(issuerName_, 0, sizeof issuerName_);
  std::memset(subjectCn_, 0, sizeof subjectCn_);
  std::memset(issuerCn_, 0, sizeof issuerCn_);
  std::memset(notBefore_, 0, sizeof notBefore_);
  std::memset(notAfter_, 0, sizeof notAfter_);
  daysLeft_ = 0;
}

u32 CertInfoDlg::GetCertInfo() {
  // Reading stops at the first failure: whatever it did not reach must not
  // show a previously viewed certificate's values.
  ClearCertInfo();
  const auto name = [](const u8* der, s64 length, char* out) -> u32 {
    if (der == nullptr || length <= 0) return kNotFound;
    // One byte is held back: the buffers were zeroed above, so a name that fills the room still
    // ends in a terminator.
    u32 room = kNameRoom - 1;
    return KvCertParseDn(der, static_cast<u32>(length), out, &room);
  };
  u32 rv = name(parsed_.pSubject, parsed_.i4SubjectLen, subjectName_);
  if (rv != 0) return rv;
  if ((rv = GetCn(subjectName_, sizeof subjectName_, subjectCn_, sizeof subjectCn_)) != 0) return rv;
  if ((rv = name(parsed_.pIssuer, parsed_.u4IssuerLen, issuerName_)) != 0) return rv;
  if ((rv = GetCn(issuerName_, sizeof issuerName_, issuerCn_, sizeof issuerCn_)) != 0) return rv;
  return cert_->GetDateInfo(&daysLeft_, notBefore_, sizeof notBefore_, notAfter_, sizeof notAfter_);
}

// Takes the first eight characters of each date as year, month and day: "20240115" and "20270115"
// give "2024/01/15-2027/01/15".
void CertInfoDlg::ValidityRange(char (&out)[kRangeRoom]) const {
  out[0] = '\0';
  // Without dates (a name without a common name stopped the reading) the
  // validity stays empty rather than a frame of separators.
  if (notBefore_[0] == '\0' && notAfter_[0] == '\0') return;
  (void)std::snprintf(out, sizeof out, "%.4s/%.2s/%.2s-%.4s/%.2s/%.2s", notBefore_, notBefore_ + 4,
                      notBefore_ + 6, notAfter_, notAfter_ + 4, notAfter_ + 6);
}

// Copies the text between the first "CN=" and the next comma into out, and ends name at that comma
// too: "CN=Demo,O=Org" yields "Demo" and leaves name as "CN=Demo". A length equal to capacity is
// refused, which keeps a byte for the terminator.
u32 CertInfoDlg::GetCn(char* name, u32, char* out, u32 capacity) {
  if (name == nullptr || out == nullptr || capacity == 0) return kNotFound;
  char* start = std::strstr(name, "CN=");
  if (start == nullptr) return kNotFound;
  start += 3;
  char* comma = std::strchr(start, ',');
  if (comma != nullptr) *comma = '\0';
  const size_t length = std::strlen(start);
  if (length >= capacity) return kTooSmall;
  std::memset(out, 0, capacity);
  std::memcpy(out, start, length);
  return 0;
}

void CertInfoDlg::SetTableRowData(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  GtkTreeIter iter;
  (void)list_.InsertItemKV(nullptr, &iter, "res/DEV.ico", key, value);
}

void CertInfoDlg::RenewUI() {
  (void)list_.DeleteAllItems();
  // The key texts given here, "Issure" included, are the ones RefreshText compares with: change
  // them in both places.
  SetTableRowData("Version", kVersion);
  (void)SetLabelText("SUBJECT_LABEL_TEXT", subjectCn_);
  SetTableRowData("Subject", subjectCn_);
  (void)SetLabelText("ISSURE_LABEL_TEXT", issuerCn_);
  SetTableRowData("Issure", issuerCn_);
  char validity[kRangeRoom];
  ValidityRange(validity);
  (void)SetLabelText("VALIDITY_LABEL_TEXT", validity);
  SetTableRowData("Validity", validity);
}

void CertInfoDlg::RefreshText() {
  char key[kKeyRoom] = {};
  if (!list_.GetSelectedItemText(key, sizeof key)) return;
  if (std::strcmp(key, "Version") == 0) {
    (void)SetTextData("TEXT_VIEW_TEXT", kVersion, std::strlen(kVersion));
  } else if (std::strcmp(key, "Subject") == 0) {
    (void)SetTextData("TEXT_VIEW_TEXT", subjectName_, strnlen(subjectName_, kNameRoom));
  } else if (std::strcmp(key, "Issure") == 0) {
    (void)SetTextData("TEXT_VIEW_TEXT", issuerName_, strnlen(issuerName_, kNameRoom));
  } else if (std::strcmp(key, "Validity") == 0) {
    char range[kRangeRoom];
    ValidityRange(range);
    // Stays empty when there is no range, so the pane is cleared rather than left with the
    // previous row's text.
    char text[4096] = {};
    if (range[0] != '\0')
      (void)std::snprintf(text, sizeof text, "Validity:%s\nleft day:%dday", range, daysLeft_);
    (void)SetTextData("TEXT_VIEW_TEXT", text, static_cast<u32>(strnlen(text, sizeof text)));
  }
}

void CertInfoDlg::OnChangedTreeViewSelcet(GtkWidget*, void* window) {
  if (window != nullptr) static_cast<CertInfoDlg*>(window)->RefreshText();
}

u32 CertInfoDlg::DoDelete() {
  ForgetCert();
  (void)SetWindowShow(KV_FALSE, KV_FALSE);
  return 1;
}

u32 CertInfoDlg::DoTimer() {
  // exchange reads and clears the flag in one step, so a removal reported just afterwards is kept
  // for the next tick.
  if (removed_.exchange(0) != 0 && cert_ != nullptr) {
    g_print("CertInfoDlg::HandleEvent remove");
    (void)SetWindowShow(KV_FALSE, KV_FALSE);
    ForgetCert();
  }
  return 1;
}

u32 CertInfoDlg::HandleEvent(korvane::EnDeviceEventTag tag, korvane::ICryptDevice* device) {
  const korvane::CRef<korvane::ICryptDevice> handed(device);
  // The device is not compared: a removal of any token closes the window if a certificate is held
  // at the next tick.
  if (tag == korvane::kDeviceEventRemoved) removed_ = 1;
  return 0;
}
