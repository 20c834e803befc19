/*
 * Helpers for waiting on descriptors, handling paths, writing bytes and UTC times as text, reading
 * times back, finding the current user and timing work. StopSignal pairs a flag with an eventfd:
 * Raise sets the flag, then makes the descriptor readable, so a thread blocked in Wait or
 * WaitReadable wakes at once. Most path helpers work on the text alone; Realpath and
 * Realpath_For_Create ask the file system, and the first throws on failure where the second
 * returns an empty string.
 */
#include "tools/helpers.h"

#include <libgen.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/log.h"

// Any event poll reports counts as readable, a hang-up or error included, so the next read can
// report it. A signal that interrupts the wait gives false, just as a timeout does.
bool IS_FD_Readable(int iFD, int iTimeMs) {
  // poll rather than select: select writes past its fd_set for descriptors at or above 1024.
  struct pollfd pfd = {iFD, POLLIN, 0};
  int iRet = poll(&pfd, 1, iTimeMs);
  if (iRet > 0) return true;
  if (iRet == 0) return false;
  if (errno == EINTR) return false;
  LOG("select error\n");
  THROW_SYSTEM();
}

// Non-blocking, so that Raise cannot stall on a full counter.
StopSignal::StopSignal() : fdEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fdEvent) THROW_SYSTEM();
}

void StopSignal::Raise() {
  bRaised = true;
  uint64_t u = 1;
  // The counter stays readable once written; a full counter (never reached) is readable too.
  (void)!write(fdEvent.get(), &u, sizeof(u));
}

// The flag decides the answer, not the result of poll. False may come before the time is up, when
// a signal interrupts poll.
bool StopSignal::Wait(std::chrono::milliseconds msTime) {
  if (Raised()) return true;
  long long llMs = msTime.count();
  struct pollfd pfd = {fdEvent.get(), POLLIN, 0};
  // poll takes an int and reads a negative time as no limit, hence the clamp at both ends.
  poll(&pfd, 1, llMs < 0 ? 0 : static_cast<int>(std::min<long long>(llMs, INT32_MAX)));
  return Raised();
}

// A raised stop wins over waiting data. False can mean a stop, a timeout or a signal; only
// Raised() tells the stop apart.
bool StopSignal::WaitReadable(int iFD, int iTimeMs) {
  if (Raised()) return false;
  struct pollfd aPfd[2] = {{iFD, POLLIN, 0}, {fdEvent.get(), POLLIN, 0}};
  int iRet = poll(aPfd, 2, iTimeMs);
  if (iRet == 0) return false;
  if (iRet < 0) {
    if (errno == EINTR) return false;
    LOG("select error\n");
    THROW_SYSTEM();
  }
  return !Raised() && aPfd[0].revents != 0;
}

std::string Basename(std::string str_path) {
  // basename may write into its argument, so it gets a copy, cut to 4095 bytes to keep the final
  // zero.
  char szBuf[4096] = {0};
  strncpy(szBuf, str_path.c_str(), sizeof(szBuf) - 1);
  return std::string(basename(szBuf));
}

std::string Dirname(std::string str_path) {
  char szBuf[4096] = {0};
  strncpy(szBuf, str_path.c_str(), sizeof(szBuf) - 1);
  return std::string(dirname(szBuf));
}

std::string Realpath(std::string str_path) {
  char szBuf[PATH_MAX] = {0};
  if (realpath(str_path.c_str(), szBuf) == nullptr) {
    LOG("%s\n", str_path.c_str());
    THROW_SYSTEM();
  }
  return std::string(szBuf);
}

// Resolves the longest prefix that exists and puts the missing names back behind it. If only /a
// exists, as a link to /x, then "/a/b/c" and "/a/b" fail, vMissing holds c, b, and the result is
// "/x/b/c".
std::string Realpath_For_Create(const std::string& str_abs) {
  if (str_abs.empty() || str_abs[0] != '/') return "";
  std::vector<std::string> vParts;
  size_t iPos = 0;
  while (iPos < str_abs.size()) {
    size_t iEnd = str_abs.find('/', iPos);
    if (iEnd == std::string::npos) iEnd = str_abs.size();
    std::string str_part = str_abs.substr(iPos, iEnd - iPos);
    // Names put back after the resolved prefix are not resolved themselves, so a ".." among them
    // would still climb out of it.
    if (str_part == "." || str_part == "..") return "";
    if (!str_part.empty()) vParts.push_back(str_part);
    iPos = iEnd + 1;
  }
  std::vector<std::string> vMissing;
  while (true) {
    std::string str_prefix;
    for (const std::string& str_part : vParts) str_prefix += "/" + str_part;
    if (str_prefix.empty()) str_prefix = "/";
    char szReal[PATH_MAX];
    if (realpath(str_prefix.c_str(), szReal) != nullptr) {
      std::string str_out = szReal;
      for (auto it = vMissing.rbegin(); it != vMissing.rend(); ++it) {
        str_out += (str_out == "/" ? "" : "/") + *it;
      }
      return str_out;
    }
    // Only a name that does not exist may be moved to vMissing; another error, such as denied
    // access, does not prove absence.
    if (errno != ENOENT || vParts.empty()) return "";
    vMissing.push_back(vParts.back());
    vParts.pop_back();
  }
}

// The slash required after the base keeps "/a/bc" out of "/a/b". A base other than "/" must come
// without a trailing slash.
bool Is_Path_Within(const std::string& str_path, const std::string& str_base) {
  if (str_base == "/") return !str_path.empty() && str_path[0] == '/';
  return str_path == str_base ||
         (str_path.size() > str_base.size() && str_path.compare(0, str_base.size(), str_base) == 0 &&
          str_path[str_base.size()] == '/');
}

// Leaves one slash at the joint and drops one at the end: "/a/" and "/b/" give "/a/b". If either
// part is empty, the other returns unchanged.
std::string Path_Join(std::string str_path1, std::string str_path2) {
  if (str_path1.empty()) return str_path2;
  if (str_path2.empty()) return str_path1;
  bool bEnds = str_path1.back() == '/';
  bool bBegins = str_path2.front() == '/';
  std::string str_result;
  if (bEnds && bBegins) {
    str_result = str_path1 + str_path2.substr(1);
  } else if (bEnds || bBegins) {
    str_result = str_path1 + str_path2;
  } else {
    str_result = str_path1 + "/" + str_path2;
  }
  if (str_result.size() > 1 && str_result.back() == '/') str_result.pop_back();
  return str_result;
}

std::string Hex_Text(const unsigned char* pBytes, size_t iLen) {
  static const char kDigits[] = "0123456789abcdef";
  std::string str_out;
  str_out.reserve(2 * iLen);
  for (size_t i = 0; i < iLen; ++i) {
    str_out += kDigits[pBytes[i] >> 4];
    str_out += kDigits[pBytes[i] & 0x0f];
  }
  return str_out;
}

std::string TimeToString(long long llTime) {
  char szBuf[64] = {0};
  time_t tTime = static_cast<time_t>(llTime);
  struct tm tmTime;
  gmtime_r(&tTime, &tmTime);
  strftime(szBuf, sizeof(szBuf), "%FT%TZ", &tmTime);
  return std::string(szBuf);
}

// Gives a number for any text; ParseUtcTime is the one that can refuse.
int64_t StringtoTime(const std::string& str_time) {
  struct tm tmTime;
  memset(&tmTime, 0, sizeof(tmTime));
  // Fields parsed before a mismatch (such as a fraction of a second) stand; the rest stay zero.
  strptime(str_time.c_str(), "%FT%TZ", &tmTime);
  // timegm reads the fields as UTC; mktime minus the zone offset is wrong where the offset changed.
  return static_cast<int64_t>(timegm(&tmTime));
}

bool ParseUtcTime(const std::string& str_time, int64_t* pi64Time) {
  // Fixed layout: digits where the pattern has '9', the character itself elsewhere.
  static const char kPattern[] = "9999-99-99T99:99:99";
  const size_t iFixed = sizeof(kPattern) - 1;
  // At least 20 characters, so the loop below and the look at index 19 stay inside the text.
  if (str_time.size() < iFixed + 1 || str_time.back() != 'Z') return false;
  for (size_t i = 0; i < iFixed; ++i) {
    char c = str_time[i];
    bool bOk = kPattern[i] == '9' ? (c >= '0' && c <= '9') : c == kPattern[i];
    if (!bOk) return false;
  }
  size_t iPos = iFixed;
  if (str_time[iPos] == '.') {
    ++iPos;
    size_t iDigits = 0;
    while (iPos < str_time.size() && str_time[iPos] >= '0' && str_time[iPos] <= '9') {
      ++iPos;
      ++iDigits;
    }
    if (iDigits == 0) return false;
  }
  // Only the final Z may remain. In "2024-02-29T12:00:00.250Z" the fraction ends at index 23 and
  // the size is 24; its digits are checked but dropped from the result.
  if (iPos + 1 != str_time.size()) return false;

  auto fnNumber = [&](size_t iStart, size_t iLen) {
    int iValue = 0;
    for (size_t i = iStart; i < iStart + iLen; ++i) iValue = iValue * 10 + (str_time[i] - '0');
    return iValue;
  };
  int iYear = fnNumber(0, 4), iMonth = fnNumber(5, 2), iDay = fnNumber(8, 2);
  int iHour = fnNumber(11, 2), iMinute = fnNumber(14, 2), iSecond = fnNumber(17, 2);
  // February has 29 here, so 2023-02-29 passes this table and is refused by the leap year test
  // below.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (iMonth < 1 || iMonth > 12 || iDay < 1 || iDay > kDays[iMonth - 1]) return false;
  bool bLeap = (iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0;
  if (iMonth == 2 && iDay == 29 && !bLeap) return false;
  // A leap second (60) is a valid time; it counts as the first second of the next minute.
  if (iHour > 23 || iMinute > 59 || iSecond > 60) return false;

  struct tm tmTime;
  memset(&tmTime, 0, sizeof(tmTime));
  tmTime.tm_year = iYear - 1900;
  tmTime.tm_mon = iMonth - 1;
  tmTime.tm_mday = iDay;
  tmTime.tm_hour = iHour;
  tmTime.tm_min = iMinute;
  tmTime.tm_sec = iSecond;
  *pi64Time = static_cast<int64_t>(timegm(&tmTime));
  return true;
}

std::string Get_Current_User() {
  long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (lSize <= 0) lSize = 16384;
  std::vector<char> vBuf(static_cast<size_t>(lSize));
  struct passwd pwd;
  struct passwd* pResult = nullptr;
  int iRet = getpwuid_r(geteuid(), &pwd, vBuf.data(), vBuf.size(), &pResult);
  if (pResult == nullptr) {
    // getpwuid_r returns its error number, and returns 0 with a null result when no entry matches;
    // errno is set for both cases before the throw.
    errno = iRet != 0 ? iRet : ENOENT;
    THROW_SYSTEM();
  }
  return std::string(pwd.pw_name);
}

namespace {
// clock counts processor time used by the process, so time spent asleep or blocked hardly shows.
float Seconds_Since(clock_t cStart) {
  return static_cast<float>(clock() - cStart) / CLOCKS_PER_SEC;
}
}  // namespace

Timer::Timer() : cTime(clock()) {}

Timer::~Timer() { LOG("Timer end %.3f sec\n", Seconds_Since(cTime)); }

void Timer::print(std::string str_msg) {
  LOG("Timer %s %.3f sec\n", str_msg.c_str(), Seconds_Since(cTime));
  // Restarts the measurement: the next print, or the destructor, reports only the time since this
  // one.
  cTime = clock();
}
