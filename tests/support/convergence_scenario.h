// Random user steps for the convergence tests: what a NAS or Drive user might do next to the items
// a side holds now (new files and folders, overwrites, appends, renames, moves, deletions), with
// the names that make a sync hard: same-name items and names the NAS cleans, on the Drive.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/convergence.h"
#include "support/convergence_script.h"

namespace testenv {
namespace convergence {

class Picker {
 public:
  struct Item {
    std::string str_path;
    bool bFolder;
  };
  // The live items of a side below its root, parents first.
  using Lister = std::function<std::vector<Item>(Side)>;

  Picker(uint32_t iSeed, Lister fnItems) : rng(iSeed), fnItems(std::move(fnItems)) {}

  std::mt19937& Rng() { return rng; }
  int Between(int iLow, int iHigh);
  double Uniform();
  bool Chance(double d) { return Uniform() < d; }
  const std::string& Pick(const std::vector<std::string>& v);

  // 0 files, 1 folders, 2 both.
  std::vector<Item> Of(Side side, int iKind);
  // A folder of the side ("/" for the root).
  std::string Folder(Side side);
  // A name for a new item in str_folder.
  std::string Name(Side side, const std::string& str_folder, bool bFolder);
  static std::string SideWord(Side side) { return side == Nas ? "L" : "R"; }

  // A new file or folder.
  Step Create(Side side);
  // Any user action on the side.
  Step User(Side side);
  // Actions of both users on one path that both sides hold (two steps), or none.
  std::vector<Step> Both();
  // A Drive item trashed and restored, with nothing, a pass, a settling or a restart between.
  std::vector<Step> TrashAndRestore();
  // A file both sides hold renamed on the Drive, then edited on the NAS, and the NAS's change
  // synced before the Drive's is read; or none.
  std::vector<Step> RenameThenEdit();

 private:
  const Item& PickItem(const std::vector<Item>& v);
  // What a user does to a file's content: write or append; with bTouch also touch (a new time
  // alone). The engine compares no contents: a new time alone met by anything but a rename on
  // the other side is a new version there (a conflict of one content, a deletion that keeps it
  // and is then undone), so touches come only where a rename meets them.
  const char* EditVerb(bool bTouch = false);
  // Paths of items of that kind (0 files, 1 folders, 2 both) that both sides hold.
  std::vector<Item> Shared(int iKind);
  // Whether a path names one item on each side (no other item of that name, as the NAS cleans
  // it, in its folder): a Drive rename of it then meets the NAS copy of that very item.
  bool Single(const std::string& str_path);

  std::mt19937 rng;
  Lister fnItems;
};

}  // namespace convergence
}  // namespace testenv
