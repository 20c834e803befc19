// Our stand-in for the NAS maker's platform libraries: users and homes, shares and virtual paths,
// named locks, whole-file reads, JSON file helpers, volume state. Path results are NUL-terminated
// texts in a caller buffer; a negative result is a failure (a negated errno unless stated).
// Used by the settings, the local back-end, the control library and the web CGI.
//
// Layout this layer assumes (compiled-in locations of build_config.h):
// - User U's home is <TARNWELL_HOMES_DIR>/U when that setting is non-empty, else the password
//   database's home folder. The user must be in the password database either way.
// - Share S (any other share) is the folder <TARNWELL_VOLUME_ROOT>/S.
// - Virtual paths name the share first: a path inside U's home is "/homes/U/<rest>", a path inside
//   share S is "/S/<rest>". The share of a path is the first component of its virtual path, so a
//   home folder lies in the share "homes". Paths holding a ".." component are refused (-EINVAL).
//
// State files of the layer, in TARNWELL_PLATFORM_DIR (tests write and read them):
// - "recycle_bin.json": a JSON array of the share names that keep a recycle bin. Missing or
//   unreadable: no share keeps one.
// - "volume<N>_readonly": present means volume N is read-only (content ignored).
// - "share_register.json": a JSON object mapping each app tag to the array of share names
//   registered for it, in registration order.
// Named locks are lock files in TARNWELL_LOCK_DIR.
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// ---- Users and homes -------------------------------------------------------------------------

// The user's home folder (iMode 0, not canonicalised). -ENOENT when the user is unknown,
// -ENAMETOOLONG when it does not fit. Returns 0.
int Get_User_Home_Real_Path(int iMode, const char* pszUser, int iSize, char* pszBuf);

// The user's uid and gid. 0, -EINVAL (null argument) or -ENOENT (unknown user); the outputs are
// untouched on failure.
int Plinth_Get_User_Ids(const char* pszUser, uid_t* pUid, gid_t* pGid);

// ---- Shares and paths ------------------------------------------------------------------------

// Absolute folder of a share: "Home" is the user's home, any other name S is <volume root>/S.
// 0 on success; -EINVAL for a bad share name, -ENOENT for an unknown user. iFlags is ignored.
int Plinth_Get_Shared_Folder_Path(const char* pszShare, const char* pszUser, int iSize,
                                  char* pszBuf, int iFlags);

// Absolute path -> virtual path (iMode is ignored; callers pass 4). The path is normalised
// lexically (repeated "/", "." and a trailing "/" dropped); it need not exist. Returns the length
// of the virtual path (at least 1); -EINVAL for a relative path or one with "..", -ENOENT when the
// path lies in no home and no share.
int Get_Virtual_Path_From_Abs_Path(int iMode, const char* pszAbsPath, int iSize, char* pszBuf);

// The same conversion under the web page's name (iFlags is ignored).
int Plinth_Absolute_Path_To_Virtual_Path(int iMode, const char* pszAbsPath, int iSize,
                                         char* pszBuf, int iFlags);

// Virtual path -> absolute path. Returns the length of the absolute path; -EINVAL for a bad
// virtual path ("/", "/homes" alone, ".." components, relative), -ENOENT for an unknown user.
int Get_Abs_Path_From_Virtual_Path(const char* pszVirtualPath, int iSize, char* pszBuf);

// A path of the web page under the user's Home share ("/Home" or "/Home/<rest>") made absolute:
// the user's home joined with <rest>. Returns the length (positive) on success, 0 when the text is
// not such a Home path (the buffer is left empty), negative on failure (unknown user, "..").
int Get_Abs_Path_From_Unsubstituted_Home_Path(const char* pszPath, const char* pszUser, int iSize,
                                              char* pszBuf);

// The share holding a path, given as an absolute path or, failing that, as a virtual path.
// iMode 1: *ppszShare receives a malloc'ed name (caller frees). iMode 0: the name goes into the
// buffer. 0 on success; -EINVAL or -ENOENT when the path lies on no share.
int Get_Share_Name_From_Path(int iMode, const char* pszPath, char** ppszShare);
int Get_Share_Name_From_Path(int iMode, const char* pszPath, int iSize, char* pszBuf);

// One share's record; only the fields this system reads.
struct _smb_share_ {
  char szName[256];
  unsigned int bRecycleBin : 2;  // 1 when the share keeps a recycle bin, else 0
};

// The record of a share (any valid share name); *ppShare is released with Release_Share_List.
// 0, or -EINVAL for a bad name or null argument.
int Get_Samba_Share(const char* pszShare, struct _smb_share_** ppShare);
void Release_Share_List(struct _smb_share_* pShare);

// Registers shares for an app (tag such as "app#tarnwellGoogledrive") in "share_register.json".
// First form: the app's list becomes exactly the given names (duplicates kept). Second form: the
// old names are removed from the app's list, then the new names appended unless already listed.
// 0; -EINVAL for a bad argument; -37 when the register's lock is not obtained; -errno of a write.
int Set_Share_Register(const char* pszAppTag, int iCount, const char* const* ppszNames);
int Set_Share_Register(const char* pszAppTag, int iOldCount, const char* const* ppszOld,
                       int iNewCount, const char* const* ppszNew);

// Volume N's read-only state: 1 when read-only, 0 when not, -EINVAL for N below 1.
int Is_Volume_Readonly(int iVolume);

// ---- Files and locks -------------------------------------------------------------------------

// Reads a whole file into a malloc'ed, NUL-terminated text in *ppszText (caller frees).
// 0 on success; -errno (errno set) on failure, *ppszText then null.
int Cache_Conf_File(const char* pszPath, char** ppszText);

// Cache_Conf_File for a file in a folder that a user can write (a user's settings folder): the
// path is taken in the folder iDirFd (AT_FDCWD: as open(2) takes it), a symbolic link as its last
// component is not followed (-ELOOP), anything but a regular file is refused without waiting on it
// (a FIFO or a device: -EINVAL), and so is a file larger than iMax bytes (-EFBIG).
int Cache_Regular_File_At(int iDirFd, const char* pszPath, size_t iMax, char** ppszText);

// For replacing a file by rename: *ppszReal is the path with symbolic links resolved (the file
// itself need not exist, its folder must), *ppszTemp a new empty file beside it, created
// exclusively (mode 0600). Both are malloc'ed (caller frees; caller removes the temporary file if
// it is not renamed). 0, or -errno with both outputs null.
int Prepare_Update_Paths(const char* pszPath, char** ppszReal, char** ppszTemp);

// Code of a named lock that was not obtained in time.
constexpr int kLockTimeout = -37;

// Takes the named lock pszName (any text; "/" allowed) for this process, trying without blocking
// and sleeping briefly between tries, for up to iTimeoutMs milliseconds. 0 with the lock's
// descriptor in *piFd (release with Release_File_Lock); -37 on time-out; -errno when the lock file
// cannot be opened; -EINVAL for a null argument. Two descriptors of one name exclude each other
// also within one process. Never held across exec (close-on-exec).
int Get_File_Lock(const char* pszName, int iTimeoutMs, int* piFd);

// A lock on a file of its own beside what it guards, in a folder that a user can write (a user's
// credentials, the account cache): the lock file pszPath in the folder iDirFd (AT_FDCWD: as
// open(2) takes it) is opened, created with mode 0600 (under the umask) when missing, without
// following a symbolic link as its last component (-ELOOP) and without waiting on anything but a
// regular file in its place (-EINVAL); then flock iOperation (LOCK_SH or LOCK_EX, else -EINVAL) is
// tried as Get_File_Lock tries, for up to iTimeoutMs milliseconds, so that a holder who never lets
// go costs a caller no more than that. 0 with the descriptor in *piFd (release with
// Release_File_Lock, or close it); -37 on time-out; -errno.
int Get_File_Lock_At(int iDirFd, const char* pszPath, int iOperation, int iTimeoutMs, int* piFd);

// Releases a lock taken by Get_File_Lock or Get_File_Lock_At (unlock and close). 0, or -errno
// (-EBADF for a bad fd).
int Release_File_Lock(int iFd);

// ---- JSON helpers (json-c values; keys keep insertion order) -------------------------------

// Parsed file or text; null for a missing, unreadable or unparsable input, or JSON null.
json_object* Json_From_File(const char* pszPath);
json_object* Json_From_String(const char* pszText);

// Writes the value pretty-printed. The file is replaced whole through a temporary file beside it
// and a rename, keeping the old file's mode (and owner when allowed), so a failed write leaves
// the old file as it was. 0, -EINVAL (null argument) or -errno.
int Json_To_File(const char* pszPath, json_object* pJson);

// json-c's default text of the value, malloc'ed (caller frees); null for a null value.
char* Json_To_String(json_object* pJson);

// Releases a value (null is allowed).
void Json_Free(json_object* pJson);

// New empty object / array; the caller owns it.
json_object* Json_Dict_Init();
json_object* Json_List_Init();

// Add (or replace, keeping the key's place) a member. 0, or -EINVAL for a null argument or a
// non-object. The Dict/List forms take over the caller's reference to pChild, also on failure.
int Json_Dict_Add_Bool(json_object* pDict, const char* pszKey, bool bValue);
int Json_Dict_Add_Int(json_object* pDict, const char* pszKey, int64_t llValue);
int Json_Dict_Add_Str(json_object* pDict, const char* pszKey, const char* pszValue);
int Json_Dict_Add_Dict(json_object* pDict, const char* pszKey, json_object* pChild);
int Json_Dict_Add_List(json_object* pDict, const char* pszKey, json_object* pChild);

// The array under the key, borrowed from pDict; null when absent or not an array.
json_object* Json_Dict_Find_List(json_object* pDict, const char* pszKey);

// Number of elements; -EINVAL when pList is not an array.
int Json_List_Size(json_object* pList);
// Element iIndex, borrowed; null when out of range or not an array.
json_object* Json_List_Child(json_object* pList, int iIndex);
// Appends; 0 or -EINVAL. Json_List_Add_Dict takes over the reference to pChild, also on failure.
int Json_List_Add_Str(json_object* pList, const char* pszValue);
int Json_List_Add_Dict(json_object* pList, json_object* pChild);

// The text of a JSON string, borrowed from the value; null for any other kind.
const char* Json_Get_String(json_object* pJson);
