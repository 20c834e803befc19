// The judge of the convergence tests.
#include "support/convergence.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

namespace testenv {
namespace convergence {

namespace {

// A content in failure messages: short and readable.
std::string Quote(const std::string& str_content) {
  std::string str_out = "\"";
  for (size_t i = 0; i < str_content.size() && i < 40; ++i) {
    unsigned char c = static_cast<unsigned char>(str_content[i]);
    str_out += std::isprint(c) ? static_cast<char>(c) : '?';
  }
  if (str_content.size() > 40) str_out += "...";
  return str_out + "\"";
}

// A subtree as one text, equal for subtrees that the comparison takes as equal.
// The last name of a canonical path.
std::string Leaf(const std::string& str_path) { return str_path.substr(str_path.rfind('/') + 1); }

std::string Canon(const Node& node) {
  if (!node.bFolder) return "F" + CanonicalName(node.str_name) + "=" + node.str_content + ";";
  std::vector<std::string> vChildren;
  for (const Node& child : node.vChildren) vChildren.push_back(Canon(child));
  std::sort(vChildren.begin(), vChildren.end());
  std::string str_out = "D" + CanonicalName(node.str_name) + "{";
  for (const std::string& s : vChildren) str_out += s;
  return str_out + "}";
}

void AllContents(const Node& node, std::set<std::string>& sOut) {
  if (!node.bFolder) {
    sOut.insert(node.str_content);
    return;
  }
  for (const Node& child : node.vChildren) AllContents(child, sOut);
}

struct Group {
  std::vector<const Node*> vFiles[2];
  std::vector<const Node*> vFolders[2];
};

class Judgement {
 public:
  Judgement(History& history, Switches switches) : history(history), switches(switches) {}

  void Folder(const Node* pNas, const Node* pDrive, const std::string& str_path) {
    std::map<std::string, Group> groups;
    const Node* apSide[2] = {pNas, pDrive};
    for (int iSide = 0; iSide < 2; ++iSide) {
      for (const Node& child : apSide[iSide]->vChildren) {
        Group& group = groups[CanonicalName(child.str_name)];
        (child.bFolder ? group.vFolders : group.vFiles)[iSide].push_back(&child);
      }
    }
    for (auto& entry : groups) {
      std::string str_entry = str_path == "/" ? "/" + entry.first : str_path + "/" + entry.first;
      Files(entry.second, str_entry);
      Folders(entry.second, str_entry);
    }
  }

  // A subtree that only one side has.
  void OneSided(const Node& node, Side side, const std::string& str_path) {
    Side other = side == Nas ? Drive : Nas;
    bool bCarried = other == Nas ? switches.bCarryNasRemovals : switches.bCarryDriveRemovals;
    if (!node.bFolder) {
      if (!bCarried && history.RemovedContent(other, node.str_content)) {
        ++verdict.iLeftByKeep;
        return;
      }
      verdict.vFindings.push_back({"missing", str_path,
                                   std::string("file ") + Quote(node.str_content) + " only on the " +
                                       SideName(side) + " (as \"" + node.str_name + "\")"});
      return;
    }
    if (!bCarried && history.RemovedFolder(other, CanonicalName(node.str_name))) {
      ++verdict.iLeftByKeep;
    } else {
      verdict.vFindings.push_back({"missing", str_path,
                                   std::string("folder only on the ") + SideName(side) + " (as \"" +
                                       node.str_name + "\")"});
    }
    for (const Node& child : node.vChildren) {
      OneSided(child, side, str_path + "/" + CanonicalName(child.str_name));
    }
  }

  Verdict Finish(const Node& nas, const Node& drive) {
    std::set<std::string> sPresent;
    AllContents(nas, sPresent);
    AllContents(drive, sPresent);
    for (const std::string& str_owed : history.Owed()) {
      if (!sPresent.count(str_owed)) {
        verdict.vFindings.push_back({"lost", "", "content " + Quote(str_owed) + " is on neither side"});
      }
    }
    return verdict;
  }

 private:
  void Files(Group& group, const std::string& str_path) {
    std::map<std::string, int> mapCount[2];
    std::set<std::string> sVersions;
    for (int iSide = 0; iSide < 2; ++iSide) {
      for (const Node* pFile : group.vFiles[iSide]) {
        ++mapCount[iSide][pFile->str_content];
        sVersions.insert(pFile->str_content);
      }
      for (auto& count : mapCount[iSide]) {
        // Twins a user made on either side: the sync gives the other side both as well.
        int iTwins = history.Twins(Nas, Leaf(str_path), count.first) +
                     history.Twins(Drive, Leaf(str_path), count.first);
        if (count.second > 1 + iTwins) {
          verdict.vFindings.push_back({"duplicate", str_path,
                                       std::to_string(count.second) + " copies of " +
                                           Quote(count.first) + " on the " +
                                           SideName(static_cast<Side>(iSide))});
        }
      }
    }
    if (sVersions.size() > 1) ++verdict.iVersionGroups;
    // Copies beyond what the other side has of a content are one-sided.
    for (const std::string& str_content : sVersions) {
      int iNas = mapCount[Nas][str_content];
      int iDrive = mapCount[Drive][str_content];
      for (int iSide = 0; iSide < 2; ++iSide) {
        int iExtra = iSide == Nas ? iNas - iDrive : iDrive - iNas;
        for (const Node* pFile : group.vFiles[iSide]) {
          if (iExtra <= 0) break;
          if (pFile->str_content != str_content) continue;
          OneSided(*pFile, static_cast<Side>(iSide), str_path);
          --iExtra;
        }
      }
    }
  }

  void Folders(Group& group, const std::string& str_path) {
    std::vector<const Node*>& vNas = group.vFolders[Nas];
    std::vector<const Node*> vDrive = group.vFolders[Drive];
    std::vector<const Node*> vNasLeft;
    // Equal subtrees pair first, so that several folders of one name pair as well as they can.
    for (const Node* pNas : vNas) {
      std::string str_canon = Canon(*pNas);
      auto it = std::find_if(vDrive.begin(), vDrive.end(),
                             [&](const Node* p) { return Canon(*p) == str_canon; });
      if (it != vDrive.end()) {
        vDrive.erase(it);
      } else {
        vNasLeft.push_back(pNas);
      }
    }
    // The Drive holds several folders of one name side by side (the NAS gets "A (1)" for the
    // second), and a switched-off deletion may leave one of them on one side only: pairing the
    // rest in list order could pair the NAS's folder with the wrong Drive folder (an empty one
    // left behind) and report every item of both as one-sided. The folders sharing the most
    // pair first instead.
    std::vector<const Node*> vDriveLeft = vDrive;
    std::vector<bool> vNasUsed(vNasLeft.size()), vDriveUsed(vDriveLeft.size());
    std::vector<std::vector<int>> vScores(vNasLeft.size(), std::vector<int>(vDriveLeft.size()));
    for (size_t i = 0; i < vNasLeft.size(); ++i) {
      for (size_t j = 0; j < vDriveLeft.size(); ++j) vScores[i][j] = Likeness(*vNasLeft[i], *vDriveLeft[j]);
    }
    for (size_t iPairs = std::min(vNasLeft.size(), vDriveLeft.size()); iPairs > 0; --iPairs) {
      int iBest = -1;
      size_t iNas = 0, iDrive = 0;
      for (size_t i = 0; i < vNasLeft.size(); ++i) {
        for (size_t j = 0; j < vDriveLeft.size(); ++j) {
          if (!vNasUsed[i] && !vDriveUsed[j] && vScores[i][j] > iBest) {
            iBest = vScores[i][j];
            iNas = i;
            iDrive = j;
          }
        }
      }
      vNasUsed[iNas] = vDriveUsed[iDrive] = true;
      Folder(vNasLeft[iNas], vDriveLeft[iDrive], str_path);
    }
    for (size_t i = 0; i < vNasLeft.size(); ++i) {
      if (!vNasUsed[i]) OneSided(*vNasLeft[i], Nas, str_path);
    }
    for (size_t j = 0; j < vDriveLeft.size(); ++j) {
      if (!vDriveUsed[j]) OneSided(*vDriveLeft[j], Drive, str_path);
    }
  }

  // How much two folders share: their equal children count most, then children of equal names.
  static int Likeness(const Node& a, const Node& b) {
    std::multiset<std::string> sCanon, sNames;
    for (const Node& child : a.vChildren) {
      sCanon.insert(Canon(child));
      sNames.insert(CanonicalName(child.str_name));
    }
    int iScore = 0;
    for (const Node& child : b.vChildren) {
      auto itCanon = sCanon.find(Canon(child));
      if (itCanon != sCanon.end()) {
        sCanon.erase(itCanon);
        iScore += 2;
      }
      auto itName = sNames.find(CanonicalName(child.str_name));
      if (itName != sNames.end()) {
        sNames.erase(itName);
        iScore += 1;
      }
    }
    return iScore;
  }

  History& history;
  Switches switches;
  Verdict verdict;
};

void RenderInto(const Node& node, int iDepth, std::ostringstream& oss) {
  for (const Node* pChild : [&] {
         std::vector<const Node*> v;
         for (const Node& child : node.vChildren) v.push_back(&child);
         std::sort(v.begin(), v.end(), [](const Node* a, const Node* b) {
           return a->str_name < b->str_name ||
                  (a->str_name == b->str_name && a->str_content < b->str_content);
         });
         return v;
       }()) {
    oss << std::string(2 * iDepth + 2, ' ') << "\"" << pChild->str_name << "\"";
    if (pChild->bFolder) {
      oss << "/\n";
      RenderInto(*pChild, iDepth + 1, oss);
    } else {
      oss << " = " << Quote(pChild->str_content) << "\n";
    }
  }
}

}  // namespace

const char* SideName(Side side) { return side == Nas ? "NAS" : "Drive"; }

std::string CanonicalName(const std::string& str_name) {
  std::string str_clean = str_name;
  for (char& c : str_clean) {
    if (c == '\0' || strchr("<>:\"/\\|?*", c) != nullptr) c = '_';
  }
  // " (n)" before the extension (or at the end), as both back-ends add it.
  size_t iDot = str_clean.rfind('.');
  if (iDot == std::string::npos || iDot == 0) iDot = str_clean.size();
  std::string str_stem = str_clean.substr(0, iDot);
  // Repeatedly: a copy of a copy may carry two.
  while (str_stem.size() >= 4 && str_stem.back() == ')') {
    size_t iOpen = str_stem.rfind(" (");
    if (iOpen == std::string::npos || iOpen + 3 >= str_stem.size()) break;
    bool bDigits = true;
    for (size_t i = iOpen + 2; i + 1 < str_stem.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(str_stem[i]))) bDigits = false;
    }
    if (!bDigits) break;
    str_stem.erase(iOpen);
  }
  return str_stem + str_clean.substr(iDot);
}

void History::Wrote(const std::string& str_content) {
  std::lock_guard<std::mutex> lock(mutex);
  sOwed.insert(str_content);
}

void History::Replaced(Side side, const std::string& str_old, const std::string& str_new) {
  std::lock_guard<std::mutex> lock(mutex);
  sOwed.erase(str_old);
  // A user who overwrites a version the other side has trashed meant to replace it: taking that
  // item out of the trash afterwards does not make the version owed again.
  sOwedWhenRemoved[Nas].erase(str_old);
  sOwedWhenRemoved[Drive].erase(str_old);
  mapEarlier[side][str_new] = str_old;
}

void History::Collect(Side side, const Node& node, bool bRemoved) {
  if (node.bFolder) {
    sRemovedFolder[side].insert(CanonicalName(node.str_name));
    for (const Node& child : node.vChildren) Collect(side, child, bRemoved);
    return;
  }
  if (bRemoved && sOwed.erase(node.str_content) > 0) {
    sOwedWhenRemoved[side].insert(node.str_content);
  }
  // The versions this side's users made of the item before: the other side may still hold one.
  std::string str_content = node.str_content;
  for (int i = 0; i < 1000; ++i) {
    sRemovedContent[side].insert(str_content);
    auto it = mapEarlier[side].find(str_content);
    if (it == mapEarlier[side].end()) break;
    str_content = it->second;
  }
}

void History::Removed(Side side, const Node& subtree) {
  std::lock_guard<std::mutex> lock(mutex);
  Collect(side, subtree, true);
}

void History::Restored(Side side, const Node& subtree) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<const Node*> vTodo{&subtree};
  while (!vTodo.empty()) {
    const Node* pNode = vTodo.back();
    vTodo.pop_back();
    if (!pNode->bFolder) {
      // Owed again only if it was owed when removed: a version the other side's user replaced
      // before may be replaced here too. (The removal still excuses a copy the other side kept:
      // contents are compared, not items, and another item of this content may have gone.)
      if (sOwedWhenRemoved[side].erase(pNode->str_content) > 0) sOwed.insert(pNode->str_content);
    }
    for (const Node& child : pNode->vChildren) vTodo.push_back(&child);
  }
}

void History::MovedAway(Side side, const Node& subtree, const std::string& str_new_name) {
  std::lock_guard<std::mutex> lock(mutex);
  Collect(side, subtree, false);
  if (subtree.bFolder && CanonicalName(str_new_name) != CanonicalName(subtree.str_name)) {
    mapFolderEarlier[side].emplace(CanonicalName(str_new_name), CanonicalName(subtree.str_name));
  }
}

void History::MadeTwin(Side side, const std::string& str_name, const std::string& str_content) {
  std::lock_guard<std::mutex> lock(mutex);
  ++mapTwins[side][{CanonicalName(str_name), str_content}];
}

int History::Twins(Side side, const std::string& str_canonical_name, const std::string& str_content) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = mapTwins[side].find({str_canonical_name, str_content});
  return it == mapTwins[side].end() ? 0 : it->second;
}

std::set<std::string> History::Owed() {
  std::lock_guard<std::mutex> lock(mutex);
  return sOwed;
}

bool History::RemovedContent(Side side, const std::string& str_content) {
  std::lock_guard<std::mutex> lock(mutex);
  return sRemovedContent[side].count(str_content) > 0;
}

bool History::RemovedFolder(Side side, const std::string& str_canonical_name) {
  std::lock_guard<std::mutex> lock(mutex);
  // The folder as the other side's renames named it before.
  const auto& mapRenames = mapFolderEarlier[side == Nas ? Drive : Nas];
  std::set<std::string> sNames{str_canonical_name};
  std::vector<std::string> vTodo{str_canonical_name};
  while (!vTodo.empty()) {
    std::string str_name = vTodo.back();
    vTodo.pop_back();
    if (sRemovedFolder[side].count(str_name)) return true;
    auto range = mapRenames.equal_range(str_name);
    for (auto it = range.first; it != range.second; ++it) {
      if (sNames.insert(it->second).second) vTodo.push_back(it->second);
    }
  }
  return false;
}

std::string Verdict::ToString() const {
  std::ostringstream oss;
  for (const Finding& finding : vFindings) {
    oss << "  " << finding.str_kind << " " << finding.str_path << ": " << finding.str_detail << "\n";
  }
  oss << "  (" << iVersionGroups << " names with several versions, " << iLeftByKeep
      << " items left by switched-off deletions)\n";
  return oss.str();
}

Verdict Judge(const Node& nas, const Node& drive, History& history, Switches switches) {
  Judgement judgement(history, switches);
  judgement.Folder(&nas, &drive, "/");
  return judgement.Finish(nas, drive);
}

std::string Render(const Node& tree) {
  std::ostringstream oss;
  RenderInto(tree, 0, oss);
  return oss.str();
}

}  // namespace convergence
}  // namespace testenv
