/*
 * Prepares and reads the platform state that tests rely on, kept as plain files and folders under
 * TARNWELL_PLATFORM_DIR and TARNWELL_VOLUME_ROOT. Setters create the platform folder first, so a
 * test can call them in any order. Most failures surface as std::runtime_error, but ChownTree uses
 * gtest assertions. Nothing is undone at the end of a test, so settings last until another call
 * changes them.
 */
#include "support/platform_fixture.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "build_config.h"
#include "platform.h"
#include "support/test_env.h"

namespace testenv {

const char kTestUser1[] = "tarnwell_t1";
const char kTestUser2[] = "tarnwell_t2";
const char kTestUser3[] = "tarnwell_c1";
const char kTestUser4[] = "tarnwell_c2";
const char kUnknownUser[] = "tarnwell_nosuchuser";

namespace {

// nftw's callback takes no context: the owner of the tree being given away.
uid_t g_uidChown = 0;
gid_t g_gidChown = 0;
// Returns lchown's result: 0 lets nftw go on, while -1 stops the walk and becomes nftw's own
// result.
int Chown_One(const char* pszPath, const struct stat*, int, struct FTW*) {
  return lchown(pszPath, g_uidChown, g_gidChown);
}

std::string PlatformFile(const std::string& str_name) {
  return std::string(TARNWELL_PLATFORM_DIR) + "/" + str_name;
}

}  // namespace

std::string HomeOf(const std::string& str_user) {
  char szBuf[4096] = {0};
  if (Get_User_Home_Real_Path(0, str_user.c_str(), sizeof(szBuf), szBuf) != 0) {
    throw std::runtime_error("no home for test user " + str_user);
  }
  return szBuf;
}

std::string MakeHome(const std::string& str_user) {
  std::string str_home = HomeOf(str_user);
  MakeDirs(str_home);
  return str_home;
}

// The ids travel to Chown_One through the two globals, so calls must not overlap within one
// process. A failed ASSERT only leaves this function; the caller carries on.
void ChownTree(const std::string& str_path, const std::string& str_user) {
  ASSERT_EQ(Plinth_Get_User_Ids(str_user.c_str(), &g_uidChown, &g_gidChown), 0) << str_user;
  ASSERT_EQ(nftw(str_path.c_str(), Chown_One, 16, FTW_PHYS), 0) << str_path;
}

std::string MakeShareFolder(const std::string& str_share) {
  std::string str_dir = std::string(TARNWELL_VOLUME_ROOT) + "/" + str_share;
  MakeDirs(str_dir);
  return str_dir;
}

// The same tag gives the same name again within one process, so tests there need different tags.
std::string UniqueShareName(const std::string& str_tag) {
  return "t_" + str_tag + "_" + std::to_string(getpid());
}

void SetRecycleBin(const std::string& str_share, bool bOn) {
  MakeDirs(TARNWELL_PLATFORM_DIR);
  std::string str_file = PlatformFile("recycle_bin.json");
  int iFd = -1;
  // Locked before the read, since the whole list is read, changed and written back.
  if (Get_File_Lock(str_file.c_str(), 15000, &iFd) != 0) {
    throw std::runtime_error("cannot lock " + str_file);
  }
  json_object* pOld = Json_From_File(str_file.c_str());
  json_object* pNew = Json_List_Init();
  // Dropping the share first avoids duplicates: switching "a" on in ["a","b"] gives ["b","a"].
  for (int i = 0, n = Json_List_Size(pOld); i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pOld, i));
    if (pszName != nullptr && str_share != pszName) Json_List_Add_Str(pNew, pszName);
  }
  if (bOn) Json_List_Add_Str(pNew, str_share.c_str());
  int iRet = Json_To_File(str_file.c_str(), pNew);
  Json_Free(pOld);
  Json_Free(pNew);
  Release_File_Lock(iFd);
  // Thrown last, so the lists are freed and the lock released on a failed write too.
  if (iRet != 0) throw std::runtime_error("cannot write " + str_file);
}

void SetVolumeReadonly(int iVolume, bool bReadonly) {
  MakeDirs(TARNWELL_PLATFORM_DIR);
  std::string str_flag = PlatformFile("volume" + std::to_string(iVolume) + "_readonly");
  if (bReadonly) {
    FILE* pFile = fopen(str_flag.c_str(), "w");
    if (pFile == nullptr) throw std::runtime_error("cannot write " + str_flag);
    fclose(pFile);
  } else {
    // The result is ignored, so clearing a flag that isn't set is no error.
    unlink(str_flag.c_str());
  }
}

std::vector<std::string> RegisteredShares(const std::string& str_app_tag) {
  std::vector<std::string> vNames;
  json_object* pReg = Json_From_File(PlatformFile("share_register.json").c_str());
  json_object* pList = Json_Dict_Find_List(pReg, str_app_tag.c_str());
  for (int i = 0, n = Json_List_Size(pList); i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pList, i));
    if (pszName != nullptr) vNames.push_back(pszName);
  }
  // The names were copied into strings above, so they outlive the JSON tree.
  Json_Free(pReg);
  return vNames;
}

}  // namespace testenv
