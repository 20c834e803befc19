// The folder tree of the settings page ("list_dir"): one folder's sub-folders from the Drive (one
// page) merged with those of the local sync folder, marked by the excluded paths, and the
// continuation files that carry a listing with pending Drive pages to the page's next request.
// Used by the web CGI's "list_dir" handler; the pieces are public so tests can drive them.
#pragma once

#include <json-c/json.h>
#include <sys/types.h>

#include <ctime>
#include <set>
#include <string>

#include "app_names.h"
#include "tools/scoped_fd.h"

class FileSystem;
class Sync_Setting;

// ---- Request checks ------------------------------------------------------------------------------

// A Drive id the listing may put into a Drive query: [A-Za-z0-9_-]+, or "root".
bool Is_Valid_Drive_Id(const std::string& str_id);
// A folder path below the sync root as the page sends it: "" (the root), or "/"-separated
// components after a leading "/", none of them "." or "..", without NUL bytes.
bool Is_Valid_Tree_Path(const std::string& str_path);
// A continuation file name: exactly 32 lower-case hexadecimal digits.
bool Is_Valid_Next_Token(const std::string& str_token);

// ---- Tree ------------------------------------------------------------------------------------------

// How the excluded paths mark the folder with path str_path (e.g. "/A/B").
struct FolderMarks {
  bool bChecked = true;  // not excluded and not below an excluded path
  bool bPartly = false;  // an excluded path lies below the folder ("x-tree-checked-down")
};
FolderMarks Get_Folder_Marks(const std::set<std::string>& setExPath, const std::string& str_path);

// Fills pJsonNode's "children" with the folder's sub-folders: the Drive page of str_id (continued
// from the node's "cursor" when it holds one), the local folder str_path (when pLocalFSM is given;
// a folder missing locally adds nothing), and the first components of the excluded paths below it.
// Folders on the way to an excluded path are expanded (with their Drive id when the Drive listed
// them), each on its own thread; so are children that still hold a "cursor". Children already in
// the node (a continuation) are kept and merged by name; the result is sorted by name.
// Returns 1 when more Drive pages are pending here or below (the nodes hold "cursor"), 0 when
// not, -1 when the node has no "children" array. Throws the first failure of a back-end, of this
// thread or of a listing thread, after every listing thread has ended. pConfig, the back-ends and
// the node must outlive the call; the threads only read pConfig and share the back-ends.
int Get_Json_Children(Sync_Setting* pConfig, FileSystem* pGoogleDrive, FileSystem* pLocalFSM,
                      json_object* pJsonNode, std::string str_path, std::string str_id);

// ---- Continuation files --------------------------------------------------------------------------

// Continuation files older than this are removed when the next one is written.
constexpr time_t kListDirCacheMaxAge = 3600;
// Largest continuation file read back.
constexpr off_t kListDirCacheMaxSize = 64 * 1024 * 1024;

// The user's continuation folder, opened as a directory descriptor (closed on destruction).
class ListDirCacheDir {
 public:
  ListDirCacheDir() = default;
  ListDirCacheDir(const ListDirCacheDir&) = delete;
  ListDirCacheDir& operator=(const ListDirCacheDir&) = delete;

  // Opens (creating when missing, mode 0700) the folder List_Dir_Cache_Folder_Name inside
  // str_setting_dir, following no symbolic link in either; call it as the user. The folder must
  // belong to the effective user; its mode is narrowed to 0700. 0, or -errno (-EPERM when the
  // folder belongs to someone else).
  int Open(const std::string& str_setting_dir);
  int Fd() const { return fdDir.get(); }

 private:
  ScopedFd fdDir;
};

// Stores the object's JSON text (json-c's default form) in the folder under the MD5 digest of the
// text, created exclusively with mode 0600 (an old file of that name is replaced, a symbolic link
// there is removed, never followed). Stale files (older than kListDirCacheMaxAge at tNow) are
// removed first. 0 with *pstr_hash the name; -EINVAL for a bad argument; -errno of open, write or
// close (-1 when errno is 0).
int Write_List_Dir_Cache(const ListDirCacheDir& dir, json_object* pJson, std::string* pstr_hash,
                         time_t tNow = time(nullptr));

// Reads the continuation file and deletes it. 0 and the parsed object in *ppJson (the caller
// releases it); -22 for a bad name (see Is_Valid_Next_Token), a file that cannot be opened, is no
// regular file, is too large or cannot be read; -errno (or -1) when the text does not parse (the
// file stays).
int Read_List_Dir_Cache(const ListDirCacheDir& dir, const std::string& str_hash, json_object** ppJson);

// Removes the continuation files (32-hex-digit names) last changed before tNow - tMaxAge.
void Clean_List_Dir_Cache(const ListDirCacheDir& dir, time_t tNow, time_t tMaxAge);

// ---- Identity --------------------------------------------------------------------------------------

// Makes the whole process the user for good (Take_User_Identity of identity.h, after
// Lookup_User_Identity). 0, the lookup's code, or -errno (-EPERM when the identity did not
// stick); the process may be half-switched after a failure and must not go on.
int Become_User(const std::string& str_user);
