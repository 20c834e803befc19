#include "tools/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

FILE* pLogFile = nullptr;

namespace {

const char* Short_Name(const char* pszFile) {
  const char* pszSlash = strrchr(pszFile, '/');
  return pszSlash ? pszSlash : pszFile;
}

}  // namespace

void Log_Line(const char* pszFile, int iLine, const char* pszFormat, ...) {
  const char* pszName = Short_Name(pszFile);
  unsigned long ulTid = static_cast<unsigned long>(syscall(SYS_gettid));
  char szTime[64] = {0};
  time_t tNow = time(nullptr);
  struct tm tmNow;
  localtime_r(&tNow, &tmNow);
  strftime(szTime, sizeof(szTime), "%H:%M:%S", &tmNow);

  fprintf(stderr, "[%s:%4d]", pszName, iLine);
  fflush(stderr);
  fprintf(stderr, "-[%s]:", szTime);
  fflush(stderr);
  fprintf(stderr, "[%lu]->\t", ulTid);
  fflush(stderr);
  va_list args;
  va_start(args, pszFormat);
  vfprintf(stderr, pszFormat, args);
  va_end(args);
  fflush(stderr);

  FILE* pFile = pLogFile;
  if (pFile != nullptr && !ferror(pFile)) {
    fprintf(pFile, "[%s:%4d]-[%s]:[%lu]->\t", pszName, iLine, szTime, ulTid);
    va_start(args, pszFormat);
    vfprintf(pFile, pszFormat, args);
    va_end(args);
    fflush(pFile);
    // The position is compared as a signed 32-bit number, as the file format has always done.
    int32_t iPos = static_cast<int32_t>(ftell(pFile));
    if (iPos > kLogWrapOffset) fseek(pFile, 0, SEEK_SET);
  }
}

void Throw_Runtime(const char* pszFile, int iLine, const std::string& str_msg) {
  Log_Line(pszFile, iLine, "Throw %s\n", str_msg.c_str());
  throw std::runtime_error(str_msg);
}

void Throw_System(const char* pszFile, int iLine, int iCode, const std::string& str_msg) {
  Log_Line(pszFile, iLine, "Throw %s\n", str_msg.c_str());
  throw std::system_error(iCode, std::system_category(), str_msg);
}
