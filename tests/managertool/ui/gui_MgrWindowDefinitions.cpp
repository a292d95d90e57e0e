// The five compiled window definitions parse under the test's X server and
// hold every widget of their outline with its id, kind and text; each window
// shown empty is captured into the artifacts folder.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "KvMgrGladeSet.h"
#include "MgrUiDesktop.h"

namespace {

// One expected object. Ids such as "fixed1" and "WINDOW_MAIN" occur in several definitions, so the
// definition number and the id together name it.
struct Widget {
  // Index into g_GtkGladeSet, and also into builders_ once the definitions have been parsed in
  // order.
  int definition;
  const char* id;
  // The exact GObject type name; a derived or a base class does not match.
  const char* kind;
  const char* text;  // label or button text; null for none to check
};

// Texts as the windows' outline gives them; the Chinese ones as they stand.
const Widget kWidgets[] = {
    {0, "WINDOW_MAIN", "GtkWindow", nullptr},
    {0, "FIXED_MAIN", "GtkFixed", nullptr},
    {0, "IMAGE_LOGO", "GtkImage", nullptr},
    {0, "FRAM_MAIN", "GtkFrame", nullptr},
    {0, "FRAM_LABEL", "GtkLabel", "frame1"},
    {0, "alignment2", "GtkAlignment", nullptr},
    {0, "fixed1", "GtkFixed", nullptr},
    {0, "SCROLLED_WINDOW", "GtkScrolledWindow", nullptr},
    {0, "TREEVIEW_DEV_INFO", "GtkTreeView", nullptr},
    {0, "BUTTON_BOX", "GtkVButtonBox", nullptr},
    {0, "BUTTON_0", "GtkButton", "BUTTON_0"},
    {0, "BUTTON_1", "GtkButton", "BUTTON_1"},
    {0, "BUTTON_2", "GtkButton", "BUTTON_2"},
    {0, "BUTTON_3", "GtkButton", "BUTTON_3"},
    {0, "BUTTON_4", "GtkButton", "BUTTON_4"},
    {0, "BUTTON_5", "GtkButton", "BUTTON_5"},
    {0, "BUTTON_6", "GtkButton", "BUTTON_6"},
    {0, "BUTTON_7", "GtkButton", "BUTTON_7"},
    {0, "BUTTON_8", "GtkButton", "BUTTON_8"},
    {0, "BUTTON_9", "GtkButton", "BUTTON_9"},
    {0, "liststore1", "GtkListStore", nullptr},

    {1, "WINDOW_MAIN", "GtkWindow", nullptr},
    {1, "fixed1", "GtkFixed", nullptr},
    {1, "frame1", "GtkFrame", nullptr},
    {1, "label1", "GtkLabel", "基本信息"},
    {1, "alignment1", "GtkAlignment", nullptr},
    {1, "fixed2", "GtkFixed", nullptr},
    {1, "table1", "GtkTable", nullptr},
    {1, "table2", "GtkTable", nullptr},
    {1, "SYS_VERSION_LABEL", "GtkLabel", "系统版本："},
    {1, "MANAGER_TOOL_VERSION_LABEL", "GtkLabel", "管理工具版本："},
    {1, "USBKEY_STATUS_LABEL", "GtkLabel", "USBKEY链接状态："},
    {1, "USBKEY_SERIAL_NUM_LABEL", "GtkLabel", "USBKEY序列号："},
    {1, "PIN_REMAINDER_LABEL", "GtkLabel", "PIN码错误重试次数："},
    {1, "SYS_VERSION_TEXT", "GtkLabel", ""},
    {1, "MANAGER_TOOL_VERSION_TEXT", "GtkLabel", ""},
    {1, "USBKEY_STATUS_TEXT", "GtkLabel", ""},
    {1, "USBKEY_SERIAL_NUM_TEXT", "GtkLabel", ""},
    {1, "PIN_REMAINDER_TEXT", "GtkLabel", ""},

    {2, "WINDOW_MAIN", "GtkWindow", nullptr},
    {2, "fixed1", "GtkFixed", nullptr},
    {2, "frame1", "GtkFrame", nullptr},
    {2, "FP_MANAGER_FRAM_INFO_LABEL", "GtkLabel", "指纹信息"},
    {2, "alignment1", "GtkAlignment", nullptr},
    {2, "fixed2", "GtkFixed", nullptr},
    {2, "table1", "GtkTable", nullptr},
    {2, "BUTTON_FP1", "GtkButton", nullptr},
    {2, "BUTTON_FP2", "GtkButton", nullptr},
    {2, "BUTTON_FP3", "GtkButton", nullptr},
    {2, "BUTTON_FP4", "GtkButton", nullptr},
    {2, "BUTTON_FP5", "GtkButton", nullptr},
    {2, "LEFT_HAND_IMAGE", "GtkImage", nullptr},
    {2, "table2", "GtkTable", nullptr},
    {2, "BUTTON_FP6", "GtkButton", nullptr},
    {2, "BUTTON_FP7", "GtkButton", nullptr},
    {2, "BUTTON_FP8", "GtkButton", nullptr},
    {2, "BUTTON_FP9", "GtkButton", nullptr},
    {2, "BUTTON_FP10", "GtkButton", nullptr},
    {2, "RIGHT_HAND_IMAGE", "GtkImage", nullptr},
    {2, "frame2", "GtkFrame", nullptr},
    {2, "FP_MANAGER_FRAM_OPERATION_LABEL", "GtkLabel", "指纹操作"},
    {2, "alignment2", "GtkAlignment", nullptr},
    {2, "fixed3", "GtkFixed", nullptr},
    {2, "USER_TYPE_COMBOBX", "GtkComboBox", nullptr},
    {2, "vbox2", "GtkVBox", nullptr},
    {2, "MAX_RETRY_LABEL", "GtkLabel", "最大尝试次数："},
    {2, "REMAINDE_TIMES_LABEL", "GtkLabel", "剩余尝试次数："},
    {2, "vbox3", "GtkVBox", nullptr},
    {2, "MAX_RETRY_TEXT", "GtkLabel", "00"},
    {2, "REMAINDE_TIMES_TEXT", "GtkLabel", "00"},
    {2, "BUTTON_DEL_ALL_FINGER_PRINT", "GtkButton", "删除所有指纹"},
    {2, "BUTTON_VERIFY_FINGER_PRINT", "GtkButton", "验证指纹"},
    {2, "BUTTON_UNLOCK_FINGER_PRINT", "GtkButton", "解锁指纹"},

    {3, "WINDOW_MAIN", "GtkWindow", nullptr},
    {3, "fixed1", "GtkFixed", nullptr},
    {3, "NOTE_BOOK", "GtkNotebook", nullptr},
    {3, "TABLE_LABEL_COMMON", "GtkLabel", "常规"},
    {3, "fixed2", "GtkFixed", nullptr},
    {3, "CERT_LOGO", "GtkImage", nullptr},
    {3, "frame2", "GtkFrame", nullptr},
    {3, "label2", "GtkLabel", "证书信息"},
    {3, "alignment2", "GtkAlignment", nullptr},
    {3, "fixed3", "GtkFixed", nullptr},
    {3, "SUBJECT_LABEL", "GtkLabel", "颁发给："},
    {3, "ISSURE_LABEL", "GtkLabel", "颁发者："},
    {3, "VALIDITY_LABEL", "GtkLabel", "有效日期："},
    {3, "SUBJECT_LABEL_TEXT", "GtkLabel", "label"},
    {3, "ISSURE_LABEL_TEXT", "GtkLabel", "label"},
    {3, "VALIDITY_LABEL_TEXT", "GtkLabel", "label"},
    {3, "TABLE_LABEL_DETAIL", "GtkLabel", "详细信息"},
    {3, "fixed4", "GtkFixed", nullptr},
    {3, "frame1", "GtkFrame", nullptr},
    {3, "FRAM_TREE_VIEW_LABEL", "GtkLabel", "属性列表"},
    {3, "alignment1", "GtkAlignment", nullptr},
    {3, "SCROLLED_WINDOW_TABLE", "GtkScrolledWindow", nullptr},
    {3, "TREE_VIEW_CERT_INFO", "GtkTreeView", nullptr},
    {3, "frame3", "GtkFrame", nullptr},
    {3, "FRAM_TEXT_VIEW_LABEL", "GtkLabel", "详细信息"},
    {3, "alignment3", "GtkAlignment", nullptr},
    {3, "SCROLLED_WINDOW_TEXT", "GtkScrolledWindow", nullptr},
    {3, "TEXT_VIEW_TEXT", "GtkTextView", nullptr},

    {4, "WINDOW_MAIN", "GtkWindow", nullptr},
};

// Works on the raw definitions through builders of its own, so a failure points at a definition
// and not at the toolkit that normally loads it. The builders stay in the order of the Parse calls
// and live until TearDown.
class MgrWindowDefinitions : public ::testing::Test {
 protected:
  // Parsing a definition creates real widgets, so the display must be open before any test body
  // runs; a failed ASSERT here skips the body.
  void SetUp() override {
    ASSERT_TRUE(dlgtest::XServer::Get().ok()) << dlgtest::XServer::Get().why();
    ASSERT_TRUE(mgrtest::StartGtk()) << "GTK cannot open the test's display";
  }
  void TearDown() override {
    // GTK keeps a toplevel window alive until it is destroyed, so releasing the builder alone
    // would leave the window behind. The window is looked up first because the builder is the way
    // to reach it; it is null when the definition did not parse.
    for (GtkBuilder* builder : builders_) {
      GObject* window = gtk_builder_get_object(builder, "WINDOW_MAIN");
      if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
      g_object_unref(builder);
    }
  }
  // A definition parsed by a builder of the test's own.
  GtkBuilder* Parse(u32 index) {
    // The caller gets a borrowed pointer, since TearDown releases the builder.
    GtkBuilder* builder = gtk_builder_new();
    // Stored before parsing, so that a builder whose definition fails is released as well. The
    // position equals the definition number just in tests that parse from 0 upwards.
    builders_.push_back(builder);
    GError* error = nullptr;
    // The length -1 means that the text ends at its terminator, and a result of 0 means failure.
    // This is an EXPECT because an ASSERT cannot leave a function that returns a value.
    EXPECT_NE(gtk_builder_add_from_string(builder, g_GtkGladeSet[index], -1, &error), 0u)
        << "definition " << index << ": " << (error ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return builder;
  }
  // T must be the C type behind the property, as g_object_get writes through an untyped pointer: a
  // gboolean is as large as an int, so reading one into a bool would write past it. A string
  // property comes back as a copy that belongs to the caller.
  template <typename T>
  static T Property(GtkBuilder* builder, const char* id, const char* name) {
    // Starts at zero or null, which is also what a property that could not be read would return.
    T value{};
    g_object_get(gtk_builder_get_object(builder, id), name, &value, nullptr);
    return value;
  }
  // Indexed by definition number in the tests that parse all definitions in order.
  std::vector<GtkBuilder*> builders_;
};

TEST_F(MgrWindowDefinitions, EachHoldsItsWidgetsWithTheirKindsAndTexts) {
  // The indices in the tables below run from 0 to 4, so the count is settled before anything is
  // looked up by them.
  ASSERT_EQ(g_GtkGladeSetNum, 5u);
  // Groups the outline's ids by definition, so that each definition can be compared as a whole
  // set.
  std::map<int, std::set<std::string>> expected;
  for (const Widget& w : kWidgets) expected[w.definition].insert(w.id);
  for (u32 index = 0; index < g_GtkGladeSetNum; ++index) {
    // Parsing in ascending order puts definition n at builders_[n], which the second loop relies
    // on.
    GtkBuilder* builder = Parse(index);
    // No id beyond the outline's.
    std::set<std::string> named;
    // The list is new and is freed below; the objects in it still belong to the builder.
    GSList* objects = gtk_builder_get_objects(builder);
    for (GSList* o = objects; o; o = o->next) {
      const char* name = GTK_IS_BUILDABLE(o->data) ? gtk_buildable_get_name(GTK_BUILDABLE(o->data)) : nullptr;
      // GtkBuilder makes up names that begin with three underscores for objects without an id, and
      // those are not part of the outline.
      if (name != nullptr && std::strncmp(name, "___", 3) != 0) named.insert(name);
    }
    g_slist_free(objects);
    // Comparing whole sets finds a missing id as well as an extra one. The loop after this finds
    // the wrong kinds and texts.
    EXPECT_EQ(named, expected[static_cast<int>(index)]) << "definition " << index;
  }
  for (const Widget& w : kWidgets) {
    // Adds the definition and the id to each failure message, since the lines below are the same
    // for all rows.
    SCOPED_TRACE(std::to_string(w.definition) + " " + w.id);
    GObject* object = gtk_builder_get_object(builders_[static_cast<size_t>(w.definition)], w.id);
    // A missing object ends the test here, because the lines after this read its type and text.
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(object), w.kind);
    // A null text skips the comparison, while an empty one demands an empty label, as for the
    // value labels of the device window.
    if (w.text == nullptr) continue;
    // The label's text comes without markup, so the table can hold plain text even for labels that
    // use it. A row with a text that is not a label is taken to be a button.
    const char* text = GTK_IS_LABEL(object) ? gtk_label_get_text(GTK_LABEL(object))
                                            : gtk_button_get_label(GTK_BUTTON(object));
    EXPECT_STREQ(text, w.text);
  }
}

TEST_F(MgrWindowDefinitions, WindowsCarryTheirSizesAndBehaviour) {
  // This test parses four definitions in an order of its own and keeps each builder in a variable;
  // builders_ must not be indexed by definition number here.
  GtkBuilder* main = Parse(KV_GLADE_MAIN);
  EXPECT_EQ(Property<gint>(main, "WINDOW_MAIN", "default-width"), 490);
  EXPECT_EQ(Property<gint>(main, "WINDOW_MAIN", "default-height"), 500);
  EXPECT_EQ(Property<guint>(main, "WINDOW_MAIN", "border-width"), 2u);
  EXPECT_FALSE(Property<gboolean>(main, "WINDOW_MAIN", "resizable"));
  EXPECT_TRUE(Property<gboolean>(main, "WINDOW_MAIN", "modal"));
  EXPECT_EQ(Property<GtkWindowPosition>(main, "WINDOW_MAIN", "window-position"),
            GTK_WIN_POS_CENTER_ALWAYS);
  // The expected title is null, so the string copy that this read would otherwise own does not
  // arise.
  EXPECT_EQ(Property<gchar*>(main, "WINDOW_MAIN", "title"), nullptr) << "no definition has a title";
  EXPECT_FALSE(Property<gboolean>(main, "TREEVIEW_DEV_INFO", "headers-visible"));
  EXPECT_FALSE(Property<gboolean>(main, "TREEVIEW_DEV_INFO", "can-focus"));
  EXPECT_TRUE(Property<gboolean>(main, "TREEVIEW_DEV_INFO", "enable-tree-lines"));
  EXPECT_EQ(Property<gint>(main, "TREEVIEW_DEV_INFO", "tooltip-column"), 1);
  // The ten buttons in their order in the button box.
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_builder_get_object(main, "BUTTON_BOX")));
  // Settled first, so that the loop below checks ten names and a short box cannot pass.
  ASSERT_EQ(g_list_length(buttons), 10u);
  int position = 0;
  for (GList* b = buttons; b; b = b->next, ++position)
    EXPECT_EQ(std::string(gtk_buildable_get_name(GTK_BUILDABLE(b->data))),
              "BUTTON_" + std::to_string(position));
  g_list_free(buttons);

  GtkBuilder* info = Parse(KV_GLADE_DEVICE_INFO);
  // Labels and values stand in two separate tables. Six rows of equal height in both keep each
  // label level with its value.
  for (const char* table : {"table1", "table2"}) {
    EXPECT_EQ(Property<guint>(info, table, "n-rows"), 6u) << table;
    EXPECT_TRUE(Property<gboolean>(info, table, "homogeneous")) << table;
  }
  // Five label pairs in rows 0 to 4; row 5 stays empty.
  const char* pairs[][2] = {{"SYS_VERSION_LABEL", "SYS_VERSION_TEXT"},
                            {"MANAGER_TOOL_VERSION_LABEL", "MANAGER_TOOL_VERSION_TEXT"},
                            {"USBKEY_STATUS_LABEL", "USBKEY_STATUS_TEXT"},
                            {"USBKEY_SERIAL_NUM_LABEL", "USBKEY_SERIAL_NUM_TEXT"},
                            {"PIN_REMAINDER_LABEL", "PIN_REMAINDER_TEXT"}};
  for (guint row = 0; row < 5; ++row) {
    for (int side = 0; side < 2; ++side) {
      GtkWidget* label = GTK_WIDGET(gtk_builder_get_object(info, pairs[row][side]));
      // No row has this number, so a value that was not written would fail the comparison.
      guint top = 99;
      // The row is a property of the child within its table, so it is asked of whichever table the
      // label really sits in.
      gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(label)), label, "top-attach", &top, nullptr);
      EXPECT_EQ(top, row) << pairs[row][side];
      gfloat xalign = -1;
      gtk_misc_get_alignment(GTK_MISC(label), &xalign, nullptr);
      // Labels are set to the right and values to the left, so they meet where the tables touch:
      // table1 starts at 50 and is 150 wide, which ends it at 200, where table2 begins.
      EXPECT_EQ(xalign, side == 0 ? 1.0f : 0.0f) << pairs[row][side];
    }
  }

  GtkBuilder* cert = Parse(KV_GLADE_CERT_DETAILS);
  GtkNotebook* notebook = GTK_NOTEBOOK(gtk_builder_get_object(cert, "NOTE_BOOK"));
  // Must hold before pages 0 and 1 are asked for below.
  ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 2);
  // Compares the widgets themselves and not their texts, so the label with this id has to be the
  // tab of this very page.
  EXPECT_EQ(gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 0)),
            GTK_WIDGET(gtk_builder_get_object(cert, "TABLE_LABEL_COMMON")));
  EXPECT_EQ(gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, 1)),
            GTK_WIDGET(gtk_builder_get_object(cert, "TABLE_LABEL_DETAIL")));
  EXPECT_FALSE(Property<gboolean>(cert, "TEXT_VIEW_TEXT", "editable"));
  EXPECT_EQ(Property<GtkWrapMode>(cert, "TEXT_VIEW_TEXT", "wrap-mode"), GTK_WRAP_WORD_CHAR);
  // With no horizontal bar, long lines have to wrap to stay readable, which ties this to the wrap
  // mode checked above.
  EXPECT_EQ(Property<GtkPolicyType>(cert, "SCROLLED_WINDOW_TEXT", "hscrollbar-policy"), GTK_POLICY_NEVER);

  GtkBuilder* blocker = Parse(KV_GLADE_BLOCKER);
  // A popup window is not handled by a window manager, so it gets no frame or title bar.
  EXPECT_EQ(Property<GtkWindowType>(blocker, "WINDOW_MAIN", "type"), GTK_WINDOW_POPUP);
  EXPECT_FALSE(Property<gboolean>(blocker, "WINDOW_MAIN", "deletable"));
  // The blocker is meant to be on screen without being seen, so it is fully transparent and, as
  // checked next, holds no child.
  EXPECT_EQ(Property<gdouble>(blocker, "WINDOW_MAIN", "opacity"), 0.0);
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(gtk_builder_get_object(blocker, "WINDOW_MAIN"))), nullptr);
}

// Size requests and places inside the enclosing GtkFixed as the windows'
// outline gives them; -1 where the outline gives none (no size request, or
// not inside a GtkFixed).
struct Geometry {
  // Index of the definition, used on builders_ after all of them have been parsed in order.
  int definition;
  const char* id;
  // Width and height are the requested size, not the one the layout gives. x also works as a
  // switch: a negative value says that the widget is not inside a GtkFixed, and y is then not
  // looked at.
  int width, height, x, y;
};

// Places count from the corner of the enclosing GtkFixed, not from the window. In the main window
// the tree's area starts at 0 and is 278 wide and the button box starts at 286, which leaves 8
// pixels between them. A single -1 is possible too: definition 3's "fixed1" asks for a width of
// 460 and for no height.
const Geometry kGeometry[] = {
    {0, "IMAGE_LOGO", 440, 93, 1, 1},
    {0, "FRAM_MAIN", 440, 345, 1, 109},
    {0, "SCROLLED_WINDOW", 278, 320, 0, 0},
    {0, "BUTTON_BOX", 147, 320, 286, 0},
    {1, "WINDOW_MAIN", 560, 260, -1, -1},
    {1, "frame1", 550, 280, 5, 5},
    {1, "table1", 150, 255, 50, 5},
    {1, "table2", 343, 255, 200, 5},
    {2, "WINDOW_MAIN", 708, 400, -1, -1},
    {2, "frame1", 528, 380, 12, 10},
    {2, "table1", 195, 39, 30, 20},
    {2, "LEFT_HAND_IMAGE", 220, 286, 30, 62},
    {2, "table2", 195, 39, 305, 20},
    {2, "RIGHT_HAND_IMAGE", 220, 286, 290, 62},
    {2, "frame2", 145, 380, 550, 10},
    {2, "USER_TYPE_COMBOBX", 130, 30, 5, 10},
    {2, "vbox2", 100, 60, 5, 50},
    {2, "vbox3", 30, 60, 98, 50},
    {2, "BUTTON_DEL_ALL_FINGER_PRINT", 130, 30, 5, 140},
    {2, "BUTTON_VERIFY_FINGER_PRINT", 130, 30, 5, 220},
    {2, "BUTTON_UNLOCK_FINGER_PRINT", 130, 30, 5, 300},
    {3, "WINDOW_MAIN", 460, 420, -1, -1},
    {3, "fixed1", 460, -1, -1, -1},
    {3, "NOTE_BOOK", 450, 405, 5, 5},
    {3, "TABLE_LABEL_COMMON", 60, 15, -1, -1},
    {3, "CERT_LOGO", 440, 100, 0, 5},
    {3, "frame2", 406, 210, 20, 140},
    {3, "SUBJECT_LABEL", 100, 30, 10, 20},
    {3, "ISSURE_LABEL", 100, 30, 10, 80},
    {3, "VALIDITY_LABEL", 100, 30, 10, 140},
    {3, "SUBJECT_LABEL_TEXT", 340, 30, 110, 20},
    {3, "ISSURE_LABEL_TEXT", 340, 30, 110, 80},
    {3, "VALIDITY_LABEL_TEXT", 340, 30, 110, 140},
    {3, "TABLE_LABEL_DETAIL", 60, 15, -1, -1},
    {3, "frame1", 410, 165, 15, 10},
    {3, "SCROLLED_WINDOW_TABLE", 400, 182, -1, -1},
    {3, "frame3", 410, 179, 15, 180},
    {3, "SCROLLED_WINDOW_TEXT", 400, 145, -1, -1},
};

// Integer and enumerated properties the windows' look relies on.
struct IntProperty {
  // Numbered like the builders_ entries that the test looks these rows up in.
  int definition;
  const char* id;
  // The name is looked up at run time, so the compiler does not notice a spelling mistake; the
  // value then stays at the test's -1 and the row fails.
  const char* name;
  // Enumerations and unsigned numbers are held as int as well, so -1 must not be used as an
  // expected value: the test starts from it to notice a failed read.
  int value;
};

// Enumeration constants turn into int here without a cast, which lets one table cover policies,
// shadows and plain numbers alike.
const IntProperty kIntProperties[] = {
    {0, "FRAM_MAIN", "shadow-type", GTK_SHADOW_IN},
    {0, "SCROLLED_WINDOW", "border-width", 1},
    {0, "SCROLLED_WINDOW", "shadow-type", GTK_SHADOW_IN},
    {0, "SCROLLED_WINDOW", "resize-mode", GTK_RESIZE_QUEUE},
    {0, "SCROLLED_WINDOW", "hscrollbar-policy", GTK_POLICY_AUTOMATIC},
    {0, "SCROLLED_WINDOW", "vscrollbar-policy", GTK_POLICY_AUTOMATIC},
    {0, "TREEVIEW_DEV_INFO", "level-indentation", 0},
    {0, "BUTTON_BOX", "spacing", 100},
    {0, "BUTTON_BOX", "layout-style", GTK_BUTTONBOX_EDGE},
    {1, "WINDOW_MAIN", "window-position", GTK_WIN_POS_CENTER_ALWAYS},
    {1, "frame1", "shadow-type", GTK_SHADOW_IN},
    {1, "SYS_VERSION_LABEL", "justify", GTK_JUSTIFY_RIGHT},
    {2, "WINDOW_MAIN", "border-width", 2},
    {2, "WINDOW_MAIN", "window-position", GTK_WIN_POS_CENTER_ALWAYS},
    {2, "frame1", "shadow-type", GTK_SHADOW_OUT},
    {2, "frame2", "shadow-type", GTK_SHADOW_OUT},
    {2, "table1", "n-columns", 5},
    {2, "table2", "n-columns", 5},
    {2, "BUTTON_FP1", "relief", GTK_RELIEF_NONE},
    {2, "BUTTON_FP10", "relief", GTK_RELIEF_NONE},
    {3, "WINDOW_MAIN", "window-position", GTK_WIN_POS_CENTER_ALWAYS},
    {3, "NOTE_BOOK", "tab-hborder", 0},
    {3, "NOTE_BOOK", "tab-vborder", 0},
    {3, "frame1", "shadow-type", GTK_SHADOW_OUT},
    {3, "frame2", "shadow-type", GTK_SHADOW_OUT},
    {3, "frame3", "shadow-type", GTK_SHADOW_OUT},
    {3, "SCROLLED_WINDOW_TABLE", "border-width", 1},
    {3, "SCROLLED_WINDOW_TABLE", "shadow-type", GTK_SHADOW_OUT},
    {3, "SCROLLED_WINDOW_TABLE", "hscrollbar-policy", GTK_POLICY_AUTOMATIC},
    {3, "SCROLLED_WINDOW_TABLE", "vscrollbar-policy", GTK_POLICY_AUTOMATIC},
    {3, "SCROLLED_WINDOW_TEXT", "border-width", 1},
    {3, "SCROLLED_WINDOW_TEXT", "vscrollbar-policy", GTK_POLICY_AUTOMATIC},
    {3, "TEXT_VIEW_TEXT", "border-width", 3},
    // The definition's default size 0 x 0, which GTK keeps as 1 x 1.
    {4, "WINDOW_MAIN", "default-width", 1},
    {4, "WINDOW_MAIN", "default-height", 1},
    {4, "WINDOW_MAIN", "border-width", 0},
};

// Switches of the outline.
struct BoolProperty {
  // Definition number, used in the same way as in the tables above.
  int definition;
  const char* id;
  const char* name;
  // Both values are worth a row: a false one, such as can-focus on the finger buttons, checks that
  // the definition switches off what GTK buttons have on by default.
  bool value;
};

// Holds the switches where a changed value would alter focus, resizing or modality without moving
// a widget. The main and certificate windows are modal, while the device and fingerprint windows
// are not.
const BoolProperty kBoolProperties[] = {
    {0, "WINDOW_MAIN", "resizable", false},
    {0, "WINDOW_MAIN", "modal", true},
    {0, "FRAM_LABEL", "use-markup", true},
    {0, "TREEVIEW_DEV_INFO", "show-expanders", true},
    {0, "TREEVIEW_DEV_INFO", "has-tooltip", true},
    {0, "BUTTON_BOX", "homogeneous", true},
    {0, "BUTTON_2", "can-focus", true},
    {0, "BUTTON_2", "receives-default", true},
    {0, "BUTTON_9", "can-focus", true},
    {0, "BUTTON_9", "receives-default", true},
    {1, "WINDOW_MAIN", "resizable", false},
    {1, "WINDOW_MAIN", "modal", false},
    {1, "label1", "use-markup", true},
    {1, "SYS_VERSION_LABEL", "single-line-mode", true},
    {2, "WINDOW_MAIN", "resizable", false},
    {2, "WINDOW_MAIN", "modal", false},
    {2, "table1", "homogeneous", true},
    {2, "table2", "homogeneous", true},
    {2, "BUTTON_FP1", "can-focus", false},
    {2, "BUTTON_FP1", "focus-on-click", false},
    {2, "BUTTON_FP1", "receives-default", false},
    {2, "BUTTON_FP10", "can-focus", false},
    {2, "BUTTON_FP10", "focus-on-click", false},
    {2, "BUTTON_FP10", "receives-default", false},
    {2, "FP_MANAGER_FRAM_INFO_LABEL", "use-markup", true},
    {2, "FP_MANAGER_FRAM_OPERATION_LABEL", "use-markup", true},
    {2, "USER_TYPE_COMBOBX", "has-frame", false},
    {2, "USER_TYPE_COMBOBX", "can-focus", false},
    {2, "USER_TYPE_COMBOBX", "focus-on-click", false},
    {2, "BUTTON_DEL_ALL_FINGER_PRINT", "can-focus", true},
    {2, "BUTTON_DEL_ALL_FINGER_PRINT", "focus-on-click", false},
    {2, "BUTTON_DEL_ALL_FINGER_PRINT", "receives-default", true},
    {2, "BUTTON_VERIFY_FINGER_PRINT", "receives-default", true},
    {2, "BUTTON_UNLOCK_FINGER_PRINT", "receives-default", true},
    {3, "WINDOW_MAIN", "resizable", false},
    {3, "WINDOW_MAIN", "modal", true},
    {3, "NOTE_BOOK", "can-focus", false},
    {3, "label2", "use-markup", true},
    {3, "FRAM_TREE_VIEW_LABEL", "use-markup", true},
    {3, "FRAM_TEXT_VIEW_LABEL", "use-markup", true},
    {3, "TREE_VIEW_CERT_INFO", "can-focus", true},
    {4, "WINDOW_MAIN", "resizable", false},
};

TEST_F(MgrWindowDefinitions, WidgetsHaveTheirSizesPlacesAndLook) {
  // The returned builders are not needed, because the loops below reach them through builders_;
  // parsing from 0 upwards is what makes the definition number a valid index there.
  for (u32 index = 0; index < g_GtkGladeSetNum; ++index) (void)Parse(index);
  for (const Geometry& g : kGeometry) {
    SCOPED_TRACE(std::to_string(g.definition) + " " + g.id);
    GtkWidget* widget = GTK_WIDGET(gtk_builder_get_object(builders_[static_cast<size_t>(g.definition)], g.id));
    ASSERT_NE(widget, nullptr);
    // Starts at -2 because -1 is a real answer, which means that no size was requested.
    gint width = -2, height = -2;
    gtk_widget_get_size_request(widget, &width, &height);
    // Compared as a pair, so that a failure prints the width and the height together.
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(g.width, g.height));
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (g.x < 0) {
      // A row without a place also claims that the widget has some other parent or none, as a
      // window does.
      EXPECT_FALSE(parent != nullptr && GTK_IS_FIXED(parent)) << "not placed in a GtkFixed";
      continue;
    }
    // The "x" and "y" read below are child properties of GtkFixed, so the parent's kind is settled
    // first.
    ASSERT_TRUE(parent != nullptr && GTK_IS_FIXED(parent));
    gint x = -1, y = -1;
    gtk_container_child_get(GTK_CONTAINER(parent), widget, "x", &x, "y", &y, nullptr);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(g.x, g.y));
  }
  for (const IntProperty& p : kIntProperties) {
    SCOPED_TRACE(std::to_string(p.definition) + " " + p.id + " " + p.name);
    GObject* object = gtk_builder_get_object(builders_[static_cast<size_t>(p.definition)], p.id);
    ASSERT_NE(object, nullptr);
    // No row expects -1, so a property that could not be read fails its row.
    gint value = -1;
    // Enumerations and unsigned properties are read through a gint as well, which has the same
    // size.
    g_object_get(object, p.name, &value, nullptr);
    EXPECT_EQ(value, p.value);
  }
  for (const BoolProperty& p : kBoolProperties) {
    SCOPED_TRACE(std::to_string(p.definition) + " " + p.id + " " + p.name);
    GObject* object = gtk_builder_get_object(builders_[static_cast<size_t>(p.definition)], p.id);
    ASSERT_NE(object, nullptr);
    // Starts at the opposite of what is expected, so a property that could not be read fails its
    // row and cannot pass by chance.
    gboolean value = !p.value;
    g_object_get(object, p.name, &value, nullptr);
    // A gboolean is an int, so it is turned into a true or false before the comparison.
    EXPECT_EQ(value != FALSE, p.value);
  }
  // The labels of the two notebook tabs do not fill their tabs.
  GtkNotebook* notebook = GTK_NOTEBOOK(gtk_builder_get_object(builders_[3], "NOTE_BOOK"));
  for (gint page = 0; page < 2; ++page) {
    // Starts at the value that would fail, so a read that wrote nothing is noticed.
    gboolean fill = TRUE;
    gtk_container_child_get(GTK_CONTAINER(notebook), gtk_notebook_get_nth_page(notebook, page), "tab-fill", &fill,
                            nullptr);
    EXPECT_FALSE(fill) << page;
  }
  // The main window's frame holds its tree and buttons in the top left corner.
  gfloat x = -1, y = -1;
  // The alignment is read from the object between the frame and its content, since that object
  // decides where the content sits.
  g_object_get(gtk_builder_get_object(builders_[0], "alignment2"), "xalign", &x, "yalign", &y, nullptr);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(0.0f, 0.0f));
  // The label of the main window's frame sits at 0.05 of its width.
  gfloat xalign = -1;
  gtk_frame_get_label_align(GTK_FRAME(gtk_builder_get_object(builders_[0], "FRAM_MAIN")), &xalign, nullptr);
  // 0.05 has no exact binary form, so this allows a small rounding difference, unlike the 0.0
  // values above, which are compared exactly.
  EXPECT_FLOAT_EQ(xalign, 0.05f);
}

// Each window built by the toolkit and shown with its definition's own
// texts, for a person to look at.
TEST_F(MgrWindowDefinitions, EachWindowShownEmptyIsCaptured) {
  // The position is the definition number: 0 main, 1 device information, 2 fingerprint, 3
  // certificate. The blocker has no picture because there would be nothing to see in it.
  const char* names[] = {"mgr_main_empty.png", "mgr_devinfo_empty.png", "mgr_fingerprint_empty.png",
                         "mgr_cert_empty.png"};
  // Counts through the definition constants, so main to certificate must stay consecutive and
  // start at 0 to match the names.
  for (int index = KV_GLADE_MAIN; index <= KV_GLADE_CERT_DETAILS; ++index) {
    CWindow window(index, nullptr);
    ASSERT_EQ(window.Show(), 1u) << index;
    // The capture waits until the window is on screen and drawn; an empty result means that it did
    // not appear or gave no picture.
    EXPECT_FALSE(mgrtest::Capture(window.GetWindow(), names[index]).empty()) << names[index];
    gtk_widget_destroy(window.GetWindow());
    // Lets the destroyed window leave the screen before the next one is shown and captured.
    mgrtest::Settle();
  }
  // The blocker takes the input without being seen.
  CWindow blocker(KV_GLADE_BLOCKER, nullptr);
  // Shown through DoModal, the window is tested on the toolkit's own path and not just as a parsed
  // definition.
  ASSERT_EQ(blocker.DoModal(1), 1u);
  // Viewable means mapped on the X server, which a window with opacity 0 can be; this is how it
  // can take input while showing nothing.
  EXPECT_TRUE(mgrtest::PumpUntil([&] { return mgrtest::Viewable(blocker.GetWindow()); }));
  // Read again after the showing, to see that the toolkit left the definition's transparency
  // alone.
  EXPECT_EQ(gtk_window_get_opacity(GTK_WINDOW(blocker.GetWindow())), 0.0);
  gtk_widget_destroy(blocker.GetWindow());
}

}  // namespace
