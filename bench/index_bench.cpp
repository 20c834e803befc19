// Local index of a large tree: the time the Local back-end's listing plus the state database take
// to record N new files inside one transaction guard (as the local indexer's first pass does), and
// the program's peak resident memory.
// Usage: index_bench [-n FILES] [-d FOLDER]   (default 100000 files, a fresh folder under /tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filedatabase.h"
#include "filesystem.h"
#include "local_fs.h"

namespace {

// Builds a tree of one-byte files, then walks it through the Local back-end with a stack of folder
// IDs and hands each listed entry to the database. The clock covers only the walk and the life of
// the guard; making the tree and setting the roots come before it. Stderr is silenced meanwhile,
// so a failure is kept as text and printed once stderr is back.
const int kFilesPerFolder = 1000;

// A folder is made when its first file comes up: file 2500 goes into d2, which was created at i =
// 2000. An existing folder makes mkdir fail, so the root must not already hold these folders.
bool MakeTree(const std::string& str_root, int iFiles) {
  for (int i = 0; i < iFiles; ++i) {
    std::string str_folder = str_root + "/d" + std::to_string(i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0 && mkdir(str_folder.c_str(), 0755) != 0) return false;
    std::string str_file = str_folder + "/file" + std::to_string(i) + ".jpg";
    int iFD = open(str_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (iFD < 0) return false;
    bool bOk = write(iFD, "x", 1) == 1;
    close(iFD);
    if (!bOk) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int iFiles = 100000;
  std::string str_base;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-n") == 0) iFiles = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-d") == 0) str_base = argv[i + 1];
  }
  // atoi gives 0 for text that is not a number, so that ends here too.
  if (iFiles <= 0) {
    fprintf(stderr, "usage: index_bench [-n FILES] [-d FOLDER]\n");
    return 2;
  }
  // mkdtemp writes the final name into this array; with -d it keeps its X's, which the cleanup
  // test relies on.
  char szTemplate[] = "/tmp/index-bench-XXXXXX";
  if (str_base.empty()) {
    if (mkdtemp(szTemplate) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    str_base = szTemplate;
  }
  std::string str_root = str_base + "/tree";
  mkdir(str_root.c_str(), 0755);
  printf("index: creating %d files in %s ...\n", iFiles, str_root.c_str());
  fflush(stdout);
  if (!MakeTree(str_root, iFiles)) {
    perror("creating the tree");
    return 1;
  }
  std::string str_db = str_base + "/bench.sqlite";
  unlink(str_db.c_str());

  // Every event logs lines; keep them off the terminal.
  fflush(stderr);
  int iSavedErr = dup(2);
  int iNull = open("/dev/null", O_WRONLY);
  dup2(iNull, 2);
  close(iNull);

  double dSeconds = 0;
  size_t nRows = 0, nEvents = 0;
  // Holds the exception's text until stderr is restored.
  std::string str_error;
  try {
    LocalFS fs(str_root);
    FileDB db(str_db);
    db.SetRoot("/", Local);
    db.SetRoot("root", Remote);
    db.SetRootMap();
    EventQueue queue;
    auto tStart = std::chrono::steady_clock::now();
    {
      // The inner block destroys the guard before the clock is read, so the time includes its
      // destructor.
      FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
      std::vector<std::string> vFolders{fs.GetRootID()};
      while (!vFolders.empty()) {
        std::string str_folder = vFolders.back();
        vFolders.pop_back();
        std::unique_ptr<FileList> upList = fs.ListFolder(str_folder);
        while (upList->HasMore()) {
          std::unique_ptr<FileInfo> upInfo = upList->Next();
          db.UpdateFileInfo(*upInfo, Local, &queue);
          // Folders count as well, the root does not: 100000 files in 100 folders give 100100.
          ++nRows;
          if (upInfo->GetFileType() == FileInfo::Folder) vFolders.push_back(upInfo->GetID());
        }
      }
    }
    dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    nEvents = queue.size();
  } catch (const std::exception& e) {
    str_error = e.what();
  }
  // Flushed before the switch, so that buffered log lines still go to /dev/null.
  fflush(stderr);
  dup2(iSavedErr, 2);
  close(iSavedErr);
  if (!str_error.empty()) {
    fprintf(stderr, "index: failed: %s\n", str_error.c_str());
    return 1;
  }

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB; the peak covers the whole process, tree creation included.
  double dPeakMiB = usage.ru_maxrss / 1024.0;
  printf("index: %zu items (%d files) listed and recorded in one guard: %.2f s, %zu events\n",
         nRows, iFiles, dSeconds, nEvents);
  printf("index: peak RSS %.1f MiB\n", dPeakMiB);
  printf("index: target under 60 s and 200 MiB: %s\n",
         dSeconds < 60 && dPeakMiB < 200 ? "met" : "NOT met");
  std::string str_cleanup = "rm -rf '" + str_base + "'";
  // Only a folder made by mkdtemp is removed; one given with -d keeps its tree and database.
  if (str_base == szTemplate && system(str_cleanup.c_str()) != 0) {
    fprintf(stderr, "index: could not remove %s\n", str_base.c_str());
  }
  return 0;
}
