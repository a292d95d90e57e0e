// Session-object numbers: 1 in an empty session, then the highest + 1; at
// the top the first gap after an entry; numbers below the lowest entry are
// never reused; a full session answers CKR_SESSION_COUNT. The private test
// comes before the token test.
#include <gtest/gtest.h>

#include "P11Obj.h"
#include "P11Types.h"

namespace {

class P11ObjNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.state = CKS_RW_USER_FUNCTIONS;
    session_.pSlot = &slot_;
    slot_.sessions.push_back(&session_);
  }
  void TearDown() override {
    P11SessionObjFree(session_.pObjects);
    session_.pObjects = nullptr;
  }
  P11Object* DataObject(bool token = false, bool isPrivate = false) {
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL t = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL p = isPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &t, 1}, {CKA_PRIVATE, &p, 1}};
    P11Object* object = nullptr;
    EXPECT_EQ(P11ObjCreate(tmpl, 3, P11_TMPL_MODE_CREATE, CKO_DATA, 0, &object), 0u);
    return object;
  }
  CK_RV Store(P11Object* object, CK_OBJECT_HANDLE* handle) {
    const CK_RV rv = P11ObjStore(&session_, 1, object, CKO_DATA, handle);
    if (rv != CKR_OK) P11ObjFree(object);
    return rv;
  }
  // An entry without object at a number, as a long-lived session has them.
  void Entry(u64 number) {
    session_.pObjects = P11ListInsert(session_.pObjects, new P11SessionObj{number, nullptr},
                                      P11SessionObjCompare);
  }

  BlkP11SlotTag slot_;
  BlkP11SessionTag session_{};
};

TEST_F(P11ObjNumbers, NumbersFollowTheHighestAndThenTheFirstGap) {
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(Store(DataObject(), &h), CKR_OK);
  EXPECT_EQ(h, 0x80000001u);
  ASSERT_EQ(Store(DataObject(), &h), CKR_OK);
  EXPECT_EQ(h, 0x80000002u);
  Entry(65534);
  ASSERT_EQ(Store(DataObject(), &h), CKR_OK);
  EXPECT_EQ(h, 0x80000003u);
  session_.pObjects = P11SessionObjRemove(session_.pObjects, 1);
  session_.pObjects = P11SessionObjRemove(session_.pObjects, 2);
  // Entries 3 and 65534: 1 and 2 lie below the lowest and stay unused.
  ASSERT_EQ(Store(DataObject(), &h), CKR_OK);
  EXPECT_EQ(h, 0x80000004u);
}

TEST_F(P11ObjNumbers, AFullSessionAnswersSessionCount) {
  for (u64 n = P11_SESSION_OBJECT_MAX; n >= 1; --n) Entry(n);
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(Store(DataObject(), &h), CKR_SESSION_COUNT);
}

TEST_F(P11ObjNumbers, ThePrivateTestComesFirst) {
  session_.state = CKS_RO_PUBLIC_SESSION;
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(Store(DataObject(true, true), &h), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Store(DataObject(true, false), &h), CKR_SESSION_READ_ONLY);
  session_.state = CKS_RO_USER_FUNCTIONS;
  EXPECT_EQ(Store(DataObject(true, true), &h), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(Store(DataObject(false, true), &h), CKR_OK);
  EXPECT_EQ(h, 0x80000001u);
}

}  // namespace
