// Shares, virtual paths and their conversions.
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform.h"
#include "platform_internal.h"

namespace platform_detail {

// Converts between absolute paths and virtual ones, in which the first component is a share, or
// "homes" followed by a user. Paths are first split into clean components, then compared or
// rejoined component by component, so "/data2" never counts as lying inside "/data". Virtual_Of
// and Absolute_Of do the two conversions and Share_Of builds on both; the public functions check
// their arguments, call these and copy the result out. The work is on text and user lookups alone,
// so a result does not show that the file or share exists.
bool Split_Absolute(const std::string& str_path, std::vector<std::string>* pvParts) {
  pvParts->clear();
  if (str_path.empty() || str_path[0] != '/') return false;
  size_t iPos = 0;
  while (iPos < str_path.size()) {
    size_t iEnd = str_path.find('/', iPos);
    if (iEnd == std::string::npos) iEnd = str_path.size();
    std::string str_part = str_path.substr(iPos, iEnd - iPos);
    // Refusing ".." keeps a joined path below its base: otherwise "/music/../.." put after the
    // volume root would lead out of it. The components gathered so far stay in pvParts, so they
    // mean nothing after a false.
    if (str_part == "..") return false;
    // Repeated and trailing slashes yield empty parts, so "/a//b/./" gives just "a" and "b", while
    // "/" gives no components and still succeeds.
    if (!str_part.empty() && str_part != ".") pvParts->push_back(str_part);
    iPos = iEnd + 1;
  }
  return true;
}

std::string Join_Parts(const std::vector<std::string>& vParts, size_t iFrom) {
  std::string str_out;
  for (size_t i = iFrom; i < vParts.size(); ++i) str_out += "/" + vParts[i];
  // No components give "/", so callers that append the result to a folder have to turn that case
  // into "" to avoid a trailing slash.
  return str_out.empty() ? "/" : str_out;
}

bool Is_Valid_Share_Name(const std::string& str_name) {
  // The name is used as one component below the volume root; a slash would reach deeper, and "."
  // or ".." would name the root itself or its parent.
  return !str_name.empty() && str_name != "." && str_name != ".." &&
         str_name.find('/') == std::string::npos;
}

std::string Platform_File(const std::string& str_name) {
  return std::string(TARNWELL_PLATFORM_DIR) + "/" + str_name;
}

}  // namespace platform_detail

using platform_detail::Copy_Out;
using platform_detail::Home_Of_User;
using platform_detail::Is_Valid_Share_Name;
using platform_detail::Join_Parts;
using platform_detail::Split_Absolute;

namespace {

const char kHomesShare[] = "homes";

// True when vPrefix is a leading part of vParts.
bool Starts_With_Parts(const std::vector<std::string>& vParts,
                       const std::vector<std::string>& vPrefix) {
  // Also keeps the loop from reading past the end of vParts.
  if (vPrefix.size() > vParts.size()) return false;
  for (size_t i = 0; i < vPrefix.size(); ++i) {
    if (vParts[i] != vPrefix[i]) return false;
  }
  return true;
}

// Virtual path of a normalised absolute path; "" when it lies in no home and no share.
std::string Virtual_Of(const std::vector<std::string>& vParts) {
  // A user's home: the component naming the user is the last one of the home folder. The
  // shallowest match wins, so a folder named like a user deeper inside a home stays in that home.
  for (size_t i = 0; i < vParts.size(); ++i) {
    std::string str_home;
    // Most components name no user, so a failed lookup just moves on to the next one.
    if (Home_Of_User(vParts[i], &str_home) != 0) continue;
    std::vector<std::string> vHome;
    if (!Split_Absolute(str_home, &vHome)) continue;
    // The home must end exactly at component i. With the home "/data/homes/ann", the path
    // "/data/homes/ann/docs" matches at i = 2, since the home has 3 components; the rest is
    // "/docs" and the result "/homes/ann/docs".
    if (vHome.size() == i + 1 && Starts_With_Parts(vParts, vHome)) {
      std::string str_rest = Join_Parts(vParts, i + 1);
      return std::string("/") + kHomesShare + "/" + vParts[i] + (str_rest == "/" ? "" : str_rest);
    }
  }
  std::vector<std::string> vVolume;
  if (!Split_Absolute(TARNWELL_VOLUME_ROOT, &vVolume)) return "";
  // The volume root itself belongs to no share, so at least one more component is required; the
  // index just below relies on that.
  if (vParts.size() <= vVolume.size() || !Starts_With_Parts(vParts, vVolume)) return "";
  // Inside the homes share only the users' homes have virtual paths.
  if (vParts[vVolume.size()] == kHomesShare) return "";
  return Join_Parts(vParts, vVolume.size());
}

// Absolute path of a virtual path; a negative errno on failure.
int Absolute_Of(const std::string& str_virtual, std::string* pstr_abs) {
  std::vector<std::string> vParts;
  // "/" names no share and is refused, which also makes vParts[0] valid below.
  if (!Split_Absolute(str_virtual, &vParts) || vParts.empty()) return -EINVAL;
  if (vParts[0] == kHomesShare) {
    // "/homes" alone stands for no single folder, as each user's home is looked up separately and
    // may lie anywhere.
    if (vParts.size() < 2) return -EINVAL;
    std::string str_home;
    int iRet = Home_Of_User(vParts[1], &str_home);
    if (iRet < 0) return iRet;
    *pstr_abs = str_home + (vParts.size() > 2 ? Join_Parts(vParts, 2) : "");
    return 0;
  }
  *pstr_abs = std::string(TARNWELL_VOLUME_ROOT) + Join_Parts(vParts);
  return 0;
}

// Share name of an absolute path, else of a virtual path.
int Share_Of(const char* pszPath, std::string* pstr_share) {
  if (pszPath == nullptr) return -EINVAL;
  std::vector<std::string> vParts;
  if (!Split_Absolute(pszPath, &vParts)) return -EINVAL;
  // The absolute reading is tried first, so a path that would fit both readings counts as
  // absolute. A path in a user's home gives the share "homes".
  std::string str_virtual = Virtual_Of(vParts);
  if (str_virtual.empty()) {
    std::string str_abs;
    // Absolute_Of serves only as a test here and its path is dropped. It fails for "/homes"
    // without a user or with an unknown one; other names pass without a look at the disk.
    if (vParts.empty() || Absolute_Of(pszPath, &str_abs) != 0) return -ENOENT;
    str_virtual = Join_Parts(vParts);
  }
  std::vector<std::string> vVirtual;
  // Both branches leave at least one component in str_virtual, so the at(0) that follows cannot
  // throw.
  Split_Absolute(str_virtual, &vVirtual);
  *pstr_share = vVirtual.at(0);
  return 0;
}

}  // namespace

int Plinth_Get_Shared_Folder_Path(const char* pszShare, const char* pszUser, int iSize,
                                  char* pszBuf, int /*iFlags*/) {
  if (pszShare == nullptr || pszBuf == nullptr) return -EINVAL;
  std::string str_path;
  // "Home", in exactly this spelling, stands for the home of pszUser; for other shares the user is
  // ignored and may be null.
  if (strcmp(pszShare, "Home") == 0) {
    if (pszUser == nullptr) return -EINVAL;
    int iRet = Home_Of_User(pszUser, &str_path);
    if (iRet < 0) return iRet;
  } else {
    if (!Is_Valid_Share_Name(pszShare)) return -EINVAL;
    str_path = std::string(TARNWELL_VOLUME_ROOT) + "/" + pszShare;
  }
  int iRet = Copy_Out(str_path, iSize, pszBuf);
  // Copy_Out gives the text's length, which is reduced to 0 here; the conversion functions below
  // pass the length on instead.
  return iRet < 0 ? iRet : 0;
}

int Get_Virtual_Path_From_Abs_Path(int /*iMode*/, const char* pszAbsPath, int iSize,
                                   char* pszBuf) {
  if (pszAbsPath == nullptr || pszBuf == nullptr) return -EINVAL;
  std::vector<std::string> vParts;
  if (!Split_Absolute(pszAbsPath, &vParts)) return -EINVAL;
  std::string str_virtual = Virtual_Of(vParts);
  // -EINVAL means a malformed path, -ENOENT a well-formed one that lies in no home and no share.
  if (str_virtual.empty()) return -ENOENT;
  return Copy_Out(str_virtual, iSize, pszBuf);
}

int Plinth_Absolute_Path_To_Virtual_Path(int iMode, const char* pszAbsPath, int iSize,
                                         char* pszBuf, int /*iFlags*/) {
  return Get_Virtual_Path_From_Abs_Path(iMode, pszAbsPath, iSize, pszBuf);
}

int Get_Abs_Path_From_Virtual_Path(const char* pszVirtualPath, int iSize, char* pszBuf) {
  if (pszVirtualPath == nullptr || pszBuf == nullptr) return -EINVAL;
  std::string str_abs;
  int iRet = Absolute_Of(pszVirtualPath, &str_abs);
  if (iRet < 0) return iRet;
  return Copy_Out(str_abs, iSize, pszBuf);
}

int Get_Abs_Path_From_Unsubstituted_Home_Path(const char* pszPath, const char* pszUser, int iSize,
                                              char* pszBuf) {
  // iSize is checked here because the next statement writes a byte before Copy_Out can judge the
  // size.
  if (pszPath == nullptr || pszUser == nullptr || pszBuf == nullptr || iSize <= 0) return -EINVAL;
  pszBuf[0] = '\0';
  std::vector<std::string> vParts;
  if (!Split_Absolute(pszPath, &vParts)) {
    // A relative text is simply no Home path; a ".." component is refused outright.
    return pszPath[0] == '/' ? -EINVAL : 0;
  }
  // Returning 0 with an empty buffer tells the caller that the path is no Home path and can be
  // used as it stands; a converted path returns its length.
  if (vParts.empty() || vParts[0] != "Home") return 0;
  std::string str_home;
  int iRet = Home_Of_User(pszUser, &str_home);
  if (iRet < 0) return iRet;
  // "/Home/docs" for a user whose home is "/data/homes/ann" becomes "/data/homes/ann/docs", and
  // the call returns 20.
  std::string str_abs = str_home + (vParts.size() > 1 ? Join_Parts(vParts, 1) : "");
  return Copy_Out(str_abs, iSize, pszBuf);
}

// On success the caller owns the string and frees it; on a failure after the first check the
// pointer is null, so freeing it does no harm.
int Get_Share_Name_From_Path(int /*iMode*/, const char* pszPath, char** ppszShare) {
  if (ppszShare == nullptr) return -EINVAL;
  *ppszShare = nullptr;
  std::string str_share;
  int iRet = Share_Of(pszPath, &str_share);
  if (iRet < 0) return iRet;
  *ppszShare = strdup(str_share.c_str());
  return *ppszShare == nullptr ? -ENOMEM : 0;
}

int Get_Share_Name_From_Path(int /*iMode*/, const char* pszPath, int iSize, char* pszBuf) {
  if (pszBuf == nullptr || iSize <= 0) return -EINVAL;
  std::string str_share;
  int iRet = Share_Of(pszPath, &str_share);
  if (iRet < 0) return iRet;
  // Success is 0 here as in the allocating overload, not the length of the name.
  iRet = Copy_Out(str_share, iSize, pszBuf);
  return iRet < 0 ? iRet : 0;
}
