// The step language of the convergence tests: one line per step, words separated by spaces, paths
// and names in double quotes (\" and \\ escape). Used by the random engine test and the daemon
// test to print, replay and keep as fixed cases what they did.
//
//   L new "/A/a.txt"          a user makes a file with new content (L = the NAS, R = the Drive)
//   L mkdir "/A"              a user makes a folder
//   L write "/A/a.txt"        a user overwrites a file with new content
//   L append "/A/a.txt"       a user appends to a file
//   L touch "/A/a.txt"        a user gives a file a new modification time, its content unchanged
//   L rename "/A" "B"         a user renames an item in its folder
//   L move "/A/a.txt" "/B"    a user moves an item into another folder
//   L del "/A"                a NAS user deletes an item (a folder with its content)
//   R trash "/A"              a Drive user trashes an item (and what lies below it)
//   R purge "/A"              a Drive user deletes an item for good
//   R restore "/A"            a Drive user takes a trashed item (with what went with it) out of
//                             the trash; of several trashed items of that path the oldest
// Drive paths name items by their names from the root; of several items of one name the oldest
// (of the folders, for a name the path goes on below).
#pragma once

#include <string>
#include <vector>

namespace testenv {
namespace convergence {

struct Step {
  std::vector<std::string> vWords;
  // Words that were quoted when parsed, or are to be quoted when printed.
  std::vector<bool> vQuoted;

  const std::string& Word(size_t i) const;  // "" beyond the end
  void Add(const std::string& str_word, bool bQuoted = false);
  std::string ToString() const;
  // The words from i on, as a step of their own.
  Step Tail(size_t i) const;
};

// Throws std::invalid_argument for an unterminated quote.
Step ParseStep(const std::string& str_line);

}  // namespace convergence
}  // namespace testenv
