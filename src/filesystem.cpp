// Defaults of the storage interface.
#include "filesystem.h"

#include <cerrno>

#include "tools/log.h"

// A fallback that fails with ENOTSUP, so callers must expect renames to throw.
std::unique_ptr<FileInfo> FileSystem::Rename(std::string str_id, std::string /*str_new_name*/,
                                             std::string /*str_new_parent*/) {
  THROW_SYSTEM_MSG(ENOTSUP, "This storage cannot rename " << str_id);
}

// Updates the item while it still has the size and mtime the caller last saw. nullptr means
// nothing was uploaded, e.g. iSize 100 against 120 now.
std::unique_ptr<FileInfo> FileSystem::UpdateFileIf(File_Media& fmFile, std::string str_id,
                                                   int64_t iSize, int64_t iMtime) {
  std::unique_ptr<FileInfo> upNow = GetFileInfo(str_id);
  if (!upNow || upNow->IsDeleted() || upNow->GetSize() != iSize ||
      upNow->GetModifiedTime() != iMtime) {
    return nullptr;
  }
  return UpdateFile(fmFile, str_id);
}
