// The texts of the message and confirmation dialogs, without a display: the
// message dialog's mapping of result codes and kinds, and the confirmation's
// kind texts, against the texts of the built-in table as written in English.
#include <gtest/gtest.h>

#include <string>

#include "CConfig.h"
#include "DialogServiceFixture.h"
#include "GUIconfirm.h"
#include "GUImessage.h"

namespace {

using namespace dlgtest;

// Checks which text and button mode a request's numbers lead to, by building GUImessage and
// GUIconfirm straight from a request block and a CConfig and never opening a window. Message cases
// go through a helper that makes a fresh dialog for each call, so only the configuration is shared
// between cases, and its language has to be set before the first one. Confirmation cases call
// KindText, which also tells whether the kind has anything to show. Expected English texts are
// written out here instead of being read from the table, so a changed table item fails a case.
struct MessageCase {
  u32 code;
  u32 kind;
  std::string text;
  u32 mode;
};

// Returns the text and, through mode, the buttons that go with it. The caller's configuration
// decides the language. The result is 0 only while the text fits, so 1024 bytes must be enough for
// each case.
std::string Message(CConfig* config, u32 code, u32 kind, u32* mode) {
  Request request(0x10003, 0);
  request.Body(312, code);
  request.Body(316, kind);
  GUImessage dialog(request.block, config);
  char text[1024];
  // With the buffer full of x, a case that expects an empty text passes only if ParseMessage
  // writes the terminator itself.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(dialog.ParseMessage(text, sizeof text), 0u);
  *mode = dialog.ButtonMode();
  return text;
}

TEST(MessageText, CodesAndKindsGiveTheTableTextsAndModes) {
  CConfig config(KvConfigData(), KvConfigDataLen());
  config.SetLanguage(1);
  const std::string locked = "User PIN is wrong,QKey locked!";
  // The number of tries comes from the last hex digit of the code, so 0xE06163C3 gives 3.
  // 0xE06163CF is the exception: there the kind holds it, so kind 7 gives 7 and kind 0 gives the
  // locked text.
  auto tries = [](int n) {
    return "Your PIN is wrong,you have " + std::to_string(n) + " chance(s) left to retry, continue?";
  };
  // Two failures look different: a code without a mapping gives the unknown-error text with the
  // code in lower-case hex, while a mapped code whose item is absent gives an empty text. An empty
  // text can still come with mode 2, as for kind 0x000B0004.
  const MessageCase cases[] = {
      {0, 1, "Change PIN successfully!", 0},
      {0, 2, "Change QKey name successfully!", 0},
      {0, 3, "Initialize QKey successfully!", 0},
      {0, 4, "Verify QKey PIN successfully!", 0},
      {0, 6, "Unblock User PIN successfully!", 0},
      {0, 0, "Operation success!", 0},
      {0, 7, "Operation success!", 0},
      {0, 13, "Operation success!", 0},
      {0, 9, "", 0},  // items the table lacks stay empty
      {0, 10, "", 0},
      {0, 11, "", 0},
      {0, 12, "", 0},
      {0x60606001, 0, "Default password at risk!Change the password at least 8 bits", 2},
      {0x60606003, 0, "The QKey is not activated, please activate it first!", 0},
      {0xE06163C3, 4, tries(3), 2},
      {0xE06163C1, 4, tries(1), 2},  // no last-try item: the question
      {0xE06163CF, 7, tries(7), 2},
      {0xE06163CF, 1, tries(1), 2},
      {0xE06163CF, 0, locked, 0},
      {0xE06163C0, 4, locked, 0},
      {0xE06163C0, 11, "", 0},
      {0xE06163C3, 11, "Unknown error, error code: 0xe06163c3!", 0},
      {0xE06163CF, 0x000B0004, "", 2},
      {0xE0609000, 0, "Unknown error, error code: 0xe0609000!", 0},
      {0xE0600002, 0, "Out of memory!", 0},
      {0xE0602001, 0, "Invalid data length!", 0},
      {0xE0603004, 0, "Invalid parameter(s)!", 0},
      {0xE0616FF2, 0, "No device is connected!", 0},
      {0xE0603007, 0, "Operation was canceled by user!", 0},
      {0xE0603015, 12, "", 0},
      {0xE0603015, 1, "", 0},
      {0xE0616983, 4, locked, 0},
      {0xE0616983, 11, "", 0},
      {0xE0616983, 0x000B0000, "", 0},
      {0xE0616FFE, 0, "Wrong key pressed!", 0},
      {0xE061FFFF, 0, "Failed to consult security communication key!", 0},
  };
  for (const MessageCase& c : cases) {
    // No case expects 99, so a mode that was never written cannot pass for a right one.
    u32 mode = 99;
    EXPECT_EQ(Message(&config, c.code, c.kind, &mode), c.text) << std::hex << c.code << " " << c.kind;
    EXPECT_EQ(mode, c.mode) << std::hex << c.code << " " << c.kind;
  }
  u32 mode = 99;
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of a long text.
  EXPECT_EQ(Message(&config, 0x60606002, 0, &mode).rfind("Initializing the QKey", 0), 0u);
  EXPECT_EQ(mode, 2u);
  // Success with kind 5 shares the text of code 0x60606002. Both calls write mode in no fixed
  // order, so it is not checked afterwards.
  EXPECT_EQ(Message(&config, 0, 5, &mode), Message(&config, 0x60606002, 0, &mode));
}

TEST(MessageText, LanguageZeroShowsTheSimplifiedChineseText) {
  CConfig config(KvConfigData(), KvConfigDataLen());
  config.SetLanguage(0);
  u32 mode = 99;
  EXPECT_EQ(Message(&config, 0, 1, &mode), "修改密码成功！");
  std::string tries = TableText(0x00010043);
  // Without the placeholder, find would return npos and the replace below would throw.
  ASSERT_NE(tries.find("%d"), std::string::npos);
  tries.replace(tries.find("%d"), 2, "3");
  EXPECT_EQ(Message(&config, 0xE06163C3, 4, &mode), tries);
}

TEST(MessageText, ShortBufferGetsTheTextCut) {
  CConfig config(KvConfigData(), KvConfigDataLen());
  config.SetLanguage(1);
  Request request(0x10003, 0);
  GUImessage dialog(request.block, &config);
  // Five bytes hold four characters and the terminator: "Operation success!", the text for code 0
  // and kind 0, becomes "Oper". The call reports the cut by its result but still leaves a usable
  // string.
  char text[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(dialog.ParseMessage(text, sizeof text), 0xE0600005u);
  EXPECT_EQ(std::string(text), "Oper");
}

struct KindCase {
  u32 kind;
  u32 number;
  bool shown;
  std::string text;
};

TEST(ConfirmText, KindsGiveTheirTexts) {
  CConfig config(KvConfigData(), KvConfigDataLen());
  config.SetLanguage(1);
  const std::string title = "Message";
  // The number at 324 matters to some kinds only: kind 3 prints it as the tries left, and kind 16
  // turns 1 and 2 into a line of their own but falls back to the title for 3.
  const KindCase cases[] = {
      {0, 5, false, ""},
      {13, 5, false, ""},
      {14, 5, false, ""},
      {17, 5, false, ""},
      {2, 5, true,
       "The QKey is about to be initialized, please press \"OK\" button on the QKey if you want to "
       "continue, and press \"C\" button to cancel the operation."},
      {3, 5, true, "PIN verification confirmation, 5 time(s) left before QKey being locked."},
      {5, 0, true,
       "Deleting the container will cause the key and certificate data of the container to be lost. "
       "Are you sure you want to continue?"},
      {6, 5, true, title},  // absent item: the buffer keeps the title
      {7, 0, true,
       "Please press QKey button: press \"OK\" to continue, and \"C\" to cancel the operation."},
      {9, 0, true, "Please enter your PIN on QKey for verifying PIN."},
      {10, 0, true, "Please enter your PIN on QKey for changing PIN."},
      {12, 0, true, title},
      {15, 0xEA, true, title},
      {15, 0xE06163CF, true, title},
      {16, 2, true, "2\n"},
      {16, 1, true, "1\n"},
      {16, 3, true, title},
  };
  for (const KindCase& c : cases) {
    Request request(0x10004, 1);
    request.Body(312, c.kind);
    request.Body(324, c.number);
    GUIconfirm dialog(request.block, &config);
    // A kind without a text must return false and leave the caller's string as it was, which this
    // marker shows.
    std::string text = "unchanged";
    EXPECT_EQ(dialog.KindText(title, &text), c.shown) << c.kind;
    EXPECT_EQ(text, c.shown ? c.text : "unchanged") << c.kind;
  }
  // Kinds whose texts run over lines begin as the table has them.
  for (u32 kind : {1u, 4u, 8u, 11u}) {
    Request request(0x10004, 1);
    request.Body(312, kind);
    request.Body(324, 4);
    GUIconfirm dialog(request.block, &config);
    std::string text;
    ASSERT_TRUE(dialog.KindText(title, &text));
    // An absent item would leave the title in place, so a text that differs from it was really
    // found in the table.
    EXPECT_NE(text, title) << kind;
    if (kind == 8) {
      EXPECT_EQ(text.rfind("Because you only have 4 chance(s) left", 0), 0u) << text;
    }
  }
}

}  // namespace
