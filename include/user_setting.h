// One NAS user's synchronisation settings: the settings file "sync_setting" (load, defaults,
// save) and the exclusion rules the sync engine applies to every item. Used by the daemon, the
// control library, the control command and the web CGI.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <set>
#include <string>

// Operations return 0, -2 or -22 (or json-c's -1 from Save) and never throw. No lock: Load,
// SetJson and SetDefault run before the object is shared; the exclusion tests and accessors only
// read it and may run on several threads at once.
class Sync_Setting {
 public:
  // Name of the default sync folder inside the user's Home share.
  static const std::string DefaultFolderName;

  // The sync root as the platform's virtual path (key "local_root").
  std::string str_LocalRoot;
  // The same root as an absolute path (key "local_root_path").
  std::string str_LocalPath;
  int iUploadLimit = 0;    // KB/s, 0 = unlimited
  int iDownloadLimit = 0;  // KB/s, 0 = unlimited
  bool bEnableDownload = true;
  bool bEnableUpload = true;
  // A deletion reaches the other side only when the user switched it on.
  bool bDeleteLocal = false;
  bool bDeleteRemote = false;
  bool bDownloadMalware = false;
  bool bSyncHalfFolder = false;
  uint64_t iFileSizeLimit = 0;  // MiB, 0 = no limit
  int iVersion = 0;
  std::set<std::string> listExExtendName;      // excluded name patterns ("filter_extname")
  std::set<std::string> listUserDefExtendName; // stored only ("user_def_extname")
  std::set<std::string> listExPath;            // excluded paths below the root ("filter_path")

  Sync_Setting() = default;

  // Parses the file and applies it with SetJson. -2 (no log line) when the file is missing,
  // unreadable or not JSON, leaving the object unchanged; otherwise SetJson's result.
  int Load(std::string str_conf_path);

  // Writes GetJson's object pretty-printed straight to the path. -22 for an empty path; GetJson's
  // failure (logged "Get Json Error\n"), the file untouched; else json-c's result (0 or -1).
  int Save(std::string str_conf_path);

  // Applies a settings object key by key; 0, or -22 at the first missing required key (fields
  // set before it keep their new values). See the settings file's load rules in the source.
  int SetJson(json_object* pJsonConf);

  // A new object holding every setting, in the file's key order; the caller releases it.
  // -22 (logged "Null param\n", *ppJsonOut null) when either root is empty or ppJsonOut is null.
  int GetJson(json_object** ppJsonOut);

  // Sets both roots to DefaultFolderName in the user's Home share and the version to 0; nothing
  // else changes. 0, or -22 when the platform cannot give the Home share or its virtual path.
  int SetDefault(std::string str_user);

  // True (logged "Exclude %s\n") when the item name matches a pattern of listExExtendName:
  // "*x*" contains x, "*x" ends with x, "x*" begins with x; "", "*" and other shapes match nothing.
  bool CheckExcludeName(std::string name);

  // True (logged) when the path (relative to the root, beginning with "/") is an excluded path or
  // lies below one.
  bool CheckExcludePath(std::string str_path);

  // With the half-folder switch off: true (logged) when the path is an excluded path or a folder
  // above one. With the switch on: false.
  bool CheckExcludeHalfPath(std::string str_path);

  // Whether a daemon running with these settings must be restarted to follow newer ones: true
  // when anything the sync reads differs (either form of the root, the download, upload and two
  // delete switches, the size limit, the excluded names or paths, the malware or half-folder
  // switch). Not the two bandwidth limits, which a running daemon's settings watcher applies
  // itself, nor the version and the stored user patterns, which the sync does not read. The web
  // CGI restarts the daemon after a save on it; the daemon's watcher leaves the rest to that.
  bool NeedsRestartFor(const Sync_Setting& newer) const;

  uint64_t GetFileSizeLimit() { return iFileSizeLimit; }
  bool IsDownloadEnabled() { return bEnableDownload; }
  bool IsUploadEnabled() { return bEnableUpload; }
  bool IsSyncHalfFolder() { return bSyncHalfFolder; }
  bool IsLocalDeleteEnabled() { return bDeleteLocal; }
  bool IsRemoteDeleteEnabled() { return bDeleteRemote; }
  // The ABSOLUTE path of the sync root (not the virtual "local_root").
  const char* GetLocalRoot() { return str_LocalPath.c_str(); }
  int GetUploadLimit() { return iUploadLimit; }
  int GetDownloadLimit() { return iDownloadLimit; }
  int GetVersion() { return iVersion; }
  void SetVersion(int iValue) { iVersion = iValue; }
};
