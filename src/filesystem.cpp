// Defaults of the storage interface.
#include "filesystem.h"

#include <cerrno>

#include "tools/log.h"

std::unique_ptr<FileInfo> FileSystem::Rename(std::string str_id, std::string /*str_new_name*/,
                                             std::string /*str_new_parent*/) {
  THROW_SYSTEM_MSG(ENOTSUP, "This storage cannot rename " << str_id);
}
