// Random user steps for the convergence tests.
#include "support/convergence_scenario.h"

#include "tools/helpers.h"

namespace testenv {
namespace convergence {

namespace {

// Draws random user steps from a seeded generator and from the items the caller's lister reports
// at that moment. Of, Shared and Single read that listing afresh, Folder and Name choose places
// and names from it, and Create, User and the sequence builders turn the choices into word lists.
// Nothing is carried out here: a sequence is built whole from the listing before its first step
// runs. The few file and folder names make both users hit the same paths often.
const std::vector<std::string> kFileNames = {"a.txt", "b.txt", "c.md", "d.bin", "e", "f.txt"};
const std::vector<std::string> kFolderNames = {"A", "B", "C"};
// Drive names that the NAS stores cleaned.
const std::vector<std::string> kDriveOnlyNames = {"lt<gt>9.txt", "q?.txt", "p|p.txt", "s:t.txt",
                                                  "w\"w.txt", "b\\s.txt", "st*r.txt", "x<y"};

// The flag of each pair says whether the word is printed in quotes, which paths and names need
// because they may hold spaces.
Step Words(std::initializer_list<std::pair<std::string, bool>> words) {
  Step step;
  for (auto& word : words) step.Add(word.first, word.second);
  return step;
}

}  // namespace

// Both ends are included, and iLow must not exceed iHigh.
int Picker::Between(int iLow, int iHigh) {
  return std::uniform_int_distribution<int>(iLow, iHigh)(rng);
}

double Picker::Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

// The list must not be empty: its size of 0 would ask Between for the range 0 to -1. Callers test
// for that first.
const std::string& Picker::Pick(const std::vector<std::string>& v) {
  return v[static_cast<size_t>(Between(0, static_cast<int>(v.size()) - 1))];
}

// Returns a reference into the list, so callers keep the list in a local variable for as long as
// they use the item.
const Picker::Item& Picker::PickItem(const std::vector<Item>& v) {
  return v[static_cast<size_t>(Between(0, static_cast<int>(v.size()) - 1))];
}

std::vector<Picker::Item> Picker::Of(Side side, int iKind) {
  std::vector<Item> vOut;
  for (Item& item : fnItems(side)) {
    // Kind 0 keeps items whose bFolder is false, kind 1 those where it is true. The lister's order
    // is kept.
    if (iKind == 2 || item.bFolder == (iKind == 1)) vOut.push_back(item);
  }
  return vOut;
}

std::string Picker::Folder(Side side) {
  std::vector<Item> vFolders = Of(side, 1);
  // With folders present, the root still gets 35% of the draws; without any, it is the one place
  // left.
  if (vFolders.empty() || Chance(0.35)) return "/";
  return PickItem(vFolders).str_path;
}

std::string Picker::Name(Side side, const std::string& str_folder, bool bFolder) {
  if (side == Drive) {
    // Same-name items and names the NAS cleans happen on the Drive.
    double d = Uniform();
    // A fifth of Drive names repeat a sibling of the same kind, and a fifth come from the list of
    // names the NAS cleans. With no sibling to repeat, the draw falls through to the ordinary
    // names. A rename can get the item's own name back here, since the item is among its siblings.
    if (d < 0.2) {
      std::vector<std::string> vSiblings;
      for (Item& item : fnItems(Drive)) {
        if (Dirname(item.str_path) == str_folder && item.bFolder == bFolder) {
          vSiblings.push_back(Basename(item.str_path));
        }
      }
      if (!vSiblings.empty()) return Pick(vSiblings);
    } else if (d < 0.4) {
      return Pick(kDriveOnlyNames);
    }
  }
  return Pick(bFolder ? kFolderNames : kFileNames);
}

Step Picker::Create(Side side) {
  bool bFolder = Chance(0.3);
  std::string str_folder = Folder(side);
  return Words({{SideWord(side), false},
                {bFolder ? "mkdir" : "new", false},
                {Path_Join(str_folder, Name(side, str_folder, bFolder)), true}});
}

const char* Picker::EditVerb(bool bTouch) {
  // With bTouch the shares are 30% touch, 35% write and 35% append; without it, write and append
  // share evenly.
  double d = Uniform();
  if (bTouch && d < 0.3) return "touch";
  return Chance(0.5) ? "write" : "append";
}

std::vector<Picker::Item> Picker::Shared(int iKind) {
  std::vector<Item> vDrive = Of(Drive, iKind);
  std::vector<Item> vShared;
  for (Item& item : Of(Nas, iKind)) {
    for (Item& other : vDrive) {
      // Paths are compared as they stand, so "q?.txt" on the Drive does not match a cleaned
      // "q_.txt" on the NAS. The break keeps several Drive items of one path from listing the NAS
      // item more than once.
      if (other.str_path == item.str_path && other.bFolder == item.bFolder) {
        vShared.push_back(item);
        break;
      }
    }
  }
  return vShared;
}

bool Picker::Single(const std::string& str_path) {
  int iDrive = 0, iNas = 0;
  // Files and folders both count, by canonical name: "a.txt" and "a (1).txt" in one Drive folder
  // make iDrive 2, so neither is single. A side that holds none fails as well.
  for (Item& item : Of(Drive, 2)) {
    if (Dirname(item.str_path) == Dirname(str_path) &&
        CanonicalName(Basename(item.str_path)) == CanonicalName(Basename(str_path))) {
      ++iDrive;
    }
  }
  for (Item& item : Of(Nas, 2)) {
    if (Dirname(item.str_path) == Dirname(str_path) &&
        CanonicalName(Basename(item.str_path)) == CanonicalName(Basename(str_path))) {
      ++iNas;
    }
  }
  return iDrive == 1 && iNas == 1;
}

Step Picker::User(Side side) {
  std::vector<Item> vFiles = Of(side, 0);
  std::vector<Item> vAll = Of(side, 2);
  // One draw picks the action: below 0.25 create, to 0.5 edit, to 0.65 rename, to 0.78 move, above
  // that delete. An action that cannot be done falls to a later test: 0.4 on a side with folders
  // but no files skips the edit and ends as a rename.
  double d = Uniform();
  std::string str_side = SideWord(side);
  if (d < 0.25 || vAll.empty()) return Create(side);
  if (d < 0.5 && !vFiles.empty()) {
    return Words({{str_side, false}, {EditVerb(), false}, {PickItem(vFiles).str_path, true}});
  }
  // Files are preferred, so that whole subtrees are moved or deleted less often.
  const Item& item = Chance(0.65) && !vFiles.empty() ? PickItem(vFiles) : PickItem(vAll);
  if (d < 0.78) {
    // Another folder, not the item's own and not inside it; else a rename.
    std::vector<std::string> vDest;
    // The root is offered separately because the lister reports only what lies below it.
    if (Dirname(item.str_path) != "/") vDest.push_back("/");
    for (Item& folder : Of(side, 1)) {
      // The added "/" limits the prefix test to real descendants: for "/A" it rules out "/A/B" but
      // leaves "/AB" as a destination.
      if (folder.str_path != Dirname(item.str_path) && folder.str_path != item.str_path &&
          folder.str_path.compare(0, item.str_path.size() + 1, item.str_path + "/") != 0) {
        vDest.push_back(folder.str_path);
      }
    }
    if (d >= 0.65 && !vDest.empty()) {
      return Words({{str_side, false}, {"move", false}, {item.str_path, true}, {Pick(vDest), true}});
    }
    std::string str_name = Basename(item.str_path);
    // Draws again while the name equals the present one; the limit of five ends the loop even if
    // the old name keeps coming.
    for (int i = 0; i < 5 && str_name == Basename(item.str_path); ++i) {
      str_name = Name(side, Dirname(item.str_path), item.bFolder);
    }
    return Words({{str_side, false}, {"rename", false}, {item.str_path, true}, {str_name, true}});
  }
  const char* pszVerb = side == Nas ? "del" : Chance(0.5) ? "trash" : "purge";
  return Words({{str_side, false}, {pszVerb, false}, {item.str_path, true}});
}

std::vector<Step> Picker::Both() {
  // Paths the NAS holds under the same names on the Drive.
  std::vector<Item> vShared = Shared(2);
  if (vShared.empty()) return {};
  const Item& item = PickItem(vShared);
  std::vector<Step> vSteps;
  // A rename on the Drive against a new time alone on the NAS, both met by one pass (and no
  // later step of the scenario meets the new time alone).
  std::string str_new_name = Name(Drive, Dirname(item.str_path), false);
  // Single makes sure the rename meets the NAS copy of this very item, and the new name must
  // differ or there would be no rename for the touch to meet.
  if (!item.bFolder && Chance(0.15) && Single(item.str_path) &&
      str_new_name != Basename(item.str_path)) {
    vSteps.push_back(Words({{"L", false}, {"touch", false}, {item.str_path, true}}));
    vSteps.push_back(Words({{"R", false}, {"rename", false}, {item.str_path, true},
                            {str_new_name, true}}));
    if (Chance(0.5)) std::swap(vSteps[0], vSteps[1]);
    vSteps.push_back(Words({{"settle", false}}));
    return vSteps;
  }
  // Each side draws on its own, so any pairing can occur. For a file, below 0.45 is an edit, to
  // 0.7 a rename, the rest a deletion. A folder has no edit, so 0.3 renames it; from 0.7 to 0.85
  // it gets a new file inside.
  for (Side side : {Nas, Drive}) {
    std::string str_side = SideWord(side);
    double d = Uniform();
    if (!item.bFolder && d < 0.45) {
      vSteps.push_back(Words({{str_side, false}, {EditVerb(), false}, {item.str_path, true}}));
    } else if (d < 0.7) {
      std::string str_name = Name(side, Dirname(item.str_path), item.bFolder);
      vSteps.push_back(Words({{str_side, false}, {"rename", false}, {item.str_path, true}, {str_name, true}}));
    } else if (item.bFolder && d < 0.85) {
      // Something new inside the folder.
      vSteps.push_back(Words({{str_side, false}, {"new", false},
                              {Path_Join(item.str_path, Name(side, item.str_path, false)), true}}));
    } else {
      const char* pszVerb = side == Nas ? "del" : Chance(0.5) ? "trash" : "purge";
      vSteps.push_back(Words({{str_side, false}, {pszVerb, false}, {item.str_path, true}}));
    }
  }
  // The loop added exactly one step per side, so both indexes exist; the swap varies which user
  // acts first.
  if (Chance(0.5)) std::swap(vSteps[0], vSteps[1]);
  return vSteps;
}

std::vector<Step> Picker::TrashAndRestore() {
  std::vector<Item> vItems = Of(Drive, 2);
  if (vItems.empty()) return {};
  std::string str_path = PickItem(vItems).str_path;
  std::vector<Step> vSteps{Words({{"R", false}, {"trash", false}, {str_path, true}})};
  // Of the draws, 20% put nothing between trash and restore, 20% a single pass, 30% a settling,
  // and 30% a settling followed by a restart.
  double d = Uniform();
  if (d < 0.2) {
    // Both before the engine sees either.
  } else if (d < 0.4) {
    vSteps.push_back(Words({{"step", false}, {"R", false}}));
    vSteps.push_back(Words({{"step", false}, {"S", false}}));
  } else if (d < 0.7) {
    vSteps.push_back(Words({{"settle", false}}));
  } else {
    vSteps.push_back(Words({{"settle", false}}));
    vSteps.push_back(Words({{"restart", false}}));
  }
  vSteps.push_back(Words({{"R", false}, {"restore", false}, {str_path, true}}));
  return vSteps;
}

std::vector<Step> Picker::RenameThenEdit() {
  std::vector<Item> vShared = Shared(0);
  if (vShared.empty()) return {};
  const Item& item = PickItem(vShared);
  std::string str_name = Basename(item.str_path);
  for (int i = 0; i < 5 && str_name == Basename(item.str_path); ++i) {
    str_name = Name(Drive, Dirname(item.str_path), false);
  }
  // The NAS edit uses the old path, since the Drive's rename has not reached the NAS yet. Stepping
  // L and S but not R keeps that rename unread while the edit is synced. Touch is allowed only if
  // the name really changes and the path is single on both sides.
  return {Words({{"R", false}, {"rename", false}, {item.str_path, true}, {str_name, true}}),
          Words({{"L", false},
                 {EditVerb(Single(item.str_path) && str_name != Basename(item.str_path)), false},
                 {item.str_path, true}}),
          Words({{"step", false}, {"L", false}}), Words({{"step", false}, {"S", false}})};
}

}  // namespace convergence
}  // namespace testenv
