// Small free helpers shared by the three programs: paths, the effective user, UTC time text,
// waiting on a descriptor, and a processor-time stopwatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "tools/scoped_fd.h"

// True when iFD becomes readable within iTimeMs milliseconds; false on time-out or EINTR.
// Any other failure logs "select error\n" and throws std::system_error. Works for any descriptor
// number (poll, not select).
bool IS_FD_Readable(int iFD, int iTimeMs);

// A one-way signal that ends the waits of other threads at once, so that a thread which must
// notice a stop can sleep for long stretches instead of polling a flag. Raise() may be called from
// any thread, any number of times; the waits may be called from any thread. Owned by the object
// whose threads wait on it.
class StopSignal {
 public:
  // Throws std::system_error when no event descriptor can be made.
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise();
  bool Raised() const { return bRaised.load(); }
  // Sleeps up to msTime; returns true at once when the signal is (or gets) raised.
  bool Wait(std::chrono::milliseconds msTime);
  // True when iFD becomes readable within iTimeMs milliseconds (-1: no limit); false on time-out,
  // EINTR or a raised signal. Other failures throw std::system_error as IS_FD_Readable does.
  bool WaitReadable(int iFD, int iTimeMs);

 private:
  ScopedFd fdEvent;
  std::atomic<bool> bRaised{false};
};

// POSIX basename / dirname of the path (at most 4095 characters are considered).
std::string Basename(std::string str_path);
std::string Dirname(std::string str_path);

// Canonical absolute path; logs the path and throws std::system_error when it cannot be resolved.
std::string Realpath(std::string str_path);

// Canonical form of an absolute path that need not exist yet: the canonical path of its deepest
// existing ancestor with the missing rest appended (what mkdir -p would create). "" when the path
// is not absolute, holds a "." or ".." component, or cannot be resolved. Never throws.
std::string Realpath_For_Create(const std::string& str_path);

// Whether the canonical path str_path is str_base or lies below it.
bool Is_Path_Within(const std::string& str_path, const std::string& str_base);

// Joins two paths with exactly one "/" at the seam and drops one trailing "/" ("/" stays "/").
std::string Path_Join(std::string str_path1, std::string str_path2);

// Seconds since the epoch as UTC text "%FT%TZ", e.g. 2016-03-01T12:00:00Z.
std::string TimeToString(long long llTime);

// UTC text "%FT%TZ" to seconds since the epoch, in any local time zone. A fraction of a second
// ends the parse; unparsed fields count as zero. Never fails: use ParseUtcTime where a malformed
// text must not pass for a time.
int64_t StringtoTime(const std::string& str_time);

// Strict form of StringtoTime for times that are stored and compared: the whole text must be a
// valid UTC time "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second and a final "Z"
// (the fraction is dropped). Sets *pi64Time and returns true; false for anything else.
bool ParseUtcTime(const std::string& str_time, int64_t* pi64Time);

// The iLen bytes at pBytes as lower-case hex text, two digits a byte.
std::string Hex_Text(const unsigned char* pBytes, size_t iLen);

// Name of the effective user; throws std::system_error when it has no password entry.
std::string Get_Current_User();

// Processor-time stopwatch that logs its readings.
class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Logs "Timer %s %.3f sec\n" with the processor seconds since construction or the last print,
  // then starts the next reading from now.
  void print(std::string str_msg);

 private:
  clock_t cTime;
};
