// Side and event types and the de-duplicating event queue between the database writers and the
// sync loop.
#include "event_queue.h"
#include "tools/log.h"

const char* const FileTableName[3] = {"Local", "Remote", "Other"};
const char* const SyncStateName[6] = {"NoChanged", "New", "Changed", "Moved", "Deleted", "Error"};

FileTableType GetNextType(FileTableType type) { return type == Local ? Remote : Local; }

SyncEvent::SyncEvent() : SyncEvent(Other, NoChanged, std::string("0")) {}

SyncEvent::SyncEvent(FileTableType type, SyncState state, std::string str_text)
    : tableType(type), syncState(state), str_fid(std::move(str_text)) {
  LOG("Creat Event %s %s fid %s\n", FileTableName[tableType], SyncStateName[syncState],
      str_fid.c_str());
}

SyncEvent::SyncEvent(FileTableType type, SyncState state, int64_t iNumber)
    : SyncEvent(type, state, std::to_string(static_cast<long long>(iNumber))) {}

EventQueue::EventQueue() {}

void EventQueue::push_back(SyncEvent event) {
  std::lock_guard<std::recursive_mutex> lock(event_mutex);
  LOG("Event in %s %s fid %s\n", FileTableName[event.tableType], SyncStateName[event.syncState],
      event.str_fid.c_str());
  if (event_queue.size() >= MaxEventQueueSize) {
    LOG("Event Overflow\n");
    clear();
    // The marker stays out of fid_sets: it must not swallow a later Error event of the same text.
    event_queue.push_back(SyncEvent(Other, Error, int64_t{0}));
    return;
  }
  auto& mapSide = fid_sets[event.tableType];
  auto mit = mapSide.find(event.str_fid);
  if (mit == mapSide.end()) {
    event_queue.push_back(std::move(event));
    mapSide[event_queue.back().str_fid] = std::prev(event_queue.end());
    return;
  }
  LOG("Find dup event\n");
  SyncState queued = mit->second->syncState;
  if (queued == event.syncState) {
    LOG("Find same event drop new\n");
    return;
  }
  if (queued != Deleted && event.syncState != Deleted) {
    LOG("Find event drop new\n");
    return;
  }
  LOG("Find deleted event drop old\n");
  LOG("event_queue.erase(mit->second)\n");
  LOG("%s %s\n", SyncStateName[queued], mit->second->str_fid.c_str());
  event_queue.erase(mit->second);
  LOG("fid_sets[event.tableType].erase(mit)\n");
  mapSide.erase(mit);
  LOG("event_queue.insert\n");
  event_queue.push_back(std::move(event));
  mapSide[event_queue.back().str_fid] = std::prev(event_queue.end());
}

SyncEvent EventQueue::pop_front() {
  std::lock_guard<std::recursive_mutex> lock(event_mutex);
  if (event_queue.empty()) return SyncEvent(Other, NoChanged, int64_t{0});
  SyncEvent front = event_queue.front();
  auto& mapSide = fid_sets[front.tableType];
  auto mit = mapSide.find(front.str_fid);
  // Only the entry that indexes this very element: the unindexed overflow marker must not drop the
  // entry of a queued event that happens to share its side and text.
  if (mit != mapSide.end() && mit->second == event_queue.begin()) mapSide.erase(mit);
  event_queue.pop_front();
  LOG("Event Left %zu\n", event_queue.size());
  return front;
}

bool EventQueue::empty() {
  std::lock_guard<std::recursive_mutex> lock(event_mutex);
  return event_queue.empty();
}

void EventQueue::clear() {
  std::lock_guard<std::recursive_mutex> lock(event_mutex);
  event_queue.clear();
  fid_sets.clear();
}

size_t EventQueue::size() {
  std::lock_guard<std::recursive_mutex> lock(event_mutex);
  return event_queue.size();
}
