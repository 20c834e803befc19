// Replacing a file through a temporary file and a rename: the new content, its mode and owner,
// what a failure at each step leaves behind, and names planted where the temporary file goes.
#include "tools/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/control_env.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"

namespace {

using testenv::ReadFile;
using testenv::TempDir;
using testenv::WriteFile;

// Hidden names are listed too, so a leftover temporary file shows whatever it is called. A folder
// that cannot be opened gives an empty set, which fails the comparisons below because each expects
// at least one name.
std::set<std::string> Names(const std::string& str_dir) {
  std::set<std::string> setNames;
  DIR* pDir = opendir(str_dir.c_str());
  if (pDir == nullptr) return setNames;
  while (struct dirent* pEntry = readdir(pDir)) {
    std::string str_name = pEntry->d_name;
    if (str_name != "." && str_name != "..") setNames.insert(str_name);
  }
  closedir(pDir);
  return setNames;
}

// lstat does not follow a symbolic link, so a link left in place of the file is examined itself.
// If the path is missing, the zeroed struct comes back with mode 0.
struct stat StatOf(const std::string& str_path) {
  struct stat st {};
  lstat(str_path.c_str(), &st);
  return st;
}

// The umask of the test, set for its duration.
class Umask {
 public:
  // umask() returns the mask it replaces, so one call both sets the new mask and yields the one to
  // restore. The mask belongs to the whole process.
  explicit Umask(mode_t mask) : saved(umask(mask)) {}
  ~Umask() { umask(saved); }

 private:
  mode_t saved;
};

TEST(ReplaceFile, WritesTheWholeTextWithTheModeAskedAndLeavesNoTemporaryFile) {
  // A mask of 022 clears the write bits of group and others: 0666 becomes 0644, while 0600, 0640
  // and 0644 pass unchanged.
  Umask mask(022);
  struct Case {
    const char* pszName;
    bool bOldFile;
    ReplaceOptions options;
    mode_t expected;
  } cases[] = {
      {"new file, default mode", false, ReplaceOptions(), 0600},
      {"new file, 0644", false, [] { ReplaceOptions o; o.mode = 0644; return o; }(), 0644},
      {"umask applies", false, [] { ReplaceOptions o; o.mode = 0666; return o; }(), 0644},
      {"old file's mode is not kept unless asked", true, ReplaceOptions(), 0600},
      {"old file's mode kept", true, [] { ReplaceOptions o; o.bKeepOwnerAndMode = true; return o; }(), 0640},
      {"synced", true, [] { ReplaceOptions o; o.bSync = true; return o; }(), 0600},
      {"named temporary file", true, [] { ReplaceOptions o; o.str_temp = "x"; return o; }(), 0600},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    TempDir dir;
    std::string str_file = dir / "file";
    if (c.bOldFile) {
      // The old text is longer so that writing over it in place without truncating would leave a
      // visible tail.
      WriteFile(str_file, "old content that is longer than the new one");
      // 0640 differs from the default 0600, which tells a kept mode from a fresh one.
      chmod(str_file.c_str(), 0640);
    }
    // The bare name becomes a path inside this case's own folder. An empty name stays empty,
    // leaving the choice to Replace_File.
    if (!c.options.str_temp.empty()) c.options.str_temp = dir / c.options.str_temp;
    // Starting from a step other than kNone proves that success resets it.
    ReplaceStep eStep = ReplaceStep::kWrite;
    EXPECT_EQ(Replace_File(str_file, "new", c.options, &eStep), 0);
    EXPECT_EQ(eStep, ReplaceStep::kNone);
    EXPECT_EQ(ReadFile(str_file), "new");
    EXPECT_EQ(StatOf(str_file).st_mode & 07777, c.expected);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"file"});
  }
}

TEST(ReplaceFile, KeepsTheOwnerOfTheFileItReplacesWhenAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testenv::UserIds ids = testenv::IdsOf(testenv::kTestUser1);
  TempDir dir;
  std::string str_file = dir / "file";
  for (bool bKeep : {false, true}) {
    // Content and owner are set again each round, because the round without bKeep leaves the file
    // owned by root.
    WriteFile(str_file, "old");
    ASSERT_EQ(chown(str_file.c_str(), ids.uid, ids.gid), 0);
    ReplaceOptions options;
    options.bKeepOwnerAndMode = bKeep;
    ASSERT_EQ(Replace_File(str_file, "new", options), 0);
    EXPECT_EQ(StatOf(str_file).st_uid, bKeep ? ids.uid : 0u) << bKeep;
    EXPECT_EQ(StatOf(str_file).st_gid, bKeep ? ids.gid : 0u) << bKeep;
  }
}

TEST(ReplaceFile, InAFolderGivenByItsDescriptor) {
  TempDir dir;
  WriteFile(dir / "file", "old");
  int iDirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(iDirFd, 0);
  ReplaceOptions options;
  options.iDirFd = iDirFd;
  // Both names are relative to iDirFd. Resolved against the working directory instead, they would
  // leave "old" in the folder.
  options.str_temp = "file.tmp";
  options.bSync = true;
  EXPECT_EQ(Replace_File("file", "new", options), 0);
  close(iDirFd);
  EXPECT_EQ(ReadFile(dir / "file"), "new");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"file"});
}

// What a failure leaves: the old file as it was, no temporary file, the step that failed.
TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  std::string str_file = dir / "file";

  // Renaming a file over a folder fails: the old "file" (a folder here) stays.
  ASSERT_EQ(mkdir(str_file.c_str(), 0700), 0);
  WriteFile(str_file + "/inside", "kept");
  ReplaceStep eStep = ReplaceStep::kNone;
  EXPECT_EQ(Replace_File(str_file, "new", ReplaceOptions(), &eStep), -EISDIR);
  EXPECT_EQ(eStep, ReplaceStep::kRename);
  EXPECT_EQ(ReadFile(str_file + "/inside"), "kept");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"file"});
  testenv::RemoveTree(str_file);

  // A write that the file size limit stops.
  WriteFile(str_file, "old");
  // The size limit and the ignored signal affect a whole process, so they are confined to a child.
  int iResult = testenv::RunInChild("", [&] {
    // By default SIGXFSZ kills the process; ignored, it lets the write fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // The text has 20 bytes, so at most 4 fit before a write is refused.
    struct rlimit limit = {4, 4};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    ReplaceStep eChildStep = ReplaceStep::kNone;
    int iRet = Replace_File(str_file, "more than four bytes", ReplaceOptions(), &eChildStep);
    // The codes 1 and 2 are positive and cannot be mistaken for a negated errno.
    return eChildStep == ReplaceStep::kWrite ? iRet : 2;
  });
  EXPECT_EQ(iResult, -EFBIG);
  EXPECT_EQ(ReadFile(str_file), "old");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"file"});

  // No temporary file can be made: a folder that does not exist.
  eStep = ReplaceStep::kNone;
  EXPECT_EQ(Replace_File(dir / "missing/file", "new", ReplaceOptions(), &eStep), -ENOENT);
  EXPECT_EQ(eStep, ReplaceStep::kTemp);
}

// Whatever lies at the temporary name is taken away, never written through.
TEST(ReplaceFile, APlantedTemporaryNameIsNotFollowed) {
  TempDir dir;
  std::string str_victim = dir / "victim";
  WriteFile(str_victim, "victim");
  std::string str_file = dir / "file";
  std::string str_temp = dir / "file.tmp";
  ReplaceOptions options;
  options.str_temp = str_temp;

  ASSERT_EQ(symlink(str_victim.c_str(), str_temp.c_str()), 0);
  EXPECT_EQ(Replace_File(str_file, "new", options), 0);
  // link() fails if the name exists, so this also shows that the first replacement left nothing
  // there. A hard link is the victim's own inode, so truncating or writing it would change the
  // victim even where symbolic links are refused.
  ASSERT_EQ(link(str_victim.c_str(), str_temp.c_str()), 0);
  EXPECT_EQ(Replace_File(str_file, "newer", options), 0);

  EXPECT_EQ(ReadFile(str_victim), "victim");
  EXPECT_EQ(ReadFile(str_file), "newer");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"file", "victim"}));
}

TEST(ReplaceFile, WriteAllWritesEverything) {
  TempDir dir;
  int iFd = open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(iFd, 0);
  std::string str_big(1 << 20, 'x');
  EXPECT_EQ(Write_All(iFd, str_big), 0);
  close(iFd);
  EXPECT_EQ(ReadFile(dir / "f"), str_big);
  // Descriptor -1 is never open, so the error must come back as a negated errno.
  EXPECT_EQ(Write_All(-1, "x"), -EBADF);
}

}  // namespace
