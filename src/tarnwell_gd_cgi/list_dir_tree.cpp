// The folder tree of "list_dir": request checks, marks of the excluded paths and the listing of one
// folder node with its expanded sub-folders.
#include <json-c/json.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cgi.h"
#include "filesystem.h"
#include "list_dir.h"
#include "local_fs.h"
#include "tools/c_owners.h"
#include "tools/log.h"
#include "user_setting.h"

namespace {

// Pause before each expansion thread, so one request does not burst the Drive.
constexpr std::chrono::milliseconds kExpandPause(100);

int Compare_By_Text(const void* pA, const void* pB) {
  json_object* pNodeA = *static_cast<json_object* const*>(pA);
  json_object* pNodeB = *static_cast<json_object* const*>(pB);
  return Json_Member_String(pNodeA, "text").compare(Json_Member_String(pNodeB, "text"));
}

// One expansion on its own thread. Whatever it throws reaches the joining parent through the
// future, so a failed listing becomes an answer instead of std::terminate.
std::future<int> Start_Expansion(Sync_Setting* pConfig, FileSystem* pDrive, FileSystem* pLocal,
                                 json_object* pNode, std::string str_path, std::string str_id) {
  return std::async(std::launch::async, [=]() {
    return Get_Json_Children(pConfig, pDrive, pLocal, pNode, str_path, str_id);
  });
}

// Local sub-folder names of str_path; a folder that exists only on the Drive has none.
void Add_Local_Folders(FileSystem* pLocal, const std::string& str_path, std::set<std::string>* psetNames) {
  std::unique_ptr<FileList> upList;
  try {
    upList = pLocal->ListFolder(str_path.empty() ? "/" : str_path);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return;
    throw;
  }
  while (upList->HasNext() || upList->HasMore()) {
    std::unique_ptr<FileInfo> upItem = upList->Next();
    if (upItem->GetFileType() == FileInfo::Folder) psetNames->insert(upItem->GetName());
  }
}

}  // namespace

bool Is_Valid_Drive_Id(const std::string& str_id) {
  if (str_id.empty()) return false;
  for (char c : str_id) {
    bool bOk = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    if (!bOk) return false;
  }
  return true;  // "root" is made of the same letters
}

bool Is_Valid_Tree_Path(const std::string& str_path) {
  // "" is the tree's root node.
  return str_path.empty() || Is_Valid_ID(str_path);
}

bool Is_Valid_Next_Token(const std::string& str_token) {
  if (str_token.size() != 32) return false;
  for (char c : str_token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

FolderMarks Get_Folder_Marks(const std::set<std::string>& setExPath, const std::string& str_path) {
  FolderMarks marks;
  // Compared with a trailing "/", so the excluded path /AB does not mark the folder /A.
  std::string str_t = str_path + "/";
  for (const std::string& str_ex : setExPath) {
    std::string str_b = str_ex + "/";
    if (str_t.size() < str_b.size()) {
      if (str_b.compare(0, str_t.size(), str_t) == 0) marks.bPartly = true;
    } else if (str_t.compare(0, str_b.size(), str_b) == 0) {
      marks.bChecked = false;
    }
  }
  return marks;
}

int Get_Json_Children(Sync_Setting* pConfig, FileSystem* pGoogleDrive, FileSystem* pLocalFSM,
                      json_object* pJsonNode, std::string str_path, std::string str_id) {
  json_object* pChildren = Json_Member(pJsonNode, "children");
  if (pChildren == nullptr || !json_object_is_type(pChildren, json_type_array)) {
    LOG("miss children \n");
    return -1;
  }
  if (!str_path.empty() && str_path.back() == '/') str_path.pop_back();
  if (!str_id.empty() && !Is_Valid_Drive_Id(str_id)) THROW("Bad Drive id.");
  const std::set<std::string>& setExPath = pConfig->listExPath;
  bool bMore = false;

  // Declared before the threads so that they end (the futures' destructors wait) before the
  // nodes they write into are released, also when this thread throws.
  std::map<std::string, JsonPtr> mapRemembered;
  std::vector<std::future<int>> vThreads;

  // Continued children: their pending Drive pages are read from their cursor with their own id.
  size_t iCount = json_object_array_length(pChildren);
  for (size_t i = 0; i < iCount; ++i) {
    json_object* pChild = json_object_array_get_idx(pChildren, i);
    if (Json_Member(pChild, "cursor") == nullptr) continue;
    std::string str_child_path = Json_Member_String(pChild, "path");
    std::string str_child_id = Json_Member_String(pChild, "id");
    if (str_child_path.empty() && str_child_id.empty()) continue;
    if (Json_Member(pChild, "children") == nullptr) {
      json_object_object_add(pChild, "children", json_object_new_array());
    }
    vThreads.push_back(Start_Expansion(pConfig, pGoogleDrive, pLocalFSM, pChild, str_child_path,
                                       str_child_id));
  }

  // Folders on the way to an excluded path (only on a fresh listing).
  std::set<std::string> setNames;
  if (iCount == 0) {
    std::string str_prefix = str_path + "/";
    for (const std::string& str_ex : setExPath) {
      std::string str_b = str_ex + "/";
      if (str_b.size() <= str_prefix.size() || str_b.compare(0, str_prefix.size(), str_prefix) != 0) {
        continue;
      }
      size_t iEnd = str_ex.find('/', str_prefix.size());
      std::string str_key = str_ex.substr(str_prefix.size(), iEnd == std::string::npos
                                                                  ? std::string::npos
                                                                  : iEnd - str_prefix.size());
      // "." and ".." name no folder below the root; listing them would leave it.
      if (str_key.empty() || str_key == "." || str_key == "..") continue;
      setNames.insert(str_key);
      LOG("insert %s\n", str_key.c_str());
      if ((str_path + "/" + str_key).size() < str_ex.size()) {
        JsonPtr upNode(json_object_new_object());
        json_object_object_add(upNode.get(), "children", json_object_new_array());
        mapRemembered[str_key] = std::move(upNode);
      }
    }
  }

  // Drive page. A continued node was listed before: only its pending pages are read, and its
  // local folders are in it already.
  std::map<std::string, std::string> mapDriveIds;
  std::string str_cursor = Json_Member_String(pJsonNode, "cursor");
  if (!str_id.empty() && (iCount == 0 || !str_cursor.empty())) {
    std::unique_ptr<FileList> upList;
    if (!str_cursor.empty()) {
      LOG("using cursor\n");
      upList = pGoogleDrive->ListFolder(str_id, str_cursor);
    } else {
      upList = pGoogleDrive->ListFolder(str_id);
    }
    json_object_object_del(pJsonNode, "cursor");
    // One page: a listing that fetches lazily gets its first page here; the Drive's came with it.
    if (!upList->HasNext()) upList->HasMore();
    while (upList->HasNext()) {
      std::unique_ptr<FileInfo> upItem = upList->Next();
      if (upItem->GetFileType() != FileInfo::Folder) continue;
      setNames.insert(upItem->GetName());
      mapDriveIds[upItem->GetName()] = upItem->GetID();
    }
    std::string str_next = upList->GetCursor();
    if (!str_next.empty()) {
      json_object_object_add(pJsonNode, "cursor", json_object_new_string(str_next.c_str()));
      bMore = true;
    }
  }

  if (pLocalFSM != nullptr && iCount == 0) Add_Local_Folders(pLocalFSM, str_path, &setNames);

  // Expanded only now, so that a folder the Drive holds is listed with its Drive id and its
  // Drive-only sub-folders appear as well.
  for (auto& entry : mapRemembered) {
    auto itId = mapDriveIds.find(entry.first);
    std::this_thread::sleep_for(kExpandPause);
    vThreads.push_back(Start_Expansion(pConfig, pGoogleDrive, pLocalFSM, entry.second.get(),
                                       str_path + "/" + entry.first,
                                       itId == mapDriveIds.end() ? std::string() : itId->second));
  }

  LOG("Get list over\n");
  // get() rethrows a thread's failure; the remaining futures still wait in their destructors.
  for (std::future<int>& thread : vThreads) {
    if (thread.get() == 1) bMore = true;
  }

  // Children of a continuation stay as they are; only their missing Drive ids are filled in.
  std::map<std::string, json_object*> mapExisting;
  for (size_t i = 0; i < iCount; ++i) {
    json_object* pChild = json_object_array_get_idx(pChildren, i);
    mapExisting[Json_Member_String(pChild, "text")] = pChild;
  }
  for (const std::string& str_name : setNames) {
    auto itId = mapDriveIds.find(str_name);
    std::string str_drive_id = itId == mapDriveIds.end() ? std::string() : itId->second;
    auto itOld = mapExisting.find(str_name);
    if (itOld != mapExisting.end()) {
      if (!str_drive_id.empty() && Json_Member_String(itOld->second, "id").empty()) {
        json_object_object_add(itOld->second, "id", json_object_new_string(str_drive_id.c_str()));
      }
      continue;
    }
    std::string str_child_path = str_path + "/" + str_name;
    FolderMarks marks = Get_Folder_Marks(setExPath, str_child_path);
    json_object* pChild = json_object_new_object();
    json_object_object_add(pChild, "text", json_object_new_string(str_name.c_str()));
    json_object_object_add(pChild, "path", json_object_new_string(str_child_path.c_str()));
    json_object_object_add(pChild, "id", json_object_new_string(str_drive_id.c_str()));
    json_object_object_add(pChild, "checked", json_object_new_boolean(marks.bChecked));
    if (marks.bPartly) {
      json_object_object_add(pChild, "cls", json_object_new_string("x-tree-checked-down"));
    }
    auto itNode = mapRemembered.find(str_name);
    if (itNode != mapRemembered.end()) {
      json_object_object_foreach(itNode->second.get(), pszKey, pValue) {
        json_object_object_add(pChild, pszKey, json_object_get(pValue));
      }
    }
    json_object_array_add(pChildren, pChild);
  }
  if (iCount != 0) json_object_array_sort(pChildren, Compare_By_Text);
  return bMore ? 1 : 0;
}
