// Names the three programs share: the entries of a user's settings folder, the transfer folder in
// the sync root, and the status words the web page shows. The daemon, the control library and the
// web CGI meet through these files, so each name is spelled here once.
#pragma once

// ---- A user's settings folder and what lies in it ---------------------------------------------

// The settings folder, in the user's home folder (mode 0700).
inline constexpr char Setting_Folder_Name[] = ".tarnwell-googledrive";

// The settings (JSON): written by the web CGI and the control command, read by the daemon.
inline constexpr char Setting_File_Name[] = "sync_setting";
// The credentials (JSON), with the flock file of the same name plus ".lock" beside it.
inline constexpr char Oauth_File_Name[] = "auth.json";
// The daemon's status socket.
inline constexpr char Local_Socket_Name[] = "local_socket";
// The daemon's pid, written by start-stop-daemon when it starts the daemon; never by the daemon.
inline constexpr char Pid_File_Name[] = "pid";
// The daemon's log, opened afresh at every start.
inline constexpr char Log_File_Name[] = "log.txt";
// The daemon's single-instance lock.
inline constexpr char Lock_File_Name[] = "lock";
// The daemon's state database.
inline constexpr char Sqlite_File_Name[] = "db.sqlite";
// The daemon's change-feed cursor and resume record.
inline constexpr char Cursor_File_Name[] = "cursor.json";
inline constexpr char Record_Stack_File_Name[] = "record_stack.json";
// The web CGI's account cache (with its ".lock") and its folder of listing continuation files.
inline constexpr char UserInfo_File_Name[] = "userinfo.json";
inline constexpr char List_Dir_Cache_Folder_Name[] = "list_dir_cache";

// ---- The local sync root ----------------------------------------------------------------------

// The daemon's transfer folder in the sync root (mode 0700; never listed or synchronised).
inline constexpr char Temp_Folder_Name[] = ".@tarnwell_temp";

// ---- Status words of "get_status" -------------------------------------------------------------

inline constexpr char Status_Init[] = "Init";            // no side has been indexed yet
inline constexpr char Status_NoFolder[] = "NoFolder";    // the sync root cannot be opened
inline constexpr char Status_LocalIndex[] = "LocalIndex";    // the local side is being indexed
inline constexpr char Status_RemoteIndex[] = "RemoteIndex";  // the Drive side is being indexed
inline constexpr char Status_Check[] = "Check";          // a sync pass runs, no transfer to show
inline constexpr char Status_Idle[] = "Idle";            // nothing to do
