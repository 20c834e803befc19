// Shared test fixtures: temporary folders, capture of stderr, file helpers, waiting on conditions.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testenv {

// A fresh folder under the build's test root (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& str_base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return str_path; }
  std::string operator/(const std::string& str_name) const { return str_path + "/" + str_name; }

 private:
  std::string str_path;
};

// Captures everything written to file descriptor 2 while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Stops capturing (if still capturing) and returns what was written.
  std::string Take();

 private:
  int iSavedFd = -1;
  std::string str_file;
  bool bActive = false;
};

void WriteFile(const std::string& str_path, const std::string& str_content);
std::string ReadFile(const std::string& str_path);
bool Exists(const std::string& str_path);
void RemoveTree(const std::string& str_path);

// Polls the condition every 10 ms until it holds or the deadline passes; returns its last value.
bool WaitFor(const std::function<bool()>& fnCond,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testenv
