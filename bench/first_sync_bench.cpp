// The first start on a tree that is already on both sides, as on a NAS whose photos were uploaded
// to the Drive before: the real daemon brantled, run as the test user tarnwell_t1, against the
// fake Google server holding the same files as the sync folder (same names, sizes and
// modification times; folders of 100 to 400 files, 4 and 5 levels deep). For each size:
//   first     the first start, from the daemon's start to its first "Idle": the time, what was
//             transferred and created on either side, the requests, the bytes the daemon read
//             and wrote (/proc/<pid>/io) and its peak memory (VmHWM);
//   restart   the same daemon stopped and started again on the synced trees, to its first "Idle".
// With -b, another build's daemon (the old build) makes the same first start from a fresh state,
// in the same run, for the ratio of the two settle times. Each figure is printed beside its
// target. Must run as root (the daemons run as the test user) and not beside the tests, which use
// the same user. Usage:
//   first_sync_bench [-n 10000,100000] [-b OLD_BRANTLED] [-o first,restart] [-t TIMEOUT_SECONDS]
//                    [-k 1 (keep the homes of the last size)]
// The old daemon keeps the installation locations it was built with (another build's test root,
// found in the program); its user's home there is prepared the same way.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "build_config.h"
#include "support/fake_google.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"
#include "user_setting.h"

namespace {

using namespace std::chrono_literals;
using bench::Check;
using bench::Clock;
using bench::Daemon;
using bench::IoCounters;
using testenv::FakeGoogle;

const int kMinFolderFiles = 100;
const int kMaxFolderFiles = 400;
const int kSeedBatch = 5000;
// Targets.
const double kMaxWrittenPerFile = 8192;
const double kMaxSettleRatio = 0.4;
const long long kMaxPeakKiB = 64 * 1024;
// Bytes read per file at the largest size, against the smallest, still "linear"; below the noise
// figure per file nothing of note was read.
const double kMaxReadGrowth = 1.5;
const double kReadNoisePerFile = 64;

struct Options {
  std::vector<int> vSizes{10000, 100000};
  std::string strOld;  // another build's brantled; "" = none
  std::set<std::string> phases{"first", "restart"};
  int iTimeoutSeconds = 1800;
  bool bKeep = false;  // leave the homes of the last size in place, for a look at them
};

// One tree, the same on both sides.
struct Tree {
  struct Folder {
    std::string strPath;  // below the sync folder, "/..."
    int iParent = -1;     // index of the parent folder, -1 for the sync folder itself
    std::string strName;
    std::string strId;    // the Drive id
  };
  struct File {
    int iFolder = 0;
    std::string strName;
    int iSize = 0;
    int64_t i64MTime = 0;
    std::string strId;
  };
  std::vector<Folder> vFolders;  // parents before children
  std::vector<File> vFiles;
};

// A Drive-like id: "1" and 32 letters, digits, "-" and "_", in no order.
std::string RandomId(std::mt19937_64& rng) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string str = "1";
  for (int i = 0; i < 32; ++i) str += kAlphabet[rng() % 64];
  return str;
}

// iFiles files in leaf folders of 100 to 400 files, each 4 or 5 levels below the sync folder.
Tree MakeTree(int iFiles) {
  Tree tree;
  std::mt19937_64 rng(static_cast<uint64_t>(iFiles) * 7919);
  std::map<std::string, int> mapIndex;
  auto fnFolder = [&](const std::string& str_path) {
    // Every folder on the way, parents first.
    int iParent = -1;
    size_t iPos = 1;
    while (iPos <= str_path.size()) {
      size_t iEnd = str_path.find('/', iPos);
      if (iEnd == std::string::npos) iEnd = str_path.size();
      std::string str_prefix = str_path.substr(0, iEnd);
      auto it = mapIndex.find(str_prefix);
      if (it == mapIndex.end()) {
        Tree::Folder folder;
        folder.strPath = str_prefix;
        folder.iParent = iParent;
        folder.strName = str_path.substr(iPos, iEnd - iPos);
        folder.strId = RandomId(rng);
        tree.vFolders.push_back(folder);
        it = mapIndex.emplace(str_prefix, static_cast<int>(tree.vFolders.size()) - 1).first;
      }
      iParent = it->second;
      iPos = iEnd + 1;
    }
    return iParent;
  };
  int iLeft = iFiles;
  for (int iLeaf = 0; iLeft > 0; ++iLeaf) {
    int iCount = kMinFolderFiles + static_cast<int>(rng() % (kMaxFolderFiles - kMinFolderFiles + 1));
    if (iLeft - iCount < kMinFolderFiles) iCount = iLeft;
    iLeft -= iCount;
    std::string str_path = "/Photos " + std::to_string(iLeaf / 64) + "/Album " +
                           std::to_string(iLeaf / 16 % 4) + "/Roll " + std::to_string(iLeaf / 4 % 4) +
                           "/Day " + std::to_string(iLeaf % 4);
    if (iLeaf % 2) str_path += "/Edited";
    int iFolder = fnFolder(str_path);
    for (int i = 0; i < iCount; ++i) {
      Tree::File file;
      file.iFolder = iFolder;
      char szName[32];
      snprintf(szName, sizeof(szName), "IMG_%05d.jpg", i);
      file.strName = szName;
      file.iSize = 20 + static_cast<int>(rng() % 180);
      file.i64MTime = 1500000000 + static_cast<int64_t>(rng() % 100000000);
      file.strId = RandomId(rng);
      tree.vFiles.push_back(file);
    }
  }
  return tree;
}

std::string Content(const Tree::File& file) {
  std::string str = file.strName + " ";
  str.resize(static_cast<size_t>(file.iSize), '.');
  return str;
}

// Files and folders below a folder, the daemon's own (".@...") left out.
long long CountItems(const std::string& str_dir) {
  long long llCount = 0;
  DIR* pDir = opendir(str_dir.c_str());
  if (pDir == nullptr) return 0;
  while (struct dirent* pEnt = readdir(pDir)) {
    std::string str_name = pEnt->d_name;
    if (str_name == "." || str_name == ".." || str_name.rfind(".@", 0) == 0) continue;
    ++llCount;
    if (pEnt->d_type == DT_DIR) llCount += CountItems(str_dir + "/" + str_name);
  }
  closedir(pDir);
  return llCount;
}

long long FileBytes(const std::string& str_path) {
  struct stat st;
  return stat(str_path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The test root compiled into a test-layout program: "/tmp/tarnwell-test-" and ten letters.
std::string TestRootOf(const std::string& str_program) {
  std::string str_bytes = testenv::ReadFile(str_program);
  const std::string kPrefix = "/tmp/tarnwell-test-";
  std::set<std::string> sRoots;
  for (size_t i = str_bytes.find(kPrefix); i != std::string::npos;
       i = str_bytes.find(kPrefix, i + 1)) {
    std::string str_root = str_bytes.substr(i, kPrefix.size() + 10);
    if (str_root.size() == kPrefix.size() + 10 &&
        std::all_of(str_root.begin() + kPrefix.size(), str_root.end(), isxdigit)) {
      sRoots.insert(str_root);
    }
  }
  Check(sRoots.size() == 1, str_program + " is not a program of a test-layout build");
  return *sRoots.begin();
}

// What one daemon run came to.
struct RunFigures {
  bool bSettled = false;
  double dSettle = 0;    // seconds from the start to the first "Idle"
  double dCpu = 0;       // the daemon's CPU seconds
  IoCounters io;
  long long llPeakKiB = -1;
  int iMapped = -1;
  long long llLogBytes = -1, llDbBytes = -1;  // log.txt; db.sqlite with its write-ahead log
  long long llNewLocal = 0, llNewRemote = 0;
  testenv::FakeStats stats;
  int64_t Requests(const std::string& str_endpoint) const {
    auto it = stats.requests.find(str_endpoint);
    return it == stats.requests.end() ? 0 : it->second;
  }
  int64_t AllRequests() const {
    int64_t i = 0;
    for (const auto& entry : stats.requests) i += entry.second;
    return i;
  }
  int64_t Uploads() const { return Requests("upload.resumable") + Requests("upload.multipart"); }
  int64_t Downloads() const { return Requests("files.media"); }
};

// One installation of the daemon: its program and its test root (home, app settings).
struct Installation {
  std::string strName;     // "new" or "old"
  std::string strProgram;  // placed where the user reaches it
  std::string strRoot;
  std::string Home() const { return strRoot + "/homes/" + testenv::kTestUser1; }
  std::string Conf() const { return Home() + "/.tarnwell-googledrive"; }
  std::string SyncRoot() const { return Home() + "/GoogleDrive"; }
};

class Bench {
 public:
  explicit Bench(const Options& opt) : opt(opt) {
    struct passwd* pPwd = getpwnam(testenv::kTestUser1);
    Check(pPwd != nullptr, "no test user tarnwell_t1 (run ./build.sh as root)");
    uid = pPwd->pw_uid;
    gid = pPwd->pw_gid;
    installNew.strName = "new";
    installNew.strRoot = TARNWELL_TEST_ROOT;
    installNew.strProgram = bench::PlaceProgram(std::string(TARNWELL_BINARY_DIR) + "/brantled",
                                                installNew.strRoot, "brantled");
    Check(installNew.Home() == testenv::HomeOf(testenv::kTestUser1), "unexpected home layout");
    if (!opt.strOld.empty()) {
      installOld.strName = "old";
      installOld.strRoot = TestRootOf(opt.strOld);
      Check(installOld.strRoot != installNew.strRoot, "the old program is this build's");
      installOld.strProgram = bench::PlaceProgram(opt.strOld, installOld.strRoot, "brantled-old");
    }
  }
  ~Bench() {
    if (opt.bKeep) {
      printf("first_sync_bench: kept %s%s%s\n", installNew.Home().c_str(),
             installOld.strRoot.empty() ? "" : " and ", installOld.strRoot.empty() ? "" : installOld.Home().c_str());
      return;
    }
    testenv::RemoveTree(installNew.Home());
    if (!installOld.strRoot.empty()) testenv::RemoveTree(installOld.Home());
  }

  void Run() {
    printf("first_sync_bench: %ld processors, %s; load average at start %s\n",
           sysconf(_SC_NPROCESSORS_ONLN), bench::CpuModel().c_str(), bench::LoadAverage().c_str());
    printf("first_sync_bench: fake Google server: Python, pid %d; new daemon %s%s%s\n",
           static_cast<int>(fake.Pid()), installNew.strProgram.c_str(),
           opt.strOld.empty() ? "" : "; old daemon ", opt.strOld.c_str());
    std::map<int, RunFigures> mapFirst, mapRestart, mapOld;
    for (int iFiles : opt.vSizes) {
      Tree tree = MakeTree(iFiles);
      printf("\n== %d files in %zu folders (load average %s)\n", iFiles, tree.vFolders.size(),
             bench::LoadAverage().c_str());
      RunFigures first, restart, old;
      FirstStart(installNew, tree, &first, opt.phases.count("restart") ? &restart : nullptr);
      mapFirst[iFiles] = first;
      if (opt.phases.count("restart")) mapRestart[iFiles] = restart;
      if (!installOld.strRoot.empty()) {
        FirstStart(installOld, tree, &old, nullptr);
        mapOld[iFiles] = old;
      }
      PrintSize(iFiles, tree, first, opt.phases.count("restart") ? &restart : nullptr,
                installOld.strRoot.empty() ? nullptr : &old);
    }
    PrintGrowth(mapFirst);
    printf("first_sync_bench: load average at end %s\n", bench::LoadAverage().c_str());
  }

 private:
  Options opt;
  uid_t uid = 0;
  gid_t gid = 0;
  Installation installNew, installOld;
  FakeGoogle fake;

  // A fresh home with the default settings (both directions on), the credentials and the tree
  // in the sync folder; the Drive holds the same tree and nothing else.
  void Prepare(const Installation& inst, const Tree& tree) {
    testenv::RemoveTree(inst.Home());
    bench::MakeDirs(inst.strRoot + "/homes");
    chmod(inst.strRoot.c_str(), 0755);
    chmod((inst.strRoot + "/homes").c_str(), 0755);
    MakeUserDir(inst.Home(), 0755);
    MakeUserDir(inst.Conf(), 0700);
    bench::MakeDirs(inst.strRoot + "/app/etc");
    fake.WriteSettings(inst.strRoot + "/app/etc");
    Sync_Setting setting;
    Check(setting.SetDefault(testenv::kTestUser1) == 0, "settings defaults");
    {
      bench::QuietStderr quiet;
      Check(setting.Save(inst.Conf() + "/sync_setting") == 0, "settings save");
    }
    Check(chown((inst.Conf() + "/sync_setting").c_str(), uid, gid) == 0, "settings owner");
    fake.WriteAuthFile(inst.Conf() + "/auth.json");
    Check(chown((inst.Conf() + "/auth.json").c_str(), uid, gid) == 0 &&
              chmod((inst.Conf() + "/auth.json").c_str(), 0600) == 0,
          "credentials");
    MakeUserDir(inst.SyncRoot(), 0755);

    const std::string str_root = inst.SyncRoot();
    Check(bench::RunAsUser(uid, gid, [&]() -> int {
            for (const Tree::Folder& folder : tree.vFolders) {
              if (mkdir((str_root + folder.strPath).c_str(), 0755) != 0) return 1;
            }
            for (const Tree::File& file : tree.vFiles) {
              std::string str_path =
                  str_root + tree.vFolders[static_cast<size_t>(file.iFolder)].strPath + "/" +
                  file.strName;
              int iFD = open(str_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
              if (iFD < 0) return 1;
              std::string str_content = Content(file);
              bool bOk = write(iFD, str_content.data(), str_content.size()) ==
                         static_cast<ssize_t>(str_content.size());
              struct timespec times[2] = {{file.i64MTime, 0}, {file.i64MTime, 0}};
              bOk = bOk && futimens(iFD, times) == 0;
              close(iFD);
              if (!bOk) return 1;
            }
            return 0;
          }),
          "creating the local tree");

    fake.Reset();
    std::vector<testenv::FakeSeed> vSeeds;
    auto fnFlush = [&]() {
      if (!vSeeds.empty()) fake.SeedMany(vSeeds);
      vSeeds.clear();
    };
    for (const Tree::Folder& folder : tree.vFolders) {
      testenv::FakeSeed seed;
      seed.strId = folder.strId;
      seed.strName = folder.strName;
      seed.strParent = folder.iParent < 0 ? "root" : tree.vFolders[static_cast<size_t>(folder.iParent)].strId;
      seed.bFolder = true;
      seed.i64ModifiedTime = 1500000000;
      seed.bRecordChange = false;
      vSeeds.push_back(seed);
      if (vSeeds.size() >= static_cast<size_t>(kSeedBatch)) fnFlush();
    }
    for (const Tree::File& file : tree.vFiles) {
      testenv::FakeSeed seed;
      seed.strId = file.strId;
      seed.strName = file.strName;
      seed.strParent = tree.vFolders[static_cast<size_t>(file.iFolder)].strId;
      seed.bHasContent = true;
      seed.strContent = Content(file);
      seed.i64ModifiedTime = file.i64MTime;
      seed.bRecordChange = false;
      vSeeds.push_back(seed);
      if (vSeeds.size() >= static_cast<size_t>(kSeedBatch)) fnFlush();
    }
    fnFlush();
    sync();
  }

  // Starts the daemon and waits for its first "Idle"; the figures are taken then.
  void RunToIdle(const Installation& inst, long long llItems, size_t iDriveItems,
                 RunFigures* pFigures) {
    fake.Stats(true);
    // As start-stop-daemon starts it: standard output and error go nowhere (the log is
    // "log.txt"), so that what it writes is what it writes on a NAS.
    Daemon daemon(inst.strProgram, uid, gid, "/dev/null");
    bool bSeen = false;
    bool bIdle = testenv::WaitFor(
        [&] {
          std::string str_status = bench::StatusTypes(inst.Conf());
          if (!str_status.empty()) bSeen = true;
          return (bSeen && str_status == "Idle") || !daemon.Running();
        },
        std::chrono::seconds(opt.iTimeoutSeconds));
    RunFigures& fig = *pFigures;
    fig.dSettle = bench::Since(daemon.Started());
    fig.bSettled = bIdle && daemon.Running();
    fig.dCpu = bench::CpuSeconds(daemon.Pid());
    fig.io = bench::ReadIo(daemon.Pid());
    fig.llPeakKiB = bench::PeakKiB(daemon.Pid());
    fig.stats = fake.Stats(true);
    fig.iMapped = bench::MappedCount(inst.Conf());
    fig.llLogBytes = FileBytes(inst.Conf() + "/log.txt");
    fig.llDbBytes = FileBytes(inst.Conf() + "/db.sqlite") + FileBytes(inst.Conf() + "/db.sqlite-wal");
    daemon.Stop();
    fig.llNewLocal = CountItems(inst.SyncRoot()) - llItems;
    fig.llNewRemote = static_cast<long long>(fake.Items().size()) - static_cast<long long>(iDriveItems);
    if (!fig.bSettled) {
      printf("%s: the daemon did not reach \"Idle\" within %d s: %s\n", inst.strName.c_str(),
             opt.iTimeoutSeconds, bench::ReadTail(inst.Conf() + "/log.txt").c_str());
    }
  }

  void FirstStart(const Installation& inst, const Tree& tree, RunFigures* pFirst,
                  RunFigures* pRestart) {
    printf("%s: preparing both sides ...\n", inst.strName.c_str());
    fflush(stdout);
    Prepare(inst, tree);
    const long long llItems = static_cast<long long>(tree.vFolders.size() + tree.vFiles.size());
    // The root folder and the items.
    const size_t iDriveItems = fake.Items().size();
    Check(CountItems(inst.SyncRoot()) == llItems && iDriveItems == static_cast<size_t>(llItems) + 1,
          "the two sides were not prepared alike");
    printf("%s: first start (load average %s) ...\n", inst.strName.c_str(),
           bench::LoadAverage().c_str());
    fflush(stdout);
    RunToIdle(inst, llItems, iDriveItems, pFirst);
    if (pRestart && pFirst->bSettled) {
      printf("%s: restart (load average %s) ...\n", inst.strName.c_str(),
             bench::LoadAverage().c_str());
      fflush(stdout);
      RunToIdle(inst, llItems, iDriveItems, pRestart);
    }
  }

  static const char* Met(bool b) { return b ? "met" : "NOT met"; }

  void PrintRun(const char* pszWhat, int iFiles, const RunFigures& fig) {
    printf("  %-8s settled (first \"Idle\") %s in %.1f s; daemon CPU %.1f s; peak memory %.1f MiB\n",
           pszWhat, fig.bSettled ? "" : "NOT", fig.dSettle, fig.dCpu, fig.llPeakKiB / 1024.0);
    printf("  %-8s transfers: %lld uploads and folder creations, %lld downloads; new items: %lld on "
           "the NAS, %lld on the Drive; %lld requests; %d pairs in the database\n",
           pszWhat, static_cast<long long>(fig.Uploads()), static_cast<long long>(fig.Downloads()),
           fig.llNewLocal, fig.llNewRemote, static_cast<long long>(fig.AllRequests()), fig.iMapped);
    printf("  %-8s disk: written %.1f MB (%.0f bytes per file), read %.1f MB (%.0f per file); "
           "through read and write calls: %.1f MB read (%.0f per file), %.1f MB written\n",
           pszWhat, fig.io.llWriteBytes / 1e6, fig.io.llWriteBytes / static_cast<double>(iFiles),
           fig.io.llReadBytes / 1e6, fig.io.llReadBytes / static_cast<double>(iFiles),
           fig.io.llRchar / 1e6, fig.io.llRchar / static_cast<double>(iFiles),
           fig.io.llWchar / 1e6);
    printf("  %-8s files at the end: log.txt %.1f MB (%.0f bytes per file), database with its log "
           "%.1f MB\n",
           pszWhat, fig.llLogBytes / 1e6, fig.llLogBytes / static_cast<double>(iFiles),
           fig.llDbBytes / 1e6);
  }

  void PrintSize(int iFiles, const Tree& tree, const RunFigures& first, const RunFigures* pRestart,
                 const RunFigures* pOld) {
    printf("== %d files, %zu folders: figures (load average %s)\n", iFiles, tree.vFolders.size(),
           bench::LoadAverage().c_str());
    PrintRun("first", iFiles, first);
    if (pRestart) PrintRun("restart", iFiles, *pRestart);
    if (pOld) PrintRun("old", iFiles, *pOld);
    auto fnClean = [](const RunFigures& fig) {
      return fig.bSettled && fig.Uploads() == 0 && fig.Downloads() == 0 && fig.llNewLocal == 0 &&
             fig.llNewRemote == 0;
    };
    printf("  target: first start of identical trees, 0 transfers and 0 new items on either side: "
           "%s\n", Met(fnClean(first)));
    if (pRestart) {
      printf("  target: the same after a restart: %s (%lld requests)\n", Met(fnClean(*pRestart)),
             static_cast<long long>(pRestart->AllRequests()));
    }
    double dPerFile = first.io.llWriteBytes / static_cast<double>(iFiles);
    printf("  target: written during the first sync at most %.0f bytes per file: %.0f: %s\n",
           kMaxWrittenPerFile, dPerFile, Met(first.io.llWriteBytes >= 0 && dPerFile <= kMaxWrittenPerFile));
    printf("  target: peak memory under %lld MiB: %.1f MiB: %s\n", kMaxPeakKiB / 1024,
           first.llPeakKiB / 1024.0, Met(first.llPeakKiB >= 0 && first.llPeakKiB < kMaxPeakKiB));
    if (pOld) {
      double dRatio = first.dSettle / pOld->dSettle;
      printf("  target: first settle at most %.1fx of the old build's: %.1f s against %.1f s, "
             "%.2fx: %s%s\n",
             kMaxSettleRatio, first.dSettle, pOld->dSettle, dRatio,
             Met(first.bSettled && pOld->bSettled && dRatio <= kMaxSettleRatio),
             iFiles >= 100000 ? "" : " (the target is set for 100,000 files)");
    }
    fflush(stdout);
  }

  // Bytes read per file at the largest size against the smallest. From the disk (read_bytes), a
  // few bytes per file at most are noise (a library page); through read calls (rchar) counts what
  // the OS cache answered, which a NAS short of memory reads from its disk.
  void PrintGrowth(const std::map<int, RunFigures>& mapFirst) {
    if (mapFirst.size() < 2) return;
    const auto& smallest = *mapFirst.begin();
    const auto& largest = *mapFirst.rbegin();
    auto fnPer = [](long long ll, int iFiles) { return ll / static_cast<double>(iFiles); };
    double dDiskSmall = fnPer(smallest.second.io.llReadBytes, smallest.first);
    double dDiskLarge = fnPer(largest.second.io.llReadBytes, largest.first);
    bool bDiskMet = dDiskLarge <= kReadNoisePerFile ||
                    dDiskLarge <= kMaxReadGrowth * std::max(dDiskSmall, kReadNoisePerFile);
    double dCallsSmall = fnPer(smallest.second.io.llRchar, smallest.first);
    double dCallsLarge = fnPer(largest.second.io.llRchar, largest.first);
    double dCalls = dCallsLarge / std::max(1.0, dCallsSmall);
    printf("\ntarget: bytes read during the first sync grow linearly with the tree (per file at %d "
           "files at most %.1fx of per file at %d, or under %.0f bytes per file):\n",
           largest.first, kMaxReadGrowth, smallest.first, kReadNoisePerFile);
    printf("  from the disk (read_bytes): %.0f and %.0f bytes per file: %s\n", dDiskSmall,
           dDiskLarge, Met(bDiskMet));
    printf("  through read calls (rchar; what a NAS short of memory reads from its disk): %.0f and "
           "%.0f bytes per file, %.2fx: %s\n",
           dCallsSmall, dCallsLarge, dCalls, Met(dCalls <= kMaxReadGrowth));
  }

  void MakeUserDir(const std::string& str_path, mode_t mode) {
    Check(mkdir(str_path.c_str(), mode) == 0 && chown(str_path.c_str(), uid, gid) == 0 &&
              chmod(str_path.c_str(), mode) == 0,
          str_path);
  }
};

std::vector<int> SplitSizes(const std::string& str_list) {
  std::vector<int> v;
  size_t i = 0;
  while (i <= str_list.size()) {
    size_t e = str_list.find(',', i);
    if (e == std::string::npos) e = str_list.size();
    if (e > i) v.push_back(atoi(str_list.substr(i, e - i).c_str()));
    i = e + 1;
  }
  std::sort(v.begin(), v.end());
  return v;
}

std::set<std::string> SplitWords(const std::string& str_list) {
  std::set<std::string> s;
  size_t i = 0;
  while (i <= str_list.size()) {
    size_t e = str_list.find(',', i);
    if (e == std::string::npos) e = str_list.size();
    if (e > i) s.insert(str_list.substr(i, e - i));
    i = e + 1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool bUsage = false;
  for (int i = 1; i < argc; ++i) {
    std::string str_arg = argv[i];
    if (i + 1 >= argc) {
      bUsage = true;
      break;
    }
    std::string str_value = argv[++i];
    if (str_arg == "-n") opt.vSizes = SplitSizes(str_value);
    else if (str_arg == "-b") opt.strOld = str_value;
    else if (str_arg == "-o") opt.phases = SplitWords(str_value);
    else if (str_arg == "-t") opt.iTimeoutSeconds = atoi(str_value.c_str());
    else if (str_arg == "-k") opt.bKeep = str_value == "1";
    else bUsage = true;
  }
  for (int iSize : opt.vSizes) bUsage = bUsage || iSize < kMinFolderFiles;
  for (const std::string& str_phase : opt.phases) {
    bUsage = bUsage || (str_phase != "first" && str_phase != "restart");
  }
  if (bUsage || opt.vSizes.empty() || opt.iTimeoutSeconds <= 0) {
    fprintf(stderr,
            "usage: first_sync_bench [-n SIZES] [-b OLD_BRANTLED] [-o first,restart] "
            "[-t TIMEOUT_SECONDS] [-k 1]\n"
            "defaults: -n 10000,100000 -o first,restart -t 1800, no old build\n");
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "first_sync_bench: must run as root (the daemon runs as the test user)\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int iResult = 1;
  try {
    Bench bench(opt);
    bench.Run();
    iResult = 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "first_sync_bench: failed: %s\n", e.what());
  }
  return iResult;
}
