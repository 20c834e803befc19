// Helpers shared by the local back-end's sources (confinement, items, watches, the back-end
// itself); not part of its interface. Every function here works on ids as local_fs.h defines them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "local_fs.h"
#include "tools/scoped_fd.h"

namespace local_fs_detail {

// EINVAL (std::system_error) unless Is_Valid_ID.
void Require_Valid_ID(const std::string& str_id);

// EACCES unless the canonical path is the root or lies below it; str_id names the item in the message.
void Require_Under(const std::string& str_real, const std::string& str_root,
                   const std::string& str_id);
// EACCES when the canonical path lies in one of the hidden folders.
void Require_Not_Hidden(const std::string& str_real, const LocalHiddenPtr& spHidden,
                        const std::string& str_id);

// The canonical path of a folder id, refused when it lies outside the root or in a hidden folder.
std::string Resolve_Inside(const std::string& str_root, const std::string& str_id,
                           const LocalHiddenPtr& spHidden = nullptr);

// Names a listing never shows: ".", "..", ".@..." and, in the root, "#Recycle".
bool Is_Hidden_Name(const std::string& str_name, bool bInRoot);

// The parent folder of an id, opened without following any symbolic link on the way down from the
// root, so that a deletion never passes through a link. Empty when a component is missing; EACCES
// when a component is a symbolic link.
ScopedFd Open_Parent_No_Follow(const std::string& str_root, const std::string& str_id);

// renameat2 with RENAME_NOREPLACE: nothing at the new name is replaced (EEXIST). Where the file
// system refuses the flag (EINVAL: fusefat, some FUSE and network file systems) the name is looked
// at first and a plain rename follows; the caller's lock keeps the engine's own moves apart.
// 0 or -1 with errno, as renameat2.
int Rename_No_Replace(int iFromDir, const char* pszFrom, int iToDir, const char* pszTo);

// Whether the folder stTarget (reached through the link str_id) is one of the link's own
// ancestors, the root included.
bool Leads_To_Ancestor(const struct stat& stTarget, const std::string& str_root,
                       const std::string& str_id);

// The item read now (see LocalFile).
std::unique_ptr<LocalFile> Make_File(const std::string& str_id, const std::string& str_root,
                                     const LocalHiddenPtr& spHidden);

}  // namespace local_fs_detail
