// Helpers shared by the platform layer's sources; not part of its interface.
#pragma once

#include <string>
#include <vector>

namespace platform_detail {

// The user's home folder (not canonicalised). 0, -EINVAL or -ENOENT.
int Home_Of_User(const std::string& str_user, std::string* pstr_home);

// Copies a result into a caller buffer. The text's length, or -ENAMETOOLONG / -EINVAL.
int Copy_Out(const std::string& str_text, int iSize, char* pszBuf);

// Splits an absolute path into its components, dropping empty and "." ones. False for a relative
// path or one with a ".." component.
bool Split_Absolute(const std::string& str_path, std::vector<std::string>* pvParts);

// Joins components into an absolute path ("/" for none).
std::string Join_Parts(const std::vector<std::string>& vParts, size_t iFrom = 0);

// A share name this layer accepts: non-empty, no "/", not "." or "..".
bool Is_Valid_Share_Name(const std::string& str_name);

// The path a file is replaced at: pszPath with symbolic links resolved (the file itself need not
// exist, its folder must). 0 or -errno (-EINVAL for an empty path or a bad last component).
int Resolve_Update_Path(const char* pszPath, std::string* pstr_real);

// Prepare_Update_Paths keeping the temporary file open: 0 with the real path, the temporary
// path and its descriptor (mode 0600, close-on-exec; the caller closes it), or -errno.
int Make_Update_Paths(const char* pszPath, std::string* pstr_real, std::string* pstr_temp,
                      int* piFd);

// Full path of a state file in the platform folder.
std::string Platform_File(const std::string& str_name);

}  // namespace platform_detail
