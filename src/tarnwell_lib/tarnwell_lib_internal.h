// Helpers shared by the control library's sources (daemon control, the app's lists, sign-in,
// settings, the status client); not part of its interface.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_names.h"
#include "platform.h"
#include "tools/c_owners.h"
#include "tools/scoped_fd.h"

namespace tarnwell_lib_detail {

// The settings folder with its trailing "/", as the paths are formatted with it.
inline const std::string kFolderSlash = std::string(Setting_Folder_Name) + "/";

// ---- The user's home and settings folder (user_files.cpp) -------------------------------------

// The path of the entry pszName of the settings folder in the home.
std::string Folder_Path(const std::string& str_home, const char* pszName);

// UserFolder::Read of a file of the user's settings folder, as the user. 0, or a negative code
// (also the identity switch's or the folder's).
int Read_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                   size_t iMax, std::string* pstr_text);

// Replaces a file of the user's settings folder, as the user (UserFolder::Replace): a temporary
// file beside it is written, flushed and renamed over it, so a reader sees the old or the new file
// whole. The new file belongs to the user. 0 or -errno.
int Write_User_File(const char* pszUser, const std::string& str_home, const char* pszName,
                    const std::string& str_text);

// ---- The app's lists (app_lists.cpp) ---------------------------------------------------------

// The strings of a JSON array (other elements skipped).
std::vector<std::string> Strings_Of(json_object* pList);

// Copy of the names in "userlist.json", read under its lock (released on return). 0, -37, -17
// (file not readable or no "user" list).
int Read_User_List(std::vector<std::string>* pvUsers);

}  // namespace tarnwell_lib_detail
