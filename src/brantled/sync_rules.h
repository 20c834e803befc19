// Row helpers and the file exclusion rules shared by the tree walk and the event pass.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "filedatabase.h"
#include "user_setting.h"

namespace sync_rules {

// A column of a row; "" when the column is absent. Never inserts into the row.
inline const std::string& Col(const DBRow& row, const std::string& str_column) {
  static const std::string kEmpty;
  auto it = row.find(str_column);
  return it == row.end() ? kEmpty : it->second;
}

// The row of a side of a pair, or null when the pair has none.
inline const DBRow* SideRow(const std::map<FileTableType, DBRow>& pair, FileTableType type) {
  auto it = pair.find(type);
  return it == pair.end() ? nullptr : &it->second;
}

// A SIZE text as an unsigned number; text that is not a number counts 0.
inline uint64_t SizeOf(const DBRow& row) {
  return std::strtoull(Col(row, "SIZE").c_str(), nullptr, 10);
}

// The rules that exclude a file (never a folder): its name, its size over the limit in MiB (a file
// of exactly the limit stays), or a place in a folder above an excluded path while the half-folder
// switch is off. fnFolderPath gives the local path of the file's folder; it is asked only when the
// half-folder rule is looked at.
template <class FolderPath>
bool IsExcludedFileBy(Sync_Setting& setting, const DBRow& row, FolderPath fnFolderPath) {
  if (Col(row, "ISFOLDER") != "0") return false;
  if (setting.CheckExcludeName(Col(row, "NAME"))) return true;
  uint64_t iLimit = setting.GetFileSizeLimit();
  if (iLimit != 0 && SizeOf(row) > (iLimit << 20)) return true;
  return !setting.IsSyncHalfFolder() && setting.CheckExcludeHalfPath(fnFolderPath());
}

inline bool IsExcludedFile(Sync_Setting& setting, const DBRow& row,
                           const std::string& str_folder_path) {
  return IsExcludedFileBy(setting, row, [&] { return str_folder_path; });
}

// Whether a local name is str_want itself or the form a taken name gets: "stem (n).ext".
inline bool NameAgrees(const std::string& str_have, const std::string& str_want) {
  if (str_have == str_want) return true;
  size_t iDot = str_want.rfind('.');
  std::string str_stem = iDot == std::string::npos ? str_want : str_want.substr(0, iDot);
  std::string str_ext = iDot == std::string::npos ? "" : str_want.substr(iDot);
  if (str_have.size() <= str_stem.size() + str_ext.size() + 3) return false;
  if (str_have.compare(0, str_stem.size(), str_stem) != 0) return false;
  if (str_have.compare(str_have.size() - str_ext.size(), str_ext.size(), str_ext) != 0) return false;
  std::string str_mid =
      str_have.substr(str_stem.size(), str_have.size() - str_stem.size() - str_ext.size());
  if (str_mid.size() < 4 || str_mid.compare(0, 2, " (") != 0 || str_mid.back() != ')') return false;
  for (size_t i = 2; i + 1 < str_mid.size(); ++i) {
    if (str_mid[i] < '0' || str_mid[i] > '9') return false;
  }
  return true;
}

}  // namespace sync_rules
