// Replacing a file whole: a temporary file beside it is written and renamed over it, so that a
// reader, and a crash, find the old file or the new one, never a part. Used by every writer of a
// file that other processes read: the credentials, the settings, the app's lists, the account
// cache, the sign-in states, the daemon's change-feed cursor and resume record.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

// Writes the whole text, going on after partial writes and EINTR. 0, or -errno (-EIO when the
// descriptor takes nothing).
int Write_All(int iFd, const std::string& str_text);

// How Replace_File writes.
struct ReplaceOptions {
  // The folder that relative paths are taken in: AT_FDCWD, or a descriptor opened on a folder
  // (then a symbolic link on the way to the folder no longer matters).
  int iDirFd = AT_FDCWD;
  // The temporary file's path, in the same folder as the file (or the rename fails); whatever
  // lies there is removed first, so only one writer may use a name at a time (writers hold a lock
  // or put their pid in it). Empty: the file's path and ".tmp.XXXXXX", made unique.
  std::string str_temp;
  // Mode of the new file, under the umask as open(2) applies it.
  mode_t mode = 0600;
  // Take the mode, and the owner where this process may set it, of the file being replaced when
  // there is one (a file handed to someone else stays theirs).
  bool bKeepOwnerAndMode = false;
  // Flush the new file to disk before the rename and the folder after it: then after a crash the
  // path holds the old or the new file whole, never an empty one. For files whose loss costs the
  // user something (the credentials, the settings, the lists); not for a record rewritten often
  // that the daemon can rebuild.
  bool bSync = false;
};

// The step at which Replace_File failed.
enum class ReplaceStep { kNone, kTemp, kWrite, kRename };

// Replaces the file str_path with str_text: the temporary file is created exclusively (never
// through a symbolic link, never an existing file), written, flushed when asked, closed and renamed
// over str_path. On failure the temporary file is removed and str_path is left as it was. The new
// file belongs to the effective user unless bKeepOwnerAndMode takes the old owner. 0, or -errno
// with *pStep (when given) naming the failed step. Never throws.
int Replace_File(const std::string& str_path, const std::string& str_text,
                 const ReplaceOptions& options = ReplaceOptions(), ReplaceStep* pStep = nullptr);
