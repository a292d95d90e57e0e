// The main window, the certificate-details window and the device-information
// window in the test's process on its own X server, over virtual tokens
// behind the staged token library: the empty tree with its buttons off, two
// tokens with RSA and SM2 certificates, a double-click into the details
// compared with what openssl x509 prints, the device information's five
// rows, and pulling and re-plugging a token; the main window's token
// operations (the container tree, container deletion, initialisation, the
// worker and its blocker) with the library's dialogs answered by the
// headless answerer, and the browser start of its web pages. Screenshots of
// each window go to the artifacts folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "KvMgrMainWindow.h"
#include "MgrCertMaker.h"
#include "MgrDialogFixture.h"
#include "MgrOneToken.h"
#include "MgrThreadRuns.h"
#include "MgrUiDesktop.h"
#include "SlotApi.h"
#include "VtBench.h"

namespace {

using korvane::IManagerFactory;

using mgrtest::kDefaultAppNameItem;
using mgrtest::kSo;
using mgrtest::kUser;
using mgrtest::kUserTries;
using mgrtest::L;
using mgrtest::P;
constexpr u32 kSign = 2;

struct Row {
  std::string text;
  std::vector<std::string> children;
};

std::string TreeText(GtkTreeModel* model, GtkTreeIter* iter) {
  gchar* text = nullptr;
  gtk_tree_model_get(model, iter, KV_TREE_TEXT, &text, -1);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The device tree as its rows show it.
std::vector<Row> Rows(CTreeView& tree) {
  std::vector<Row> rows;
  GtkTreeModel* model = gtk_tree_view_get_model(tree.GetView());
  GtkTreeIter device;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &device); ok;
       ok = gtk_tree_model_iter_next(model, &device)) {
    Row row{TreeText(model, &device), {}};
    GtkTreeIter child;
    for (gboolean c = gtk_tree_model_iter_children(model, &child, &device); c;
         c = gtk_tree_model_iter_next(model, &child))
      row.children.push_back(TreeText(model, &child));
    rows.push_back(row);
  }
  return rows;
}

// Every row under parent (all rows with null), depth first: the rows'
// texts indented by two spaces a level.
void Outline(GtkTreeModel* model, GtkTreeIter* parent, const std::string& indent,
             std::vector<std::string>* out) {
  GtkTreeIter child;
  for (gboolean ok = gtk_tree_model_iter_children(model, &child, parent); ok;
       ok = gtk_tree_model_iter_next(model, &child)) {
    out->push_back(indent + TreeText(model, &child));
    Outline(model, &child, indent + "  ", out);
  }
}

std::vector<std::string> Outline(CTreeView& tree) {
  std::vector<std::string> out;
  Outline(gtk_tree_view_get_model(tree.GetView()), nullptr, "", &out);
  return out;
}

// Selects the row of the path (indices from the top) and answers its path.
GtkTreePath* Select(CTreeView& tree, std::vector<int> indices) {
  GtkTreePath* path = gtk_tree_path_new();
  for (int index : indices) gtk_tree_path_append_index(path, index);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree.GetView()), path);
  return path;
}

GtkWidget* Widget(CWindow& window, const char* id) {
  GObject* object = gtk_builder_get_object(window.GetBuilder(), id);
  return object != nullptr ? GTK_WIDGET(object) : nullptr;
}

std::string LabelText(CWindow& window, const char* id) {
  GtkWidget* label = Widget(window, id);
  return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "<none>";
}

std::string ViewText(CWindow& window, const char* id) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(Widget(window, id)));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

bool Sensitive(CWindow& window, const char* id) {
  GtkWidget* widget = Widget(window, id);
  return widget != nullptr && gtk_widget_is_sensitive(widget);
}

std::string Dates(const std::string& from, const std::string& to) {
  return from.substr(0, 4) + "/" + from.substr(4, 2) + "/" + from.substr(6, 2) + "-" +
         to.substr(0, 4) + "/" + to.substr(4, 2) + "/" + to.substr(6, 2);
}

// The common name in openssl's subject line.
std::string CnOf(const std::string& subject) {
  const size_t at = subject.find("CN=");
  const size_t end = subject.find(',', at);
  return subject.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

class MgrWindowsOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dlgtest::XServer::Get().ok()) << dlgtest::XServer::Get().why();
    ASSERT_TRUE(mgrtest::StartGtk());
    mgrtest::UseBuildResources();
    std::string error;
    ASSERT_TRUE(bench_.Start(&error)) << error;
    config_ = IManagerFactory::GetInstance()->CreateConfig(0);
  }
  void TearDown() override {
    if (window_ != nullptr) {
      if (window_->GetWindow() != nullptr) gtk_widget_destroy(window_->GetWindow());
      mgrtest::Settle();
      window_->Release();
    }
    if (config_ != nullptr) config_->Release();
    Unbind();
    answerer_.reset();
    if (commonInit_) (void)KvCommonLibRelease();
    (void)unsetenv("KVUIANSWER_DIR");
    EXPECT_TRUE(bench_.Stop());
  }

  // The headless answerer on the library's dialog channel: it answers the
  // library's dialogs by the script and logs them.
  void StartAnswerer() {
    ASSERT_TRUE(answers_.ok());
    ASSERT_EQ(setenv("KVUIANSWER_DIR", answers_.path().c_str(), 1), 0);
    ASSERT_EQ(KvCommonLibInit(), 0u);
    commonInit_ = true;
    answerer_ = std::make_unique<kvtest::Peer>(
        std::vector<std::string>{mgrtest::DialogChannelName(), "--ready"}, KV_MGR_UI_ANSWERER);
    const std::string ready = answerer_->ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  }
  // The answerer takes the script's lines in order over its whole life:
  // each call adds the lines of the next dialogs.
  void Script(const std::string& text) {
    script_ += text;
    answers_.Write("script", script_);
  }
  std::vector<u32> Dialogs() const { return mgrtest::AnswererDialogs(answers_.Path("log")); }
  std::vector<std::pair<u32, u32>> Prompts() const {
    return mgrtest::AnswererPrompts(answers_.Path("log"));
  }

  // The names of the default application's containers on the token, read
  // through the test's own binding of the library.
  std::vector<std::string> TokenContainers(u32 slot) {
    const bool bound = bound_;
    if (!bound) {
      EXPECT_EQ(XSlotLibInit(KV_STAGED_LIBRARY, KV_MGR_CALLBACK_INDEX, nullptr), 0u);
    }
    std::vector<char> names(4096);
    u32 length = static_cast<u32>(names.size());
    EXPECT_EQ(SlotCntListName(slot, names.data(), &length), 0u);
    if (!bound) {
      EXPECT_EQ(XSlotLibFinal(), 0u);
    }
    std::vector<std::string> out;
    for (u32 at = 0; at < length && names[at] != 0; at += static_cast<u32>(out.back().size()) + 1)
      out.emplace_back(&names[at]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The certificate objects that pkcs11-tool, a client in a process of its
  // own, finds on the token through the staged library.
  int ClientCertificates() {
    // The client's environment goes in its argument vector: this process's
    // own environment is not changed while the window's threads run.
    int status = -1;
    const std::string out = kvtest::RunCapture(
        {"/usr/bin/env", std::string("LD_PRELOAD=") + KV_CLIENT_SANITIZER_PRELOAD,
         "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "/usr/bin/pkcs11-tool", "--module",
         KV_STAGED_LIBRARY, "--list-objects", "--type", "cert"},
        &status);
    EXPECT_EQ(status, 0) << out;
    int count = 0;
    for (size_t at = out.find("Certificate Object"); at != std::string::npos;
         at = out.find("Certificate Object", at + 1))
      ++count;
    return count;
  }

  // A token with the default application, an RSA and an SM2 certificate,
  // each in a container of its own.
  uint32_t PlugToken(uint8_t port, const std::string& label, const mgrtest::MadeCert& rsa,
                     const mgrtest::MadeCert& sm2) {
    if (!bound_) {
      EXPECT_EQ(XSlotLibInit(KV_STAGED_LIBRARY, KV_MGR_CALLBACK_INDEX, nullptr), 0u);
      bound_ = true;
    }
    const uint32_t device = bench_.Plug(mgrtest::Token(port));
    EXPECT_NE(device, 0u);
    u32 slots[32] = {};
    u32 count = 32;
    EXPECT_EQ(XSlotList(1, slots, &count), 0u);
    u32 slot = 0;
    for (u32 i = 0; i < count; ++i)
      if (std::find(slots_.begin(), slots_.end(), slots[i]) == slots_.end()) slot = slots[i];
    slots_.push_back(slot);
    char name[64] = {};
    EXPECT_EQ(config_->GetString(kDefaultAppNameItem, name, sizeof name), 0u);
    u32 app = 0;
    (void)SlotAppDelete(slot, name);
    EXPECT_EQ(SlotAppCreate(slot, name, P(kSo), L(kSo), 10, P(kUser), L(kUser), kUserTries, 0xFF,
                            &app),
              0u);
    EXPECT_EQ(SlotVerifyPin(app, 1, P(kUser), L(kUser)), 0u);
    for (const auto& [cntName, made, sm2Key] :
         {std::make_tuple(std::string("rsa"), &rsa, false), std::make_tuple(std::string("sm2"), &sm2, true)}) {
      u32 cnt = 0;
      EXPECT_EQ(SlotCntCreate(app, cntName.c_str(), &cnt), 0u);
      EXPECT_EQ(SlotCntGenKey(cnt, kSign, sm2Key ? 2 : 1, sm2Key ? 256 : 1024, 0), 0u);
      EXPECT_EQ(SlotCntWriteCert(cnt, kSign, made->der.data(), static_cast<u32>(made->der.size())), 0u);
    }
    EXPECT_EQ(SlotChangeLabel(slot, label.c_str()), 0u);
    (void)SlotAppClose(app);
    return device;
  }

  // The test's own binding ends before the window binds, so that the
  // window's monitor finds the tokens as new arrivals.
  void Unbind() {
    if (bound_) {
      EXPECT_EQ(XSlotLibFinal(), 0u);
    }
    bound_ = false;
  }

  // The main window on the staged library, shown.
  void ShowMain() {
    Unbind();
    window_ = new CMainToolManagerStd(config_, 0, nullptr, KV_STAGED_LIBRARY);
    window_->AddRef();
    ASSERT_EQ(window_->DoModal(KV_FALSE), 1u);
  }

  bool TreeIs(size_t devices, size_t certsEach) {
    return mgrtest::PumpUntil([&] {
      const std::vector<Row> rows = Rows(window_->DeviceTree());
      if (rows.size() != devices) return false;
      for (const Row& row : rows)
        if (row.children.size() != certsEach) return false;
      return true;
    });
  }

  mgrtest::FixedZone zone_;
  kvtest::TempDir answers_{"kvmgrwin"};
  std::unique_ptr<kvtest::Peer> answerer_;
  std::string script_;
  bool commonInit_ = false;
  vt::Bench bench_;
  bool bound_ = false;
  korvane::IConfig* config_ = nullptr;
  CMainToolManagerStd* window_ = nullptr;
  std::vector<u32> slots_;
};

TEST_F(MgrWindowsOnToken, NoTokenEmptyTreeButtonsOff) {
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  // The first ticks of the window's timer draw the tree and the buttons.
  ASSERT_TRUE(mgrtest::PumpUntil([&] {
    return !Sensitive(*window_, "BUTTON_0") && !Sensitive(*window_, "BUTTON_1");
  }));
  ASSERT_FALSE(mgrtest::Capture(window_->GetWindow(), "main-empty.png").empty());
  EXPECT_TRUE(Rows(window_->DeviceTree()).empty());
  for (int i = 2; i < 10; ++i) {
    const std::string id = "BUTTON_" + std::to_string(i);
    EXPECT_FALSE(gtk_widget_get_visible(Widget(*window_, id.c_str()))) << id;
  }
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(Widget(*window_, "SCROLLED_WINDOW"));
  GtkPolicyType h, v;
  gtk_scrolled_window_get_policy(scrolled, &h, &v);
  EXPECT_EQ(h, GTK_POLICY_NEVER);
  EXPECT_EQ(v, GTK_POLICY_NEVER);
  EXPECT_EQ(LabelText(*window_, "FRAM_LABEL"), dlgtest::TableText(0x21001A));
}

TEST_F(MgrWindowsOnToken, TwoTokensDetailsInformationPullAndReplug) {
  mgrtest::CertMaker maker;
  const mgrtest::MadeCert rsa1 = maker.Make("RSA", "/CN=Alice Rsa/O=Korvane", 40 * 86400L);
  const mgrtest::MadeCert sm21 = maker.Make("SM2", "/CN=Alice Sm2", 20 * 86400L);
  const mgrtest::MadeCert rsa2 = maker.Make("RSA", "/O=Korvane/CN=Bob Rsa", 30 * 86400L);
  const mgrtest::MadeCert sm22 = maker.Make("SM2", "/CN=Bob Sm2", 10 * 86400L);
  ASSERT_TRUE(maker.ok());
  const uint32_t first = PlugToken(2, "Alice Token", rsa1, sm21);
  const uint32_t second = PlugToken(3, "Bob Token", rsa2, sm22);
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(ShowMain());
  ASSERT_TRUE(TreeIs(2, 2)) << "the tree does not show both tokens with two certificates each";
  std::vector<Row> rows = Rows(window_->DeviceTree());
  const std::string signature = dlgtest::TableText(0x210037);
  const auto shown = [&](const mgrtest::MadeCert& made) {
    return CnOf(made.subject) + "(" + made.notBefore.substr(0, 8) + "-" + made.notAfter.substr(0, 8) +
           ")" + signature;
  };
  std::vector<std::string> all;
  for (const Row& row : rows) all.insert(all.end(), row.children.begin(), row.children.end());
  for (const mgrtest::MadeCert* made : {&rsa1, &sm21, &rsa2, &sm22})
    EXPECT_NE(std::find(all.begin(), all.end(), shown(*made)), all.end()) << shown(*made);
  ASSERT_FALSE(mgrtest::Capture(window_->GetWindow(), "main-two-tokens.png").empty());

  // A device row enables only the information button; a certificate row both.
  gtk_tree_path_free(Select(window_->DeviceTree(), {0}));
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return Sensitive(*window_, "BUTTON_1"); }));
  EXPECT_FALSE(Sensitive(*window_, "BUTTON_0"));
  const size_t rsaRow = rows[0].children[0].rfind(CnOf(rsa1.subject), 0) == 0 ? 0 : 1;
  const bool firstIsAlice = rows[0].children[rsaRow].rfind("Alice", 0) == 0 ||
                            rows[0].children[1 - rsaRow].rfind("Alice", 0) == 0;
  ASSERT_TRUE(firstIsAlice) << "the first device row is not the first plugged token";
  GtkTreePath* certPath = Select(window_->DeviceTree(), {0, static_cast<int>(rsaRow)});
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return Sensitive(*window_, "BUTTON_0"); }));
  EXPECT_TRUE(Sensitive(*window_, "BUTTON_1"));

  // The double-click opens the details of the RSA certificate.
  CertInfoDlg& cert = *window_->CertWindow();
  gtk_tree_view_row_activated(window_->DeviceTree().GetView(), certPath,
                              gtk_tree_view_get_column(window_->DeviceTree().GetView(), 0));
  gtk_tree_path_free(certPath);
  ASSERT_FALSE(mgrtest::Capture(cert.GetWindow(), "cert-general.png").empty());
  EXPECT_EQ(LabelText(cert, "SUBJECT_LABEL_TEXT"), CnOf(rsa1.subject));
  EXPECT_EQ(LabelText(cert, "ISSURE_LABEL_TEXT"), "Manager Test CA");
  EXPECT_EQ(LabelText(cert, "VALIDITY_LABEL_TEXT"), Dates(rsa1.notBefore, rsa1.notAfter));
  gtk_notebook_set_current_page(GTK_NOTEBOOK(Widget(cert, "NOTE_BOOK")), 1);
  struct Detail {
    const char* key;
    std::string text;
  };
  // The subject's text ends after its common name (the window cuts it there).
  const std::string subjectToCn = rsa1.subject.substr(0, rsa1.subject.find(',', rsa1.subject.find("CN=")));
  const Detail details[] = {
      {"Version", "V3"},
      {"Subject", subjectToCn},
      {"Issure", "CN=Manager Test CA"},
      {"Validity", "Validity:" + Dates(rsa1.notBefore, rsa1.notAfter) + "\nleft day:"},
  };
  for (int index = 0; index < 4; ++index) {
    SCOPED_TRACE(details[index].key);
    gtk_tree_path_free(Select(cert.AttributeList(), {index}));
    mgrtest::Settle();
    const std::string text = ViewText(cert, "TEXT_VIEW_TEXT");
    if (index == 3) {
      EXPECT_EQ(text.rfind(details[index].text, 0), 0u) << text;
      EXPECT_EQ(text.substr(text.size() - 3), "day");
    } else {
      EXPECT_EQ(text, details[index].text);
    }
  }
  ASSERT_FALSE(mgrtest::Capture(cert.GetWindow(), "cert-details.png").empty());
  CWindow::OnDeleteEvent(cert.GetWindow(), nullptr, &cert);
  EXPECT_EQ(cert.HeldCert(), nullptr);

  // The device information of the first token.
  gtk_tree_path_free(Select(window_->DeviceTree(), {0}));
  mgrtest::Settle();
  gtk_button_clicked(GTK_BUTTON(Widget(*window_, "BUTTON_1")));
  CDevStatusInfoDlg& info = *window_->DeviceInfoWindow();
  ASSERT_FALSE(mgrtest::Capture(info.GetWindow(), "device-info.png").empty());
  // The token's serial number: 32 upper-case hexadecimal digits.
  const std::string serial = LabelText(info, "USBKEY_SERIAL_NUM_TEXT");
  EXPECT_EQ(serial.size(), 32u) << serial;
  EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
  EXPECT_EQ(LabelText(info, "PIN_REMAINDER_TEXT"), std::to_string(kUserTries));
  EXPECT_EQ(LabelText(info, "USBKEY_STATUS_TEXT"), dlgtest::TableText(0x210063));
  EXPECT_EQ(LabelText(info, "MANAGER_TOOL_VERSION_TEXT"), dlgtest::TableText(0x1000D));
  EXPECT_FALSE(LabelText(info, "SYS_VERSION_TEXT").empty());
  for (const char* id : {"SYS_VERSION_LABEL", "MANAGER_TOOL_VERSION_LABEL", "USBKEY_STATUS_LABEL",
                         "USBKEY_SERIAL_NUM_LABEL", "PIN_REMAINDER_LABEL"})
    EXPECT_FALSE(LabelText(info, id).empty()) << id;

  // Pulling the other token leaves the information open; pulling its own
  // token hides it, and the details of any certificate hide with any pull.
  gtk_tree_path_free(Select(window_->DeviceTree(), {0, static_cast<int>(rsaRow)}));
  mgrtest::Settle();
  ASSERT_EQ(window_->ViewCertificate(), 0u);
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(cert.GetWindow()); }));
  ASSERT_EQ(bench_.Unplug(second), 0);
  ASSERT_TRUE(TreeIs(1, 2));
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return !gtk_widget_get_visible(cert.GetWindow()); }));
  EXPECT_EQ(cert.HeldCert(), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(info.GetWindow()));
  ASSERT_EQ(bench_.Unplug(first), 0);
  ASSERT_TRUE(TreeIs(0, 0));
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return !gtk_widget_get_visible(info.GetWindow()); }));
  EXPECT_EQ(info.HeldDevice(), nullptr);
  EXPECT_FALSE(Sensitive(*window_, "BUTTON_1"));

  // Re-plugged, both tokens come back with their certificates.
  ASSERT_EQ(bench_.Replug(first), 0);
  ASSERT_EQ(bench_.Replug(second), 0);
  ASSERT_TRUE(TreeIs(2, 2));
  rows = Rows(window_->DeviceTree());
  all.clear();
  for (const Row& row : rows) all.insert(all.end(), row.children.begin(), row.children.end());
  EXPECT_NE(std::find(all.begin(), all.end(), shown(rsa2)), all.end());
}

TEST_F(MgrWindowsOnToken, ActivationRaisesFromAnotherThread) {
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(window_->GetWindow()); }));
  GtkWindow* window = GTK_WINDOW(window_->GetWindow());
  const auto position = [&] {
    // Asked of the X server, not of GTK's record.
    gint left = -1, top = -1;
    gdk_flush();
    gdk_window_get_root_origin(GTK_WIDGET(window)->window, &left, &top);
    return std::make_pair(static_cast<int>(left), static_cast<int>(top));
  };
  // The definition keeps the window centred; the test lets it move.
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  // Where the window stands when moved to the centre directly.
  GdkScreen* screen = gdk_screen_get_default();
  gtk_window_move(window, gdk_screen_get_width(screen) / 2 - 245, gdk_screen_get_height(screen) / 2 - 250);
  std::pair<int, int> centre;
  ASSERT_TRUE(mgrtest::PumpUntil([&] {
    const std::pair<int, int> now = position();
    const bool settled = now == centre;
    centre = now;
    return settled;
  }));
  gtk_window_move(window, 40, 40);
  ASSERT_TRUE(mgrtest::PumpUntil([&] { return position() != centre; }));
  std::thread([&] { (void)window_->Activate(KV_TRUE); }).join();
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return position() == centre; }));
  EXPECT_EQ(CMainToolManagerStd::m_bIsActivate.load(), 0u);
}

// The secondary windows' GTK windows hold their objects as signal data: they
// go with the main window, before the objects can be freed.
TEST_F(MgrWindowsOnToken, ClosingTheMainWindowDestroysItsSecondaryWindows) {
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  bool certGone = false, infoGone = false;
  const auto gone = +[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; };
  GtkWidget* cert = window_->CertWindow()->GetWindow();
  GtkWidget* info = window_->DeviceInfoWindow()->GetWindow();
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(info, nullptr);
  (void)g_signal_connect(cert, "destroy", G_CALLBACK(gone), &certGone);
  (void)g_signal_connect(info, "destroy", G_CALLBACK(gone), &infoGone);
  gtk_widget_destroy(window_->GetWindow());
  mgrtest::Settle();
  EXPECT_TRUE(certGone);
  EXPECT_TRUE(infoGone);
  // Left alive, they must no longer point at this test's flags.
  if (!certGone) (void)g_signal_handlers_disconnect_by_data(cert, &certGone);
  if (!infoGone) (void)g_signal_handlers_disconnect_by_data(info, &infoGone);
  EXPECT_EQ(window_->CertWindow()->GetWindow(), nullptr);
  EXPECT_EQ(window_->DeviceInfoWindow()->GetWindow(), nullptr);
}

TEST_F(MgrWindowsOnToken, LibraryThatCannotBeLoadedShowsNoWindow) {
  window_ = new CMainToolManagerStd(config_, 0, nullptr, "/nonexistent/libKvZarnQel.so");
  window_->AddRef();
  EXPECT_EQ(window_->DoModal(KV_FALSE), 0u);
  mgrtest::Settle();
  EXPECT_FALSE(window_->GetWindow() != nullptr && gtk_widget_get_visible(window_->GetWindow()));
  window_->DoDestroy();
}

}  // namespace

namespace {

using Prompt = std::pair<u32, u32>;
constexpr u32 kCancelled = 0xE0603007u;
constexpr u32 kNoContainer = 0xE0600008u;
constexpr u32 kDeclined = 0x60600003u;
constexpr u32 kMsgDeleteContainer = 255;

// The row of the tree whose text is text: its path, or an empty path.
std::vector<int> PathOf(CTreeView& tree, const std::string& text) {
  GtkTreeModel* model = gtk_tree_view_get_model(tree.GetView());
  std::vector<int> found;
  std::vector<int> path;
  std::function<void(GtkTreeIter*)> walk = [&](GtkTreeIter* parent) {
    GtkTreeIter child;
    int index = 0;
    for (gboolean ok = gtk_tree_model_iter_children(model, &child, parent); ok && found.empty();
         ok = gtk_tree_model_iter_next(model, &child), ++index) {
      path.push_back(index);
      if (TreeText(model, &child) == text) found = path;
      walk(&child);
      path.pop_back();
    }
  };
  walk(nullptr);
  return found;
}

// The values of the certificate window's attribute list, row by row.
std::vector<std::string> AttributeValues(CertInfoDlg& cert) {
  std::vector<std::string> values;
  GtkTreeModel* model = gtk_tree_view_get_model(cert.AttributeList().GetView());
  GtkTreeIter row;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &row); ok;
       ok = gtk_tree_model_iter_next(model, &row)) {
    gchar* value = nullptr;
    gtk_tree_model_get(model, &row, 2, &value, -1);
    values.emplace_back(value != nullptr ? value : "");
    g_free(value);
  }
  return values;
}

// A name without a common name stops the reading of a certificate; what the
// reading did not reach shows empty, never the values of the certificate
// viewed before. Viewed in turn: one with common names throughout, one whose
// issuer has none, the first again, one whose subject has none.
TEST_F(MgrWindowsOnToken, CertificateWithoutCommonNameShowsNothingOfTheOneViewedBefore) {
  mgrtest::CertMaker maker;
  mgrtest::CertMaker namelessCa("/C=CN/O=Example Trust/OU=Class 3 Test CA");
  const mgrtest::MadeCert alice = maker.Make("RSA", "/CN=Alice/O=Korvane", 400 * 86400L);
  const mgrtest::MadeCert noSubjectCn = maker.Make("SM2", "/O=Korvane/OU=No Name", 20 * 86400L);
  const mgrtest::MadeCert noIssuerCn = namelessCa.Make("RSA", "/CN=Erin Rsa", 10 * 86400L);
  const mgrtest::MadeCert erin = namelessCa.Make("SM2", "/CN=Erin Sm2", 30 * 86400L);
  ASSERT_TRUE(maker.ok());
  ASSERT_TRUE(namelessCa.ok());
  ASSERT_EQ(noIssuerCn.issuer, "C=CN,O=Example Trust,OU=Class 3 Test CA");
  (void)PlugToken(2, "Alice Token", alice, noSubjectCn);
  (void)PlugToken(3, "Erin Token", noIssuerCn, erin);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  ASSERT_TRUE(TreeIs(2, 2));
  gtk_tree_view_expand_all(window_->DeviceTree().GetView());
  const std::string signature = dlgtest::TableText(0x210037);
  // The tree names a certificate by its common name and dates; one without
  // a common name has no name at all, only its key's use.
  const auto rowText = [&](const mgrtest::MadeCert& made) {
    if (made.subject.find("CN=") == std::string::npos) return signature;
    return CnOf(made.subject) + "(" + made.notBefore.substr(0, 8) + "-" +
           made.notAfter.substr(0, 8) + ")" + signature;
  };
  struct Viewing {
    const mgrtest::MadeCert* made;
    std::string subjectCn, issuerCn, validity;  // labels and list values
    std::string subjectText, issuerText;         // details texts
    const char* picture;
  };
  const std::string aliceDates = Dates(alice.notBefore, alice.notAfter);
  const Viewing viewings[] = {
      {&alice, "Alice", "Manager Test CA", aliceDates, "CN=Alice", "CN=Manager Test CA", nullptr},
      {&noIssuerCn, "Erin Rsa", "", "", "CN=Erin Rsa", noIssuerCn.issuer, "cert-issuer-without-cn.png"},
      {&alice, "Alice", "Manager Test CA", aliceDates, "CN=Alice", "CN=Manager Test CA", nullptr},
      {&noSubjectCn, "", "", "", noSubjectCn.subject, "", "cert-subject-without-cn.png"},
  };
  CertInfoDlg& cert = *window_->CertWindow();
  for (const Viewing& viewing : viewings) {
    SCOPED_TRACE(viewing.made->subject);
    const std::vector<int> path = PathOf(window_->DeviceTree(), rowText(*viewing.made));
    ASSERT_FALSE(path.empty()) << rowText(*viewing.made) << " is not in the tree: "
                               << ::testing::PrintToString(Outline(window_->DeviceTree()));
    GtkTreePath* certPath = Select(window_->DeviceTree(), path);
    mgrtest::Settle();
    gtk_tree_view_row_activated(window_->DeviceTree().GetView(), certPath,
                                gtk_tree_view_get_column(window_->DeviceTree().GetView(), 0));
    gtk_tree_path_free(certPath);
    ASSERT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(cert.GetWindow()); }));
    if (viewing.picture != nullptr) {
      ASSERT_FALSE(mgrtest::Capture(cert.GetWindow(), viewing.picture).empty());
    }
    EXPECT_EQ(LabelText(cert, "SUBJECT_LABEL_TEXT"), viewing.subjectCn);
    EXPECT_EQ(LabelText(cert, "ISSURE_LABEL_TEXT"), viewing.issuerCn);
    EXPECT_EQ(LabelText(cert, "VALIDITY_LABEL_TEXT"), viewing.validity);
    EXPECT_EQ(AttributeValues(cert), (std::vector<std::string>{"V3", viewing.subjectCn,
                                                               viewing.issuerCn, viewing.validity}));
    const std::string details[] = {"V3", viewing.subjectText, viewing.issuerText};
    for (int index = 0; index < 4; ++index) {
      SCOPED_TRACE(index);
      gtk_tree_path_free(Select(cert.AttributeList(), {index}));
      mgrtest::Settle();
      const std::string text = ViewText(cert, "TEXT_VIEW_TEXT");
      if (index < 3) {
        EXPECT_EQ(text, details[index]);
      } else if (viewing.validity.empty()) {
        EXPECT_EQ(text, "") << "no days left without dates";
      } else {
        EXPECT_EQ(text.rfind("Validity:" + viewing.validity + "\nleft day:", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 3), "day");
      }
    }
    CWindow::OnDeleteEvent(cert.GetWindow(), nullptr, &cert);
    EXPECT_EQ(cert.HeldCert(), nullptr);
  }
}

class MgrMainWindowOps : public MgrWindowsOnToken {
 protected:
  // One token with the containers "rsa" and "sm2", each with its
  // certificate, and the main window on it with the two-level tree drawn.
  void OneTokenWindow() {
    mgrtest::CertMaker maker;
    rsa_ = maker.Make("RSA", "/CN=Carol Rsa", 40 * 86400L);
    sm2_ = maker.Make("SM2", "/CN=Carol Sm2", 20 * 86400L);
    ASSERT_TRUE(maker.ok());
    (void)PlugToken(2, "Carol Token", rsa_, sm2_);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(ShowMain());
    ASSERT_TRUE(TreeIs(1, 2));
    slot_ = slots_.at(0);
  }
  // Selects the row with the text and lets the buttons follow.
  void SelectText(const std::string& text) {
    const std::vector<int> path = PathOf(window_->DeviceTree(), text);
    ASSERT_FALSE(path.empty()) << text;
    gtk_tree_view_expand_all(window_->DeviceTree().GetView());
    gtk_tree_path_free(Select(window_->DeviceTree(), path));
    mgrtest::Settle();
  }
  std::string Cert(const mgrtest::MadeCert& made) const {
    return CnOf(made.subject) + "(" + made.notBefore.substr(0, 8) + "-" + made.notAfter.substr(0, 8) +
           ")" + dlgtest::TableText(0x210037);
  }

  mgrtest::MadeCert rsa_, sm2_;
  u32 slot_ = 0;
};

TEST_F(MgrMainWindowOps, ContainerTreeSelectionAndContainerButton) {
  ASSERT_NO_FATAL_FAILURE(OneTokenWindow());
  window_->DoRefreshDeviceTreeWithCnt();
  const std::vector<std::string> outline = Outline(window_->DeviceTree());
  ASSERT_EQ(outline.size(), 5u) << ::testing::PrintToString(outline);
  EXPECT_EQ(outline[0], "Carol Token");
  // The containers in the token's own order, each with its certificate.
  const std::vector<std::string> containers = {outline[1].substr(2), outline[3].substr(2)};
  std::vector<std::string> sorted = containers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, TokenContainers(slot_));
  EXPECT_EQ(sorted, (std::vector<std::string>{"rsa", "sm2"}));
  for (size_t i : {size_t{1}, size_t{3}}) {
    const mgrtest::MadeCert& made = outline[i] == "  rsa" ? rsa_ : sm2_;
    EXPECT_EQ(outline[i + 1], "    " + Cert(made)) << outline[i];
  }
  gtk_tree_view_expand_all(window_->DeviceTree().GetView());
  ASSERT_FALSE(mgrtest::Capture(window_->GetWindow(), "main-containers.png").empty());

  // A button that a selected container enables.
  CMainToolManagerStd::BlkBtnCfgTag& button = window_->ButtonTable()[2];
  button.flags = CMainToolManagerStd::kOnContainer;
  gtk_widget_show(Widget(*window_, "BUTTON_2"));
  struct Case {
    std::string row;
    const char* container;  // null: none
  };
  const Case cases[] = {{"Carol Token", nullptr}, {"sm2", "sm2"}, {Cert(rsa_), "rsa"}, {"rsa", "rsa"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_NO_FATAL_FAILURE(SelectText(c.row));
    CMainToolManagerStd::BlkContainerTag* container = window_->GetSelectedContainer();
    window_->DoRefreshButtons();
    EXPECT_EQ(Sensitive(*window_, "BUTTON_2"), c.container != nullptr);
    if (c.container == nullptr) {
      EXPECT_EQ(container, nullptr);
      continue;
    }
    ASSERT_NE(container, nullptr);
    EXPECT_STREQ(container->name, c.container);
    ASSERT_NE(container->device, nullptr);
    EXPECT_EQ(container->device->GetSlotId(), slot_);
    u8 info[132] = {};
    ASSERT_EQ(SlotCntGetInfo(container->handle, info), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info), c.container) << "the handle names it";
    // The variant rebuild selects the same container row again.
    window_->DoRefreshDeviceTreeWithCnt();
    CMainToolManagerStd::BlkContainerTag* again = window_->GetSelectedContainer();
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->name, c.container);
    window_->ContainerFree(again);
    window_->ContainerFree(container);
  }
  window_->ContainerFree(nullptr);
  // In the tree of this build a certificate names its device row, which no
  // container is named after.
  window_->DoRefreshDeviceTree();
  ASSERT_NO_FATAL_FAILURE(SelectText(Cert(sm2_)));
  EXPECT_EQ(window_->GetSelectedContainer(), nullptr);
  window_->DoRefreshButtons();
  EXPECT_FALSE(Sensitive(*window_, "BUTTON_2"));
}

TEST_F(MgrMainWindowOps, SetSelectDeviceMakesTheRebuildSelectThatDevice) {
  mgrtest::CertMaker maker;
  const mgrtest::MadeCert a = maker.Make("RSA", "/CN=Dave Rsa", 40 * 86400L);
  const mgrtest::MadeCert b = maker.Make("SM2", "/CN=Dave Sm2", 20 * 86400L);
  ASSERT_TRUE(maker.ok());
  (void)PlugToken(2, "First Token", a, b);
  (void)PlugToken(3, "Second Token", a, b);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  ASSERT_TRUE(TreeIs(2, 2));
  const auto selectedName = [&] {
    char text[256] = {};
    GtkTreeIter iter, parent;
    CTreeView& tree = window_->DeviceTree();
    if (!tree.GetSelectedIter(&iter)) return std::string("<none>");
    if (tree.GetParentIter(&parent, &iter)) iter = parent;
    (void)tree.GetTextData(&iter, KV_TREE_TEXT, text, sizeof text);
    return std::string(text);
  };
  gtk_tree_path_free(Select(window_->DeviceTree(), {1}));
  const std::string chosen = selectedName();
  window_->SetSelectDevice();
  // The other device row selected now: the rebuild goes back to the chosen
  // one.
  gtk_tree_path_free(Select(window_->DeviceTree(), {0}));
  ASSERT_NE(selectedName(), chosen);
  window_->DoRefreshDeviceTree();
  EXPECT_EQ(selectedName(), chosen);
  // Only the next rebuild: after it the selection is remembered as usual,
  // and a remembered certificate still goes before the device to select.
  gtk_tree_path_free(Select(window_->DeviceTree(), {0}));
  const std::string other = selectedName();
  window_->DoRefreshDeviceTree();
  EXPECT_EQ(selectedName(), other);
  gtk_tree_path_free(Select(window_->DeviceTree(), {1}));
  window_->SetSelectDevice();
  gtk_tree_path_free(Select(window_->DeviceTree(), {0, 1}));
  window_->DoRefreshDeviceTree();
  EXPECT_EQ(selectedName(), other);
  const korvane::CRef<korvane::ICert> cert(window_->GetSelectedCert());
  EXPECT_TRUE(cert) << "the certificate row again";
}

TEST_F(MgrMainWindowOps, DeleteContainerAsksThePinAndDeletesOnTheToken) {
  ASSERT_NO_FATAL_FAILURE(StartAnswerer());
  ASSERT_NO_FATAL_FAILURE(OneTokenWindow());
  ASSERT_EQ(ClientCertificates(), 2);
  window_->DoRefreshDeviceTreeWithCnt();
  ASSERT_NO_FATAL_FAILURE(SelectText("rsa"));

  // A cancelled PIN dialog shows nothing more and deletes nothing.
  Script("cancel\n");
  EXPECT_EQ(window_->DoDeleteContainer(), kCancelled);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{mgrtest::kDialogPin}));
  EXPECT_TRUE(Prompts().empty());
  EXPECT_EQ(TokenContainers(slot_), (std::vector<std::string>{"rsa", "sm2"}));

  // Asked through the worker: the click shows the blocker and raises the
  // request; the worker deletes the container selected at the click (it
  // reads no widget), the timer hides the blocker.
  answers_.Write("log", "");
  Script("pin " + mgrtest::kUser + "\nbutton 0\n");
  CMainToolManagerStd::OnClickButtonDeleteContainer(nullptr, window_);
  EXPECT_TRUE(gtk_widget_get_visible(window_->Blocker().GetWindow()));
  gtk_tree_path_free(Select(window_->DeviceTree(), {0}));
  ASSERT_TRUE(mgrtest::PumpUntil(
      [&] { return window_->Idle() && !gtk_widget_get_visible(window_->Blocker().GetWindow()); }));
  EXPECT_EQ(Dialogs(), (std::vector<u32>{mgrtest::kDialogPin, mgrtest::kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0, kMsgDeleteContainer}}));
  EXPECT_EQ(TokenContainers(slot_), (std::vector<std::string>{"sm2"}));
  EXPECT_EQ(ClientCertificates(), 1);
}

TEST_F(MgrMainWindowOps, DeclinedInitialisationSendsNoInitialisation) {
  ASSERT_NO_FATAL_FAILURE(StartAnswerer());
  ASSERT_NO_FATAL_FAILURE(OneTokenWindow());
  ASSERT_NO_FATAL_FAILURE(SelectText("Carol Token"));
  Script("button 2\n");
  EXPECT_EQ(window_->FormatDeviceZARNK7(), kDeclined);
  EXPECT_EQ(Dialogs(), (std::vector<u32>{mgrtest::kDialogPrompt}));
  EXPECT_EQ(Prompts(), (std::vector<Prompt>{{0x60606002u, 0}}));
  EXPECT_EQ(TokenContainers(slot_), (std::vector<std::string>{"rsa", "sm2"}));
  EXPECT_EQ(ClientCertificates(), 2);
  // A user's cancellation is never shown.
  answers_.Write("log", "");
  EXPECT_EQ(window_->PromptMsgManagerStd(slot_, kCancelled, 3), 0u);
  EXPECT_TRUE(Dialogs().empty());
}

// The warning's go-on answer, asked through the worker: the SO PIN of the
// token's several applications, then the initialisation with the all-zero
// record (the defaults), whose result alone is shown: success, and a token
// that a client of its own finds empty.
TEST_F(MgrMainWindowOps, InitialisationAfterTheWarningAsksTheSoPinAndShowsTheResult) {
  ASSERT_NO_FATAL_FAILURE(StartAnswerer());
  ASSERT_NO_FATAL_FAILURE(OneTokenWindow());
  ASSERT_NO_FATAL_FAILURE(SelectText("Carol Token"));
  Script("button 1\npin " + mgrtest::kSo + "\nbutton 0\n");
  CMainToolManagerStd::OnClickButtonInitializeUsbKey(nullptr, window_);
  ASSERT_TRUE(mgrtest::PumpUntil(
      [&] { return window_->Idle() && !gtk_widget_get_visible(window_->Blocker().GetWindow()); }));
  EXPECT_EQ(Dialogs(),
            (std::vector<u32>{mgrtest::kDialogPrompt, mgrtest::kDialogPin, mgrtest::kDialogPrompt}));
  const std::vector<Prompt> prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], (Prompt{0x60606002u, 0}));
  EXPECT_EQ(prompts[1], (Prompt{0, 3u})) << "the result message, code " << std::hex
                                         << prompts[1].first;
  EXPECT_TRUE(TokenContainers(slot_).empty());
  EXPECT_EQ(ClientCertificates(), 0);
}

// With no token, a request still runs on the worker: the blocker the click
// showed goes again once the worker has cleared the request. The worker
// may have cleared it already when the click returns, so the request flag
// is not looked at in between.
TEST_F(MgrMainWindowOps, RequestRunsOnTheWorkerAndTheBlockerHides) {
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  EXPECT_EQ(window_->DoDeleteContainer(), kNoContainer);
  CMainToolManagerStd::OnClickButtonDeleteContainer(nullptr, window_);
  EXPECT_TRUE(gtk_widget_get_visible(window_->Blocker().GetWindow()));
  ASSERT_TRUE(mgrtest::PumpUntil(
      [&] { return window_->Idle() && !gtk_widget_get_visible(window_->Blocker().GetWindow()); }));
  // The tray's entries show the main window again.
  for (auto* handler : {&CMainToolManagerStd::OnTrayIconActivate, &CMainToolManagerStd::OnTrayViewIcon}) {
    gtk_widget_hide(window_->GetWindow());
    handler(nullptr, window_);
    EXPECT_TRUE(gtk_widget_get_visible(window_->GetWindow()));
  }
  // The button table refuses fewer than two rows and leaves them as they were.
  CMainToolManagerStd::BlkBtnCfgTag table[2];
  std::memset(table, 0x5A, sizeof table);
  CMainToolManagerStd::BlkBtnCfgTag before[2];
  std::memcpy(before, table, sizeof table);
  u32 count = 1;
  EXPECT_EQ(window_->GetBtnCfg(table, &count), 0xE0600005u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(table, before, sizeof table), 0);
}

// The worker sleeps while no request is raised: across ticks of the idle
// window's timer it does not run. Each raised request wakes it (the request
// is served), after which it sleeps again; closing the window ends it.
TEST_F(MgrMainWindowOps, IdleWorkerSleepsUntilARequestComes) {
  ASSERT_NO_FATAL_FAILURE(ShowMain());
  const pid_t worker = mgrtest::AwaitThreadNamed(CMainToolManagerStd::kWorkerName);
  ASSERT_NE(worker, 0);
  EXPECT_TRUE(mgrtest::SleepsAcrossTicks(worker)) << "the idle worker";
  for (int round = 0; round < 20; ++round) {
    CMainToolManagerStd::OnClickButtonDeleteContainer(nullptr, window_);
    ASSERT_TRUE(mgrtest::PumpUntil([&] { return window_->Idle(); })) << "round " << round;
  }
  ASSERT_TRUE(mgrtest::PumpUntil(
      [&] { return !gtk_widget_get_visible(window_->Blocker().GetWindow()); }));
  EXPECT_TRUE(mgrtest::SleepsAcrossTicks(worker)) << "the worker after serving requests";
  gtk_widget_destroy(window_->GetWindow());
  // The join returns while the ended thread may still be listed for a
  // moment: its leaving the list is awaited.
  EXPECT_TRUE(mgrtest::PumpUntil(
      [] { return mgrtest::ThreadNamed(CMainToolManagerStd::kWorkerName) == 0; }))
      << "the worker did not end with the window";
}

// The browser is the first program of the list that exists, started with
// the arguments "firefox" and the address and not awaited.
TEST(MgrOpenUrl, StartsTheFirstExistingBrowserWithTheAddress) {
  kvtest::TempDir dir("kvmgrurl");
  ASSERT_TRUE(dir.ok());
  const std::string record = dir.Path("argv");
  ASSERT_EQ(setenv("KVMGR_ARGV_FILE", record.c_str(), 1), 0);
  const std::string missing = dir.Path("no-browser");
  const char* browsers[] = {missing.c_str(), KV_MGR_ARGV_RECORDER, "/bin/false"};
  const char* url = "https://www.example.com/login?a=1&b=2";
  const pid_t child = KvMgrOpenUrlWith(browsers, 3, url);
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string("firefox\n") + url + "\n");
  (void)unsetenv("KVMGR_ARGV_FILE");

  const char* none[] = {missing.c_str(), nullptr};
  EXPECT_EQ(KvMgrOpenUrlWith(none, 2, url), 0);
}

}  // namespace
