// User settings: the load rules of the settings file, defaults, the saved format and the three
// exclusion rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "build_config.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "user_setting.h"

using testenv::StderrCapture;
using testenv::TempDir;

namespace {

// Checks how Sync_Setting takes settings in, holds them and gives them back. JSON goes in through
// SetJson or Load, the fields and getters are compared, and Save or GetJson turns the object into
// JSON again. Load tests start from the complete object of FullSettings and alter single keys of
// it, so a result can be traced to the key that changed. Log text counts as behaviour here:
// StderrCapture collects it around a call and Lines cuts off the prefixes. The exclusion and
// restart tests skip JSON and set the public fields directly.
const std::string kU1 = testenv::kTestUser1;
// Two spellings of one folder: this is the form kept under "local_root", and kAbsRoot is the form
// GetLocalRoot() returns. Both are built from kU1, which must stay defined above them because
// objects in one source file are initialised in order.
const std::string kVirtualRoot = "/homes/" + kU1 + "/GoogleDrive";
const std::string kAbsRoot = std::string(TARNWELL_HOMES_DIR) + "/" + kU1 + "/GoogleDrive";

// A settings object with every key, as the programs write it.
std::string FullSettings() {
  // The limits, the version, the malware flag and the delete switches differ from the defaults of
  // a new object, so a key that was not read shows up. "/ignored" is deliberately no usable root:
  // a load that took it over would fail the comparison with kAbsRoot.
  return "{ \"local_root\": \"" + kVirtualRoot +
         "\", \"local_root_path\": \"/ignored\", \"size_limit\": 100, \"upload_limit\": 30, "
         "\"download_limit\": 40, \"upload\": true, \"download\": true, \"delete_local\": true, "
         "\"delete_remote\": true, \"sync_half_folder\": false, \"download_malware\": true, "
         "\"version\": 3, \"filter_extname\": [\"*.tmp\"], \"user_def_extname\": [\"*.bak\"], "
         "\"filter_path\": [\"/Photos\"] }";
}

// The full settings with one key replaced ("" as value: key removed).
json_object* SettingsWith(const std::string& str_key, const std::string& str_json_value) {
  // A fresh tree is parsed on each call and belongs to the caller, who may change it freely and
  // must release it, here by way of JsonPtr.
  json_object* pConf = json_tokener_parse(FullSettings().c_str());
  json_object_object_del(pConf, str_key.c_str());
  if (!str_json_value.empty()) {
    // The text "null" parses to a null pointer, which json-c stores as a key that is present with
    // a null value. That differs from a removed key, and the load rules tell the two apart:
    // "sync_half_folder" gives true when absent but false when null. The tree takes ownership of
    // the added value.
    json_object_object_add(pConf, str_key.c_str(), json_tokener_parse(str_json_value.c_str()));
  }
  return pConf;
}

// Owns one reference to a json-c object and drops it on scope exit, which also covers the early
// return of a failing ASSERT. Don't copy it, since both copies would release the same reference.
struct JsonPtr {
  json_object* p;
  explicit JsonPtr(json_object* pJson) : p(pJson) {}
  ~JsonPtr() { json_object_put(p); }
};

// Returns the message text of the log lines, without the file, time and thread prefix that differs
// from run to run. Of a message that spans several lines, just the first line is kept.
std::vector<std::string> Lines(const std::string& str_log) {
  std::vector<std::string> vLines;
  size_t iPos = 0;
  while ((iPos = str_log.find("->\t", iPos)) != std::string::npos) {
    // Steps over the three characters of the marker, so the text starts right after the tab.
    iPos += 3;
    size_t iEnd = str_log.find('\n', iPos);
    vLines.push_back(str_log.substr(iPos, iEnd - iPos));
    // Without a line end, substr has already taken the rest of the log as the last message, and
    // there is nowhere left to search from.
    if (iEnd == std::string::npos) break;
    // The search goes on from the line end, so a second marker within the same message does not
    // start another entry.
    iPos = iEnd;
  }
  return vLines;
}

}  // namespace

TEST(SyncSetting, NewObjectHasTheDefaults) {
  Sync_Setting s;
  EXPECT_EQ("GoogleDrive", Sync_Setting::DefaultFolderName);
  EXPECT_EQ("", s.str_LocalRoot);
  EXPECT_STREQ("", s.GetLocalRoot());
  EXPECT_EQ(0, s.GetUploadLimit());
  EXPECT_EQ(0, s.GetDownloadLimit());
  EXPECT_TRUE(s.IsDownloadEnabled());
  EXPECT_TRUE(s.IsUploadEnabled());
  EXPECT_FALSE(s.IsLocalDeleteEnabled());
  EXPECT_FALSE(s.IsRemoteDeleteEnabled());
  EXPECT_FALSE(s.bDownloadMalware);
  // False holds for a new object only. A settings object loaded from JSON that lacks
  // "sync_half_folder" gets true instead.
  EXPECT_FALSE(s.IsSyncHalfFolder());
  EXPECT_EQ(0u, s.GetFileSizeLimit());
  EXPECT_EQ(0, s.GetVersion());
  EXPECT_TRUE(s.listExExtendName.empty());
  EXPECT_TRUE(s.listUserDefExtendName.empty());
  EXPECT_TRUE(s.listExPath.empty());
}

TEST(SyncSetting, FullObjectLoadsEveryField) {
  SKIP_WITHOUT_TEST_LAYOUT();
  Sync_Setting s;
  JsonPtr conf(json_tokener_parse(FullSettings().c_str()));
  ASSERT_EQ(0, s.SetJson(conf.p));
  EXPECT_EQ(kVirtualRoot, s.str_LocalRoot);
  // The absolute root is derived from "local_root"; the "/ignored" given under "local_root_path"
  // leaves no trace.
  EXPECT_EQ(kAbsRoot, s.GetLocalRoot());
  EXPECT_EQ(100u, s.GetFileSizeLimit());
  EXPECT_EQ(30, s.GetUploadLimit());
  EXPECT_EQ(40, s.GetDownloadLimit());
  EXPECT_TRUE(s.IsUploadEnabled());
  EXPECT_TRUE(s.IsDownloadEnabled());
  EXPECT_TRUE(s.IsLocalDeleteEnabled());
  EXPECT_TRUE(s.IsRemoteDeleteEnabled());
  EXPECT_FALSE(s.IsSyncHalfFolder());
  EXPECT_TRUE(s.bDownloadMalware);
  EXPECT_EQ(3, s.GetVersion());
  EXPECT_EQ(std::set<std::string>{"*.tmp"}, s.listExExtendName);
  EXPECT_EQ(std::set<std::string>{"*.bak"}, s.listUserDefExtendName);
  EXPECT_EQ(std::set<std::string>{"/Photos"}, s.listExPath);
}

// Runs one load per row, with a single key of the full settings removed or replaced. The rows
// separate required keys, which fail with -22 when absent, from optional ones, which fall back to
// a value, and they pin how null and values of another JSON type are read.
TEST(SyncSetting, LoadRulesPerKey) {
  SKIP_WITHOUT_TEST_LAYOUT();
  struct Case {
    std::string str_key;
    std::string str_value;  // JSON text; "" removes the key
    int iResult;
    std::string str_log;  // a log line that must appear ("" : no "Load" line at all)
    std::function<bool(Sync_Setting&)> fnCheck;
  } cases[] = {
      {"local_root", "", -22, "Load local_root error", nullptr},
      {"local_root", "null", -22, "Load local_root error", nullptr},
      {"local_root", "\"/\"", -22, "Get_Abs_Path_From_Virtual_Path / error", nullptr},
      {"local_root", "\"/homes/tarnwell_nosuchuser/GoogleDrive\"", -22,
       "Get_Abs_Path_From_Virtual_Path /homes/tarnwell_nosuchuser/GoogleDrive error", nullptr},
      {"local_root", "\"/Photos/Sync\"", 0, "",
       [](Sync_Setting& s) {
         // A path outside /homes is taken as lying below the volume root, so "/Photos/Sync"
         // becomes TARNWELL_VOLUME_ROOT followed by "/Photos/Sync".
         return s.GetLocalRoot() == std::string(TARNWELL_VOLUME_ROOT) + "/Photos/Sync";
       }},
      {"local_root_path", "", 0, "", [](Sync_Setting& s) { return s.GetLocalRoot() == kAbsRoot; }},
      // A missing size limit fails without a word; the earlier steps have taken effect.
      {"size_limit", "", -22, "",
       [](Sync_Setting& s) { return s.GetLocalRoot() == kAbsRoot && s.str_LocalRoot != ""; }},
      {"size_limit", "null", -22, "", nullptr},
      {"size_limit", "\"12\"", 0, "", [](Sync_Setting& s) { return s.GetFileSizeLimit() == 12; }},
      {"size_limit", "5368709120", 0, "",
       [](Sync_Setting& s) { return s.GetFileSizeLimit() == 5368709120ull; }},
      {"upload_limit", "", -22, "Load upload_limit error", nullptr},
      {"upload_limit", "null", -22, "Load upload_limit error", nullptr},
      {"upload_limit", "\"25\"", 0, "", [](Sync_Setting& s) { return s.GetUploadLimit() == 25; }},
      {"download_limit", "", -22, "Load download_limit error", nullptr},
      {"upload", "", -22, "Load upload error", nullptr},
      {"upload", "0", 0, "", [](Sync_Setting& s) { return !s.IsUploadEnabled(); }},
      {"download", "", -22, "Load download error", nullptr},
      {"download", "null", -22, "Load download error", nullptr},
      {"delete_local", "", -22, "Load delete_local error", nullptr},
      {"delete_local", "false", 0, "", [](Sync_Setting& s) { return !s.IsLocalDeleteEnabled(); }},
      {"delete_remote", "", -22, "Load delete_remote error", nullptr},
      {"delete_remote", "null", -22, "Load delete_remote error", nullptr},
      // json-c's reading of a non-boolean: a non-empty string is true.
      {"delete_remote", "\"no\"", 0, "", [](Sync_Setting& s) { return s.IsRemoteDeleteEnabled(); }},
      {"sync_half_folder", "", 0, "", [](Sync_Setting& s) { return s.IsSyncHalfFolder(); }},
      {"sync_half_folder", "null", 0, "", [](Sync_Setting& s) { return !s.IsSyncHalfFolder(); }},
      {"sync_half_folder", "true", 0, "", [](Sync_Setting& s) { return s.IsSyncHalfFolder(); }},
      {"download_malware", "", 0, "", [](Sync_Setting& s) { return !s.bDownloadMalware; }},
      {"download_malware", "null", 0, "", [](Sync_Setting& s) { return !s.bDownloadMalware; }},
      {"version", "", 0, "", [](Sync_Setting& s) { return s.GetVersion() == 0; }},
      {"version", "\"7\"", 0, "", [](Sync_Setting& s) { return s.GetVersion() == 7; }},
      {"filter_extname", "", -22, "Load filter_extname error", nullptr},
      {"filter_extname", "null", -22, "Load filter_extname error", nullptr},
      {"filter_extname", "\"*.tmp\"", -22, "Load filter_extname error", nullptr},
      {"filter_extname", "[5, null, \"*.tmp\", \"*.tmp\", true]", 0, "",
       [](Sync_Setting& s) {
         // Array elements are read as strings: 5 becomes "5" and true becomes "true". The null
         // element is skipped and the repeated "*.tmp" merges in the set, so five elements leave
         // three entries.
         return s.listExExtendName == std::set<std::string>{"*.tmp", "5", "true"};
       }},
      {"user_def_extname", "", 0, "",
       [](Sync_Setting& s) { return s.listUserDefExtendName.empty(); }},
      {"user_def_extname", "{}", 0, "",
       [](Sync_Setting& s) { return s.listUserDefExtendName.empty(); }},
      {"filter_path", "", -22, "Load filter_path error", nullptr},
      {"filter_path", "{\"a\": 1}", -22, "Load filter_path error", nullptr},
      {"filter_path", "[]", 0, "", [](Sync_Setting& s) { return s.listExPath.empty(); }},
  };
  for (const Case& c : cases) {
    std::string str_case = c.str_key + "=" + (c.str_value.empty() ? "(absent)" : c.str_value);
    // A new object for each row keeps values loaded by one row from hiding a missing load in the
    // next.
    Sync_Setting s;
    JsonPtr conf(SettingsWith(c.str_key, c.str_value));
    StderrCapture cap;
    int iRet = s.SetJson(conf.p);
    std::string str_log = cap.Take();
    EXPECT_EQ(c.iResult, iRet) << str_case;
    // An empty str_log is a check too: the load must stay silent about errors, even in the
    // "size_limit" rows that return -22.
    if (c.str_log.empty()) {
      EXPECT_EQ(std::string::npos, str_log.find("Load ")) << str_case << "\n" << str_log;
      EXPECT_EQ(std::string::npos, str_log.find(" error")) << str_case << "\n" << str_log;
    } else {
      // The marker in front and the line end behind make this a match of the whole message, not of
      // a part of it.
      EXPECT_NE(std::string::npos, str_log.find("->\t" + c.str_log + "\n"))
          << str_case << "\n" << str_log;
    }
    // Rows with nullptr have no state to check, and calling an empty std::function would throw.
    if (c.fnCheck) {
      EXPECT_TRUE(c.fnCheck(s)) << str_case;
    }
  }
}

TEST(SyncSetting, DeleteSwitchesAreNotReadForADirectionThatIsOff) {
  Sync_Setting s;
  JsonPtr conf(json_tokener_parse(FullSettings().c_str()));
  // Adding a key that already exists replaces its value and releases the old one, so no delete is
  // needed first.
  json_object_object_add(conf.p, "download", json_object_new_boolean(false));
  json_object_object_add(conf.p, "upload", json_object_new_boolean(false));
  // Present and true, yet ignored; and absent would be no error either.
  ASSERT_EQ(0, s.SetJson(conf.p));
  EXPECT_FALSE(s.IsLocalDeleteEnabled());
  EXPECT_FALSE(s.IsRemoteDeleteEnabled());
  json_object_object_del(conf.p, "delete_local");
  json_object_object_del(conf.p, "delete_remote");
  // The first load left both switches false. Setting them to true by hand shows that the second
  // load actively clears them rather than leaving them as they were.
  s.bDeleteLocal = s.bDeleteRemote = true;
  ASSERT_EQ(0, s.SetJson(conf.p));
  EXPECT_FALSE(s.IsLocalDeleteEnabled());
  EXPECT_FALSE(s.IsRemoteDeleteEnabled());
  EXPECT_EQ(-22, s.SetJson(nullptr));
}

TEST(SyncSetting, NestedFilterPathsAreDroppedWithTheirLogLines) {
  Sync_Setting s;
  JsonPtr conf(SettingsWith("filter_path", "[\"/ab\", \"/a/b\", \"/a b\", \"/a\"]"));
  StderrCapture cap;
  ASSERT_EQ(0, s.SetJson(conf.p));
  // "/a/b" goes because it lies below "/a". "/ab" and "/a b" merely begin with the same characters
  // and stay; the slash after "/a" decides.
  EXPECT_EQ((std::set<std::string>{"/a", "/a b", "/ab"}), s.listExPath);
  std::vector<std::string> vFilter;
  for (const std::string& str_line : Lines(cap.Take())) {
    // Matches the "Sub Filter" lines as well, and leaves out whatever else the load logs.
    if (str_line.find("Filter ") != std::string::npos) vFilter.push_back(str_line);
  }
  // In the order of a std::set, "/a b" stands between "/a" and "/a/b", because a space sorts
  // before a slash. The nested path is still reported directly after its parent, so comparing just
  // neighbouring entries would not be enough.
  EXPECT_EQ((std::vector<std::string>{"Filter /a/", "Sub Filter /a/b/", "Filter /a b/",
                                      "Filter /ab/"}),
            vFilter);
}

TEST(SyncSetting, DeeplyNestedAndRepeatedFilterPathsCollapse) {
  Sync_Setting s;
  JsonPtr conf(SettingsWith("filter_path", "[\"/x/y/z\", \"/x/y\", \"/x\", \"/x\", \"/xy\"]"));
  StderrCapture cap;
  ASSERT_EQ(0, s.SetJson(conf.p));
  // "/x/y" and "/x/y/z" both fall to "/x", the repeated "/x" counts once, and "/xy" is a sibling
  // that stays.
  EXPECT_EQ((std::set<std::string>{"/x", "/xy"}), s.listExPath);
}

TEST(SyncSetting, LoadOfAMissingOrBadFileChangesNothing) {
  TempDir dir;
  testenv::WriteFile(dir / "bad", "{ \"local_root\": ");
  for (const std::string& str_path : {dir / "missing", dir / "bad"}) {
    Sync_Setting s;
    // A value other than the default, so that a load which reset the object before failing would
    // be noticed.
    s.iUploadLimit = 9;
    StderrCapture cap;
    EXPECT_EQ(-2, s.Load(str_path)) << str_path;
    // The failure is reported by the return value alone; nothing is logged for a missing or
    // unparsable file.
    EXPECT_EQ("", cap.Take()) << str_path;
    EXPECT_EQ(9, s.GetUploadLimit());
    EXPECT_EQ("", s.str_LocalRoot);
  }
}

TEST(SyncSetting, SaveWritesPrettyJsonInKeyOrderAndLoadsBack) {
  TempDir dir;
  Sync_Setting s;
  ASSERT_EQ(0, s.SetDefault(kU1));
  // Needs more than 32 bits: cut to 32 bits, 5368709120 would come back as 1073741824.
  s.iFileSizeLimit = 5368709120ull;
  s.iUploadLimit = 100;
  s.listExExtendName = {"~*", "*.tmp"};
  s.listExPath = {"/b", "/a"};
  std::string str_path = dir / "sync_setting";
  StderrCapture cap;
  ASSERT_EQ(0, s.Save(str_path));
  std::string str_log = cap.Take();
  std::string str_file = testenv::ReadFile(str_path);

  const char* apszKeys[] = {"local_root", "local_root_path", "size_limit", "upload_limit",
                            "download_limit", "upload", "download", "delete_local",
                            "delete_remote", "sync_half_folder", "download_malware", "version",
                            "filter_extname", "user_def_extname", "filter_path"};
  size_t iLast = 0;
  for (const char* pszKey : apszKeys) {
    // The line break and two spaces require the indented layout. The closing quote and colon keep
    // "upload" from matching "upload_limit" and "local_root" from matching "local_root_path".
    size_t iPos = str_file.find(std::string("\n  \"") + pszKey + "\":");
    ASSERT_NE(std::string::npos, iPos) << pszKey << "\n" << str_file;
    // Holds for the first key too, since the opening brace puts its line break at position 1,
    // above the starting 0.
    EXPECT_GT(iPos, iLast) << pszKey;
    iLast = iPos;
  }
  EXPECT_NE(std::string::npos, str_file.find("\"size_limit\":5368709120,"));
  EXPECT_NE(std::string::npos, str_file.find("\"delete_local\":false,"));
  EXPECT_NE(std::string::npos, str_file.find("\"delete_remote\":false,"));
  EXPECT_NE(std::string::npos, str_file.find("\"version\":0,"));
  // The saved text is also the log line.
  EXPECT_NE(std::string::npos, str_log.find("->\t" + str_file + "\n"));

  Sync_Setting back;
  ASSERT_EQ(0, back.Load(str_path));
  EXPECT_EQ(s.str_LocalRoot, back.str_LocalRoot);
  EXPECT_STREQ(s.GetLocalRoot(), back.GetLocalRoot());
  EXPECT_EQ(5368709120ull, back.GetFileSizeLimit());
  EXPECT_EQ(100, back.GetUploadLimit());
  EXPECT_EQ(s.listExExtendName, back.listExExtendName);
  EXPECT_EQ(s.listExPath, back.listExPath);
  EXPECT_FALSE(back.IsSyncHalfFolder());
  EXPECT_FALSE(back.IsLocalDeleteEnabled());
}

TEST(SyncSetting, SaveOfAnObjectWithoutRootsTouchesNoFile) {
  TempDir dir;
  std::string str_path = dir / "sync_setting";
  testenv::WriteFile(str_path, "old");
  Sync_Setting s;
  StderrCapture cap;
  EXPECT_EQ(-22, s.Save(str_path));
  std::vector<std::string> vLines = Lines(cap.Take());
  EXPECT_EQ((std::vector<std::string>{"Null param", "Get Json Error"}), vLines);
  // The refusal comes before the file is opened for writing, so the old content survives.
  EXPECT_EQ("old", testenv::ReadFile(str_path));
  EXPECT_EQ(-22, s.Save(""));

  JsonPtr placeholder(json_object_new_object());
  // Starts non-null so that a GetJson which left the pointer alone on failure would be caught. The
  // object itself stays owned by placeholder, so overwriting this pointer loses nothing.
  json_object* pOut = placeholder.p;  // must be overwritten with null
  EXPECT_EQ(-22, s.GetJson(&pOut));
  EXPECT_EQ(nullptr, pOut);
  EXPECT_EQ(-22, s.GetJson(nullptr));

  ASSERT_EQ(0, s.SetDefault(kU1));
  // With roots set the JSON can be built, so this failure comes from writing into a directory that
  // does not exist, and it has its own code, -1 instead of -22.
  EXPECT_EQ(-1, s.Save(dir / "missing/sync_setting"));
}

TEST(SyncSetting, SetDefaultSetsOnlyTheRootsAndVersion) {
  SKIP_WITHOUT_TEST_LAYOUT();
  Sync_Setting s;
  // These fields get values other than their defaults, so the checks below can tell a field that
  // was reset (version, 5 to 0) from one left alone (upload limit, still 7).
  s.iUploadLimit = 7;
  s.bEnableUpload = false;
  s.listExPath = {"/x"};
  s.iVersion = 5;
  ASSERT_EQ(0, s.SetDefault(kU1));
  EXPECT_EQ(kVirtualRoot, s.str_LocalRoot);
  EXPECT_EQ(kAbsRoot, s.GetLocalRoot());
  EXPECT_EQ(0, s.GetVersion());
  EXPECT_EQ(7, s.GetUploadLimit());
  EXPECT_FALSE(s.IsUploadEnabled());
  EXPECT_EQ(std::set<std::string>{"/x"}, s.listExPath);

  json_object* pOut = nullptr;
  ASSERT_EQ(0, s.GetJson(&pOut));
  json_object* pRoot = nullptr;
  // pRoot is borrowed from pOut, so only pOut is released, and only after the string of pRoot has
  // been read.
  ASSERT_TRUE(json_object_object_get_ex(pOut, "local_root", &pRoot));
  EXPECT_EQ(kVirtualRoot, json_object_get_string(pRoot));
  json_object_put(pOut);

  Sync_Setting unknown;
  StderrCapture cap;
  EXPECT_EQ(-22, unknown.SetDefault(testenv::kUnknownUser));
  EXPECT_NE(std::string::npos,
            cap.Take().find(std::string("->\tGet Get_Share_Path_Adv ") + testenv::kUnknownUser +
                            " error\n"));
  // A failed SetDefault leaves no half-set root behind.
  EXPECT_EQ("", unknown.str_LocalRoot);
}

TEST(SyncSetting, FailedLoadThenSetDefaultKeepsWhatWasLoaded) {
  TempDir dir;
  JsonPtr conf(SettingsWith("size_limit", ""));
  // Together with the missing "size_limit", this shows the order of reading: "sync_half_folder"
  // comes before the failing key and takes effect, while the file's upload limit of 30 comes after
  // it and is not reached.
  json_object_object_del(conf.p, "sync_half_folder");
  json_object_to_file((dir / "sync_setting").c_str(), conf.p);
  Sync_Setting s;
  StderrCapture cap;
  EXPECT_EQ(-22, s.Load(dir / "sync_setting"));
  EXPECT_EQ(std::string::npos, cap.Take().find("error"));
  ASSERT_EQ(0, s.SetDefault(kU1));
  EXPECT_TRUE(s.IsSyncHalfFolder());  // set before the failing key (absent means on)
  EXPECT_EQ(0, s.GetUploadLimit());   // after it: untouched
}

// A star counts only at the ends of a pattern: leading means the name ends with the rest, trailing
// means it begins with it, both mean it contains it. Elsewhere a star is a plain character, so
// "*a*b" matches "xa*b" but not "ab". A pattern with no star at either end matches nothing, not
// even itself, and nor does a lone "*", whereas "**" contains the empty text and matches any name.
// Case matters.
TEST(SyncSetting, NamePatterns) {
  struct Case {
    std::string str_pattern;
    std::vector<std::string> vExcluded;
    std::vector<std::string> vKept;
  } cases[] = {
      {"*.tmp", {"a.tmp", ".tmp"}, {"a.TMP", "tmp", "a.tmpx"}},
      {"~*", {"~lock", "~"}, {"lock~", ""}},
      {"*cache*", {"mycache1", "cache"}, {"cach", "CACHE"}},
      {"**", {"anything", ""}, {}},
      {"*", {}, {"anything", "", "*"}},
      {"", {}, {"anything", ""}},
      {"a*b", {}, {"a*b", "ab", "axb"}},
      {"*a*b", {"xa*b", "a*b"}, {"ab", "xa*bx"}},
  };
  for (const Case& c : cases) {
    Sync_Setting s;
    s.listExExtendName = {c.str_pattern};
    s.listUserDefExtendName = {"*"};  // never applied
    StderrCapture cap;
    for (const std::string& str_name : c.vExcluded) {
      EXPECT_TRUE(s.CheckExcludeName(str_name)) << c.str_pattern << " / " << str_name;
    }
    for (const std::string& str_name : c.vKept) {
      EXPECT_FALSE(s.CheckExcludeName(str_name)) << c.str_pattern << " / " << str_name;
    }
  }
  Sync_Setting s;
  s.listExExtendName = {"*.tmp", "~*"};
  StderrCapture cap;
  // The name fits both patterns, yet one line is logged: the first match settles it.
  EXPECT_TRUE(s.CheckExcludeName("~a.tmp"));
  EXPECT_EQ((std::vector<std::string>{"Exclude ~a.tmp"}), Lines(cap.Take()));
}

// The rows fit one rule: the path plus a slash must begin with the entry plus a slash. "/Photos2/"
// does not begin with "/Photos/", so it is kept. An entry "/Photos/" turns into "/Photos//" and
// matches neither row, while an empty entry turns into "/" and matches both. The entry "/" becomes
// "//", which fits the root alone.
TEST(SyncSetting, PathRule) {
  struct Case {
    std::string str_entry;
    std::string str_path;
    bool bExcluded;
  } cases[] = {
      {"/Photos", "/Photos", true},
      {"/Photos", "/Photos/x/a.jpg", true},
      {"/Photos", "/Photos2", false},
      {"/Photos", "/photos", false},
      {"/Photos", "/", false},
      {"/A/B", "/A", false},
      {"/", "/", true},
      {"/", "/x", false},
      {"/Photos/", "/Photos", false},
      {"/Photos/", "/Photos/x", false},
      {"", "/anything", true},
      {"", "/", true},
  };
  for (const Case& c : cases) {
    Sync_Setting s;
    s.listExPath = {c.str_entry};
    StderrCapture cap;
    EXPECT_EQ(c.bExcluded, s.CheckExcludePath(c.str_path)) << c.str_entry << " / " << c.str_path;
  }
  Sync_Setting s;
  s.listExPath = {"/Photos"};
  StderrCapture cap;
  EXPECT_TRUE(s.CheckExcludePath("/Photos"));
  EXPECT_EQ((std::vector<std::string>{"Exclude /Photos/"}), Lines(cap.Take()));
}

// Works in the opposite direction to the path rule: a folder is excluded when an entry is that
// folder or lies below it. With the entry "/A/B", the folders "/A" and "/A/B" and the root,
// written "/" or "", are excluded, while "/A/B/x" is not. A trailing slash, as in "/A/", prevents
// the match.
TEST(SyncSetting, HalfFolderRule) {
  struct Case {
    std::string str_path;
    bool bExcluded;
  } cases[] = {
      {"/", true},  {"", true},        {"/A", true},  {"/A/B", true},
      {"/A/B/x", false}, {"/A/Bx", false}, {"/B", false}, {"/A/", false},
  };
  for (const Case& c : cases) {
    Sync_Setting s;
    s.listExPath = {"/A/B"};
    StderrCapture cap;
    EXPECT_EQ(c.bExcluded, s.CheckExcludeHalfPath(c.str_path)) << c.str_path;
    // Turning the switch on disables the rule, so the same paths are kept although the entry is
    // still there.
    s.bSyncHalfFolder = true;
    EXPECT_FALSE(s.CheckExcludeHalfPath(c.str_path)) << c.str_path;
  }
  Sync_Setting empty;
  // Without entries there is nothing to be a parent of, so even the root is kept.
  EXPECT_FALSE(empty.CheckExcludeHalfPath("/"));
  Sync_Setting s;
  s.listExPath = {"/A/B"};
  StderrCapture cap;
  EXPECT_TRUE(s.CheckExcludeHalfPath("/A"));
  EXPECT_EQ((std::vector<std::string>{"Exclude /A/"}), Lines(cap.Take()));
}

// The one decision the web CGI's restart and the daemon's settings watcher share: every setting
// the sync reads asks for a restart, the two limits (applied live) and the stored-only keys not.
TEST(SyncSetting, RestartIsNeededForEverySettingTheSyncReadsButTheLimits) {
  // Each fnChange must leave the field different from base, as 7 does against a size limit of 0,
  // or its row would test nothing. pszKey serves just to name the row in a failure.
  struct Case {
    const char* pszKey;
    std::function<void(Sync_Setting&)> fnChange;
    bool bRestart;
  } cases[] = {
      {"local_root", [](Sync_Setting& s) { s.str_LocalRoot += "/x"; }, true},
      {"local_root_path", [](Sync_Setting& s) { s.str_LocalPath += "/x"; }, true},
      {"download", [](Sync_Setting& s) { s.bEnableDownload = !s.bEnableDownload; }, true},
      {"upload", [](Sync_Setting& s) { s.bEnableUpload = !s.bEnableUpload; }, true},
      {"delete_local", [](Sync_Setting& s) { s.bDeleteLocal = !s.bDeleteLocal; }, true},
      {"delete_remote", [](Sync_Setting& s) { s.bDeleteRemote = !s.bDeleteRemote; }, true},
      {"size_limit", [](Sync_Setting& s) { s.iFileSizeLimit = 7; }, true},
      {"filter_extname", [](Sync_Setting& s) { s.listExExtendName.insert("*.tmp"); }, true},
      {"filter_path", [](Sync_Setting& s) { s.listExPath.insert("/A"); }, true},
      {"download_malware", [](Sync_Setting& s) { s.bDownloadMalware = !s.bDownloadMalware; }, true},
      {"sync_half_folder", [](Sync_Setting& s) { s.bSyncHalfFolder = !s.bSyncHalfFolder; }, true},
      {"upload_limit", [](Sync_Setting& s) { s.iUploadLimit = 100; }, false},
      {"download_limit", [](Sync_Setting& s) { s.iDownloadLimit = 100; }, false},
      {"version", [](Sync_Setting& s) { s.iVersion = 3; }, false},
      {"user_def_extname", [](Sync_Setting& s) { s.listUserDefExtendName.insert("*.x"); }, false},
  };
  Sync_Setting base;
  base.str_LocalRoot = "/homes/u/GoogleDrive";
  base.str_LocalPath = "/home/u/GoogleDrive";
  EXPECT_FALSE(base.NeedsRestartFor(base));
  for (const Case& c : cases) {
    Sync_Setting newer = base;
    c.fnChange(newer);
    EXPECT_EQ(c.bRestart, base.NeedsRestartFor(newer)) << c.pszKey;
    // Asked the other way round as well, so undoing a change, such as removing a filter entry,
    // needs the same decision as making it.
    EXPECT_EQ(c.bRestart, newer.NeedsRestartFor(base)) << c.pszKey;
  }
}
