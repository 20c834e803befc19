// The platform layer as its callers rely on it: paths and shares, named locks, whole-file reads,
// replacement paths, the JSON helpers and the platform's state files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "build_config.h"
#include "platform.h"
#include "support/platform_fixture.h"
#include "support/test_env.h"

using testenv::kTestUser1;
using testenv::kTestUser2;
using testenv::kUnknownUser;
using testenv::TempDir;

namespace {

const std::string kHomes = TARNWELL_HOMES_DIR;
const std::string kVolume = TARNWELL_VOLUME_ROOT;
const std::string kU1 = kTestUser1;

// Sentinel for "any negative result".
constexpr int kAnyFailure = -1000;

// Success values are matched only by sign: an expected 1 accepts a returned length such as 27,
// while -EINVAL must come back exactly. An expected 0 also lands in the last branch and demands a
// positive result, so a table that uses 0 has to check it separately.
void ExpectResult(int iExpected, int iActual, const std::string& str_case) {
  // The sentinel is itself negative, so it has to be tested before the exact comparison; otherwise
  // only a result of exactly -1000 would pass.
  if (iExpected == kAnyFailure) {
    EXPECT_LT(iActual, 0) << str_case;
  } else if (iExpected < 0) {
    EXPECT_EQ(iExpected, iActual) << str_case;
  } else {
    EXPECT_GT(iActual, 0) << str_case;
  }
}

// Owns a json-c value in a test.
struct Owned {
  json_object* p;
  explicit Owned(json_object* pJson) : p(pJson) {}
  ~Owned() { Json_Free(p); }
};

// Json_To_String hands over a malloc'd buffer, copied here and then freed. A null result becomes
// an empty string, so a failed conversion shows up as a failed comparison, not as a crash.
std::string ToText(json_object* pJson) {
  char* pszText = Json_To_String(pJson);
  std::string str_text = pszText ? pszText : "";
  free(pszText);
  return str_text;
}

}  // namespace

// ---- Users ----------------------------------------------------------------------------------

TEST(PlatformUsers, HomesAndIdsComeFromThePasswordDatabase) {
  // Tests that use the configured homes, volume or lock folder start with this macro; those that
  // work only inside a TempDir do without it.
  SKIP_WITHOUT_TEST_LAYOUT();
  char szBuf[4096] = {0};
  ASSERT_EQ(0, Get_User_Home_Real_Path(0, kTestUser1, sizeof(szBuf), szBuf));
  EXPECT_EQ(kHomes + "/" + kU1, szBuf);
  EXPECT_LT(Get_User_Home_Real_Path(0, kUnknownUser, sizeof(szBuf), szBuf), 0);
  EXPECT_EQ(-ENAMETOOLONG, Get_User_Home_Real_Path(0, kTestUser1, 4, szBuf));

  // A starting value other than 0 makes the root check below meaningful: a call that reported
  // success without writing the ids would leave 4242 behind.
  uid_t uid = 4242;
  gid_t gid = 4242;
  ASSERT_EQ(0, Plinth_Get_User_Ids("root", &uid, &gid));
  EXPECT_EQ(0u, uid);
  EXPECT_EQ(0u, gid);
  ASSERT_EQ(0, Plinth_Get_User_Ids(kTestUser1, &uid, &gid));
  EXPECT_NE(0u, uid);
  // Set back to the marker so that the last two checks prove a failed lookup leaves both outputs
  // as they were.
  uid = 4242;
  gid = 4242;
  EXPECT_NE(0, Plinth_Get_User_Ids(kUnknownUser, &uid, &gid));
  EXPECT_EQ(4242u, uid);
  EXPECT_EQ(4242u, gid);
}

// ---- Paths and shares -----------------------------------------------------------------------

TEST(PlatformPaths, AbsoluteToVirtual) {
  SKIP_WITHOUT_TEST_LAYOUT();
  // Repeated slashes, "." and a trailing slash are folded away, but ".." is refused with -EINVAL
  // even where the result would stay inside the volume. The volume root itself names no share, so
  // it gives -ENOENT.
  struct Case {
    std::string str_abs;
    int iResult;  // positive: success
    std::string str_virtual;
  } cases[] = {
      {kHomes + "/" + kU1, 1, "/homes/" + kU1},
      {kHomes + "/" + kU1 + "/GoogleDrive", 1, "/homes/" + kU1 + "/GoogleDrive"},
      {kHomes + "/" + kU1 + "//GoogleDrive/./x/", 1, "/homes/" + kU1 + "/GoogleDrive/x"},
      {kHomes + "/" + kU1 + "/" + kTestUser2 + "/x", 1, "/homes/" + kU1 + "/" + kTestUser2 + "/x"},
      {kVolume + "/Photos", 1, "/Photos"},
      {kVolume + "/Photos/a b/c.jpg", 1, "/Photos/a b/c.jpg"},
      {kVolume, -ENOENT, ""},
      {kVolume + "/homes/" + kUnknownUser, -ENOENT, ""},
      {kHomes + "/" + kUnknownUser + "/x", -ENOENT, ""},
      {"/etc/passwd", -ENOENT, ""},
      {kHomes + "/" + kU1 + "/../" + kTestUser2, -EINVAL, ""},
      {kVolume + "/Photos/..", -EINVAL, ""},
      {"homes/" + kU1, -EINVAL, ""},
      {"", -EINVAL, ""},
  };
  for (const Case& c : cases) {
    char szBuf[4096] = {0};
    int iRet = Get_Virtual_Path_From_Abs_Path(4, c.str_abs.c_str(), sizeof(szBuf), szBuf);
    ExpectResult(c.iResult, iRet, c.str_abs);
    if (c.iResult > 0) {
      EXPECT_EQ(c.str_virtual, szBuf) << c.str_abs;
      // The positive result is the length of the virtual path without its terminator, so "/Photos"
      // returns 7.
      EXPECT_EQ(static_cast<int>(c.str_virtual.size()), iRet) << c.str_abs;
      char szOther[4096] = {0};
      // The second entry point must agree with the first in both the returned length and the text.
      EXPECT_EQ(iRet, Plinth_Absolute_Path_To_Virtual_Path(4, c.str_abs.c_str(), sizeof(szOther),
                                                           szOther, 0));
      EXPECT_STREQ(szBuf, szOther);
    }
  }
}

TEST(PlatformPaths, VirtualToAbsoluteAndBack) {
  SKIP_WITHOUT_TEST_LAYOUT();
  // "/" and "/homes" give -EINVAL because they stop short of a share or a user's home, while a
  // well-formed path to an unknown user's home gives -ENOENT.
  struct Case {
    std::string str_virtual;
    int iResult;
    std::string str_abs;
  } cases[] = {
      {"/homes/" + kU1, 1, kHomes + "/" + kU1},
      {"/homes/" + kU1 + "/GoogleDrive", 1, kHomes + "/" + kU1 + "/GoogleDrive"},
      {"/homes/" + kU1 + "/GoogleDrive/", 1, kHomes + "/" + kU1 + "/GoogleDrive"},
      {"/Photos/x", 1, kVolume + "/Photos/x"},
      {"/Photos", 1, kVolume + "/Photos"},
      {"/", -EINVAL, ""},
      {"/homes", -EINVAL, ""},
      {"/homes/" + std::string(kUnknownUser) + "/x", -ENOENT, ""},
      {"/homes/" + kU1 + "/../" + kTestUser2, -EINVAL, ""},
      {"/Photos/../../etc", -EINVAL, ""},
      {"Photos/x", -EINVAL, ""},
      {"", -EINVAL, ""},
  };
  for (const Case& c : cases) {
    char szAbs[4096] = {0};
    int iRet = Get_Abs_Path_From_Virtual_Path(c.str_virtual.c_str(), sizeof(szAbs), szAbs);
    ExpectResult(c.iResult, iRet, c.str_virtual);
    if (c.iResult > 0) {
      EXPECT_EQ(c.str_abs, szAbs) << c.str_virtual;
      char szBack[4096] = {0};
      EXPECT_GT(Get_Virtual_Path_From_Abs_Path(4, szAbs, sizeof(szBack), szBack), 0);
      std::string str_expected = c.str_virtual;
      // The way back never yields a trailing slash, so "/homes/<user>/GoogleDrive/" is expected to
      // return without it. The size check keeps a lone "/" from becoming an empty string.
      if (str_expected.size() > 1 && str_expected.back() == '/') str_expected.pop_back();
      EXPECT_EQ(str_expected, szBack) << c.str_virtual;
    }
  }
  // "/Photos/x" alone is 9 characters and the volume root is put in front of it, so 8 bytes can't
  // hold the result. The call must report that instead of cutting the path short.
  char szSmall[8] = {0};
  EXPECT_EQ(-ENAMETOOLONG, Get_Abs_Path_From_Virtual_Path("/Photos/x", sizeof(szSmall), szSmall));
}

TEST(PlatformPaths, WebPageHomePathsBecomeAbsolute) {
  SKIP_WITHOUT_TEST_LAYOUT();
  // "Home" has to be a whole first component after a leading slash: "/Homework/x" and "Home/x" are
  // simply not Home paths and give 0, not an error. Once the prefix matches, a ".." or an unknown
  // user is a failure.
  struct Case {
    std::string str_text;
    const char* pszUser;
    int iResult;  // positive: a Home path made absolute; 0: not a Home path
    std::string str_abs;
  } cases[] = {
      {"/Home", kTestUser1, 1, kHomes + "/" + kU1},
      {"/Home/", kTestUser1, 1, kHomes + "/" + kU1},
      {"/Home/GoogleDrive", kTestUser1, 1, kHomes + "/" + kU1 + "/GoogleDrive"},
      {"/Home/a/b c", kTestUser2, 1, kHomes + "/" + kTestUser2 + "/a/b c"},
      {"/Homework/x", kTestUser1, 0, ""},
      {"/Photos/x", kTestUser1, 0, ""},
      {"/homes/" + kU1 + "/x", kTestUser1, 0, ""},
      {"Home/x", kTestUser1, 0, ""},
      {"/Home/../" + std::string(kTestUser2), kTestUser1, kAnyFailure, ""},
      {"/Home/x", kUnknownUser, kAnyFailure, ""},
  };
  for (const Case& c : cases) {
    char szBuf[4096] = {0};
    int iRet = Get_Abs_Path_From_Unsubstituted_Home_Path(c.str_text.c_str(), c.pszUser,
                                                         sizeof(szBuf), szBuf);
    // Zero is a valid answer here, and ExpectResult would insist on a positive number for it.
    if (c.iResult == 0) {
      EXPECT_EQ(0, iRet) << c.str_text;
    } else {
      ExpectResult(c.iResult, iRet, c.str_text);
    }
    if (c.iResult > 0) {
      EXPECT_EQ(c.str_abs, szBuf) << c.str_text;
    }
  }
}

TEST(PlatformPaths, SharedFolderPaths) {
  SKIP_WITHOUT_TEST_LAYOUT();
  char szBuf[4096] = {0};
  // Unlike the path conversions above, this call returns 0 on success and not a length. "Home"
  // depends on the user given, while "Photos" resolves under the volume root.
  ASSERT_EQ(0, Plinth_Get_Shared_Folder_Path("Home", kTestUser1, sizeof(szBuf), szBuf, 0));
  EXPECT_EQ(kHomes + "/" + kU1, szBuf);
  ASSERT_EQ(0, Plinth_Get_Shared_Folder_Path("Photos", kTestUser1, sizeof(szBuf), szBuf, 0));
  EXPECT_EQ(kVolume + "/Photos", szBuf);
  EXPECT_LT(Plinth_Get_Shared_Folder_Path("Home", kUnknownUser, sizeof(szBuf), szBuf, 0), 0);
  // A share name must be a single plain component; ".." or a name with a slash would otherwise
  // lead out of the share's own folder.
  EXPECT_LT(Plinth_Get_Shared_Folder_Path("..", kTestUser1, sizeof(szBuf), szBuf, 0), 0);
  EXPECT_LT(Plinth_Get_Shared_Folder_Path("a/b", kTestUser1, sizeof(szBuf), szBuf, 0), 0);
}

TEST(PlatformShares, ShareNameOfAbsoluteAndVirtualPaths) {
  SKIP_WITHOUT_TEST_LAYOUT();
  // Absolute and virtual spellings of one place must give the same share. A path inside a user's
  // home belongs to "homes", not to a share named after the user.
  struct Case {
    std::string str_path;
    std::string str_share;  // empty: failure
  } cases[] = {
      {kHomes + "/" + kU1 + "/GoogleDrive/a.txt", "homes"},
      {kHomes + "/" + kU1, "homes"},
      {kVolume + "/Photos/a.jpg", "Photos"},
      {"/Photos/a.jpg", "Photos"},
      {"/homes/" + kU1 + "/GoogleDrive", "homes"},
      {"/homes/" + std::string(kUnknownUser) + "/x", ""},
      {"/", ""},
      {"relative/x", ""},
      {kVolume + "/Photos/../x", ""},
  };
  for (const Case& c : cases) {
    // Starts as null because the failing cases check that it is still null, and because the free
    // at the end of the loop runs for them too; free does nothing with null.
    char* pszShare = nullptr;
    int iRet = Get_Share_Name_From_Path(1, c.str_path.c_str(), &pszShare);
    char szBuf[4096] = {0};
    // The two forms differ in who owns the result: the first allocates a string the caller must
    // free, the second fills the caller's buffer. Both have to agree on success and on the name.
    int iRet0 = Get_Share_Name_From_Path(0, c.str_path.c_str(), sizeof(szBuf), szBuf);
    if (c.str_share.empty()) {
      EXPECT_LT(iRet, 0) << c.str_path;
      EXPECT_LT(iRet0, 0) << c.str_path;
      EXPECT_EQ(nullptr, pszShare);
    } else {
      ASSERT_EQ(0, iRet) << c.str_path;
      EXPECT_STREQ(c.str_share.c_str(), pszShare) << c.str_path;
      EXPECT_EQ(0, iRet0) << c.str_path;
      EXPECT_EQ(c.str_share, szBuf) << c.str_path;
    }
    free(pszShare);
  }
}

TEST(PlatformShares, RecycleBinFlagFollowsTheSetting) {
  SKIP_WITHOUT_TEST_LAYOUT();
  std::string str_bin = testenv::UniqueShareName("bin");
  std::string str_plain = testenv::UniqueShareName("plain");
  testenv::SetRecycleBin(str_bin, true);
  testenv::SetRecycleBin(str_plain, false);
  // Fetches the share again on each call, so a setting changed in between has to show. The flag is
  // copied out before the list is released, since pShare can't be read after that.
  auto has_bin = [](const std::string& str_share) {
    _smb_share_* pShare = nullptr;
    EXPECT_EQ(0, Get_Samba_Share(str_share.c_str(), &pShare));
    bool bBin = pShare != nullptr && pShare->bRecycleBin != 0;
    Release_Share_List(pShare);
    return bBin;
  };
  EXPECT_TRUE(has_bin(str_bin));
  EXPECT_FALSE(has_bin(str_plain));
  // Switching off a share that was just read as on shows that the earlier answer is not reused.
  testenv::SetRecycleBin(str_bin, false);
  EXPECT_FALSE(has_bin(str_bin));

  _smb_share_* pShare = nullptr;
  EXPECT_LT(Get_Samba_Share("..", &pShare), 0);
  EXPECT_EQ(nullptr, pShare);
}

TEST(PlatformShares, RegisterReplacesOrEditsTheAppsList) {
  SKIP_WITHOUT_TEST_LAYOUT();
  std::string str_tag = "app#test" + std::to_string(getpid());
  const char* ppszFirst[] = {"Home", "Photos", "Photos"};
  // The form with one list replaces whatever was registered and keeps the entries as given,
  // including the duplicate "Photos".
  ASSERT_EQ(0, Set_Share_Register(str_tag.c_str(), 3, ppszFirst));
  EXPECT_EQ((std::vector<std::string>{"Home", "Photos", "Photos"}),
            testenv::RegisteredShares(str_tag));

  const char* ppszOld[] = {"Photos"};
  const char* ppszNew[] = {"Music", "Home"};
  // The form with two lists edits what is there. From Home, Photos, Photos, removing "Photos"
  // drops both copies; "Music" is then appended, and "Home" is not added a second time, which
  // leaves Home, Music.
  ASSERT_EQ(0, Set_Share_Register(str_tag.c_str(), 1, ppszOld, 2, ppszNew));
  EXPECT_EQ((std::vector<std::string>{"Home", "Music"}), testenv::RegisteredShares(str_tag));

  // The web page's first save: nothing old, one new entry.
  const char* ppszVirtual[] = {"/homes/u/GoogleDrive"};
  ASSERT_EQ(0, Set_Share_Register(str_tag.c_str(), 0, nullptr, 1, ppszVirtual));
  EXPECT_EQ((std::vector<std::string>{"Home", "Music", "/homes/u/GoogleDrive"}),
            testenv::RegisteredShares(str_tag));

  // A null list is accepted only together with a count of 0, as in the call above; with a count of
  // 1 it is an error.
  EXPECT_LT(Set_Share_Register(str_tag.c_str(), 1, nullptr), 0);
  EXPECT_LT(Set_Share_Register(nullptr, 1, ppszOld), 0);
}

TEST(PlatformVolume, ReadonlyFlagFollowsTheSetting) {
  SKIP_WITHOUT_TEST_LAYOUT();
  // Volume 1 is left alone: other tests running now read it.
  testenv::SetVolumeReadonly(9, true);
  // The result has three ranges: 1 or more means read-only, 0 means writable, and a negative value
  // means the volume number is not valid.
  EXPECT_GE(Is_Volume_Readonly(9), 1);
  testenv::SetVolumeReadonly(9, false);
  EXPECT_EQ(0, Is_Volume_Readonly(9));
  EXPECT_LT(Is_Volume_Readonly(0), 0);
}

// ---- Files ----------------------------------------------------------------------------------

TEST(PlatformFiles, CacheConfFileReadsTheWholeFile) {
  TempDir dir;
  // The content comes to 10006 bytes, more than a single 4096-byte buffer would hold, and it ends
  // in a newline that must not be trimmed.
  std::string str_content(10000, 'x');
  str_content += "\n1234\n";
  testenv::WriteFile(dir / "pid", str_content);
  char* pszText = nullptr;
  ASSERT_EQ(0, Cache_Conf_File((dir / "pid").c_str(), &pszText));
  ASSERT_NE(nullptr, pszText);
  EXPECT_EQ(str_content, pszText);
  free(pszText);

  // A non-null marker proves that a failed call sets the output to null itself. Callers may then
  // free the pointer without first looking at the result.
  pszText = reinterpret_cast<char*>(1);
  // Cleared so that the ENOENT checked below can only come from this call, which reports the error
  // both in its result and in errno.
  errno = 0;
  EXPECT_EQ(-ENOENT, Cache_Conf_File((dir / "missing").c_str(), &pszText));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, pszText);
}

// A file in a folder a user can write: no link followed, nothing but a regular file taken, and
// never a wait on a FIFO in its place.
TEST(PlatformFiles, CacheRegularFileAtTakesOnlyARegularFileUpToItsLimit) {
  TempDir dir;
  testenv::WriteFile(dir / "pid", "1234\n");
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink((dir / "pid").c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0700));
  int iDir = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(iDir, 0);
  const struct {
    const char* pszName;
    // The limit is inclusive and nothing is truncated: the file "1234\n" has 5 bytes, so a limit
    // of 5 reads it and a limit of 4 gives -EFBIG.
    size_t iMax;
    int iExpected;
  } kCases[] = {
      {"pid", 5, 0},          {"pid", 4, -EFBIG},      {"fifo", 100, -EINVAL},
      {"link", 100, -ELOOP},  {"folder", 100, -EINVAL}, {"missing", 100, -ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pszName) + " " + std::to_string(c.iMax));
    // The failing cases must overwrite this marker with null, or the free below would be handed an
    // address that was never allocated.
    char* pszText = reinterpret_cast<char*>(1);
    EXPECT_EQ(c.iExpected, Cache_Regular_File_At(iDir, c.pszName, c.iMax, &pszText));
    EXPECT_EQ(c.iExpected == 0 ? "1234\n" : "<null>", std::string(pszText ? pszText : "<null>"));
    free(pszText);
  }
  char* pszText = nullptr;
  // With AT_FDCWD the same call takes an ordinary path, with no open folder needed.
  EXPECT_EQ(0, Cache_Regular_File_At(AT_FDCWD, (dir / "pid").c_str(), 100, &pszText));
  free(pszText);
  close(iDir);
}

TEST(PlatformFiles, PrepareUpdatePathsResolvesLinksAndMakesATemporaryFileBeside) {
  TempDir dir;
  // The real file sits in a different folder from the link, so the folder of the temporary file
  // shows which of the two was used.
  mkdir((dir / "real").c_str(), 0755);
  testenv::WriteFile(dir / "real/list.json", "{}");
  ASSERT_EQ(0, symlink((dir / "real/list.json").c_str(), (dir / "link.json").c_str()));

  char* pszReal = nullptr;
  char* pszTemp = nullptr;
  // The temporary file has to be in the target's folder because rename cannot cross file systems.
  // Resolving the link first means a later rename replaces the real file and leaves the link in
  // place.
  ASSERT_EQ(0, Prepare_Update_Paths((dir / "link.json").c_str(), &pszReal, &pszTemp));
  char szDir[4096];
  // The temporary folder's own path may contain links, so the expected paths are built from its
  // resolved form.
  ASSERT_NE(nullptr, realpath(dir.path().c_str(), szDir));
  EXPECT_EQ(std::string(szDir) + "/real/list.json", pszReal);
  std::string str_temp = pszTemp;
  // The 6 is the length of "/real/", so the comparison covers the whole folder part and leaves out
  // the generated file name.
  EXPECT_EQ(std::string(szDir) + "/real/", str_temp.substr(0, strlen(szDir) + 6));
  struct stat st;
  // The call creates the file and does not merely choose a name, so the caller has to unlink it as
  // well as free both strings. lstat is used so that a link would not pass for a regular file.
  ASSERT_EQ(0, lstat(pszTemp, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  unlink(pszTemp);
  free(pszReal);
  free(pszTemp);

  // A file that does not exist yet, in an existing folder.
  ASSERT_EQ(0, Prepare_Update_Paths((dir / "new.json").c_str(), &pszReal, &pszTemp));
  EXPECT_EQ(std::string(szDir) + "/new.json", pszReal);
  unlink(pszTemp);
  free(pszReal);
  free(pszTemp);

  // Both pointers still hold the addresses freed above, so the null checks prove that a failing
  // call resets them.
  EXPECT_LT(Prepare_Update_Paths((dir / "nodir/x.json").c_str(), &pszReal, &pszTemp), 0);
  EXPECT_EQ(nullptr, pszReal);
  EXPECT_EQ(nullptr, pszTemp);
}

// ---- Named locks ----------------------------------------------------------------------------

namespace {

std::string UniqueLockName(const std::string& str_tag) {
  return "/test/" + str_tag + "/" + std::to_string(getpid()) + "/sync_setting";
}

}  // namespace

TEST(PlatformLocks, SecondHolderInAnotherThreadTimesOut) {
  SKIP_WITHOUT_TEST_LAYOUT();
  std::string str_name = UniqueLockName("thread");
  int iFd = -1;
  ASSERT_EQ(0, Get_File_Lock(str_name.c_str(), 15000, &iFd));
  // Without close-on-exec, a program started while the lock is held would inherit the descriptor.
  EXPECT_NE(0, fcntl(iFd, F_GETFD) & FD_CLOEXEC);

  int iResult = 0;
  std::chrono::milliseconds waited(0);
  // The lock must also shut out another thread of the same process. Ordinary fcntl record locks
  // would not do that, because they belong to the process as a whole.
  std::thread other([&] {
    auto start = std::chrono::steady_clock::now();
    int iOtherFd = -1;
    iResult = Get_File_Lock(str_name.c_str(), 300, &iOtherFd);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (iResult == 0) Release_File_Lock(iOtherFd);
  });
  // The join comes before iResult and waited are read, which is why plain variables are enough to
  // carry the results out of the thread.
  other.join();
  EXPECT_EQ(-37, iResult);
  EXPECT_GE(waited.count(), 300);

  ASSERT_EQ(0, Release_File_Lock(iFd));
  // A time-out of 0 tries without waiting, so success here shows that the release took effect at
  // once.
  ASSERT_EQ(0, Get_File_Lock(str_name.c_str(), 0, &iFd));
  EXPECT_EQ(0, Release_File_Lock(iFd));
  EXPECT_EQ(-EBADF, Release_File_Lock(-1));
}

TEST(PlatformLocks, WaiterGetsTheLockWhenAnotherProcessReleasesIt) {
  SKIP_WITHOUT_TEST_LAYOUT();
  std::string str_name = UniqueLockName("process");
  int aiPipe[2];
  // The pipe fixes the order: the parent goes on only after the child has reported that it holds
  // the lock. Otherwise the parent might take the lock first.
  ASSERT_EQ(0, pipe(aiPipe));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it never returns into the test runner or
  // flushes output buffers copied from the parent.
  if (pid == 0) {
    int iFd = -1;
    int iRet = Get_File_Lock(str_name.c_str(), 5000, &iFd);
    char c = iRet == 0 ? 'y' : 'n';
    if (write(aiPipe[1], &c, 1) != 1) _exit(2);
    usleep(500 * 1000);  // hold the lock a while; the parent waits for it
    Release_File_Lock(iFd);
    _exit(0);
  }
  // Closing the parent's copy of the write end lets the read below see end of file if the child
  // dies before writing; otherwise it would block forever.
  close(aiPipe[1]);
  char c = 0;
  ASSERT_EQ(1, read(aiPipe[0], &c, 1));
  close(aiPipe[0]);
  ASSERT_EQ('y', c);

  int iFd = -1;
  // The child keeps the lock for about 500 ms, so a wait of 100 ms normally runs out while it is
  // still held.
  EXPECT_EQ(-37, Get_File_Lock(str_name.c_str(), 100, &iFd));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Get_File_Lock(str_name.c_str(), 15000, &iFd));
  // The bound is below the 15 second time-out, so the waiter has to notice the release and not
  // just make a last try at the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  Release_File_Lock(iFd);
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  EXPECT_EQ(0, iStatus);
}

// A lock file beside what it guards, in a folder a user can write: a holder who never lets go
// costs a waiter the time-out, no more; a link or a FIFO in its place is refused at once.
TEST(PlatformLocks, FileLockAtGivesUpOnAHolderAndTakesOnlyARegularFile) {
  TempDir dir;
  std::string str_lock = dir / "auth.json.lock";
  int iShared = -1;
  // Shared holders do not exclude each other: this one stays open while a second is taken and
  // released below, and it is what makes the exclusive request time out.
  ASSERT_EQ(0, Get_File_Lock_At(AT_FDCWD, str_lock.c_str(), LOCK_SH, 0, &iShared));
  struct stat st;
  ASSERT_EQ(0, lstat(str_lock.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  int iFd = -1;
  EXPECT_EQ(0, Get_File_Lock_At(AT_FDCWD, str_lock.c_str(), LOCK_SH, 0, &iFd));
  EXPECT_EQ(0, Release_File_Lock(iFd));
  auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(-37, Get_File_Lock_At(AT_FDCWD, str_lock.c_str(), LOCK_EX, 300, &iFd));
  EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5));
  EXPECT_EQ(0, Release_File_Lock(iShared));
  EXPECT_EQ(0, Get_File_Lock_At(AT_FDCWD, str_lock.c_str(), LOCK_EX, 0, &iFd));
  EXPECT_EQ(0, Release_File_Lock(iFd));

  ASSERT_EQ(0, mkfifo((dir / "fifo.lock").c_str(), 0600));
  ASSERT_EQ(0, symlink(str_lock.c_str(), (dir / "link.lock").c_str()));
  EXPECT_EQ(-EINVAL, Get_File_Lock_At(AT_FDCWD, (dir / "fifo.lock").c_str(), LOCK_EX, 0, &iFd));
  EXPECT_EQ(-ELOOP, Get_File_Lock_At(AT_FDCWD, (dir / "link.lock").c_str(), LOCK_EX, 0, &iFd));
  // LOCK_UN is not a way to take a lock, so it is refused as an invalid mode even though the file
  // itself is fine.
  EXPECT_EQ(-EINVAL, Get_File_Lock_At(AT_FDCWD, str_lock.c_str(), LOCK_UN, 0, &iFd));
}

TEST(PlatformLocks, NamesWithSlashesAndLongNamesAreDistinctLocks) {
  SKIP_WITHOUT_TEST_LAYOUT();
  // 300 characters is more than the 255 bytes Linux file systems commonly allow in a file name.
  // The two long names differ only in their last character, so cutting them to fit would make them
  // one lock.
  std::string str_long(300, 'a');
  std::string str_pid = std::to_string(getpid());
  // Names that a careless mapping to file names would merge.
  const std::string names[] = {
      "/a/b" + str_pid,   "_a_b" + str_pid,   "%2Fa%2Fb" + str_pid, ".a.b" + str_pid,
      "a/b" + str_pid,    str_long + str_pid + "x", str_long + str_pid + "y",
      "user-.tarnwell-googledrive/sync_setting" + str_pid,
  };
  // All the locks stay held until both loops are done. With a time-out of 0, two names that shared
  // a lock would already fail in the first loop.
  std::vector<int> vFds;
  for (const std::string& str_name : names) {
    int iFd = -1;
    EXPECT_EQ(0, Get_File_Lock(str_name.c_str(), 0, &iFd)) << str_name;
    vFds.push_back(iFd);
  }
  // The second pass shows that a name leads to the same lock each time: each one is now held, so
  // each new request must fail.
  for (const std::string& str_name : names) {
    int iFd = -1;
    EXPECT_EQ(-37, Get_File_Lock(str_name.c_str(), 0, &iFd)) << str_name;
  }
  for (int iFd : vFds) EXPECT_EQ(0, Release_File_Lock(iFd));
  struct stat st;
  EXPECT_EQ(0, stat(TARNWELL_LOCK_DIR, &st));
}

// ---- JSON helpers ---------------------------------------------------------------------------

TEST(PlatformJson, BuildWriteReadRoundTripKeepsOrderAndValues) {
  TempDir dir;
  Owned dict(Json_Dict_Init());
  EXPECT_EQ(0, Json_Dict_Add_Bool(dict.p, "success", true));
  EXPECT_EQ(0, Json_Dict_Add_Int(dict.p, "error_code", 5028));
  // 1LL << 40 does not fit in 32 bits, so a narrower integer anywhere on the way would change the
  // number in the text.
  EXPECT_EQ(0, Json_Dict_Add_Int(dict.p, "big", 1LL << 40));
  EXPECT_EQ(0, Json_Dict_Add_Str(dict.p, "path", "/homes/u/a \"b\""));
  json_object* pInner = Json_Dict_Init();
  Json_Dict_Add_Str(pInner, "k", "v");
  // The inner dictionary now belongs to the outer one and is released with it, which is why only
  // the outermost value is wrapped in Owned. The same goes for pItem and pList.
  EXPECT_EQ(0, Json_Dict_Add_Dict(dict.p, "inner", pInner));
  json_object* pList = Json_List_Init();
  EXPECT_EQ(0, Json_List_Add_Str(pList, "alice"));
  json_object* pItem = Json_Dict_Init();
  Json_Dict_Add_Bool(pItem, "x", false);
  EXPECT_EQ(0, Json_List_Add_Dict(pList, pItem));
  EXPECT_EQ(0, Json_Dict_Add_List(dict.p, "user", pList));
  // Replacing a member keeps its place.
  EXPECT_EQ(0, Json_Dict_Add_Int(dict.p, "error_code", 5022));

  std::string str_text = ToText(dict.p);
  // The exact text pins the spacing, the member order and the escaping, including json-c's habit
  // of writing "/" as "\/". The replaced error_code still stands second.
  EXPECT_EQ(
      "{ \"success\": true, \"error_code\": 5022, \"big\": 1099511627776, \"path\": "
      "\"\\/homes\\/u\\/a \\\"b\\\"\", \"inner\": { \"k\": \"v\" }, \"user\": [ \"alice\", { "
      "\"x\": false } ] }",
      str_text);

  ASSERT_EQ(0, Json_To_File((dir / "out.json").c_str(), dict.p));
  Owned back(Json_From_File((dir / "out.json").c_str()));
  ASSERT_NE(nullptr, back.p);
  EXPECT_EQ(str_text, ToText(back.p));
  Owned parsed(Json_From_String(str_text.c_str()));
  EXPECT_EQ(str_text, ToText(parsed.p));

  // A borrowed pointer into back, valid as long as back lives and not to be freed here.
  json_object* pUsers = Json_Dict_Find_List(back.p, "user");
  ASSERT_NE(nullptr, pUsers);
  EXPECT_EQ(2, Json_List_Size(pUsers));
  EXPECT_STREQ("alice", Json_Get_String(Json_List_Child(pUsers, 0)));
  // The second child is a dictionary, and asking for its string gives null, not its JSON text.
  EXPECT_EQ(nullptr, Json_Get_String(Json_List_Child(pUsers, 1)));
  EXPECT_EQ(nullptr, Json_List_Child(pUsers, 2));
  EXPECT_EQ(nullptr, Json_List_Child(pUsers, -1));
  // A member that exists but is not a list looks the same to the caller as a missing one.
  EXPECT_EQ(nullptr, Json_Dict_Find_List(back.p, "inner"));
  EXPECT_EQ(nullptr, Json_Dict_Find_List(back.p, "missing"));
  // A negative size tells "not a list" apart from an empty list, which has size 0.
  EXPECT_LT(Json_List_Size(back.p), 0);
}

TEST(PlatformJson, MissingOrBadInputGivesNull) {
  TempDir dir;
  testenv::WriteFile(dir / "bad.json", "{\"user\": [");
  testenv::WriteFile(dir / "empty.json", "");
  EXPECT_EQ(nullptr, Json_From_File((dir / "missing.json").c_str()));
  EXPECT_EQ(nullptr, Json_From_File((dir / "bad.json").c_str()));
  EXPECT_EQ(nullptr, Json_From_File((dir / "empty.json").c_str()));
  EXPECT_EQ(nullptr, Json_From_File(nullptr));
  // The whole string must be one complete value: "{} x" fails for the text after the object and
  // "nul" for the unfinished literal. Whitespace around a value is accepted, as the check after
  // the loop shows.
  for (const char* pszText : {"", "{", "{\"a\": }", "{} x", "nul"}) {
    EXPECT_EQ(nullptr, Json_From_String(pszText)) << pszText;
  }
  Owned ok(Json_From_String(" {\"a\": 1} \n"));
  EXPECT_NE(nullptr, ok.p);
  EXPECT_EQ(nullptr, Json_To_String(nullptr));
  EXPECT_LT(Json_To_File((dir / "x.json").c_str(), nullptr), 0);
  Owned dict(Json_Dict_Init());
  EXPECT_LT(Json_To_File((dir / "nodir/x.json").c_str(), dict.p), 0);
  EXPECT_LT(Json_Dict_Add_Str(nullptr, "k", "v"), 0);
  EXPECT_LT(Json_List_Add_Str(dict.p, "v"), 0);
}

TEST(PlatformJson, WriteKeepsModeAndAFailedWriteLeavesTheOldFile) {
  TempDir dir;
  std::string str_path = dir / "userlist.json";
  testenv::WriteFile(str_path, "{\"user\": [\"alice\"]}");
  // 0640 differs from the 0600 that temporary files get, so the later mode check would notice a
  // replacement that did not carry the old mode over.
  ASSERT_EQ(0, chmod(str_path.c_str(), 0640));

  Owned big(Json_Dict_Init());
  json_object* pList = Json_List_Init();
  // Each entry takes at least 16 bytes with its quotes, so the text passes 16000 bytes and cannot
  // fit under the 1024-byte limit set below.
  for (int i = 0; i < 1000; ++i) Json_List_Add_Str(pList, "some-user-name");
  Json_Dict_Add_List(big.p, "user", pList);

  // A write that runs out of space (here: the file size limit) must not cost the old content.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child because it covers the whole process and an unprivileged process
  // cannot raise a lowered hard limit again. The parent still has to write the same file in full.
  if (pid == 0) {
    // By default SIGXFSZ kills the process when a write goes over the limit; once ignored, the
    // write returns an error that Json_To_File can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &rl);
    // The exit code is turned round: 0 means the write failed as intended, 1 means it got through.
    _exit(Json_To_File(str_path.c_str(), big.p) < 0 ? 0 : 1);
  }
  int iStatus = -1;
  waitpid(pid, &iStatus, 0);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(0, WEXITSTATUS(iStatus)) << "the write should have failed";
  EXPECT_EQ("{\"user\": [\"alice\"]}", testenv::ReadFile(str_path));

  ASSERT_EQ(0, Json_To_File(str_path.c_str(), big.p));
  struct stat st;
  ASSERT_EQ(0, stat(str_path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  Owned back(Json_From_File(str_path.c_str()));
  EXPECT_EQ(1000, Json_List_Size(Json_Dict_Find_List(back.p, "user")));
  // No temporary file is left behind, by the failed write or the good one.
  int iEntries = 0;
  DIR* pDir = opendir(dir.path().c_str());
  ASSERT_NE(nullptr, pDir);
  while (struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) ++iEntries;
  }
  closedir(pDir);
  // Only userlist.json itself may remain.
  EXPECT_EQ(1, iEntries);
}

TEST(PlatformLocks, APlantedFifoDoesNotHangTheLock) {
  SKIP_WITHOUT_TEST_LAYOUT();
  std::string str_name = "fifo" + std::to_string(getpid());
  // The name has no slashes or other special characters, so its lock file can be found as the
  // plain name with ".lock" added.
  std::string str_file = std::string(TARNWELL_LOCK_DIR) + "/" + str_name + ".lock";
  int iFd = -1;
  ASSERT_EQ(0, Get_File_Lock(str_name.c_str(), 0, &iFd));  // creates the folder
  Release_File_Lock(iFd);
  // The first lock left a regular file under this name, and mkfifo fails if the path already
  // exists.
  unlink(str_file.c_str());
  ASSERT_EQ(0, mkfifo(str_file.c_str(), 0666));
  EXPECT_LT(Get_File_Lock(str_name.c_str(), 0, &iFd), 0);
  unlink(str_file.c_str());
}
