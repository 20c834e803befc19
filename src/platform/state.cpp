// Platform state kept in small files: recycle bins, volume read-only flags, share registrations.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform.h"
#include "platform_internal.h"

using platform_detail::Is_Valid_Share_Name;
using platform_detail::Platform_File;

namespace {

// Answers questions about shares and volumes from small files in the platform folder, and keeps
// the register of share names per app. Queries read their file afresh on each call and take no
// lock. Both Set_Share_Register overloads pass an edit to Edit_Register, which holds a named lock
// from reading the register to replacing it, so that concurrent writers do not lose each other's
// changes. This constant limits the wait for that lock, in milliseconds.
constexpr int kRegisterLockWaitMs = 15000;

// Creates the platform folder when missing (the register is its first writer on a new system).
int Make_Platform_Dir() {
  std::string str_dir = TARNWELL_PLATFORM_DIR;
  for (size_t iPos = 1; iPos <= str_dir.size(); ++iPos) {
    // Stops at each slash and at the end of the text, so "/a/b" creates "/a" and then "/a/b".
    // Starting at 1 skips the leading slash.
    if (iPos != str_dir.size() && str_dir[iPos] != '/') continue;
    std::string str_part = str_dir.substr(0, iPos);
    if (mkdir(str_part.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  }
  return 0;
}

// Owns one json-c value.
struct JsonHolder {
  // May be swapped for another value, but the old one must be released first, as the destructor
  // sees only the last.
  json_object* pJson;
  explicit JsonHolder(json_object* p) : pJson(p) {}
  ~JsonHolder() { json_object_put(pJson); }
  JsonHolder(const JsonHolder&) = delete;
  JsonHolder& operator=(const JsonHolder&) = delete;
};

// Holds a named lock for its lifetime.
struct LockHolder {
  // Must stay declared before iResult: members are initialised in this order, and the other way
  // round the -1 would overwrite the descriptor that Get_File_Lock has just stored.
  int iFd = -1;
  int iResult;
  LockHolder(const std::string& str_name, int iWaitMs)
      : iResult(Get_File_Lock(str_name.c_str(), iWaitMs, &iFd)) {}
  ~LockHolder() {
    // Without a lock there is no descriptor to give back.
    if (iResult == 0) Release_File_Lock(iFd);
  }
  // A copy would unlock and close the same descriptor a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
};

bool Has_Recycle_Bin(const std::string& str_share) {
  JsonHolder list(Json_From_File(Platform_File("recycle_bin.json").c_str()));
  // A missing or unreadable file gives a null list, whose size is negative, so the loop is skipped
  // and the share counts as having no bin.
  int iSize = Json_List_Size(list.pJson);
  for (int i = 0; i < iSize; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(list.pJson, i));
    if (pszName != nullptr && str_share == pszName) return true;
  }
  return false;
}

bool Valid_Names(int iCount, const char* const* ppszNames) {
  // A count of 0 is valid even with a null array; that is how a caller passes an empty list.
  if (iCount < 0 || (iCount > 0 && ppszNames == nullptr)) return false;
  for (int i = 0; i < iCount; ++i) {
    if (ppszNames[i] == nullptr) return false;
  }
  return true;
}

// Reads the register, lets fnEdit change the app's list (names in order), writes it back.
template <typename Edit>
int Edit_Register(const char* pszAppTag, Edit fnEdit) {
  if (pszAppTag == nullptr || pszAppTag[0] == '\0') return -EINVAL;
  int iRet = Make_Platform_Dir();
  if (iRet < 0) return iRet;
  std::string str_file = Platform_File("share_register.json");
  // Taken before the read and held until the function returns. Locking only the write would let
  // two processes start from the same old register, and the later one would undo the other's edit.
  LockHolder lock(str_file, kRegisterLockWaitMs);
  if (lock.iResult != 0) return lock.iResult;
  JsonHolder reg(Json_From_File(str_file.c_str()));
  // A register that is missing, does not parse or is no object is replaced by an empty one, so the
  // first registration needs no special case.
  if (reg.pJson == nullptr || !json_object_is_type(reg.pJson, json_type_object)) {
    json_object_put(reg.pJson);
    reg.pJson = json_object_new_object();
  }
  std::vector<std::string> vNames;
  json_object* pOld = Json_Dict_Find_List(reg.pJson, pszAppTag);
  for (int i = 0, n = Json_List_Size(pOld); i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pOld, i));
    // Names are copied because pOld belongs to the register and is released when the new list
    // takes its key. Entries that are not strings are left out of the list written back.
    if (pszName != nullptr) vNames.push_back(pszName);
  }
  fnEdit(&vNames);
  json_object* pList = Json_List_Init();
  for (const std::string& str_name : vNames) Json_List_Add_Str(pList, str_name.c_str());
  // Replaces this app's list only; other apps' keys are written back as read. An app left without
  // names keeps its key with an empty list.
  iRet = Json_Dict_Add_List(reg.pJson, pszAppTag, pList);
  if (iRet != 0) return iRet;
  return Json_To_File(str_file.c_str(), reg.pJson);
}

}  // namespace

int Get_Samba_Share(const char* pszShare, struct _smb_share_** ppShare) {
  if (ppShare == nullptr) return -EINVAL;
  *ppShare = nullptr;
  // The length test leaves room for the terminating NUL, which the unbounded strcpy below depends
  // on.
  if (pszShare == nullptr || !Is_Valid_Share_Name(pszShare) ||
      strlen(pszShare) >= sizeof(_smb_share_::szName)) {
    return -EINVAL;
  }
  // Zeroed memory gives the fields not set here a defined value. The caller hands the block to
  // Release_Share_List.
  auto* pShare = static_cast<_smb_share_*>(calloc(1, sizeof(_smb_share_)));
  if (pShare == nullptr) return -ENOMEM;
  strcpy(pShare->szName, pszShare);
  pShare->bRecycleBin = Has_Recycle_Bin(pszShare) ? 1 : 0;
  *ppShare = pShare;
  return 0;
}

void Release_Share_List(struct _smb_share_* pShare) { free(pShare); }

int Set_Share_Register(const char* pszAppTag, int iCount, const char* const* ppszNames) {
  if (!Valid_Names(iCount, ppszNames)) return -EINVAL;
  return Edit_Register(pszAppTag, [&](std::vector<std::string>* pvNames) {
    // Replaces the whole list, keeping the given order and any duplicates; a count of 0 empties
    // it.
    pvNames->assign(ppszNames, ppszNames + iCount);
  });
}

int Set_Share_Register(const char* pszAppTag, int iOldCount, const char* const* ppszOld,
                       int iNewCount, const char* const* ppszNew) {
  if (!Valid_Names(iOldCount, ppszOld) || !Valid_Names(iNewCount, ppszNew)) return -EINVAL;
  // Old names go first, then new ones are appended if absent: with "a, b, c" registered, old "b"
  // and new "d, a" leave "a, c, d". A name given as both old and new therefore moves to the end.
  return Edit_Register(pszAppTag, [&](std::vector<std::string>* pvNames) {
    for (int i = 0; i < iOldCount; ++i) {
      std::vector<std::string> vKept;
      for (const std::string& str_name : *pvNames) {
        if (str_name != ppszOld[i]) vKept.push_back(str_name);
      }
      pvNames->swap(vKept);
    }
    for (int i = 0; i < iNewCount; ++i) {
      bool bListed = false;
      // Names added earlier in this loop are seen too, so one repeated in ppszNew is added once.
      for (const std::string& str_name : *pvNames) bListed = bListed || str_name == ppszNew[i];
      if (!bListed) pvNames->push_back(ppszNew[i]);
    }
  });
}

int Is_Volume_Readonly(int iVolume) {
  if (iVolume < 1) return -EINVAL;
  std::string str_flag = Platform_File("volume" + std::to_string(iVolume) + "_readonly");
  // Only the presence of the flag file counts, not its content: volume 3 is read-only while
  // "volume3_readonly" exists. A failed check of any kind reads as writable.
  return access(str_flag.c_str(), F_OK) == 0 ? 1 : 0;
}
