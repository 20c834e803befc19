// The step language of the convergence tests.
#include "support/convergence_script.h"

#include <stdexcept>

namespace testenv {
namespace convergence {

// Turns step lines into words and back, keeping for each word whether it was quoted. Add grows
// both vectors together, and ToString and Tail rely on their equal length. Word hands out a static
// empty string beyond the end, so its reference stays valid.
const std::string& Step::Word(size_t i) const {
  static const std::string kNone;
  return i < vWords.size() ? vWords[i] : kNone;
}

void Step::Add(const std::string& str_word, bool bQuoted) {
  vWords.push_back(str_word);
  vQuoted.push_back(bQuoted);
}

std::string Step::ToString() const {
  std::string str_out;
  for (size_t i = 0; i < vWords.size(); ++i) {
    if (i > 0) str_out += " ";
    if (!vQuoted[i]) {
      str_out += vWords[i];
      continue;
    }
    str_out += "\"";
    for (char c : vWords[i]) {
      // Escapes just the two characters that ParseStep treats specially inside quotes.
      if (c == '"' || c == '\\') str_out += "\\";
      str_out += c;
    }
    str_out += "\"";
  }
  return str_out;
}

Step Step::Tail(size_t i) const {
  Step tail;
  for (size_t j = i; j < vWords.size(); ++j) tail.Add(vWords[j], vQuoted[j]);
  return tail;
}

Step ParseStep(const std::string& str_line) {
  Step step;
  size_t i = 0;
  while (i < str_line.size()) {
    if (str_line[i] == ' ') {
      ++i;
      continue;
    }
    std::string str_word;
    if (str_line[i] == '"') {
      ++i;
      bool bClosed = false;
      while (i < str_line.size()) {
        char c = str_line[i++];
        // A backslash takes the next character as it is, so \" does not close the word. As the
        // last character of the line it is kept, and the missing quote then throws.
        if (c == '\\' && i < str_line.size()) {
          str_word += str_line[i++];
        } else if (c == '"') {
          bClosed = true;
          break;
        } else {
          str_word += c;
        }
      }
      if (!bClosed) throw std::invalid_argument("unterminated quote in: " + str_line);
      // Added even when empty, so "" stays a word.
      step.Add(str_word, true);
      continue;
    }
    while (i < str_line.size() && str_line[i] != ' ') str_word += str_line[i++];
    step.Add(str_word, false);
  }
  return step;
}

}  // namespace convergence
}  // namespace testenv
