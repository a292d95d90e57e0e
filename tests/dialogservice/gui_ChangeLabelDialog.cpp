// The change-label dialog: its modes, label filter and minimums in the
// test's process, its answer fields through the service.
#include <sys/wait.h>
#include <unistd.h>

#include "GUIchangelabel.h"
// Last: it brings Xlib, whose macros would clash with other names.
#include "InProcessDialog.h"

namespace {

using namespace dlgtest;

// Each test builds a request block with LabelRequest, gets a dialog to open on it, types with
// xdotool and compares the block that comes back. The in-process tests also read the widgets,
// under the GDK lock; the session tests send the block enciphered and decipher the answer. All
// rest on one layout: the label has 65 bytes from 328 and its length is at 393, the PIN has 33
// bytes from 397 and its length is at 430. Keys go out only after the window has appeared, and
// their effect is waited for, because the dialog handles them in its own time.
constexpr u32 kOffMinPin = 312, kOffMaxPin = 316, kOffMinLabel = 320, kOffMaxLabel = 324;
constexpr u32 kOffLabel = 328, kOffLabelLen = 393, kOffPin = 397, kOffPinLen = 430;

// The answer area, bytes 328 to 433, is filled with the characters '0' to '6' and holds no zero,
// so a field the dialog left alone, or a text it did not terminate, differs from one it wrote.
Request LabelRequest(u32 minPin, u32 maxPin, u32 minLabel, u32 maxLabel) {
  Request request(0x10008, 0);
  request.Body(kOffMinPin, minPin);
  request.Body(kOffMaxPin, maxPin);
  request.Body(kOffMinLabel, minLabel);
  request.Body(kOffMaxLabel, maxLabel);
  // Sent values in the answer fields.
  for (u32 i = kOffLabel; i < kOffPinLen + 4; ++i) request.block[i] = static_cast<u8>(0x30 + i % 7);
  return request;
}

class ChangeLabelInProcess : public DialogInProcess {
 protected:
  GUIchangelabel* Start(const Request& request) { return DialogInProcess::Start<GUIchangelabel>(request); }
  std::string LabelEntry() {
    GdkLock lock;
    // The return value is copied into a std::string before the lock is given back; the text GTK
    // returns belongs to the entry and changes with the next key.
    return gtk_entry_get_text(GTK_ENTRY(FindWidget("changelabel_newname")));
  }
  bool OkSensitive() {
    GdkLock lock;
    return gtk_widget_get_sensitive(FindWidget("changelabel_idok"));
  }
  // Types the keys and waits until the label entry shows `expected`.
  ::testing::AssertionResult TypeUntil(const std::vector<std::string>& args,
                                       const std::string& expected) {
    std::vector<std::string> all = args;
    // xdotool takes options after its subcommand, so they go in at index 1: "type", "Lbl" becomes
    // "type", "--delay", "30", "Lbl". The caller must therefore pass at least the subcommand.
    all.insert(all.begin() + 1, {"--delay", "30"});
    if (Xdotool(all) != 0) return ::testing::AssertionFailure() << "xdotool failed";
    // Each look takes the lock and gives it back, which leaves the dialog free to handle keys
    // between looks.
    if (kvtest::WaitUntil([&] { return LabelEntry() == expected; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "entry shows \"" << LabelEntry() << "\", not \""
                                         << expected << "\"";
  }
};

TEST_F(ChangeLabelInProcess, LabelOnlyModeShowsOneEntryOnTheMiddleRow) {
  Start(LabelRequest(0, 0, 1, 200));
  ASSERT_TRUE(WaitShown("changelabel_window"));
  {
    // The block ends the lock before any key is sent, since the dialog needs it to handle them.
    GdkLock lock;
    for (const char* hidden : {"changelabel_pin", "changelabel_pos2", "changelabel_count"})
      EXPECT_FALSE(gtk_widget_get_visible(FindWidget(hidden))) << hidden;
    GtkWidget* fixed = FindWidget("changelabel_fixed");
    GtkWidget* entry = FindWidget("changelabel_newname");
    GtkWidget* caption = FindWidget("changelabel_pos1");
    gint x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(fixed), entry, "x", &x, "y", &y, nullptr);
    EXPECT_EQ(x, 144);
    EXPECT_EQ(y, 128);
    gtk_container_child_get(GTK_CONTAINER(fixed), caption, "x", &x, "y", &y, nullptr);
    EXPECT_EQ(x, 65);
    EXPECT_EQ(y, 128);
    // The child properties hold the position asked for; the allocation shows where the entry was
    // really laid out.
    EXPECT_EQ(entry->allocation.x - fixed->allocation.x, 144);
    // The request allows 200 characters, but the field has 65 bytes including the terminating
    // zero, which leaves 64.
    EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(entry)), 64) << "wider than the answer field";
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(caption)), TableText(0x0021009A));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(FindWidget("changelabel_window"))),
              TableText(0x00210099));
    EXPECT_FALSE(gtk_widget_get_sensitive(FindWidget("changelabel_idok")));
  }
  ASSERT_TRUE(TypeUntil({"type", "Lbl"}, "Lbl"));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return OkSensitive(); }));
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kOffLabel)), "Lbl");
  EXPECT_EQ(Get(answer.data(), kOffLabelLen), 3u);
  // With no PIN entry, OK still clears the whole PIN field: the filler that was sent must not come
  // back.
  EXPECT_EQ(std::vector<u8>(answer.begin() + kOffPin, answer.begin() + kOffPin + 33),
            std::vector<u8>(33, 0));
  EXPECT_EQ(Get(answer.data(), kOffPinLen), 0u);
}

TEST_F(ChangeLabelInProcess, LabelFilterRefusesWhatIsNotPrintableAscii) {
  Start(LabelRequest(6, 16, 1, 32));
  ASSERT_TRUE(WaitShown("changelabel_window"));
  // An accented letter and a Chinese character do nothing; the letter after
  // them shows that they were handled.
  ASSERT_TRUE(TypeUntil({"type", "é中a"}, "a"));
  // A space at the end, then one at the start: refused.
  ASSERT_TRUE(TypeUntil({"key", "space", "b"}, "ab"));
  ASSERT_TRUE(TypeUntil({"key", "Home", "space", "End", "c"}, "abc"));
  // Inside the text a space is taken.
  ASSERT_TRUE(TypeUntil({"key", "Left", "space"}, "ab c"));
  ASSERT_TRUE(TypeUntil({"key", "End", "asciitilde", "exclam"}, "ab c~!"));
  // A paste goes through the same rule, whole.
  {
    GdkLock lock;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "x y", -1);
  }
  // The refused paste leaves no part behind, not even its x: only the d typed after it is added.
  ASSERT_TRUE(TypeUntil({"key", "ctrl+v", "d"}, "ab c~!d"));
  {
    GdkLock lock;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "Q-7", -1);
  }
  ASSERT_TRUE(TypeUntil({"key", "ctrl+v"}, "ab c~!dQ-7"));
  // The filter itself, for the bytes a keyboard cannot easily give.
  struct Case {
    // The position is where the text would go in, the length that of the text already there. With
    // length 3, a space is refused at 0 and at 3 but taken at 1, while "a b" is refused even at 1.
    std::string text;
    int position, length;
    bool allowed;
  } cases[] = {
      {" ", 0, 3, false}, {" ", 3, 3, false}, {" ", 1, 3, true}, {"a b", 1, 3, false},
      {"\t", 1, 3, false}, {"\x7F", 1, 3, false}, {"\xC3\xA9", 1, 3, false},
      {"Az09!/:@[`{~", 0, 0, true}, {"", 0, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GUIchangelabel::LabelInsertAllowed(c.text.c_str(), c.text.size(), c.position, c.length),
              c.allowed)
        << "\"" << c.text << "\" at " << c.position;
}

TEST_F(ChangeLabelInProcess, OkWaitsForBothMinimums) {
  Start(LabelRequest(6, 16, 1, 32));
  ASSERT_TRUE(WaitShown("changelabel_window"));
  EXPECT_FALSE(OkSensitive());
  ASSERT_TRUE(TypeUntil({"type", "L"}, "L"));
  // Enter in the label entry before the PIN is long enough does nothing.
  ASSERT_EQ(Xdotool({"key", "--delay", "30", "Return", "Tab"}), 0);
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "12345"}), 0);
  std::string counter = TableText(0x00210085);
  ASSERT_NE(counter.find("%d"), std::string::npos);
  counter.replace(counter.find("%d"), 2, "5");
  ASSERT_TRUE(kvtest::WaitUntil([&] { return LabelText("changelabel_count") == counter; }))
      << LabelText("changelabel_count");
  EXPECT_FALSE(OkSensitive());
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  // The Return may still be on its way here, so this look alone proves little. Keys are handled in
  // order: once the 6 has made OK sensitive, the Return before it has been dealt with, and the
  // second look counts.
  EXPECT_EQ(dialog_->IsFinished(), 0u);
  ASSERT_EQ(Xdotool({"type", "6"}), 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return OkSensitive(); }));
  EXPECT_EQ(dialog_->IsFinished(), 0u) << "an Enter before the minimums closed the dialog";
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = Answer();
  EXPECT_EQ(Get(answer.data(), 0), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kOffLabel)), "L");
  EXPECT_EQ(Get(answer.data(), kOffLabelLen), 1u);
  // Reading up to the first zero also checks the terminator: without it the filler at byte 403, a
  // '4', would make this "1234564" and more.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data() + kOffPin)), "123456");
  EXPECT_EQ(Get(answer.data(), kOffPinLen), 6u);
}

// Through the service: label and PIN at their offsets, everything else as
// sent.
TEST_F(DialogSession, LabelAndPinArriveAtTheirOffsets) {
  const Request request = LabelRequest(4, 16, 1, 32);
  // The answer comes only when the dialog closes, so the request is sent in the background while
  // this thread types.
  auto pending = SendAsync(session(), service(), request.Enciphered());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  // A space is taken only inside the label: typed after the last letter.
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "Token-7x"}), 0);
  ASSERT_EQ(Xdotool({"key", "--delay", "30", "Left", "space", "Tab"}), 0);
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "24681357"}), 0);
  ASSERT_EQ(Xdotool({"key", "Return"}), 0);
  const std::vector<u8> answer = pending.get();
  ASSERT_EQ(answer.size(), kBlock);
  EXPECT_EQ(Get(answer.data(), kOffCipher), 1u);
  const std::vector<u8> plain = request.Decipher(answer);
  EXPECT_EQ(Get(plain.data(), 0), 2u);
  // Both start as zeros and are compared over the full field, so the bytes behind the text must be
  // zero too.
  std::vector<u8> label(65, 0), pin(33, 0);
  std::memcpy(label.data(), "Token-7 x", 9);
  std::memcpy(pin.data(), "24681357", 8);
  EXPECT_EQ(std::vector<u8>(plain.begin() + kOffLabel, plain.begin() + kOffLabel + 65), label);
  EXPECT_EQ(Get(plain.data(), kOffLabelLen), 9u);
  EXPECT_EQ(std::vector<u8>(plain.begin() + kOffPin, plain.begin() + kOffPin + 33), pin);
  EXPECT_EQ(Get(plain.data(), kOffPinLen), 8u);
  // The status at 0 to 3, the answer area and the cipher flag may differ from what was sent; the
  // other bytes must match.
  for (u32 i = 4; i < kBlock; ++i) {
    if ((i >= kOffLabel && i < kOffPinLen + 4) || (i >= kOffCipher && i < kOffCipher + 4)) continue;
    ASSERT_EQ(plain[i], request.block[i]) << "byte " << i;
  }
}

TEST_F(DialogSession, CancelLeavesTheAnswerFieldsAsSent) {
  const Request request = LabelRequest(0, 0, 1, 32);
  auto pending = SendAsync(session(), service(), request.Enciphered());
  ASSERT_FALSE(WaitForWindow(service().pid()).empty());
  ASSERT_EQ(Xdotool({"type", "--delay", "30", "abc"}), 0);
  // From the label entry: OK, then Cancel.
  ASSERT_EQ(Xdotool({"key", "--delay", "30", "Tab", "Tab", "Return"}), 0);
  const std::vector<u8> plain = request.Decipher(pending.get());
  EXPECT_EQ(Get(plain.data(), 0), 5u);
  // The 106 bytes from 328 to 433 are compared, so neither "abc" nor its length may have been
  // written.
  EXPECT_EQ(0, std::memcmp(plain.data() + kOffLabel, request.block + kOffLabel, kOffPinLen + 4 - kOffLabel));
}

}  // namespace
