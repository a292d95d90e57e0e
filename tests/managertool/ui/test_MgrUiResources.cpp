// Every icon and picture of the manager tool loads through gdk-pixbuf from
// the resource folder beside the program, as the windows load them; the
// logo is the one the configuration table names.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

#include "DialogDesktop.h"

namespace {

struct Picture {
  std::string name;
  int width, height;  // 0: any size
};

TEST(MgrResources, EveryPictureLoadsThroughGdkPixbuf) {
  // Item 0x210016 names the logo of the main and certificate windows.
  const std::string logo = dlgtest::TableText(0x00210016);
  ASSERT_FALSE(logo.empty()) << "the table names no logo";
  const Picture pictures[] = {
      {"ManagerTool.ico", 0, 0}, {"DEV.ico", 16, 16},       {"CONTAINER.ico", 16, 16},
      {"CERT.ico", 16, 16},      {"LeftHand.png", 220, 286}, {"RightHand.png", 220, 286},
      {"FP_SUCCESS.bmp", 0, 0},  {"FP_NONE.bmp", 0, 0},     {logo, 0, 0},
  };
  for (const Picture& picture : pictures) {
    const std::string path = std::string(KV_MGR_RES_DIR) + "/" + picture.name;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << path << ": " << (error ? error->message : "?");
    EXPECT_GT(gdk_pixbuf_get_width(pixbuf), 0) << path;
    EXPECT_GT(gdk_pixbuf_get_height(pixbuf), 0) << path;
    if (picture.width != 0) {
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), picture.width) << path;
      EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), picture.height) << path;
    }
    g_object_unref(pixbuf);
  }
}

}  // namespace
