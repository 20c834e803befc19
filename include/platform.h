// Our stand-in for the NAS maker's platform libraries: users and homes, shares and virtual paths,
// named locks, whole-file reads, JSON file helpers, volume state. Path results are NUL-terminated
// texts in a caller buffer; a negative result is a failure.
#pragma once

#include <cstddef>

// The user's home folder (iMode 0). Negative when the user is unknown.
int Get_User_Home_Real_Path(int iMode, const char* pszUser, int iSize, char* pszBuf);
