// Tests of the web CGI's folder tree ("list_dir"): the checks of the request, the marks of the
// excluded paths, the continuation files and the tree listing in-process, then the act through the
// CGI program run as the web server runs it, against the fake Google server.
//
// Shared state these tests change (the ctest RESOURCE_LOCK "tarnwell_app_root" serialises them
// with the other CGI tests): etc/google_api.json, the session log and the homes of tarnwell_c1/c2.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_names.h"
#include "build_config.h"
#include "http.h"
#include "platform.h"
#include "support/cgi_runner.h"
#include "support/fake_google.h"
#include "support/memory_fs.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "tarnwell_gd_cgi/list_dir.h"
#include "user_setting.h"

using testenv::ChownTree;
using testenv::Exists;
using testenv::MakeDirs;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// Accounts the CGI tests act for. SetUp of ListDirCgiTest deletes and rebuilds both homes before
// each test, so nothing worth keeping may live there.
const char kUser1[] = "tarnwell_c1";
const char kUser2[] = "tarnwell_c2";

// Releases one reference, so a JsonPtr may hold only an object the test owns, such as a parse
// result or a new object. Pointers got from Member belong to their parent and must not be wrapped,
// or they would be freed twice.
struct JsonDeleter {
  void operator()(json_object* p) const { json_object_put(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// Returns a borrowed pointer that lives as long as pObj does. A missing key, a null pObj and a
// JSON null value all come back as nullptr, so a caller cannot tell them apart.
json_object* Member(json_object* pObj, const char* pszKey) {
  json_object* pValue = nullptr;
  if (pObj == nullptr || !json_object_object_get_ex(pObj, pszKey, &pValue)) return nullptr;
  return pValue;
}

// The "<absent>" text keeps a missing key distinct from an empty string in comparisons. json-c
// turns booleans into "true" and "false" here, which is why the tests compare flags such as
// "checked" and "has_more" as text.
std::string Text(json_object* pObj, const char* pszKey) {
  json_object* pValue = Member(pObj, pszKey);
  return pValue == nullptr ? "<absent>" : json_object_get_string(pValue);
}

// One line per node, depth first: "<path> <D: has a Drive id | -: none> <on|off>[ partly][ >]",
// ">" when the node was expanded (holds "children").
void Render(json_object* pChildren, std::vector<std::string>* pvLines) {
  if (pChildren == nullptr) return;
  // Nodes are rendered in array order, so comparing the lines with an expected list also checks
  // how the answer is sorted.
  for (size_t i = 0; i < json_object_array_length(pChildren); ++i) {
    json_object* pNode = json_object_array_get_idx(pChildren, i);
    std::string str_line = Text(pNode, "path");
    // The "-" mark needs an "id" that is present and empty, which is how a folder without a Drive
    // counterpart is answered.
    str_line += Text(pNode, "id").empty() ? " -" : " D";
    str_line += Text(pNode, "checked") == "true" ? " on" : " off";
    if (Text(pNode, "cls") == "x-tree-checked-down") str_line += " partly";
    if (Member(pNode, "children") != nullptr) str_line += " >";
    pvLines->push_back(str_line);
    // The recursion comes after the node's own line, so a parent stands before its children. A
    // node without "children" passes nullptr and ends the descent at the check above.
    Render(Member(pNode, "children"), pvLines);
  }
}

std::vector<std::string> Lines(json_object* pAnswer) {
  std::vector<std::string> vLines;
  Render(Member(pAnswer, "children"), &vLines);
  return vLines;
}

uid_t UidOf(const std::string& str_user) {
  uid_t uid = 0;
  gid_t gid = 0;
  Plinth_Get_User_Ids(str_user.c_str(), &uid, &gid);
  return uid;
}

std::string SettingDir(const std::string& str_user) {
  return testenv::HomeOf(str_user) + "/.tarnwell-googledrive";
}
// Must agree with the default sync folder that Sync_Setting::SetDefault stores, because MakeLocal
// creates folders here and expects the CGI to find them.
std::string SyncRoot(const std::string& str_user) { return testenv::HomeOf(str_user) + "/GoogleDrive"; }

// Sets access and modification time on the path itself, without following a link. ASSERT_EQ leaves
// only this helper when it fails; the calling test is marked failed but runs on.
void SetMTime(const std::string& str_path, time_t tWhen) {
  struct timeval tv[2] = {{tWhen, 0}, {tWhen, 0}};
  ASSERT_EQ(lutimes(str_path.c_str(), tv), 0) << str_path;
}

}  // namespace

// ---- Request checks and marks ----------------------------------------------------------------------

TEST(ListDirChecks, RequestValuesThatCouldLeaveTheirPlaceAreRefused) {
  struct Case {
    enum Kind { Id, Path, Token } kind;
    std::string str_value;
    bool bValid;
  };
  // The Path value with a NUL is built with an explicit length of 5, since a plain literal would
  // end at the NUL and become the valid "/A". "/A/..x/.y" is valid because only whole components
  // "." and ".." are refused. A token is 32 lower-case hex digits: one refused value has 31, and
  // the one with "etc/passwd" has exactly 32 characters, so only its characters can fail it.
  const Case cases[] = {
      {Case::Id, "root", true},
      {Case::Id, "1AbC_-9z", true},
      {Case::Id, "", false},
      {Case::Id, "x' in parents or '1", false},
      {Case::Id, "a/b", false},
      {Case::Id, "a%27", false},
      {Case::Path, "", true},
      {Case::Path, "/", true},
      {Case::Path, "/A/B c", true},
      {Case::Path, "/A/..x/.y", true},
      {Case::Path, "/..", false},
      {Case::Path, "/A/../..", false},
      {Case::Path, "/A/./B", false},
      {Case::Path, "A/B", false},
      {Case::Path, std::string("/A\0/B", 5), false},
      {Case::Token, "0123456789abcdef0123456789abcdef", true},
      {Case::Token, "0123456789ABCDEF0123456789abcdef", false},
      {Case::Token, "0123456789abcdef0123456789abcde", false},
      {Case::Token, "../../../../../../etc/passwd0000", false},
      {Case::Token, "", false},
  };
  for (const Case& c : cases) {
    bool bGot = c.kind == Case::Id     ? Is_Valid_Drive_Id(c.str_value)
                : c.kind == Case::Path ? Is_Valid_Tree_Path(c.str_value)
                                       : Is_Valid_Next_Token(c.str_value);
    // Kind is printed as a number on failure: 0 is Id, 1 is Path, 2 is Token.
    EXPECT_EQ(bGot, c.bValid) << c.kind << " '" << c.str_value << "'";
  }
}

TEST(ListDirChecks, MarksCompareWholePathComponents) {
  struct Case {
    std::set<std::string> setEx;
    std::string str_path;
    bool bChecked;
    bool bPartly;
  };
  // A path is unchecked when it or one of its parents is excluded, and partly when an excluded
  // path lies below it. The two are independent: with "/A" and "/A/B/C" excluded, "/A/B" is
  // unchecked through "/A" and partly through "/A/B/C". "/A" and "/AB" must not affect each other,
  // which a bare string prefix test would get wrong. The empty path stands for the root, above
  // everything.
  const Case cases[] = {
      {{}, "/A", true, false},
      {{"/A/B"}, "/A", true, true},
      {{"/A/B"}, "/A/B", false, false},
      {{"/A/B"}, "/A/B/C", false, false},
      {{"/AB"}, "/A", true, false},
      {{"/A"}, "/AB", true, false},
      {{"/A", "/A/B/C"}, "/A/B", false, true},
      {{"/A/B"}, "", true, true},
  };
  for (const Case& c : cases) {
    FolderMarks marks = Get_Folder_Marks(c.setEx, c.str_path);
    EXPECT_EQ(marks.bChecked, c.bChecked) << c.str_path;
    EXPECT_EQ(marks.bPartly, c.bPartly) << c.str_path;
  }
}

// ---- Tree listing in-process -----------------------------------------------------------------------

class ListDirTreeTest : public ::testing::Test {
 protected:
  // The two sides differ in their ids on purpose: a Drive folder is addressed by the id that
  // AddFolder returned, a local one by its path. Code that mixed up the two kinds would fail to
  // find its folders.
  testenv::MemoryFS drive{testenv::MemoryFS::OpaqueIds};
  testenv::MemoryFS local{testenv::MemoryFS::PathIds};
  Sync_Setting setting;

  // Builds the node Get_Json_Children fills in. The "children" array has to exist beforehand, as
  // NodeWithoutChildrenIsRefused shows; adding it hands its reference to the node, so freeing the
  // node frees it too.
  JsonPtr RootNode() {
    JsonPtr upNode(json_object_new_object());
    json_object_object_add(upNode.get(), "children", json_object_new_array());
    return upNode;
  }
};

TEST_F(ListDirTreeTest, FoldersOnTheWayToAnExcludedPathShowTheirDriveOnlySubFolders) {
  std::string str_a = drive.AddFolder(drive.GetRootID(), "A");
  drive.AddFolder(str_a, "B");
  drive.AddFolder(str_a, "DriveOnly");
  drive.AddFile(str_a, "file.txt", "x", 1);
  local.AddFolder("/", "A");
  local.AddFolder("/A", "LocalOnly");
  // Excluding "/A/B" puts "/A" on the way to an excluded path, so "/A" is expanded in the same
  // call. Its sub-folders from both sides then appear merged and sorted, while file.txt is left
  // out because the tree holds folders only.
  setting.listExPath = {"/A/B"};

  JsonPtr upNode = RootNode();
  EXPECT_EQ(Get_Json_Children(&setting, &drive, &local, upNode.get(), "/", drive.GetRootID()), 0);
  std::vector<std::string> vExpected = {"/A D on partly >", "/A/B D off", "/A/DriveOnly D on",
                                        "/A/LocalOnly - on"};
  EXPECT_EQ(Lines(upNode.get()), vExpected);
}

// An exception that leaves the function of a std::thread ends the whole process, so an error
// raised while listing has to be carried over to the thread that called Get_Json_Children and
// thrown there.
TEST_F(ListDirTreeTest, FailureOnAListingThreadIsThrownToTheCaller) {
  std::string str_a = drive.AddFolder(drive.GetRootID(), "A");
  drive.SetHook([str_a](const std::string& str_op, const std::string& str_id) {
    if (str_op == "ListFolder" && str_id == str_a) throw std::runtime_error("listing broke");
  });
  // The excluded path below "/A" is what makes the call list "/A" at all. Without it only the root
  // would be listed and the hook would not throw.
  setting.listExPath = {"/A/B/C"};
  JsonPtr upNode = RootNode();
  EXPECT_THROW(Get_Json_Children(&setting, &drive, &local, upNode.get(), "/", drive.GetRootID()),
               std::runtime_error);
}

TEST_F(ListDirTreeTest, NodeWithoutChildrenIsRefused) {
  JsonPtr upNode(json_object_new_object());
  EXPECT_EQ(Get_Json_Children(&setting, &drive, &local, upNode.get(), "/", drive.GetRootID()), -1);
}

// ---- Continuation files ----------------------------------------------------------------------------

class ListDirCacheTest : public ::testing::Test {
 protected:
  testenv::TempDir tmp;
  std::string SettingsDir() { return tmp.path(); }
  std::string CacheDir() { return tmp / List_Dir_Cache_Folder_Name; }

  // Builds a small listing with one node and a cursor. The stored file is named after the MD5 of
  // the JSON text, so the same str_name gives the same file name each time. The inner objects pass
  // to their parents, and only the outer one is owned by the caller.
  JsonPtr Listing(const std::string& str_name) {
    JsonPtr upJson(json_object_new_object());
    json_object* pChildren = json_object_new_array();
    json_object* pNode = json_object_new_object();
    json_object_object_add(pNode, "text", json_object_new_string(str_name.c_str()));
    json_object_array_add(pChildren, pNode);
    json_object_object_add(upJson.get(), "children", pChildren);
    json_object_object_add(upJson.get(), "cursor", json_object_new_string("page2"));
    return upJson;
  }
};

TEST_F(ListDirCacheTest, StoredListingIsPrivateAndReadOnce) {
  ListDirCacheDir dir;
  ASSERT_EQ(dir.Open(SettingsDir()), 0);
  JsonPtr upJson = Listing("F1");
  std::string str_hash;
  ASSERT_EQ(Write_List_Dir_Cache(dir, upJson.get(), &str_hash), 0);
  // The name follows from the content alone. The link test below relies on this to know the file
  // name before the listing is written.
  EXPECT_EQ(str_hash, Get_MD5_Hex(json_object_to_json_string(upJson.get())));

  struct stat st;
  ASSERT_EQ(lstat(CacheDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray special bit fails
  // the check as well. lstat makes sure the entry itself is examined and not the target of a link.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((CacheDir() + "/" + str_hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  json_object* pRead = nullptr;
  ASSERT_EQ(Read_List_Dir_Cache(dir, str_hash, &pRead), 0);
  // The caller owns what Read_List_Dir_Cache returns, so it is wrapped at once.
  JsonPtr upRead(pRead);
  EXPECT_EQ(json_object_equal(upRead.get(), upJson.get()), 1);
  // Reading consumes the file: a continuation works once, and the second read below gets -22
  // (-EINVAL) with no object.
  EXPECT_FALSE(Exists(CacheDir() + "/" + str_hash));
  // upRead still owns the first object. Clearing the raw pointer lets the check after the second
  // read show that nothing was handed out.
  pRead = nullptr;
  EXPECT_EQ(Read_List_Dir_Cache(dir, str_hash, &pRead), -22);
  EXPECT_EQ(pRead, nullptr);
}

TEST_F(ListDirCacheTest, FolderIsNarrowedAndForeignOrLinkedFoldersAreRefused) {
  MakeDirs(CacheDir());
  // Set with chmod because the mode given when a folder is created is cut down by the umask. Open
  // must then narrow 0777 to 0700 on a folder that already exists.
  chmod(CacheDir().c_str(), 0777);
  {
    ListDirCacheDir dir;
    ASSERT_EQ(dir.Open(SettingsDir()), 0);
    struct stat st;
    ASSERT_EQ(stat(CacheDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Giving the folder to another account needs root, so this test has to run as root. The folder
  // then belongs to neither root nor the caller, and Open answers -EPERM instead of taking it
  // over.
  ASSERT_EQ(chown(CacheDir().c_str(), UidOf(kUser2), 0), 0);
  {
    ListDirCacheDir dir;
    EXPECT_EQ(dir.Open(SettingsDir()), -EPERM);
  }
  // The real folder has to go first, since symlink fails when the name already exists.
  testenv::RemoveTree(CacheDir());
  testenv::TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), CacheDir().c_str()), 0);
  {
    ListDirCacheDir dir;
    EXPECT_LT(dir.Open(SettingsDir()), 0);
  }
  // A linked settings folder is not followed either.
  std::string str_link = tmp / "linked";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), str_link.c_str()), 0);
  ListDirCacheDir dir;
  EXPECT_LT(dir.Open(str_link), 0);
  // Shows that Open did not create its folder through either link before it gave up.
  EXPECT_FALSE(Exists(elsewhere / List_Dir_Cache_Folder_Name));
}

TEST_F(ListDirCacheTest, NamesOutsideTheFolderAndLinksAreNeitherReadNorWritten) {
  ListDirCacheDir dir;
  ASSERT_EQ(dir.Open(SettingsDir()), 0);
  // A listing lying next to the folder, reachable by a relative name.
  JsonPtr upEvil = Listing("EVIL");
  WriteFile(tmp / "evil", json_object_to_json_string(upEvil.get()));
  // Seen from the continuation folder, "../evil" leads to the file written above, which holds a
  // well-formed listing. So the refusal must come from the name and not from the content.
  for (const std::string& str_name : {std::string("../evil"), std::string("../../") + "evil"}) {
    json_object* pRead = nullptr;
    EXPECT_EQ(Read_List_Dir_Cache(dir, str_name, &pRead), -22) << str_name;
    EXPECT_EQ(pRead, nullptr);
  }
  // A successful read deletes its file, so the file still being there confirms that it was not
  // consumed.
  EXPECT_TRUE(Exists(tmp / "evil"));

  // A link under the name the next listing gets: replaced, its target left alone.
  JsonPtr upJson = Listing("F1");
  std::string str_hash = Get_MD5_Hex(json_object_to_json_string(upJson.get()));
  std::string str_target = tmp / "target";
  WriteFile(str_target, "keep");
  ASSERT_EQ(symlink(str_target.c_str(), (CacheDir() + "/" + str_hash).c_str()), 0);
  json_object* pRead = nullptr;
  EXPECT_EQ(Read_List_Dir_Cache(dir, str_hash, &pRead), -22);
  std::string str_got;
  // The write has to replace the directory entry. Writing through the link would put the listing
  // into the target, and "keep" would be lost.
  ASSERT_EQ(Write_List_Dir_Cache(dir, upJson.get(), &str_got), 0);
  EXPECT_EQ(ReadFile(str_target), "keep");
  struct stat st;
  ASSERT_EQ(lstat((CacheDir() + "/" + str_hash).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ListDirCacheTest, StaleFilesGoWhenTheNextIsWritten) {
  ListDirCacheDir dir;
  ASSERT_EQ(dir.Open(SettingsDir()), 0);
  time_t tNow = time(nullptr);
  std::string str_old = CacheDir() + "/0123456789abcdef0123456789abcdef";
  std::string str_recent = CacheDir() + "/fedcba9876543210fedcba9876543210";
  WriteFile(str_old, "{}");
  WriteFile(str_recent, "{}");
  // One file is 60 seconds past the age limit and the other only 60 seconds old. The times are set
  // after WriteFile, which would otherwise leave both files with the current time, and the same
  // tNow goes to the write so that both are judged by one clock reading.
  SetMTime(str_old, tNow - kListDirCacheMaxAge - 60);
  SetMTime(str_recent, tNow - 60);
  JsonPtr upJson = Listing("F1");
  std::string str_hash;
  ASSERT_EQ(Write_List_Dir_Cache(dir, upJson.get(), &str_hash, tNow), 0);
  EXPECT_FALSE(Exists(str_old));
  EXPECT_TRUE(Exists(str_recent));
  EXPECT_TRUE(Exists(CacheDir() + "/" + str_hash));
}

// ---- The act through the CGI program -------------------------------------------------------------

class ListDirCgiTest : public ::testing::Test {
 public:
  // Shared by the tests of this suite and created once. Both stay null when the test layout is
  // absent, so Fake() may only be used after the skip check in SetUp has passed.
  static testenv::FakeGoogle* pFake;
  static testenv::FakeGoogleSettings* pSettings;

  // These tests act for the test users in their homes, with the app's settings and session log.
  static void SetUpTestSuite() {
    if (!testenv::HasTestLayout()) return;
    MakeDirs(TARNWELL_PLATFORM_DIR);
    pFake = new testenv::FakeGoogle();
    // Built from the fake server, which must therefore exist first. TearDownTestSuite deletes the
    // two in reverse order, so the settings object does not outlive the server.
    pSettings = new testenv::FakeGoogleSettings(*pFake);
  }

  static void TearDownTestSuite() {
    if (!testenv::HasTestLayout()) return;
    delete pSettings;
    pSettings = nullptr;
    delete pFake;
    pFake = nullptr;
  }

  void SetUp() override {
    SKIP_WITHOUT_TEST_LAYOUT();
    Fake().Reset();
    // The paging tests set this switch to "2". Setting it again here keeps one test's page size
    // out of the next.
    Fake().SetSwitch("max_page_size", "null");
    unlink((std::string(TARNWELL_PLATFORM_DIR) + "/home_service_disabled").c_str());
    for (const char* pszUser : {kUser1, kUser2}) {
      std::string str_home = testenv::HomeOf(pszUser);
      testenv::RemoveTree(str_home);
      MakeDirs(SettingDir(pszUser));
      Fake().WriteAuthFile(SettingDir(pszUser) + "/auth.json", time(nullptr) + 86400);
      // Comes after the files are written, because the test process creates them under its own
      // account while the CGI works as the user and must be able to read and change them.
      ChownTree(str_home, pszUser);
    }
    testenv::WriteCgiSessions(kUser1, kUser2);
  }

  testenv::FakeGoogle& Fake() { return *pFake; }

  // The user's settings with the default sync folder and these excluded paths.
  void WriteSettings(const std::set<std::string>& setEx, const std::string& str_user = kUser1) {
    Sync_Setting setting;
    // A failed ASSERT returns from this helper only, so the calling test goes on without a
    // settings file.
    ASSERT_EQ(setting.SetDefault(str_user), 0);
    setting.listExPath = setEx;
    std::string str_path = SettingDir(str_user) + "/sync_setting";
    ASSERT_EQ(setting.Save(str_path), 0);
    ChownTree(str_path, str_user);
  }

  // str_rel is empty for the sync root alone, or starts with "/". The whole sync root is given
  // back to the user each time, so a test that wants another owner on a sub-folder must change it
  // after the last call.
  void MakeLocal(const std::string& str_rel, const std::string& str_user = kUser1) {
    MakeDirs(SyncRoot(str_user) + str_rel);
    ChownTree(SyncRoot(str_user), str_user);
  }

  // Seeds Drive folders given as paths ("/A/B"); returns path -> id.
  std::map<std::string, std::string> SeedDrive(const std::vector<std::string>& vPaths) {
    std::map<std::string, std::string> mapIds;
    for (const std::string& str_path : vPaths) {
      size_t iSlash = str_path.rfind('/');
      std::string str_parent = str_path.substr(0, iSlash);
      // Parents must be listed before their children, otherwise at() throws. "/A/B" splits into
      // parent "/A" and name "B"; "/A" has an empty parent and goes under "root".
      std::string str_parent_id = str_parent.empty() ? "root" : mapIds.at(str_parent);
      mapIds[str_path] = Fake().SeedFolder(str_path.substr(iSlash + 1), str_parent_id);
    }
    return mapIds;
  }

  testenv::CgiRun ListDir(const std::string& str_path, const std::string& str_id,
                          const std::string& str_token = "", const std::string& str_user = kUser1) {
    // Path and id are sent even when empty, while next_token is left out when empty. Encoding lets
    // quotes, spaces and slashes reach the CGI unchanged, which the refusal tests depend on.
    std::string str_query = "act=list_dir&sid=" + testenv::CgiSessionId(str_user) +
                            "&path=" + HttpClient::Encode(str_path) + "&id=" + HttpClient::Encode(str_id);
    if (!str_token.empty()) str_query += "&next_token=" + HttpClient::Encode(str_token);
    return testenv::RunCgiProgram(str_query);
  }
};

testenv::FakeGoogle* ListDirCgiTest::pFake = nullptr;
testenv::FakeGoogleSettings* ListDirCgiTest::pSettings = nullptr;

TEST_F(ListDirCgiTest, TreeMergesBothSidesAndMarksTheExcludedPaths) {
  struct Case {
    const char* pszName;
    std::vector<std::string> vDrive;
    std::vector<std::string> vLocal;
    std::set<std::string> setEx;
    std::string str_path;  // requested folder; "" = the root
    std::vector<std::string> vExpected;
  };
  // With "/A/B/C" excluded, "/", "/A" and "/A/B" are partly checked and expanded, while the
  // neighbours "/A/D", "/A/B/E" and "/Z" are listed but not opened. An excluded path missing on
  // both sides still gets nodes, with empty ids: "/X/Y" yields "/X" and "/X/Y". An excluded folder
  // such as "/A" is not expanded, so its sub-folder "/A/S" does not appear.
  const Case cases[] = {
      {"root without excluded paths is the root node alone", {"/A"}, {"/L"}, {}, "", {"/ D on"}},
      {"both sides merged, each folder once",
       {"/P", "/P/Both", "/P/DriveOnly"}, {"/P/Both", "/P/LocalOnly"}, {}, "/P",
       {"/P/Both D on", "/P/DriveOnly D on", "/P/LocalOnly - on"}},
      {"excluded path deep down expands the folders on its way",
       {"/A", "/A/B", "/A/B/C", "/A/D", "/Z"}, {"/A/B/E"}, {"/A/B/C"}, "",
       {"/ D on partly >", "/A D on partly >", "/A/B D on partly >", "/A/B/C D off",
        "/A/B/E - on", "/A/D D on", "/Z D on"}},
      {"excluded path on neither side still shows",
       {}, {}, {"/X/Y"}, "", {"/ D on partly >", "/X - on partly >", "/X/Y - off"}},
      {"excluded folder is unticked and not expanded",
       {"/A", "/A/S"}, {"/A/S"}, {"/A"}, "", {"/ D on partly >", "/A D off"}},
      {"excluded /AB does not mark /A",
       {"/A"}, {}, {"/AB"}, "", {"/ D on partly >", "/A D on", "/AB - off"}},
      {"listing below the root expands towards the excluded path",
       {"/A", "/A/B"}, {}, {"/A/B/C"}, "/A", {"/A/B D on partly >", "/A/B/C - off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The cases share one test and SetUp runs only once, so each case has to empty both sides
    // itself. MakeLocal("") then recreates the bare sync root, which must exist even when a case
    // has no local folders.
    Fake().Reset();
    testenv::RemoveTree(SyncRoot(kUser1));
    MakeLocal("");
    for (const std::string& str_local : c.vLocal) MakeLocal(str_local);
    WriteSettings(c.setEx);
    std::map<std::string, std::string> mapIds = SeedDrive(c.vDrive);
    std::string str_id = c.str_path.empty() ? "" : mapIds[c.str_path];

    testenv::CgiRun run = ListDir(c.str_path, str_id);
    EXPECT_EQ(run.iExit, 0) << run.strLog;
    JsonPtr upAnswer(json_tokener_parse(run.strBody.c_str()));
    ASSERT_TRUE(upAnswer) << run.strBody;
    EXPECT_EQ(Text(upAnswer.get(), "success"), "true") << run.strBody;
    EXPECT_EQ(Text(upAnswer.get(), "has_more"), "false");
    EXPECT_EQ(Member(upAnswer.get(), "next_token"), nullptr);
    EXPECT_EQ(Lines(upAnswer.get()), c.vExpected) << run.strBody;
  }
}

// A sync folder that is the whole home holds the app's settings folder, which the daemon never
// syncs: the tree does not offer it either.
TEST_F(ListDirCgiTest, WholeHomeSyncFolderDoesNotOfferTheSettingsFolder) {
  Sync_Setting setting;
  ASSERT_EQ(setting.SetDefault(kUser1), 0);
  // Cuts the last component, so the sync root moves from the default folder up to the folder that
  // holds it. str_LocalPath is changed along with it to keep the two in step.
  setting.str_LocalRoot = setting.str_LocalRoot.substr(0, setting.str_LocalRoot.rfind('/'));
  setting.str_LocalPath = testenv::HomeOf(kUser1);
  std::string str_conf = SettingDir(kUser1) + "/sync_setting";
  ASSERT_EQ(setting.Save(str_conf), 0);
  MakeDirs(testenv::HomeOf(kUser1) + "/Photos");
  ChownTree(testenv::HomeOf(kUser1), kUser1);

  // Path "/" asks for the folders inside the root, whereas an empty path would return the root
  // node itself.
  testenv::CgiRun run = ListDir("/", testenv::FakeGoogle::kRootId);
  EXPECT_EQ(run.iExit, 0) << run.strLog;
  JsonPtr upAnswer(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upAnswer) << run.strBody;
  std::vector<std::string> vNames;
  json_object* pChildren = Member(upAnswer.get(), "children");
  for (size_t i = 0; pChildren != nullptr && i < json_object_array_length(pChildren); ++i) {
    vNames.push_back(Text(json_object_array_get_idx(pChildren, i), "text"));
  }
  // Photos is the control: without it, an empty or failed listing would also pass the check that
  // the settings folder is absent.
  EXPECT_NE(std::find(vNames.begin(), vNames.end(), "Photos"), vNames.end()) << run.strBody;
  EXPECT_EQ(std::find(vNames.begin(), vNames.end(), Setting_Folder_Name), vNames.end())
      << run.strBody;
}

TEST_F(ListDirCgiTest, RootNodeCarriesTheDriveRootId) {
  WriteSettings({});
  testenv::CgiRun run = ListDir("", "");
  JsonPtr upAnswer(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upAnswer) << run.strBody;
  json_object* pRoot = json_object_array_get_idx(Member(upAnswer.get(), "children"), 0);
  EXPECT_EQ(Text(pRoot, "text"), "GoogleDrive");
  // The request sent an empty id, so the id found here was filled in by the CGI. The page needs it
  // to ask for the root's sub-folders afterwards.
  EXPECT_EQ(Text(pRoot, "id"), testenv::FakeGoogle::kRootId);
  EXPECT_EQ(Text(pRoot, "path"), "/");
}

TEST_F(ListDirCgiTest, PagingHandsOutSingleUsePrivateContinuations) {
  WriteSettings({});
  MakeLocal("/P/Local");
  std::map<std::string, std::string> mapIds =
      SeedDrive({"/P", "/P/F1", "/P/F2", "/P/F3", "/P/F4", "/P/F5"});
  // Five Drive folders at two per page take three requests: 2, 2 and 1. Each answer repeats the
  // folders of the earlier pages, so the lists grow from F1, F2 to F1 to F4 and then F1 to F5. The
  // local folder is merged into each answer and does not count towards the page size.
  Fake().SetSwitch("max_page_size", "2");
  std::string str_id = mapIds["/P"];

  auto Names = [](json_object* pAnswer) {
    std::vector<std::string> vNames;
    json_object* pChildren = Member(pAnswer, "children");
    for (size_t i = 0; pChildren != nullptr && i < json_object_array_length(pChildren); ++i) {
      vNames.push_back(Text(json_object_array_get_idx(pChildren, i), "text"));
    }
    return vNames;
  };

  testenv::CgiRun run = ListDir("/P", str_id);
  JsonPtr upFirst(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upFirst) << run.strBody << run.strLog;
  EXPECT_EQ(Names(upFirst.get()), (std::vector<std::string>{"F1", "F2", "Local"}));
  EXPECT_EQ(Text(upFirst.get(), "has_more"), "true");
  EXPECT_NE(Member(upFirst.get(), "cursor"), nullptr);
  std::string str_token1 = Text(upFirst.get(), "next_token");
  ASSERT_TRUE(Is_Valid_Next_Token(str_token1)) << str_token1;

  std::string str_dir = SettingDir(kUser1) + "/" + List_Dir_Cache_Folder_Name;
  struct stat st;
  ASSERT_EQ(lstat(str_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The owner must be the user and not root, which shows that the folder and the file were made
  // under the user's identity.
  EXPECT_EQ(st.st_uid, UidOf(kUser1));
  ASSERT_EQ(lstat((str_dir + "/" + str_token1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, UidOf(kUser1));

  // The second user cannot use the first one's continuation.
  run = ListDir("/P", str_id, str_token1, kUser2);
  // The file is looked up in the second user's own settings folder, so the first user's
  // continuation is neither found nor used up.
  EXPECT_NE(run.strLog.find("Get Next Token Error"), std::string::npos);
  EXPECT_TRUE(Exists(str_dir + "/" + str_token1));

  run = ListDir("/P", str_id, str_token1);
  JsonPtr upSecond(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upSecond) << run.strBody;
  EXPECT_EQ(Names(upSecond.get()), (std::vector<std::string>{"F1", "F2", "F3", "F4", "Local"}));
  EXPECT_EQ(Text(upSecond.get(), "has_more"), "true");
  EXPECT_FALSE(Exists(str_dir + "/" + str_token1));
  std::string str_token2 = Text(upSecond.get(), "next_token");
  ASSERT_TRUE(Is_Valid_Next_Token(str_token2));

  run = ListDir("/P", str_id, str_token2);
  JsonPtr upThird(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upThird) << run.strBody;
  EXPECT_EQ(Names(upThird.get()),
            (std::vector<std::string>{"F1", "F2", "F3", "F4", "F5", "Local"}));
  EXPECT_EQ(Text(upThird.get(), "has_more"), "false");
  EXPECT_EQ(Member(upThird.get(), "next_token"), nullptr);
  EXPECT_EQ(Member(upThird.get(), "cursor"), nullptr);

  // A used continuation gives a fresh listing.
  run = ListDir("/P", str_id, str_token1);
  JsonPtr upAgain(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upAgain) << run.strBody;
  EXPECT_EQ(Names(upAgain.get()), (std::vector<std::string>{"F1", "F2", "Local"}));
  EXPECT_NE(run.strLog.find("Get Next Token Error"), std::string::npos);
}

TEST_F(ListDirCgiTest, RequestsCannotReachOutsideTheirFolderOrQuery) {
  WriteSettings({});
  MakeLocal("/P");
  std::map<std::string, std::string> mapIds = SeedDrive({"/P"});
  const std::string str_error = R"({ "success": false, "error_code": 5006, "error_msg": "Invalid argument (-22)." })";
  struct Case {
    const char* pszName;
    std::string str_path;
    std::string str_id;
  };
  // Apart from the first case, each request has just one bad value. The climbing path comes with a
  // valid id, and the bad ids come with a valid path, so one check cannot hide the absence of the
  // other.
  const Case cases[] = {
      {"path above the root", "/../..", ""},
      {"path climbing back out", "/P/../../..", mapIds["/P"]},
      {"id that extends the Drive query", "/P", "x' in parents or '1"},
      {"id with a slash", "/P", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Clears the record for each case, so the check below proves that this request was refused
    // before a query went to Drive.
    Fake().ClearRequests();
    testenv::CgiRun run = ListDir(c.str_path, c.str_id);
    JsonPtr upAnswer(json_tokener_parse(run.strBody.c_str()));
    JsonPtr upExpected(json_tokener_parse(str_error.c_str()));
    ASSERT_TRUE(upAnswer) << run.strBody;
    EXPECT_EQ(json_object_equal(upAnswer.get(), upExpected.get()), 1) << run.strBody;
    EXPECT_TRUE(Fake().Requests("files.list").empty());
  }

  // A next_token naming a listing outside the continuation folder is not read.
  std::string str_evil = SettingDir(kUser1) + "/evil";
  WriteFile(str_evil, R"({"children": [{"text": "EVIL", "path": "/EVIL", "id": "", "checked": true}]})");
  ChownTree(str_evil, kUser1);
  testenv::CgiRun run = ListDir("/P", mapIds["/P"], "../evil");
  EXPECT_EQ(run.strBody.find("EVIL"), std::string::npos) << run.strBody;
  EXPECT_NE(run.strLog.find("Get Next Token Error"), std::string::npos);
  EXPECT_TRUE(Exists(str_evil));

  // A local folder linked out of the sync root is not listed.
  ASSERT_EQ(symlink("/etc", (SyncRoot(kUser1) + "/Out").c_str()), 0);
  run = ListDir("/Out", "");
  EXPECT_EQ(run.strBody.find("\"text\""), std::string::npos) << run.strBody;
  run = ListDir("", "");
  EXPECT_EQ(run.strBody.find("/Out"), std::string::npos) << run.strBody;
}

TEST_F(ListDirCgiTest, MissingSyncRootStillListsTheDrive) {
  WriteSettings({"/A/B"});
  // Removed after SetUp and WriteSettings, so the settings name a folder that does not exist. The
  // local side then counts as empty, and the Drive folders and marks still appear.
  testenv::RemoveTree(SyncRoot(kUser1));
  SeedDrive({"/A", "/A/B"});
  testenv::CgiRun run = ListDir("", "");
  JsonPtr upAnswer(json_tokener_parse(run.strBody.c_str()));
  ASSERT_TRUE(upAnswer) << run.strBody << run.strLog;
  EXPECT_EQ(Text(upAnswer.get(), "success"), "true");
  EXPECT_EQ(Lines(upAnswer.get()),
            (std::vector<std::string>{"/ D on partly >", "/A D on partly >", "/A/B D off"}));
}

TEST_F(ListDirCgiTest, ListingRunsWithTheUsersIdentityOnly) {
  WriteSettings({});
  // Has to come before the chown below, because MakeLocal gives the whole sync root back to the
  // user.
  MakeLocal("/P/Shut/hidden");
  // Readable for root's group only: a process that kept root's group would list it.
  ASSERT_EQ(chown((SyncRoot(kUser1) + "/P/Shut").c_str(), 0, 0), 0);
  // Mode 0070 grants access to group 0 alone. The user is not the owner, so a process holding just
  // the user's own groups falls under "others" and gets nothing, while one still in group 0 could
  // list the folder.
  ASSERT_EQ(chmod((SyncRoot(kUser1) + "/P/Shut").c_str(), 0070), 0);
  testenv::CgiRun run = ListDir("/P/Shut", "");
  EXPECT_EQ(run.strBody.find("hidden"), std::string::npos) << run.strBody;
  EXPECT_NE(run.strBody.find("5042"), std::string::npos) << run.strBody;
}

TEST_F(ListDirCgiTest, ListingFailureAnswers5042) {
  WriteSettings({});
  std::map<std::string, std::string> mapIds = SeedDrive({"/P"});
  Fake().InjectError("files.list", 404, "File not found: x.", "notFound", 10);
  testenv::CgiRun run = ListDir("/P", mapIds["/P"]);
  JsonPtr upAnswer(json_tokener_parse(run.strBody.c_str()));
  JsonPtr upExpected(json_tokener_parse(
      R"({ "success": false, "error_code": 5042, "error_msg": "Server response error data." })"));
  ASSERT_TRUE(upAnswer) << run.strBody;
  EXPECT_EQ(json_object_equal(upAnswer.get(), upExpected.get()), 1) << run.strBody;
  // An exit status keeps only the low 8 bits, so -152 arrives as 256 - 152 = 104.
  EXPECT_EQ(run.iExit, (-152) & 0xff);
}

TEST_F(ListDirCgiTest, UserWithoutCredentialsGets5042) {
  WriteSettings({});
  // SetUp has just written this file, so removing it is all it takes to leave the user without
  // credentials.
  unlink((SettingDir(kUser1) + "/auth.json").c_str());
  testenv::CgiRun run = ListDir("", "");
  EXPECT_NE(run.strBody.find("\"error_code\": 5042"), std::string::npos) << run.strBody;
}

TEST_F(ListDirCgiTest, PagingAndRefusalsBehindLighttpd) {
  testenv::Lighttpd server;
  WriteSettings({"/P/F1/X"});
  MakeLocal("/P/Local");
  std::map<std::string, std::string> mapIds = SeedDrive({"/P", "/P/F1", "/P/F2", "/P/F3"});
  Fake().SetSwitch("max_page_size", "2");
  // The query is written out by hand: "%2FP" is the encoded "/P", which the CGI must decode itself
  // after the web server has passed it on.
  const std::string str_query = "act=list_dir&sid=" + testenv::CgiSessionId(kUser1) +
                                "&path=%2FP&id=" + mapIds["/P"];

  testenv::SimpleResponse response = testenv::SimpleRequest("GET", server.Url(str_query));
  EXPECT_EQ(response.iStatus, 200) << server.ErrorLog();
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=UTF-8");
  JsonPtr upFirst(json_tokener_parse(response.strBody.c_str()));
  ASSERT_TRUE(upFirst) << response.strBody;
  // The page size of 2 counts the Drive folders of "/P" only, here F1 and F2. The excluded
  // "/P/F1/X" and the local folder come on top, which makes four lines.
  EXPECT_EQ(Lines(upFirst.get()),
            (std::vector<std::string>{"/P/F1 D on partly >", "/P/F1/X - off", "/P/F2 D on",
                                      "/P/Local - on"}));
  std::string str_token = Text(upFirst.get(), "next_token");
  ASSERT_TRUE(Is_Valid_Next_Token(str_token)) << response.strBody;

  response = testenv::SimpleRequest("GET", server.Url(str_query + "&next_token=" + str_token));
  JsonPtr upSecond(json_tokener_parse(response.strBody.c_str()));
  ASSERT_TRUE(upSecond) << response.strBody;
  // The expanded part under "/P/F1" survives the trip through the continuation file. With three
  // Drive folders the second page holds the last one, so has_more is false.
  EXPECT_EQ(Lines(upSecond.get()),
            (std::vector<std::string>{"/P/F1 D on partly >", "/P/F1/X - off", "/P/F2 D on",
                                      "/P/F3 D on", "/P/Local - on"}));
  EXPECT_EQ(Text(upSecond.get(), "has_more"), "false");

  // Decodes to "/../..", the same path that is refused in the direct run, now answered with 5006
  // through the web server.
  response = testenv::SimpleRequest(
      "GET", server.Url("act=list_dir&sid=" + testenv::CgiSessionId(kUser1) + "&path=%2F..%2F..&id="));
  EXPECT_NE(response.strBody.find("\"error_code\": 5006"), std::string::npos) << response.strBody;
}
