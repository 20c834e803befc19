// The sides of the sync pair, the change events of their rows, and the de-duplicating event queue
// through which the daemon's database writers (indexers, transfers) tell the sync loop what
// changed. Used by the daemon's database, engine and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

// A side of the sync pair. Other names no side (Error events, the empty-queue sentinel).
enum FileTableType { Local = 0, Remote = 1, Other = 2 };

// The kind of a change. Moved is never produced.
enum SyncState { NoChanged = 0, New = 1, Changed = 2, Moved = 3, Deleted = 4, Error = 5 };

// Display names for log lines, indexed by the enumerations above.
extern const char* const FileTableName[3];
extern const char* const SyncStateName[6];

// The opposite side: Local gives Remote; Remote and Other give Local.
FileTableType GetNextType(FileTableType type);

// One change of one row: the row's side and FID as decimal text, or for an Error event the error's
// message text. Each constructor logs "Creat Event ..."; copies and moves log nothing.
class SyncEvent {
 public:
  // (Other, NoChanged, "0").
  SyncEvent();
  SyncEvent(FileTableType type, SyncState state, std::string str_text);
  SyncEvent(FileTableType type, SyncState state, int64_t iNumber);

  FileTableType tableType;
  SyncState syncState;
  std::string str_fid;
};

// First-in first-out queue of events holding at most one event per (side, text). A repeated event is
// dropped unless one of the two is Deleted, in which case the queued one goes and the new one is
// appended. A push onto a full queue (MaxEventQueueSize events) empties it and leaves one
// (Other, Error, "0") marker. Every operation is thread-safe (takes event_mutex, calls only the log).
class EventQueue {
 public:
  EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void push_back(SyncEvent event);
  // The oldest event; (Other, NoChanged, "0") when the queue is empty.
  SyncEvent pop_front();
  bool empty();
  void clear();
  // Number of queued events.
  size_t size();

 private:
  static const size_t MaxEventQueueSize = 10240;

  std::list<SyncEvent> event_queue;
  std::map<FileTableType, std::map<std::string, std::list<SyncEvent>::iterator>> fid_sets;
  std::recursive_mutex event_mutex;
};
