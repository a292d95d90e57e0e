// Table-driven checks of command builders over the scripted token: each case
// calls a builder with its scripted answers and names the exact bytes and
// road of every command it must send (none: nothing may be sent) and the
// result it must give.
#ifndef COS_BUILDER_CASES_H
#define COS_BUILDER_CASES_H

#include <functional>
#include <vector>

#include "CosScriptedToken.h"

namespace costest {

struct Sent1 {
  u32 mode;
  const char* bytes;
};

struct BuilderCase {
  const char* name;
  std::function<u32()> call;
  std::vector<Reply> replies;
  std::vector<Sent1> expect;  // empty: nothing may be sent
  u32 rv;
};

class BuilderCaseTest : public ScriptedTokenTest {
 protected:
  void Run(const std::vector<BuilderCase>& cases) {
    for (const BuilderCase& c : cases) {
      SCOPED_TRACE(c.name);
      Token().sent.clear();
      Token().replies.assign(c.replies.begin(), c.replies.end());
      EXPECT_EQ(c.call(), c.rv);
      ASSERT_EQ(Sent().size(), c.expect.size());
      for (size_t i = 0; i < c.expect.size(); ++i) {
        EXPECT_EQ(Sent()[i].command, Hex(c.expect[i].bytes)) << "command " << i;
        EXPECT_EQ(Sent()[i].mode, c.expect[i].mode) << "command " << i;
        EXPECT_EQ(Sent()[i].slot, kSlot);
      }
      EXPECT_TRUE(Token().replies.empty());
    }
  }
};

}  // namespace costest

#endif
