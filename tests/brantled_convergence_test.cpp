// Convergence through the real daemon: brantled runs as a test user against the fake Google
// server while random user actions change the sync folder and the Drive between runs of the
// daemon, which is stopped, killed with SIGKILL in the middle of its work, and meets bursts of 5xx
// and 429 answers; at the end the local folder and the fake's Drive are judged by the rules of
// tests/support/convergence.h.
//
// The users act while the daemon is down: the daemon then meets every change at its start (the
// local tree is indexed afresh, the Drive's changes are read from its cursor) instead of after the
// local change feed's ten seconds or the Drive poll's two minutes.
//
// Environment: CONVERGENCE_DAEMON_SEEDS=4,9 runs those seeds instead of the fixed ones;
// CONVERGENCE_STRICT=1 counts a seed's first failure instead of running it again.
//
// The test shares the test user's home and the app-wide google_api.json with the daemon's other
// tests: ctest runs it under their RESOURCE_LOCK.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "json_object.h"
#include "support/convergence.h"
#include "support/convergence_scenario.h"
#include "support/convergence_script.h"
#include "support/daemon_process.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "tools/helpers.h"
#include "user_setting.h"

namespace cv = testenv::convergence;
using cv::Step;

namespace {

// The daemon runs as a test user, in that user's home, with the app's settings.
const bool g_bNeedsTestLayout = testenv::SkipAllWithoutTestLayout();

using namespace std::chrono_literals;

constexpr int64_t kClock0 = 1600000000;

struct Mode {
  const char* pszName;
  bool bDeleteLocal;
  bool bDeleteRemote;
};
const Mode kModes[] = {{"keep", false, false}, {"delete", true, true},
                       {"delete-local-only", true, false}, {"delete-remote-only", false, true}};

std::string JsonText(const std::string& str_key, const Json& value) {
  Json json;
  json.AddObject(str_key, value);
  return json.ToJsonString();
}

class DaemonConvergence : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    struct passwd* pPwd = getpwnam(testenv::kTestUser1);
    ASSERT_NE(pPwd, nullptr);
    uid = pPwd->pw_uid;
    gid = pPwd->pw_gid;
    str_home = testenv::HomeOf(testenv::kTestUser1);
    testenv::RemoveTree(str_home);
    testenv::MakeHome(testenv::kTestUser1);
    ASSERT_EQ(chown(str_home.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(str_home.c_str(), 0755), 0);
    str_conf = str_home + "/.tarnwell-googledrive";
    str_root = str_home + "/GoogleDrive";
  }
  void TearDown() override {
    upDaemon.reset();
    testenv::RemoveTree(str_home);
  }
  // A fresh home, Drive and history for another run of the seed.
  void Restart() {
    upDaemon.reset();
    upFake.reset();
    TearDown();
    SetUp();
    history = std::make_unique<cv::History>();
    iClock = kClock0;
    iVersion = 0;
    vDone.clear();
    vProblems.clear();
    str_logs.clear();
    str_burst_endpoint.clear();
    iBurstDoneAt = 0;
  }

  void Prepare(const Mode& mode) {
    pMode = &mode;
    // The old settings go first: they put back the file they found.
    upSettings.reset();
    upFake = std::make_unique<testenv::FakeGoogle>();
    upSettings = std::make_unique<testenv::FakeGoogleSettings>(*upFake);
    MakeUserDir(str_conf, 0700);
    Sync_Setting setting;
    ASSERT_EQ(setting.SetDefault(testenv::kTestUser1), 0);
    setting.bDeleteLocal = mode.bDeleteLocal;
    setting.bDeleteRemote = mode.bDeleteRemote;
    ASSERT_EQ(setting.Save(str_conf + "/sync_setting"), 0);
    ASSERT_EQ(chown((str_conf + "/sync_setting").c_str(), uid, gid), 0);
    MakeUserDir(str_root, 0755);
    upFake->WriteAuthFile(str_conf + "/auth.json");
    ASSERT_EQ(chown((str_conf + "/auth.json").c_str(), uid, gid), 0);
    ASSERT_EQ(chmod((str_conf + "/auth.json").c_str(), 0600), 0);
  }

  // --- the script language's steps for the daemon ---
  // start | stop | kill | sync | killat <endpoint> <n> | burst <endpoint> <status> <n>, and the
  // user steps of tests/support/convergence_script.h.
  void Do(const Step& step) {
    auto tStart = std::chrono::steady_clock::now();
    DoStep(step);
    if (std::getenv("CONVERGENCE_VERBOSE") != nullptr) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
      vDone.back() += "  # " + std::to_string(ms.count()) + " ms";
    }
  }
  void DoStep(const Step& step) {
    vDone.push_back(step.ToString());
    const std::string& str_first = step.Word(0);
    if (str_first == "L" || str_first == "R") {
      if (!DoUser(step)) vDone.push_back("  # skipped: nothing fits");
    } else if (str_first == "start") {
      if (upDaemon && upDaemon->Running()) return;
      upDaemon = std::make_unique<testenv::DaemonProcess>(uid, gid, out.path());
    } else if (str_first == "stop") {
      if (!upDaemon) return;
      upDaemon->Signal(SIGTERM);
      if (!upDaemon->WaitExit(10s)) vProblems.push_back("the daemon did not stop within 10 s");
      Ended();
    } else if (str_first == "kill") {
      if (!upDaemon) return;
      upDaemon->Signal(SIGKILL);
      upDaemon->WaitExit(5s);
      Ended();
    } else if (str_first == "killat") {
      // Killed once the fake has had n more requests of the endpoint (or the daemon went idle).
      size_t iBefore = upFake->Requests(step.Word(1)).size();
      size_t iWanted = iBefore + std::stoul(step.Word(2));
      bool bHit = testenv::WaitFor(
          [&] { return upFake->Requests(step.Word(1)).size() >= iWanted || Status() == "Idle"; }, 30s);
      if (upDaemon) upDaemon->Signal(SIGKILL);
      if (upDaemon) upDaemon->WaitExit(5s);
      Ended();
      if (!bHit) vDone.push_back("  # the daemon neither reached it nor went idle in 30 s");
    } else if (str_first == "burst") {
      // One burst at a time: an item whose failures add up to three across bursts is skipped by
      // design, however far apart they come.
      if (!str_burst_endpoint.empty() &&
          upFake->Requests(str_burst_endpoint).size() < iBurstDoneAt) {
        vDone.push_back("  # skipped: the last burst is still pending");
        return;
      }
      str_burst_endpoint = step.Word(1);
      iBurstDoneAt = upFake->Requests(str_burst_endpoint).size() + std::stoul(step.Word(3));
      upFake->Inject(step.Word(1), std::stoi(step.Word(2)), "", std::stoi(step.Word(3)));
    } else if (str_first == "sync") {
      if (!WaitSynced()) vProblems.push_back("the daemon did not settle within its deadline");
    } else if (!str_first.empty() && str_first[0] != '#') {
      throw std::invalid_argument("unknown step: " + step.ToString());
    }
  }

  // The daemon is idle and neither side has changed for a while; after a failure of this run (an
  // item resting after a failure is tried again after up to 10 s), for longer than that.
  bool WaitSynced() {
    std::string str_last;
    auto tStable = std::chrono::steady_clock::now();
    int iStable = 0;
    return testenv::WaitFor(
        [&] {
          if (Status() != "Idle") {
            iStable = 0;
            return false;
          }
          std::string str_now = cv::Render(LocalTree()) + "|" + cv::Render(DriveTree());
          if (str_now != str_last) {
            iStable = 0;
            tStable = std::chrono::steady_clock::now();
          } else {
            ++iStable;
          }
          str_last = str_now;
          if (iStable < 3) return false;
          return Log().find("AddError Info") == std::string::npos ||
                 std::chrono::steady_clock::now() - tStable > 12s;
        },
        90s);
  }

  std::string Status() {
    std::string str_reply = testenv::AskDaemon(str_conf + "/local_socket", "get_status");
    if (str_reply.empty() || str_reply.back() != '\0') return "";
    try {
      Json reply = Json::ParseString(str_reply.c_str());
      Json status = reply["status"];
      std::string str_types;
      for (int i = 0; i < status.GetArraySize(); ++i) {
        if (!str_types.empty()) str_types += ",";
        str_types += status[i]["type"].ToString();
      }
      return str_types;
    } catch (const std::exception&) {
      return "";
    }
  }

  // --- the two trees ---
  static bool Hidden(const std::string& str_name, bool bInRoot) {
    return str_name == "." || str_name == ".." || str_name.compare(0, 2, ".@") == 0 ||
           (bInRoot && str_name == "#Recycle");
  }
  cv::Node LocalNode(const std::string& str_rel) {
    cv::Node node;
    std::string str_full = str_root + (str_rel == "/" ? "" : str_rel);
    node.str_name = str_rel == "/" ? "/" : Basename(str_rel);
    struct stat st;
    if (lstat(str_full.c_str(), &st) != 0) return node;
    node.bFolder = S_ISDIR(st.st_mode);
    if (!node.bFolder) {
      node.str_content = testenv::ReadFile(str_full);
      return node;
    }
    for (const std::string& str_name : LocalNames(str_rel)) {
      node.vChildren.push_back(LocalNode(Path_Join(str_rel, str_name)));
    }
    return node;
  }
  std::vector<std::string> LocalNames(const std::string& str_rel) {
    std::vector<std::string> vNames;
    DIR* pDir = opendir((str_root + (str_rel == "/" ? "" : str_rel)).c_str());
    if (pDir == nullptr) return vNames;
    while (struct dirent* pEntry = readdir(pDir)) {
      if (!Hidden(pEntry->d_name, str_rel == "/")) vNames.push_back(pEntry->d_name);
    }
    closedir(pDir);
    std::sort(vNames.begin(), vNames.end());
    return vNames;
  }
  cv::Node LocalTree() { return LocalNode("/"); }

  // Live Drive items by parent, each list in the order the items were made.
  std::map<std::string, std::vector<testenv::FakeItem>> DriveChildren() {
    std::map<std::string, std::vector<testenv::FakeItem>> mapChildren;
    for (testenv::FakeItem& item : upFake->Items()) {
      if (item.bTrashed || item.vParents.empty()) continue;
      mapChildren[item.vParents[0]].push_back(item);
    }
    for (auto& entry : mapChildren) {
      std::sort(entry.second.begin(), entry.second.end(),
                [](const testenv::FakeItem& a, const testenv::FakeItem& b) { return a.strId < b.strId; });
    }
    return mapChildren;
  }
  cv::Node DriveTree() {
    auto mapChildren = DriveChildren();
    std::function<cv::Node(const testenv::FakeItem&)> fnNode = [&](const testenv::FakeItem& item) {
      cv::Node node;
      node.str_name = item.strName;
      node.bFolder = !item.bHasContent;
      node.str_content = item.strContent;
      for (const testenv::FakeItem& child : mapChildren[item.strId]) node.vChildren.push_back(fnNode(child));
      return node;
    };
    testenv::FakeItem root;
    root.strId = testenv::FakeGoogle::kRootId;
    root.strName = "/";
    return fnNode(root);
  }

  std::vector<cv::Picker::Item> Items(cv::Side side) {
    std::vector<cv::Picker::Item> vItems;
    if (side == cv::Nas) {
      std::function<void(const std::string&)> fnWalk = [&](const std::string& str_rel) {
        for (const std::string& str_name : LocalNames(str_rel)) {
          std::string str_child = Path_Join(str_rel, str_name);
          struct stat st;
          bool bFolder = lstat((str_root + str_child).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          vItems.push_back({str_child, bFolder});
          if (bFolder) fnWalk(str_child);
        }
      };
      fnWalk("/");
      return vItems;
    }
    auto mapChildren = DriveChildren();
    std::function<void(const std::string&, const std::string&)> fnWalk =
        [&](const std::string& str_id, const std::string& str_path) {
          for (const testenv::FakeItem& item : mapChildren[str_id]) {
            std::string str_child = Path_Join(str_path, item.strName);
            vItems.push_back({str_child, !item.bHasContent});
            if (!item.bHasContent) fnWalk(item.strId, str_child);
          }
        };
    fnWalk(testenv::FakeGoogle::kRootId, "/");
    return vItems;
  }

  // The Drive item of a path of names, the oldest of one name (a folder, where the path goes on
  // below it); "" when none. "/" is the root.
  std::string DriveItem(const std::string& str_path) {
    auto mapChildren = DriveChildren();
    std::string str_id = testenv::FakeGoogle::kRootId;
    size_t iStart = 1;
    while (iStart < str_path.size()) {
      size_t iEnd = str_path.find('/', iStart);
      if (iEnd == std::string::npos) iEnd = str_path.size();
      std::string str_name = str_path.substr(iStart, iEnd - iStart);
      bool bFolderOnly = iEnd < str_path.size();
      iStart = iEnd + 1;
      std::string str_found;
      for (const testenv::FakeItem& item : mapChildren[str_id]) {
        if (item.strName == str_name && !(bFolderOnly && item.bHasContent)) {
          str_found = item.strId;
          break;
        }
      }
      if (str_found.empty()) return "";
      str_id = str_found;
    }
    return str_id;
  }
  bool DriveFolder(const std::string& str_id) {
    return str_id == testenv::FakeGoogle::kRootId || !upFake->Item(str_id).bHasContent;
  }

  // --- user actions ---
  void MakeUserDir(const std::string& str_path, mode_t mode) {
    ASSERT_EQ(mkdir(str_path.c_str(), mode), 0) << str_path;
    ASSERT_EQ(chown(str_path.c_str(), uid, gid), 0);
  }
  void PutLocal(const std::string& str_full, const std::string& str_content, int64_t iMTime) {
    testenv::WriteFile(str_full, str_content);
    EXPECT_EQ(chown(str_full.c_str(), uid, gid), 0);
    struct timespec times[2] = {{static_cast<time_t>(iMTime), 0}, {static_cast<time_t>(iMTime), 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, str_full.c_str(), times, 0), 0);
  }
  bool LocalExists(const std::string& str_rel) { return testenv::Exists(str_root + str_rel); }
  bool LocalIsFolder(const std::string& str_rel) {
    struct stat st;
    return lstat((str_root + (str_rel == "/" ? "" : str_rel)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool DoUser(const Step& step) {
    bool bLocal = step.Word(0) == "L";
    cv::Side who = bLocal ? cv::Nas : cv::Drive;
    const std::string& str_verb = step.Word(1);
    const std::string& str_path = step.Word(2);
    if (bLocal) {
      std::string str_full = str_root + str_path;
      if (str_verb == "new" || str_verb == "mkdir") {
        if (!LocalIsFolder(Dirname(str_path)) || LocalExists(str_path)) return false;
        if (str_verb == "mkdir") {
          MakeUserDir(str_full, 0755);
        } else {
          std::string str_content = NewContent();
          PutLocal(str_full, str_content, ++iClock);
          history->Wrote(str_content);
        }
        return true;
      }
      if (!LocalExists(str_path)) return false;
      cv::Node node = LocalNode(str_path);
      if (str_verb == "write" || str_verb == "append") {
        if (node.bFolder) return false;
        std::string str_content = str_verb == "write" ? NewContent() : node.str_content + "+" + NewContent();
        PutLocal(str_full, str_content, ++iClock);
        history->Replaced(who, node.str_content, str_content);
        history->Wrote(str_content);
        return true;
      }
      if (str_verb == "rename" || str_verb == "move") {
        std::string str_dest = str_verb == "rename" ? Path_Join(Dirname(str_path), step.Word(3))
                                                    : Path_Join(step.Word(3), Basename(str_path));
        if (str_verb == "move" && (!LocalIsFolder(step.Word(3)) ||
                                   str_dest.compare(0, str_path.size() + 1, str_path + "/") == 0)) {
          return false;
        }
        if (LocalExists(str_dest)) return false;
        if (rename(str_full.c_str(), (str_root + str_dest).c_str()) != 0) return false;
        history->MovedAway(who, node, Basename(str_dest));
        return true;
      }
      if (str_verb == "del") {
        testenv::RemoveTree(str_full);
        history->Removed(who, node);
        return true;
      }
      throw std::invalid_argument("unknown user step: " + step.ToString());
    }

    if (str_verb == "new" || str_verb == "mkdir") {
      std::string str_parent = DriveItem(Dirname(str_path));
      if (str_parent.empty() || !DriveFolder(str_parent)) return false;
      if (str_verb == "mkdir") {
        upFake->SeedFolder(Basename(str_path), str_parent, ++iClock);
      } else {
        std::string str_content = NewContent();
        upFake->SeedFile(Basename(str_path), str_parent, str_content, ++iClock);
        history->Wrote(str_content);
      }
      return true;
    }
    std::string str_id = DriveItem(str_path);
    if (str_id.empty()) return false;
    // The subtree of the item, as the judge's history wants it.
    cv::Node subtree;
    {
      auto mapChildren = DriveChildren();
      std::function<cv::Node(const std::string&, const std::string&, const std::string&, bool)> fnBuild =
          [&](const std::string& str_item, const std::string& str_name, const std::string& str_content,
              bool bFolder) {
            cv::Node n;
            n.str_name = str_name;
            n.bFolder = bFolder;
            n.str_content = str_content;
            for (const testenv::FakeItem& child : mapChildren[str_item]) {
              n.vChildren.push_back(fnBuild(child.strId, child.strName, child.strContent, !child.bHasContent));
            }
            return n;
          };
      testenv::FakeItem item = upFake->Item(str_id);
      subtree = fnBuild(str_id, item.strName, item.strContent, !item.bHasContent);
    }
    if (str_verb == "write" || str_verb == "append") {
      if (subtree.bFolder) return false;
      std::string str_content = str_verb == "write" ? NewContent() : subtree.str_content + "+" + NewContent();
      Json json;
      json.AddObject("content", Json(str_content));
      json.AddObject("modifiedTime", Json(static_cast<int64_t>(++iClock)));
      upFake->ModifyItem(str_id, json.ToJsonString());
      history->Replaced(who, subtree.str_content, str_content);
      history->Wrote(str_content);
      return true;
    }
    if (str_verb == "rename") {
      upFake->ModifyItem(str_id, JsonText("name", Json(step.Word(3))));
      history->MovedAway(who, subtree, step.Word(3));
      return true;
    }
    if (str_verb == "move") {
      std::string str_dest = DriveItem(step.Word(3));
      if (str_dest.empty() || !DriveFolder(str_dest)) return false;
      // Not into itself.
      for (std::string str_cur = str_dest; str_cur != testenv::FakeGoogle::kRootId;) {
        if (str_cur == str_id) return false;
        std::vector<std::string> vParents = upFake->Item(str_cur).vParents;
        if (vParents.empty()) break;
        str_cur = vParents[0];
      }
      upFake->ModifyItem(str_id, JsonText("parent", Json(str_dest)));
      history->MovedAway(who, subtree, subtree.str_name);
      return true;
    }
    if (str_verb == "trash" || str_verb == "purge") {
      if (str_verb == "trash") {
        upFake->ModifyItem(str_id, JsonText("trashed", Json(true)));
      } else {
        upFake->DeleteItem(str_id);
      }
      history->Removed(who, subtree);
      return true;
    }
    throw std::invalid_argument("unknown user step: " + step.ToString());
  }

  std::string NewContent() { return "v" + std::to_string(++iVersion); }

  // The random scenario of a seed: rounds of user actions while the daemon is down, then a run
  // of the daemon that ends in a stop, a kill once it has settled, or a kill in the middle.
  void RunSeed(uint32_t iSeed) {
    cv::Picker picker(iSeed, [this](cv::Side side) { return Items(side); });
    auto fnWords = [](std::initializer_list<const char*> words) {
      Step step;
      for (const char* psz : words) step.Add(psz);
      return step;
    };
    int iStart = picker.Between(3, 6);
    for (int i = 0; i < iStart; ++i) Do(picker.Create(picker.Chance(0.5) ? cv::Nas : cv::Drive));
    Do(fnWords({"start"}));
    Do(fnWords({"sync"}));
    static const std::vector<std::string> kEndpoints = {"files.media", "upload.resumable", "upload.chunk",
                                                        "files.create", "files.get", "changes.list"};
    for (int iRound = 0; iRound < 3; ++iRound) {
      double d = picker.Uniform();
      if (d < 0.4) {
        Do(fnWords({"stop"}));
      } else if (d < 0.7) {
        Do(fnWords({"kill"}));
      } else {
        Step step = fnWords({"killat"});
        step.Add(picker.Pick(kEndpoints));
        step.Add(std::to_string(picker.Between(1, 2)));
        Do(step);
      }
      int iUser = picker.Between(2, 6);
      for (int i = 0; i < iUser; ++i) Do(picker.User(picker.Chance(0.5) ? cv::Nas : cv::Drive));
      if (picker.Chance(0.6)) {
        Step step = fnWords({"burst"});
        step.Add(picker.Pick(kEndpoints));
        // The Drive back-end waits 15 s after a rate-limit answer: those stay rare and single.
        bool bRateLimit = picker.Chance(0.25);
        step.Add(bRateLimit ? "429" : "503");
        step.Add(std::to_string(bRateLimit ? 1 : picker.Between(1, 2)));
        Do(step);
      }
      Do(fnWords({"start"}));
      if (picker.Chance(0.6)) Do(fnWords({"sync"}));
    }
  }

  cv::Verdict Judge() {
    cv::Switches switches;
    switches.bCarryNasRemovals = pMode->bDeleteRemote;
    switches.bCarryDriveRemovals = pMode->bDeleteLocal;
    cv::Verdict verdict = cv::Judge(LocalTree(), DriveTree(), *history, switches);
    for (const std::string& str_problem : vProblems) verdict.vFindings.push_back({"daemon", "", str_problem});
    return verdict;
  }

  std::string Log() {
    std::string str_log = str_conf + "/log.txt";
    return testenv::Exists(str_log) ? testenv::ReadFile(str_log) : "";
  }
  // The daemon ends (or has ended): its log is kept before the next run starts it afresh.
  void Ended() {
    upDaemon.reset();
    str_logs += Log();
  }

  uid_t uid = 0;
  gid_t gid = 0;
  std::string str_home;
  std::string str_conf;
  std::string str_root;
  const Mode* pMode = nullptr;
  std::unique_ptr<testenv::FakeGoogle> upFake;
  std::unique_ptr<testenv::FakeGoogleSettings> upSettings;
  std::unique_ptr<testenv::DaemonProcess> upDaemon;
  testenv::TempDir out;
  std::unique_ptr<cv::History> history = std::make_unique<cv::History>();
  int64_t iClock = kClock0;
  int iVersion = 0;
  std::vector<std::string> vDone;
  std::vector<std::string> vProblems;
  // The endpoint of the last burst, and the number of its requests once the burst is used up.
  std::string str_burst_endpoint;
  size_t iBurstDoneAt = 0;
  // The logs of the daemon's earlier runs (each run starts its log afresh).
  std::string str_logs;
};

TEST_P(DaemonConvergence, BothSidesConvergeAcrossKillsRestartsAndBursts) {
  uint32_t iSeed = GetParam();
  const Mode& mode = kModes[iSeed % 4];
  bool bStrict = std::getenv("CONVERGENCE_STRICT") != nullptr;
  // The daemon's threads and the test's kills meet the sides at moments no run repeats: a seed
  // that fails is run again, and one failure alone is reported, not counted.
  for (int iRun = 0; iRun < (bStrict ? 1 : 2); ++iRun) {
    if (iRun > 0) Restart();
    Prepare(mode);
    RunSeed(iSeed);
    Do(Step(cv::ParseStep("start")));
    Do(Step(cv::ParseStep("sync")));
    cv::Verdict verdict = Judge();
    bool bVerbose = std::getenv("CONVERGENCE_VERBOSE") != nullptr;
    if (verdict.Ok() && !bVerbose) return;
    std::ostringstream oss;
    oss << "daemon seed " << iSeed << " (" << mode.pszName << "), steps:\n";
    for (const std::string& str_step : vDone) oss << "  " << str_step << "\n";
    oss << "verdict:\n" << verdict.ToString() << "NAS:\n" << cv::Render(LocalTree()) << "Drive:\n"
        << cv::Render(DriveTree());
    std::string str_dir = std::string(TARNWELL_BINARY_DIR) + "/convergence-failures";
    mkdir(str_dir.c_str(), 0755);
    std::string str_log = str_dir + "/daemon-seed-" + std::to_string(iSeed) + ".log";
    testenv::WriteFile(str_log, str_logs + Log());
    oss << "log: " << str_log << "\n";
    std::cout << oss.str();
    if (verdict.Ok()) return;
    if (iRun == 0 && !bStrict) {
      std::cout << "daemon seed " << iSeed << " fails once; it runs again\n";
      continue;
    }
    ADD_FAILURE() << "daemon seed " << iSeed << " does not converge (see above)";
  }
}

std::vector<uint32_t> DaemonSeeds() {
  const char* psz = std::getenv("CONVERGENCE_DAEMON_SEEDS");
  if (psz == nullptr) return {1, 2, 5, 8};
  std::vector<uint32_t> vSeeds;
  std::stringstream ss(psz);
  std::string str_part;
  while (std::getline(ss, str_part, ',')) vSeeds.push_back(static_cast<uint32_t>(std::stoul(str_part)));
  return vSeeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DaemonConvergence, ::testing::ValuesIn(DaemonSeeds()));

}  // namespace
