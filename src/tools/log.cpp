#include "tools/log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

FILE* pLogFile = nullptr;

namespace {

const char* Short_Name(const char* pszFile) {
  const char* pszSlash = strrchr(pszFile, '/');
  return pszSlash ? pszSlash : pszFile;
}

// The text of one log line, built on the stack and moved to the heap only for a long message.
// Never throws: a failed allocation or format leaves the line cut short.
class LineBuffer {
 public:
  LineBuffer() = default;
  ~LineBuffer() { free(pszHeap); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void Append(const char* pszFormat, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int iWanted = vsnprintf(Data() + iLen, iCapacity - iLen, pszFormat, copy);
    va_end(copy);
    if (iWanted < 0) return;
    size_t iNeed = iLen + static_cast<size_t>(iWanted);
    if (iNeed < iCapacity) {
      iLen = iNeed;
      return;
    }
    if (!Grow(iNeed + 1)) {
      iLen = iCapacity - 1;  // what fitted
      return;
    }
    vsnprintf(Data() + iLen, iCapacity - iLen, pszFormat, args);
    iLen = iNeed;
  }
  void AppendF(const char* pszFormat, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, pszFormat);
    Append(pszFormat, args);
    va_end(args);
  }
  const char* Data() const { return pszHeap ? pszHeap : szStack; }
  char* Data() { return pszHeap ? pszHeap : szStack; }
  size_t Size() const { return iLen; }

 private:
  bool Grow(size_t iSize) {
    char* pszNew = static_cast<char*>(malloc(iSize));
    if (pszNew == nullptr) return false;
    memcpy(pszNew, Data(), iLen);
    free(pszHeap);
    pszHeap = pszNew;
    iCapacity = iSize;
    return true;
  }

  char szStack[2048];
  char* pszHeap = nullptr;
  size_t iCapacity = sizeof(szStack);
  size_t iLen = 0;
};

// Writes the whole text to a descriptor, in one call unless the kernel takes only part of it.
void WriteAll(int iFD, const char* pszData, size_t iSize) {
  while (iSize > 0) {
    ssize_t iWritten = write(iFD, pszData, iSize);
    if (iWritten < 0) {
      if (errno == EINTR) continue;
      return;
    }
    pszData += iWritten;
    iSize -= static_cast<size_t>(iWritten);
  }
}

// The calling thread's id, asked of the kernel once per thread (a system call on every line cost
// as much as the write). A child made by fork asks again: its only thread has an id of its own.
thread_local unsigned long ulThreadID = 0;

void ForgetThreadID() { ulThreadID = 0; }

unsigned long ThreadID() {
  static const int iRegistered = pthread_atfork(nullptr, nullptr, ForgetThreadID);
  (void)iRegistered;
  if (ulThreadID == 0) ulThreadID = static_cast<unsigned long>(syscall(SYS_gettid));
  return ulThreadID;
}

}  // namespace

void Log_Line(const char* pszFile, int iLine, const char* pszFormat, ...) {
  int iSavedErrno = errno;
  const char* pszName = Short_Name(pszFile);
  unsigned long ulTid = ThreadID();
  char szTime[64] = {0};
  time_t tNow = time(nullptr);
  struct tm tmNow;
  localtime_r(&tNow, &tmNow);
  strftime(szTime, sizeof(szTime), "%H:%M:%S", &tmNow);

  // The whole line goes to each destination in one write, so the lines of two threads never
  // interleave and a line costs one system call per destination.
  LineBuffer line;
  line.AppendF("[%s:%4d]-[%s]:[%lu]->\t", pszName, iLine, szTime, ulTid);
  va_list args;
  va_start(args, pszFormat);
  line.Append(pszFormat, args);
  va_end(args);

  WriteAll(STDERR_FILENO, line.Data(), line.Size());

  FILE* pFile = pLogFile;
  if (pFile != nullptr) {
    // One hold of the stream's lock for the whole line instead of one per call: the threads queue
    // for it once per line, and the position checked is the one this line left.
    flockfile(pFile);
    if (!ferror_unlocked(pFile)) {
      fwrite_unlocked(line.Data(), 1, line.Size(), pFile);
      fflush_unlocked(pFile);
      // The position is compared as a signed 32-bit number, as the file format has always done.
      int32_t iPos = static_cast<int32_t>(ftell(pFile));
      if (iPos > kLogWrapOffset) fseek(pFile, 0, SEEK_SET);
    }
    funlockfile(pFile);
  }
  errno = iSavedErrno;
}

void Throw_Runtime(const char* pszFile, int iLine, const std::string& str_msg) {
  Log_Line(pszFile, iLine, "Throw %s\n", str_msg.c_str());
  throw std::runtime_error(str_msg);
}

void Throw_System(const char* pszFile, int iLine, int iCode, const std::string& str_msg) {
  Log_Line(pszFile, iLine, "Throw %s\n", str_msg.c_str());
  throw std::system_error(iCode, std::system_category(), str_msg);
}
