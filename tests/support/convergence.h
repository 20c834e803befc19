// The judge of the convergence tests: what both sides of a sync pair must hold once the sync has
// settled, given what the users did on each side and which deletions the settings carry over.
// Used by the random engine test (in-memory back-ends) and by the daemon test (real local folder,
// fake Google server).
//
// The rules, for trees read after the sync has gone quiet:
// - Names are compared as the NAS stores them: a Drive name's characters that the NAS cleans
//   (<>:"/\|?*) count as "_", and a " (n)" that either side added before the extension to keep
//   two items of one name apart is ignored. Within one folder, the items of one such name on the
//   NAS and on the Drive must then be the same multiset: files by content, folders by subtree.
// - An item on one side only is allowed when a user removed that content, or a later version of it
//   written on that side (file), or a folder of that name, or of a name that side's users renamed
//   it from (folder), on the other side, and that side's removals are not carried over (its
//   delete switch is off): what a switched-off deletion leaves behind by design.
// - Every content a user wrote and did not overwrite or remove afterwards (on the side where it
//   was seen) still exists somewhere: no deletion and no overwrite wins over a newer edit.
// - No folder holds one content twice under one name on one side: a copy the sync made of
//   something that was already there (unless a user put two there, on either side).
// Several versions under one name (conflict copies, or same-name items made on the Drive) are
// counted, not faulted.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testenv {
namespace convergence {

// One item of a side's tree as it stands.
struct Node {
  std::string str_name;
  bool bFolder = false;
  std::string str_content;      // files
  std::vector<Node> vChildren;  // folders
};

enum Side { Nas = 0, Drive = 1 };
const char* SideName(Side side);

// The name as the comparison sees it (see above).
std::string CanonicalName(const std::string& str_name);

// What the users did, as far as the judge needs it. Thread-safe: users may act from any thread.
class History {
 public:
  // A user wrote this content (a new file, an overwrite or an append).
  void Wrote(const std::string& str_content);
  // A user on that side overwrote or appended to a file that held str_old, making it str_new.
  void Replaced(Side side, const std::string& str_old, const std::string& str_new);
  // A user deleted, trashed or deleted for good this subtree.
  void Removed(Side side, const Node& subtree);
  // A user took this subtree out of the trash: its contents that were owed when removed, and that
  // no user overwrote since, are owed again.
  void Restored(Side side, const Node& subtree);
  // A user renamed or moved this subtree away from its place (str_new_name: its name now).
  void MovedAway(Side side, const Node& subtree, const std::string& str_new_name);

  // A user renamed or moved a file next to one of the same name and content on that side, or to
  // a path where the other side holds one (a user's there, not brought over yet): the two copies
  // are the users', not a copy the sync made.
  void MadeTwin(Side side, const std::string& str_name, const std::string& str_content);

  std::set<std::string> Owed();
  bool RemovedContent(Side side, const std::string& str_content);
  // Whether a user on `side` removed a folder of that name, or of a name the other side's users
  // renamed it from.
  bool RemovedFolder(Side side, const std::string& str_canonical_name);
  // How many twins of that content under that canonical name users made on that side.
  int Twins(Side side, const std::string& str_canonical_name, const std::string& str_content);

 private:
  void Collect(Side side, const Node& node, bool bRemoved);

  std::mutex mutex;
  std::set<std::string> sOwed;
  std::set<std::string> sRemovedContent[2];
  // Per side: contents that were owed when a user of that side removed them.
  std::set<std::string> sOwedWhenRemoved[2];
  std::set<std::string> sRemovedFolder[2];
  std::map<std::pair<std::string, std::string>, int> mapTwins[2];
  // Per side: content -> the content a user's write on that side replaced with it.
  std::map<std::string, std::string> mapEarlier[2];
  // Per side: canonical folder name -> the names a user's rename on that side gave it before.
  std::multimap<std::string, std::string> mapFolderEarlier[2];
};

// Which removals reach the other side: the NAS's when remote deletion is on, the Drive's when
// local deletion is on.
struct Switches {
  bool bCarryNasRemovals = false;
  bool bCarryDriveRemovals = false;
};

struct Finding {
  std::string str_kind;  // "missing", "lost", "duplicate"
  std::string str_path;  // canonical path of the folder entry
  std::string str_detail;
};

struct Verdict {
  std::vector<Finding> vFindings;
  // Names that hold more than one version in a folder (conflict copies, same-name items).
  int iVersionGroups = 0;
  // One-sided items allowed because a switched-off deletion left them.
  int iLeftByKeep = 0;
  bool Ok() const { return vFindings.empty(); }
  std::string ToString() const;
};

Verdict Judge(const Node& nas, const Node& drive, History& history, Switches switches);

// An indented listing of a tree, for failure messages.
std::string Render(const Node& tree);

}  // namespace convergence
}  // namespace testenv
