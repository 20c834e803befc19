// The log line facility and the throw helpers every module uses.
// A log line goes to stderr and, when open and healthy, to the process-wide log file pLogFile.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <stdexcept>

// The process-wide log stream; null until the daemon opens "log.txt". Never closed.
extern FILE* pLogFile;

// Log file position after which the next line starts again at offset 0.
constexpr long kLogWrapOffset = 52428800;

// Writes one log line: "[/file:line]-[HH:MM:SS]:[tid]->\t" then the formatted message (no line end
// added). Safe from any thread; takes no lock; never throws.
void Log_Line(const char* pszFile, int iLine, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// Logs "Throw %s\n" with the message and throws std::runtime_error.
[[noreturn]] void Throw_Runtime(const char* pszFile, int iLine, const std::string& str_msg);

// Logs "Throw %s\n" with the message and throws std::system_error(iCode, system_category(), msg).
[[noreturn]] void Throw_System(const char* pszFile, int iLine, int iCode, const std::string& str_msg);

#define LOG(...) Log_Line(__FILE__, __LINE__, __VA_ARGS__)

// THROW("Key not exist '" << key << "'."): composes the message in a string stream.
#define THROW(parts)                                \
  do {                                              \
    std::ostringstream oss_throw_;                  \
    oss_throw_ << parts;                            \
    Throw_Runtime(__FILE__, __LINE__, oss_throw_.str()); \
  } while (0)

// A system error from errno as it is now, with strerror(errno) as its message.
#define THROW_SYSTEM()                                              \
  do {                                                              \
    int i_errno_throw_ = errno;                                     \
    Throw_System(__FILE__, __LINE__, i_errno_throw_, strerror(i_errno_throw_)); \
  } while (0)

// A system error with the given code and a composed message.
#define THROW_SYSTEM_MSG(code, parts)                          \
  do {                                                         \
    int i_code_throw_ = (code);                                \
    std::ostringstream oss_throw_;                             \
    oss_throw_ << parts;                                       \
    Throw_System(__FILE__, __LINE__, i_code_throw_, oss_throw_.str()); \
  } while (0)
