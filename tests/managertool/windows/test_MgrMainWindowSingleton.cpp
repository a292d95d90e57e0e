// The main window as the factory's singleton, made through the windows'
// maker: one object for every request, a reference per request, built from
// window definition 0 without a parent; nothing is shown.
#include <gtest/gtest.h>

#include "KvMgrFactory.h"
#include "KvMgrMainWindow.h"
#include "KvMgrMainWindowMaker.h"

namespace {

using korvane::IConfig;
using korvane::IMainToolManager;
using korvane::IManagerFactory;

// The toolkit keeps the definition and the parent for itself.
struct WindowPeek : CWindow {
  static int Definition(const CWindow& window) { return window.*(&WindowPeek::definitionIndex_); }
  static GtkWindow* Parent(const CWindow& window) { return window.*(&WindowPeek::parent_); }
};

TEST(MgrMainWindowSingleton, OneWindowForEveryRequestWithAReferenceEach) {
  RegisterMainToolManagerMaker();
  IManagerFactory* factory = IManagerFactory::GetInstance();
  IConfig* config = factory->CreateConfig(1);
  IMainToolManager* first = factory->GetSingletonMainToolManager(config);
  ASSERT_NE(first, nullptr);
  // As the activation thread asks: the window exists, so only a reference.
  IMainToolManager* second = factory->GetSingletonMainToolManager(nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->AddRef(), 3) << "two requests, two references";
  EXPECT_EQ(first->Release(), 2);

  auto* window = dynamic_cast<CMainToolManagerStd*>(first);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(WindowPeek::Definition(*window), 0);
  EXPECT_EQ(WindowPeek::Parent(*window), nullptr);
  EXPECT_FALSE(window->IsCreated()) << "made, not shown";
  EXPECT_EQ(window->GetWindow(), nullptr);
  EXPECT_GT(config->AddRef(), 2) << "the window holds the configuration";
  EXPECT_GE(config->Release(), 2);

  const u32 firstId = first->GetObjedtId();
  EXPECT_EQ(second->Release(), 1);
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(config->AddRef(), 2) << "the window and its device manager gave their references back";
  EXPECT_EQ(config->Release(), 1);

  // After the last release the factory makes a new window on request.
  IMainToolManager* again = factory->GetSingletonMainToolManager(config);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->GetObjedtId(), firstId);
  EXPECT_EQ(again->AddRef(), 2);
  EXPECT_EQ(again->Release(), 1);
  EXPECT_EQ(again->Release(), 0);
  EXPECT_EQ(config->Release(), 0);
}

}  // namespace
