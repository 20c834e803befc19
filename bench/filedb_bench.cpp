// Prints how long the state database takes to record 10,000 new files inside one transaction guard,
// the way an indexer records a large listing: UpdateFileInfo with an event queue.
// Usage: filedb_bench [folder for the database file]   (log lines go to /dev/null)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "filedatabase.h"
#include "filesystem.h"

namespace {

class BenchInfo : public FileInfo {
 public:
  BenchInfo(std::string id, std::string name, std::string parent)
      : str_id(std::move(id)), str_name(std::move(name)), str_parent(std::move(parent)) {}
  std::string GetID() override { return str_id; }
  std::string GetName() override { return str_name; }
  int64_t GetSize() override { return 4096; }
  int64_t GetCreatedTime() override { return 1500000000; }
  int64_t GetModifiedTime() override { return 1500000000; }
  std::vector<std::string> GetParents() override { return {str_parent}; }
  bool IsDeleted() override { return false; }
  FileType GetFileType() override { return File; }

 private:
  std::string str_id, str_name, str_parent;
};

}  // namespace

int main(int argc, char** argv) {
  const int kRows = 10000;
  char szTemplate[] = "/tmp/filedb-bench-XXXXXX";
  std::string str_dir = argc > 1 ? argv[1] : "";
  if (str_dir.empty()) {
    if (mkdtemp(szTemplate) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    str_dir = szTemplate;
  }
  std::string str_db = str_dir + "/bench.sqlite";
  unlink(str_db.c_str());

  // Every event logs two lines; keep them off the terminal.
  fflush(stderr);
  int iSavedErr = dup(2);
  int iNull = open("/dev/null", O_WRONLY);
  dup2(iNull, 2);
  close(iNull);

  double dSeconds = 0, dRelist = 0;
  size_t nEvents = 0;
  {
    FileDB db(str_db);
    db.SetRoot("/", Local);
    db.SetRoot("root", Remote);
    db.SetRootMap();
    EventQueue queue;
    std::vector<BenchInfo> vInfos;
    vInfos.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      std::string str_folder = "/d" + std::to_string(i / 100);
      std::string str_name = "file" + std::to_string(i) + ".jpg";
      vInfos.emplace_back(str_folder + "/" + str_name, str_name, str_folder);
    }
    auto tStart = std::chrono::steady_clock::now();
    {
      FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
      for (BenchInfo& info : vInfos) db.UpdateFileInfo(info, Local, &queue);
    }
    auto tEnd = std::chrono::steady_clock::now();
    nEvents = queue.size();
    // The same listing again: every item is found unchanged.
    {
      FileDB::SqliteBeginGuard guard = db.GetBeginGuard();
      for (BenchInfo& info : vInfos) db.UpdateFileInfo(info, Local, &queue);
    }
    auto tRelist = std::chrono::steady_clock::now();
    dSeconds = std::chrono::duration<double>(tEnd - tStart).count();
    dRelist = std::chrono::duration<double>(tRelist - tEnd).count();
  }
  unlink(str_db.c_str());
  if (argc <= 1) rmdir(str_dir.c_str());

  fflush(stderr);
  dup2(iSavedErr, 2);
  close(iSavedErr);
  printf("filedb: %d new rows inside one guard: %.3f s (%.1f us/row, %zu events)\n", kRows,
         dSeconds, dSeconds * 1e6 / kRows, nEvents);
  printf("filedb: the same %d items again, unchanged: %.3f s (%.1f us/row)\n", kRows, dRelist,
         dRelist * 1e6 / kRows);
  return 0;
}
