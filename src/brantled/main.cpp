// brantled: the per-user sync daemon. Prepares the user's settings folder, takes the
// single-instance lock, opens the log, makes sure a settings file exists, then builds the sync
// module and runs its main loop. Ends through a signal, or with status 0 after a failure.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http.h"
#include "identity.h"
#include "sync_module.h"
#include "tools/helpers.h"
#include "tools/log.h"
#include "user_setting.h"

namespace {

// Attempts at the single-instance lock, 100 ms apart: a second daemon gives up after about 5 s.
constexpr int kLockAttempts = 51;
constexpr int kLockRetryMs = 100;
// Back-off between failed constructions of the sync module: 2^n s, at most 5 minutes, so that a
// daemon without network or with a revoked token does not hammer Google.
constexpr int kMaxBackoffSec = 300;

// Written once by Init before the handlers are installed; read by the handlers only.
int iSignalLogFD = -1;     // log.txt's descriptor, or -1
long lUtcOffsetSec = 0;    // local time's offset at start (the handlers cannot call localtime)

// Signal handlers may use async-signal-safe calls only: the line is formatted by hand into a
// local buffer and written with write(2).
struct SignalLine {
  char szBuf[256];
  size_t iLen = 0;

  void Add(const char* psz) {
    while (*psz != '\0' && iLen < sizeof(szBuf)) szBuf[iLen++] = *psz++;
  }
  void AddNumber(long lValue, int iWidth = 0, char cPad = ' ') {
    char szDigits[24];
    int iDigits = 0;
    bool bNegative = lValue < 0;
    unsigned long ulValue =
        bNegative ? 0UL - static_cast<unsigned long>(lValue) : static_cast<unsigned long>(lValue);
    do {
      szDigits[iDigits++] = static_cast<char>('0' + ulValue % 10);
      ulValue /= 10;
    } while (ulValue != 0);
    if (bNegative) szDigits[iDigits++] = '-';
    for (int i = iDigits; i < iWidth && iLen < sizeof(szBuf); ++i) szBuf[iLen++] = cPad;
    while (iDigits > 0 && iLen < sizeof(szBuf)) szBuf[iLen++] = szDigits[--iDigits];
  }
};

// One log line in the log facility's format ("[/main.cpp:LINE]-[HH:MM:SS]:[TID]->\t" and the
// message with the signal number), to stderr and to log.txt.
void Signal_Log(int iLine, const char* pszMessage, int iSig) {
  int iSavedErrno = errno;
  SignalLine line;
  line.Add("[/main.cpp:");
  line.AddNumber(iLine, 4);
  line.Add("]-[");
  long lDay = (static_cast<long>(time(nullptr)) + lUtcOffsetSec) % 86400;
  if (lDay < 0) lDay += 86400;
  line.AddNumber(lDay / 3600, 2, '0');
  line.Add(":");
  line.AddNumber(lDay / 60 % 60, 2, '0');
  line.Add(":");
  line.AddNumber(lDay % 60, 2, '0');
  line.Add("]:[");
  line.AddNumber(static_cast<long>(syscall(SYS_gettid)));
  line.Add("]->\t");
  line.Add(pszMessage);
  line.AddNumber(iSig);
  line.Add("\n");
  ssize_t iIgnored = write(STDERR_FILENO, line.szBuf, line.iLen);
  if (iSignalLogFD >= 0) iIgnored = write(iSignalLogFD, line.szBuf, line.iLen);
  (void)iIgnored;
  errno = iSavedErrno;
}

// The write that raised it fails with EPIPE; the daemon goes on.
void handle_sigpipe(int iSig) { Signal_Log(__LINE__, "Handle SIGPIPE Signal ", iSig); }

// Stops end the process at once, without tearing the sync module down: the database, the lock
// and the threads end with the process.
void handle_sigint(int iSig) {
  Signal_Log(__LINE__, "Daemon stop by user ", iSig);
  _exit(0);
}

void handle_sigterm(int iSig) {
  Signal_Log(__LINE__, "Daemon stop by User ", iSig);
  _exit(0);
}

void handle_sigsegv(int iSig) {
  Signal_Log(__LINE__, "Daemon stop by SIGSEGV ", iSig);
  _exit(-127 - iSig);
}

void Install_Handler(int iSig, void (*pfnHandler)(int), int iFlags = 0) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = pfnHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = iFlags;
  if (sigaction(iSig, &action, nullptr) != 0) THROW_SYSTEM();
}

// SIGSEGV from a stack overflow needs a stack of its own to run its handler (main thread).
void Install_Alternate_Stack() {
  static char szStack[64 * 1024];
  stack_t stack;
  memset(&stack, 0, sizeof(stack));
  stack.ss_sp = szStack;
  stack.ss_size = sizeof(szStack);
  sigaltstack(&stack, nullptr);
}

// Makes sure a settings file exists. Defaults are written only when there is none: a file that
// exists but does not load holds the user's choices (perhaps another sync folder), and
// overwriting it would lose them and could point the sync somewhere else.
// A sync folder that is the settings folder, or lies in it, would hand the credentials to the
// Drive and take the Drive's files in over the daemon's own: the daemon does not start on it.
void Check_Sync_Root(Sync_Setting& setting, const std::string& str_conf_folder) {
  std::string str_root = Realpath_For_Create(setting.GetLocalRoot());
  std::string str_conf = Realpath_For_Create(str_conf_folder);
  if (str_root.empty() || str_conf.empty() || !Is_Path_Within(str_root, str_conf)) return;
  LOG("Sync folder %s lies in the settings folder %s; daemon stops\n", str_root.c_str(),
      str_conf.c_str());
  THROW("Sync folder in the settings folder.");
}

void Check_Settings(const std::string& str_path, const std::string& str_conf_folder) {
  struct stat st;
  if (stat(str_path.c_str(), &st) != 0) {
    if (errno != ENOENT) THROW_SYSTEM();
    Sync_Setting setting;
    setting.SetDefault(Get_Current_User());
    if (setting.Save(str_path) != 0) THROW("Save setting error.");
    return;
  }
  Sync_Setting setting;
  if (setting.Load(str_path) != 0) {
    LOG("Setting file %s does not load; left as it is, daemon stops\n", str_path.c_str());
    THROW("Load setting error.");
  }
  Check_Sync_Root(setting, str_conf_folder);
}

void Init() {
  // Everything the daemon creates (database, cursor, socket, temp files) is the user's alone.
  umask(077);

  std::string str_conf_folder = Setting_Folder_Path(Get_Home_Path(Get_Current_User()));
  LOG("str_conf_folder %s\n", str_conf_folder.c_str());
  mkdir(str_conf_folder.c_str(), 0700);
  if (chdir(str_conf_folder.c_str()) != 0) THROW_SYSTEM();
  // The folder holds the credentials: the user's alone, also when something else created it.
  chmod(".", 0700);

  std::string str_lock = Path_Join(str_conf_folder, Lock_File_Name);
  chmod(str_lock.c_str(), 0600);
  // Never closed: the lock lasts as long as the process.
  int iLockFD = open(str_lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (iLockFD < 0) THROW_SYSTEM();
  for (int iAttempt = 1;; ++iAttempt) {
    if (flock(iLockFD, LOCK_EX | LOCK_NB) == 0) break;
    int iErr = errno;
    if (iAttempt >= kLockAttempts) {
      LOG("Lock FD Error: %s\n", strerror(iErr));
      errno = iErr;
      THROW_SYSTEM();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    LOG("Lock FD Error: %s retry\n", strerror(iErr));
  }

  // Only the lock holder may empty the log: a second daemon has given up above.
  pLogFile = fopen(Path_Join(str_conf_folder, Log_File_Name).c_str(), "w+");
  if (pLogFile != nullptr) iSignalLogFD = fileno(pLogFile);

  Check_Settings(Path_Join(str_conf_folder, Setting_File_Name), str_conf_folder);

  curl_global_init(CURL_GLOBAL_ALL);

  time_t tNow = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&tNow, &tmNow) != nullptr) lUtcOffsetSec = tmNow.tm_gmtoff;
  Install_Alternate_Stack();
  Install_Handler(SIGPIPE, handle_sigpipe, SA_RESTART);
  Install_Handler(SIGSEGV, handle_sigsegv, SA_ONSTACK);
  Install_Handler(SIGINT, handle_sigint);
  Install_Handler(SIGTERM, handle_sigterm);
}

void SyncTest() {
  std::unique_ptr<SyncModule> upSync;
  int iFailures = 0;
  while (!upSync) {
    try {
      upSync = std::make_unique<SyncModule>();
    } catch (const std::runtime_error& e) {
      LOG("SyncModule %s\n", e.what());
      int iDelay = iFailures >= 9 ? kMaxBackoffSec : std::min(1 << iFailures, kMaxBackoffSec);
      ++iFailures;
      std::this_thread::sleep_for(std::chrono::seconds(iDelay));
    }
  }
  LOG("start sync\n");
  try {
    upSync->Sync();
  } catch (const std::runtime_error& e) {
    LOG("sync.Sync %s\n", e.what());
  }
  // The module's destructor stops and joins its threads and the task pool.
  upSync.reset();
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  Crypto_Lock cryptoLock;
  // Every failure ends here with status 0, never in std::terminate.
  try {
    Init();
    LOG("Init finish\n");
    SyncTest();
  } catch (const std::exception& e) {
    printf("%s\r\n", e.what());
  } catch (...) {
    printf("Unknown error\r\n");
  }
  fflush(stdout);
  return 0;
}
