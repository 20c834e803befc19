// Tests of the web CGI's account information ("userinfo") and its five-minute cache, in-process
// against the fake Google server and once through the CGI program.
//
// Shared state these tests change (the ctest RESOURCE_LOCK "tarnwell_app_root" serialises them
// with the other CGI tests): etc/google_api.json, the session log and the homes of tarnwell_c1/c2.
#include <ftw.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "build_config.h"
#include "google_api.h"
#include "json_object.h"
#include "platform.h"
#include "support/cgi_runner.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "tarnwell_gd_cgi/userinfo.h"

using testenv::ChownTree;
using testenv::Exists;
using testenv::MakeDirs;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// Every test acts for the test users in their homes, with the app's settings and session log.
const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();

const char kUser1[] = "tarnwell_c1";
const char kUser2[] = "tarnwell_c2";

uid_t UidOf(const std::string& str_user) {
  uid_t uid = 0;
  gid_t gid = 0;
  Plinth_Get_User_Ids(str_user.c_str(), &uid, &gid);
  return uid;
}

std::string Home(const std::string& str_user) { return testenv::HomeOf(str_user); }
// The lock and the temporary file used while writing are this path with ".lock" or ".temp" added,
// so tests derive both from here.
std::string CacheFile(const std::string& str_user) {
  return Home(str_user) + "/.tarnwell-googledrive/userinfo.json";
}

// Sets both file times back by tSeconds, so a test can pass the cache's lifetime without sleeping.
// ASSERT_EQ leaves only this helper: if utimes fails, the test is marked failed but carries on.
void Age(const std::string& str_path, time_t tSeconds) {
  time_t tWhen = time(nullptr) - tSeconds;
  struct timeval tv[2] = {{tWhen, 0}, {tWhen, 0}};
  ASSERT_EQ(utimes(str_path.c_str(), tv), 0) << str_path;
}

}  // namespace

// One fake server and its settings serve the whole suite, while SetUp gives each test clean homes
// with valid credentials and no cache. Tests change the account name on the server between calls,
// so the name that comes back shows whether the cache or the server answered.
class UserInfoTest : public ::testing::Test {
 public:
  static testenv::FakeGoogle* pFake;
  static testenv::FakeGoogleSettings* pSettings;

  static void SetUpTestSuite() {
    pFake = new testenv::FakeGoogle();
    pSettings = new testenv::FakeGoogleSettings(*pFake);
  }

  static void TearDownTestSuite() {
    // The settings were built from the fake server, so they go first, in reverse order of
    // creation.
    delete pSettings;
    pSettings = nullptr;
    delete pFake;
    pFake = nullptr;
  }

  void SetUp() override {
    Fake().Reset();
    // The result is ignored because the file is normally absent.
    unlink((std::string(TARNWELL_PLATFORM_DIR) + "/home_service_disabled").c_str());
    for (const char* pszUser : {kUser1, kUser2}) {
      // Rebuilding the home also clears the cache, lock or links an earlier test left there, such
      // as a settings folder replaced by a link.
      testenv::RemoveTree(Home(pszUser));
      MakeDirs(Home(pszUser) + "/.tarnwell-googledrive");
      Fake().WriteAuthFile(Home(pszUser) + "/.tarnwell-googledrive/auth.json", time(nullptr) + 86400);
      // This must follow the writes above: the test process runs as root, so what it creates
      // belongs to root until handed over.
      ChownTree(Home(pszUser), pszUser);
    }
  }

  testenv::FakeGoogle& Fake() { return *pFake; }
  // Tests compare this count before and after a call; an unchanged count means Google was not
  // asked.
  size_t AboutCalls() { return Fake().Requests("about.get").size(); }

  std::string NameFrom(const std::string& str_user) {
    Json json;
    EXPECT_EQ(GetUserInfo(str_user, Home(str_user), json), 0);
    return json ? json["name"].ToString() : "<none>";
  }
};

testenv::FakeGoogle* UserInfoTest::pFake = nullptr;
testenv::FakeGoogleSettings* UserInfoTest::pSettings = nullptr;

TEST_F(UserInfoTest, SecondRequestWithinFiveMinutesIsServedFromTheCache) {
  Fake().Configure(R"({"account_name": "First Name"})");
  EXPECT_EQ(NameFrom(kUser1), "First Name");
  size_t iAsked = AboutCalls();
  EXPECT_GE(iAsked, 1u);
  Fake().Configure(R"({"account_name": "Second Name"})");
  // Ten seconds short of the limit, which leaves the next call time to run before the cache
  // expires.
  Age(CacheFile(kUser1), kUserInfoCacheLife - 10);
  EXPECT_EQ(NameFrom(kUser1), "First Name");
  EXPECT_EQ(AboutCalls(), iAsked);

  // The cache and its lock belong to the user.
  struct stat st;
  ASSERT_EQ(stat(CacheFile(kUser1).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, UidOf(kUser1));
  ASSERT_EQ(stat((CacheFile(kUser1) + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, UidOf(kUser1));
  EXPECT_FALSE(Exists(CacheFile(kUser1) + ".temp"));
  // The cache files belong to the user, yet the caller must be root again afterwards; later setup
  // relies on it to change owners.
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(UserInfoTest, ExpiredOrBrokenCacheAsksGoogleAndIsReplaced) {
  struct Case {
    const char* pszName;
    std::function<void(const std::string&)> fnSpoil;
  };
  // Only the first case changes the age. The other two rewrite the file, which makes it fresh, so
  // they must be refused for their content; "[1, 2]" parses as JSON and fails only because it is
  // not an object.
  const Case cases[] = {
      {"older than five minutes", [](const std::string& p) { Age(p, kUserInfoCacheLife + 5); }},
      {"not JSON", [](const std::string& p) { WriteFile(p, "{not json"); }},
      {"not an object", [](const std::string& p) { WriteFile(p, "[1, 2]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Without this, the "New Name" cached by the previous case would still be fresh and would be
    // served in place of "Old Name".
    unlink(CacheFile(kUser1).c_str());
    Fake().Configure(R"({"account_name": "Old Name"})");
    EXPECT_EQ(NameFrom(kUser1), "Old Name");
    c.fnSpoil(CacheFile(kUser1));
    Fake().Configure(R"({"account_name": "New Name"})");
    size_t iAsked = AboutCalls();
    EXPECT_EQ(NameFrom(kUser1), "New Name");
    EXPECT_GT(AboutCalls(), iAsked);
    // Reading the file itself shows that the new answer was stored, not merely returned.
    Json json = Json::ParseFromFile(CacheFile(kUser1));
    EXPECT_EQ(json["name"].ToString(), "New Name");
  }
}

TEST_F(UserInfoTest, ExpiredCacheIsDeletedByTheNextRead) {
  Json json;
  EXPECT_EQ(GetUserInfo(kUser1, Home(kUser1), json), 0);
  Age(CacheFile(kUser1), kUserInfoCacheLife + 1);
  Json jsonCached;
  // -62 is -ETIME on Linux: the file was there but too old. The second read gives -2, -ENOENT,
  // because the first one removed it.
  EXPECT_EQ(GetCacheUserInfo(kUser1, Home(kUser1), jsonCached), -62);
  EXPECT_FALSE(Exists(CacheFile(kUser1)));
  EXPECT_EQ(GetCacheUserInfo(kUser1, Home(kUser1), jsonCached), -2);
}

TEST_F(UserInfoTest, TwoUsersKeepTheirOwnCaches) {
  Fake().Configure(R"({"account_name": "Account One"})");
  EXPECT_EQ(NameFrom(kUser1), "Account One");
  Fake().Configure(R"({"account_name": "Account Two"})");
  EXPECT_EQ(NameFrom(kUser2), "Account Two");
  // The server now answers "Account Two" to everyone, so "Account One" can only come from the
  // first user's own cache.
  EXPECT_EQ(NameFrom(kUser1), "Account One");
  struct stat st;
  ASSERT_EQ(stat(CacheFile(kUser2).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, UidOf(kUser2));
}

TEST_F(UserInfoTest, CacheLinkedToAFileOnlyRootsGroupMayReadIsNotServed) {
  testenv::TempDir tmp;
  std::string str_secret = tmp / "secret.json";
  WriteFile(str_secret, R"({"name": "root's secret"})");
  ASSERT_EQ(chown(str_secret.c_str(), 0, 0), 0);
  // Mode 0040 grants reading to group 0 alone. A reader that switched its user id but kept root's
  // group could still open the file, so this checks that the group is given up too.
  ASSERT_EQ(chmod(str_secret.c_str(), 0040), 0);
  // Lets the user pass through the directory, so that the refusal comes from the file's own mode.
  chmod(tmp.path().c_str(), 0755);
  ASSERT_EQ(symlink(str_secret.c_str(), CacheFile(kUser1).c_str()), 0);
  Json json;
  EXPECT_NE(GetCacheUserInfo(kUser1, Home(kUser1), json), 0);
  Fake().Configure(R"({"account_name": "Real Name"})");
  EXPECT_EQ(NameFrom(kUser1), "Real Name");
}

// The cache is reached from the settings folder opened without following a link: a link in the
// folder's place is neither read through nor written through.
TEST_F(UserInfoTest, SettingsFolderLinkedElsewhereIsNeitherReadNorWritten) {
  std::string str_folder = Home(kUser1) + "/.tarnwell-googledrive";
  std::string str_elsewhere = Home(kUser1) + "/elsewhere";
  ASSERT_EQ(rename(str_folder.c_str(), str_elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(str_elsewhere.c_str(), str_folder.c_str()), 0);
  const std::string str_cached = R"({"name": "Linked Name"})";
  WriteFile(str_elsewhere + "/userinfo.json", str_cached);
  // With the user owning everything and the cached file fresh and well formed, the link is the
  // only reason left to refuse it.
  ChownTree(Home(kUser1), kUser1);
  Json json;
  EXPECT_EQ(GetCacheUserInfo(kUser1, Home(kUser1), json), -ENOTDIR);
  Json jsonNew = Json::ParseString(R"({"name": "New Name"})");
  EXPECT_EQ(SetCacheUserInfo(kUser1, Home(kUser1), jsonNew), -ENOTDIR);
  // The old content and the missing lock file show that the write stopped before touching anything
  // behind the link.
  EXPECT_EQ(ReadFile(str_elsewhere + "/userinfo.json"), str_cached);
  EXPECT_FALSE(Exists(str_elsewhere + "/userinfo.json.lock"));
}

TEST_F(UserInfoTest, RefusedCredentialsFailOnceTheCacheExpired) {
  EXPECT_EQ(NameFrom(kUser1), testenv::FakeGoogle::kAccountName);
  Fake().RevokeTokens();
  // Expire the token held in the credentials file too, so a refresh is needed.
  Fake().WriteAuthFile(Home(kUser1) + "/.tarnwell-googledrive/auth.json", 1);
  // The credentials file was just rewritten by root, so it is handed back to the user.
  ChownTree(Home(kUser1), kUser1);
  Json json;
  // A cached answer needs no working credentials, so the revoked tokens go unnoticed until the
  // cache expires.
  EXPECT_EQ(GetUserInfo(kUser1, Home(kUser1), json), 0);  // still within five minutes
  Age(CacheFile(kUser1), kUserInfoCacheLife + 1);
  EXPECT_EQ(GetUserInfo(kUser1, Home(kUser1), json), -1);
}

TEST_F(UserInfoTest, ActAnswersThroughTheCgiProgram) {
  testenv::WriteCgiSessions(kUser1, kUser2);
  Fake().Configure(R"({"account_name": "Web Name"})");
  testenv::CgiRun run = testenv::RunCgiProgram("act=userinfo&sid=" + testenv::CgiSessionId(kUser1));
  EXPECT_EQ(run.iExit, 0) << run.strLog;
  Json json = Json::ParseString(run.strBody);
  EXPECT_TRUE(json["success"].ToBoolean());
  EXPECT_EQ(json["userinfo"]["name"].ToString(), "Web Name");
  EXPECT_EQ(json["userinfo"]["email"].ToString(), testenv::FakeGoogle::kAccountEmail);
  EXPECT_TRUE(Exists(CacheFile(kUser1)));

  // Credentials gone and the cache expired: error 5006 with the text of error 1.
  Fake().RevokeTokens();
  Fake().WriteAuthFile(Home(kUser1) + "/.tarnwell-googledrive/auth.json", 1);
  ChownTree(Home(kUser1), kUser1);
  // The first request left a fresh cache that would hide the lost credentials, so it is aged
  // before asking again.
  Age(CacheFile(kUser1), kUserInfoCacheLife + 1);
  run = testenv::RunCgiProgram("act=userinfo&sid=" + testenv::CgiSessionId(kUser1));
  Json jsonError = Json::ParseString(run.strBody);
  EXPECT_FALSE(jsonError["success"].ToBoolean());
  EXPECT_EQ(jsonError["error_code"].ToInt(), 5006);
  // The text is the system's message for errno 1 (EPERM), matching the -1 that GetUserInfo returns
  // for refused credentials.
  EXPECT_EQ(jsonError["error_msg"].ToString(), "Operation not permitted (-1).");
}

// Here the session id arrives as a cookie instead of in the query. The second user is asked for,
// so a cache in that home and none in the first shows that the session picks the account.
TEST_F(UserInfoTest, ActBehindLighttpd) {
  testenv::Lighttpd server;
  testenv::WriteCgiSessions(kUser1, kUser2);
  Fake().Configure(R"({"account_name": "Served Name"})");
  testenv::SimpleResponse response = testenv::SimpleRequest(
      "GET", server.Url("act=userinfo"), "", {"Cookie: sid=" + testenv::CgiSessionId(kUser2)});
  EXPECT_EQ(response.iStatus, 200) << server.ErrorLog();
  Json json = Json::ParseString(response.strBody);
  EXPECT_TRUE(json["success"].ToBoolean());
  EXPECT_EQ(json["userinfo"]["name"].ToString(), "Served Name");
  EXPECT_TRUE(Exists(CacheFile(kUser2)));
  EXPECT_FALSE(Exists(CacheFile(kUser1)));
}
