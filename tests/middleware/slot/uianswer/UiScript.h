// The answer scripts of the dialog tests: one answer a line, an action and
// its words, read by the headless answerer and by the player that acts them
// out on the dialog service itself.
#ifndef UI_SCRIPT_H
#define UI_SCRIPT_H

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace uiscript {

// The words of line `index` (from 0) of the script file; false when the file
// has no such line.
inline bool Line(const std::string& path, size_t index, std::vector<std::string>* words) {
  words->clear();
  std::ifstream in(path);
  std::string line;
  for (size_t i = 0; i <= index; ++i)
    if (!std::getline(in, line)) return false;
  std::istringstream split(line);
  for (std::string w; split >> w;) words->push_back(w);
  return true;
}

}  // namespace uiscript

#endif
