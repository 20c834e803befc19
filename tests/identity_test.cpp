// Acting as a NAS user: the lookup, the switch of the effective ids (restored) and the switch for
// good, each as a root process sees it and as a user's process does.
#include "identity.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "support/control_env.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"

namespace {

using testenv::RunInChild;

// The first call with size 0 only asks for the count, the second fills the list, and the resize
// keeps what was really returned. The list is sorted because the system promises no order.
std::vector<gid_t> Groups() {
  std::vector<gid_t> vGroups(static_cast<size_t>(getgroups(0, nullptr)));
  vGroups.resize(static_cast<size_t>(getgroups(static_cast<int>(vGroups.size()), vGroups.data())));
  std::sort(vGroups.begin(), vGroups.end());
  return vGroups;
}

std::vector<gid_t> Sorted(std::vector<gid_t> vGroups) {
  std::sort(vGroups.begin(), vGroups.end());
  return vGroups;
}

// Prepares root with two known users for tests that switch identity. The tests skip themselves
// when not run as root or when the users don't exist. Effective switches happen in the test
// process itself, while switches for good run in a child process, since they can't be undone.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (Lookup_User_Identity(testenv::kTestUser1, &user1) != 0 ||
        Lookup_User_Identity(testenv::kTestUser2, &user2) != 0) {
      GTEST_SKIP() << "test users missing (build.sh creates them)";
    }
    // Root's supplementary groups hold its own group here, as on the NAS, so that a switch that
    // kept them would show.
    vGroupsSaved = Groups();
    gid_t gRoot = 0;
    ASSERT_EQ(setgroups(1, &gRoot), 0);
    // Set only after setgroups succeeded. GoogleTest calls TearDown even when SetUp skipped the
    // test, and without this flag it would then set an empty group list that was never saved.
    bGroupsSet = true;
  }
  void TearDown() override {
    if (bGroupsSet) setgroups(vGroupsSaved.size(), vGroupsSaved.data());
  }
  static void ExpectRoot() {
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    // The list must be exactly the one SetUp installed, so a group left over from the user would
    // show.
    EXPECT_EQ(Groups(), std::vector<gid_t>{0});
  }

  UserIdentity user1;
  UserIdentity user2;
  std::vector<gid_t> vGroupsSaved;
  bool bGroupsSet = false;
};

TEST_F(IdentityTest, LookupGivesThePlatformsIdsAndTheUsersGroups) {
  testenv::UserIds ids = testenv::IdsOf(testenv::kTestUser1);
  EXPECT_EQ(user1.str_name, testenv::kTestUser1);
  EXPECT_EQ(user1.uid, ids.uid);
  EXPECT_EQ(user1.gid, ids.gid);
  // The user's primary group has to be in the list as well, as the list replaces all of the
  // process's supplementary groups.
  EXPECT_NE(std::find(user1.vGroups.begin(), user1.vGroups.end(), ids.gid), user1.vGroups.end());

  struct Case {
    const char* pszName;
    const char* pszUser;
    int iExpected;
  } cases[] = {
      {"unknown user", testenv::kUnknownUser, -ENOENT},
      {"empty name", "", -ENOENT},
      {"no name", nullptr, -EINVAL},
  };
  for (const Case& c : cases) {
    UserIdentity identity;
    identity.str_name = "untouched";
    EXPECT_EQ(Lookup_User_Identity(c.pszUser, &identity), c.iExpected) << c.pszName;
    // A failed lookup must leave the caller's structure alone, whether the name is unknown, empty
    // or null.
    EXPECT_EQ(identity.str_name, "untouched") << c.pszName;
  }
}

TEST_F(IdentityTest, EffectiveSwitchTakesTheUsersIdsAndGroupsOnlyAndRestoresThem) {
  try {
    EffectiveIdentity as(user1);
    ASSERT_EQ(as.Code(), 0);
    EXPECT_EQ(geteuid(), user1.uid);
    EXPECT_EQ(getegid(), user1.gid);
    EXPECT_EQ(getuid(), 0u);  // the real id stays: the switch is undone later
    EXPECT_EQ(Groups(), Sorted(user1.vGroups));
    // Thrown inside the scope so that the destructor has to restore root's ids while the stack
    // unwinds, the path on which a manual restore would be skipped.
    throw std::runtime_error("thrown while switched");
  } catch (const std::runtime_error&) {
  }
  ExpectRoot();
  {
    // The second round uses the constructor that takes a name and does the lookup itself.
    EffectiveIdentity as(testenv::kTestUser2);
    EXPECT_EQ(as.Code(), 0);
    EXPECT_EQ(geteuid(), user2.uid);
  }
  ExpectRoot();
}

TEST_F(IdentityTest, EffectiveSwitchRefusesAnUnknownUserAndChangesNothing) {
  for (const char* pszUser : {testenv::kUnknownUser, static_cast<const char*>(nullptr)}) {
    EffectiveIdentity as(pszUser);
    EXPECT_NE(as.Code(), 0);
    // Checked while the object is still alive, so it shows that the refused switch changed
    // nothing, not that the destructor repaired it.
    ExpectRoot();
  }
}

TEST_F(IdentityTest, EffectiveSwitchOfAUsersOwnProcess) {
  // The daemon's case: it is the user already, so nothing changes and nothing is refused.
  int iResult = RunInChild(testenv::kTestUser1, [&] {
    EffectiveIdentity as(user1);
    return as.Code() == 0 && geteuid() == user1.uid ? 0 : 1;
  });
  EXPECT_EQ(iResult, 0);
  // Another user's process may not take a third user's identity.
  iResult = RunInChild(testenv::kTestUser2, [&] {
    // The code is copied out because the ids are checked after the object's destructor has run; a
    // destructor that restored wrong ids would give 1 here instead of the code.
    int iCode = 0;
    {
      EffectiveIdentity as(user1);
      iCode = as.Code();
    }
    return geteuid() == user2.uid ? iCode : 1;
  });
  EXPECT_EQ(iResult, -EPERM);
}

TEST_F(IdentityTest, SwitchForGoodLeavesNoWayBack) {
  int iResult = RunInChild("", [&] {
    // Starts as a non-null text, so the null expected after success must have been written by the
    // call.
    const char* pszStep = "untouched";
    int iRet = Take_User_Identity(user1, &pszStep);
    if (iRet != 0 || pszStep != nullptr) return 1;
    if (getuid() != user1.uid || geteuid() != user1.uid || getgid() != user1.gid || getegid() != user1.gid) return 2;
    if (Groups() != Sorted(user1.vGroups)) return 3;
    // Each attempt to return to id 0 must fail. If a saved id of root were left behind, seteuid(0)
    // would succeed. The different return values tell which check failed.
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) return 4;
    return 0;
  });
  EXPECT_EQ(iResult, 0);
}

// Unlike EffectiveIdentity, the switch for good is refused even to a process that is already that
// user. It stops at initgroups, which needs privilege, before any id has changed.
TEST_F(IdentityTest, SwitchForGoodNeedsRoot) {
  struct Case {
    const char* pszName;
    const char* pszRunAs;
    int iExpected;
    const char* pszStep;
  } cases[] = {
      {"the user itself: refused all the same", testenv::kTestUser1, -EPERM, "initgroups"},
      {"another user: refused", testenv::kTestUser2, -EPERM, "initgroups"},
  };
  for (const Case& c : cases) {
    uid_t uRunAs = testenv::IdsOf(c.pszRunAs).uid;
    int iResult = RunInChild(c.pszRunAs, [&] {
      const char* pszStep = "untouched";
      int iRet = Take_User_Identity(user1, &pszStep);
      // Nothing changed: the child is who it was.
      bool bSame = getuid() == uRunAs && geteuid() == uRunAs;
      // The code is passed on only when the step name and the ids are right too; otherwise 1,
      // which can't equal the expected -EPERM.
      return pszStep != nullptr && strcmp(pszStep, c.pszStep) == 0 && bSame ? iRet : 1;
    });
    EXPECT_EQ(iResult, c.iExpected) << c.pszName;
  }
}

TEST(IdentityHome, UnknownUserHasNoHome) {
  try {
    Get_Home_Path("no-such-user-xyz");
    FAIL();
  } catch (const std::system_error& e) {
    // Only the beginning is compared, since system_error appends the text of its error code to the
    // message.
    EXPECT_EQ(std::string(e.what()).rfind("Get user home path fail.", 0), 0u);
  }
}

}  // namespace
