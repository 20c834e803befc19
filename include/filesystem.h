// The abstract storage interface through which the sync engine and the web CGI's folder browser
// see both sides of a sync pair: the Google Drive back-end and the local folder back-end.
// Failures are thrown (std::system_error with errno, ENOENT for a vanished item; std::runtime_error
// for protocol and logical failures); results that hand out interface objects are owned pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/time_keeping.h"

class File_Media;

// One file or folder as its back-end reports it. Times are whole seconds since the epoch (UTC).
class FileInfo {
 public:
  enum FileType { File = 0, Folder = 1, Other = 2 };

  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  // Size in bytes; 0 for folders.
  virtual int64_t GetSize() = 0;
  virtual int64_t GetCreatedTime() = 0;
  virtual int64_t GetModifiedTime() = 0;
  // Ids of the folders that hold the item.
  virtual std::vector<std::string> GetParents() = 0;
  // The item no longer exists on its side (trashed on the Drive, absent locally).
  virtual bool IsDeleted() = 0;
  virtual FileType GetFileType() = 0;
  virtual ~FileInfo() {}
  // Why a listed item could not be read (it is there, but what it is stays unknown; its type is
  // Other); empty when it was read. Such an item is neither synced nor taken as deleted.
  virtual std::string GetReadError() { return ""; }
  // The metadata object the back-end built the entry from, as JSON text, when it keeps one (a
  // Drive entry's: the sync daemon reads its owners and keeps a folder's in its resume record);
  // "" otherwise.
  virtual std::string GetMetadataJson() { return ""; }
};

// A paged listing of one folder. Walk: while HasNext() or else HasMore(), take Next() while
// HasNext() stays true; only HasMore() may reach the back-end again.
class FileList {
 public:
  // An entry is ready among what has been fetched; never reaches the back-end.
  virtual bool HasNext() = 0;
  // An entry is ready, fetching the next page when the fetched entries are used up.
  virtual bool HasMore() = 0;
  virtual std::unique_ptr<FileInfo> Next() = 0;
  virtual ~FileList() {}
  // The cursor from which the listing continues; "" when the implementation has none.
  virtual std::string GetCursor() = 0;
};

// One entry of a change feed.
class FileChange {
 public:
  virtual std::string GetFileID() = 0;
  // The change removed (or trashed) the item.
  virtual bool IsDeleted() = 0;
  virtual int64_t GetTime() = 0;
  // The item as the change reports it, or null when the change carries none.
  virtual std::unique_ptr<FileInfo> GetFileInfo() = 0;
  virtual ~FileChange() {}
};

// Thrown by a change feed whose cursor the back-end no longer accepts, with exactly the message
// "Invalid pageToken"; nothing else throws it. The sync daemon then drops its saved cursor and
// indexes the side afresh.
class InvalidPageToken : public std::runtime_error {
 public:
  InvalidPageToken() : std::runtime_error("Invalid pageToken") {}
};

// A paged change feed; walked like a FileList.
class ChangeList {
 public:
  virtual bool HasNext() = 0;
  virtual bool HasMore() = 0;
  virtual std::unique_ptr<FileChange> Next() = 0;
  virtual ~ChangeList() {}
  // The cursor from which the feed continues; "" by default.
  virtual std::string GetCursor() { return ""; }
  // Like HasMore(), but never waits for the side to settle: false when the next change is not
  // ready yet. Callers that hold the state database use this one.
  virtual bool HasMoreNow() { return HasMore(); }
};

// A storage back-end: a tree of files and folders with a change feed.
class FileSystem {
 public:
  virtual int64_t GetQuotaSpace() = 0;
  virtual int64_t GetFreeSpace() = 0;
  virtual int64_t GetUsedSpace() = 0;
  virtual std::string GetRootID() = 0;
  virtual ~FileSystem() {}
  // Creates the folder str_name inside str_parent.
  virtual std::unique_ptr<FileInfo> CreatFolder(std::string str_name, std::string str_parent) = 0;
  virtual std::unique_ptr<FileInfo> GetFileInfo(std::string str_id) = 0;
  virtual std::unique_ptr<FileInfo> GetRootInfo() = 0;
  // Makes the content of file str_id readable through fmFile (the source end of a transfer).
  virtual std::unique_ptr<FileInfo> GetFile(File_Media& fmFile, std::string str_id) = 0;
  // Stores fmFile's content as a new file str_name in str_parentID (the destination end).
  virtual std::unique_ptr<FileInfo> PutFile(File_Media& fmFile, std::string str_name,
                                            std::string str_parentID) = 0;
  // Replaces the content of the existing file str_id with fmFile's.
  virtual std::unique_ptr<FileInfo> UpdateFile(File_Media& fmFile, std::string str_id) = 0;
  // UpdateFile, but only while the file still has size iSize and modification time iMtime:
  // otherwise nothing is written and the result is null. Back-ends that can compare and replace
  // in one step override it; by default the file is looked at just before it is replaced.
  virtual std::unique_ptr<FileInfo> UpdateFileIf(File_Media& fmFile, std::string str_id,
                                                 int64_t iSize, int64_t iMtime);
  virtual std::unique_ptr<FileList> ListFolder(std::string str_folderID) = 0;
  // Continues a listing from a cursor; by default lists from the first page.
  virtual std::unique_ptr<FileList> ListFolder(std::string str_folderID, std::string /*str_cursor*/) {
    return ListFolder(str_folderID);
  }
  // The changes from now on.
  virtual std::unique_ptr<ChangeList> ListChange() = 0;
  // Continues the feed from a saved cursor; by default the same as ListChange().
  virtual std::unique_ptr<ChangeList> ListChange(std::string /*str_cursor*/) { return ListChange(); }
  // Removes the item from its side; the result (or null) is the back-end's to say.
  virtual std::unique_ptr<FileInfo> Delete(std::string str_id) = 0;
  // Gives the item str_id the name str_new_name (made usable the way CreatFolder and PutFile make
  // names, and free in the folder) inside folder str_new_parent, never replacing another item;
  // returns the item as it stands afterwards (with its new id where ids are paths). By default
  // the back-end cannot: a std::system_error ENOTSUP.
  virtual std::unique_ptr<FileInfo> Rename(std::string str_id, std::string str_new_name,
                                           std::string str_new_parent);
  // The name an item created as str_name in folder str_parent would get, before any suffix that
  // makes it free: the name itself by default.
  virtual std::string CleanName(std::string str_name, std::string /*str_parent*/) { return str_name; }

  // What the sync daemon's indexers learn of a side beyond its tree.
  // The e-mail address of the account that owns the tree; "" for a back-end without an account.
  virtual std::string GetAccount() { return ""; }
  // The real path of the folder the tree is, as the back-end resolved it; "" for a back-end that
  // is no local folder.
  virtual std::string GetRootPath() { return ""; }
  // How the tree keeps the modification time set on a file; by default to the second, and a
  // rename keeps it.
  virtual TimeKeeping GetTimeKeeping() { return TimeKeeping(); }
};
