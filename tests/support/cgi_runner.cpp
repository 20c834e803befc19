/*
 * Runs a CGI program for tests in two ways. The first forks the program directly with a hand-made
 * CGI environment, feeds it the POST data from a file and splits what it printed into header and
 * body. The second starts a real lighttpd on a loopback port, with the program installed as
 * gd.cgi, and stops it when the object dies. Session records for the login log are written
 * separately, and their ids can serve as the cookie text a caller builds.
 */
#include "support/cgi_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "build_config.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace testenv {

CgiRun RunCgiProgram(const std::string& str_query, const std::string& str_post,
                     const std::string& str_cookie, int iTimeoutMs) {
  // Input and output go through files, not pipes, so a program that prints a lot cannot block on a
  // full pipe while the parent waits for its exit.
  TempDir tmp;
  std::string str_in = tmp / "in";
  std::string str_out = tmp / "out";
  std::string str_err = tmp / "err";
  WriteFile(str_in, str_post);
  // The list is the program's whole environment: nothing of the test's own gets in unless it is
  // added here.
  std::vector<std::string> vEnv = {
      "GATEWAY_INTERFACE=CGI/1.1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "QUERY_STRING=" + str_query,
      "REQUEST_METHOD=" + std::string(str_post.empty() ? "GET" : "POST")};
  if (!str_post.empty()) {
    vEnv.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    vEnv.push_back("CONTENT_LENGTH=" + std::to_string(str_post.size()));
  }
  if (!str_cookie.empty()) vEnv.push_back("HTTP_COOKIE=" + str_cookie);
  // Sanitizer settings travel along so the CGI under ASan reports like the test.
  for (const char* pszName : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (getenv(pszName) != nullptr) vEnv.push_back(std::string(pszName) + "=" + getenv(pszName));
  }
  // execve wants arrays of char pointers ended by a null. They point into the strings of vEnv, so
  // vEnv must not grow or change from here on.
  std::vector<char*> vEnvp;
  for (std::string& s : vEnv) vEnvp.push_back(&s[0]);
  vEnvp.push_back(nullptr);
  std::vector<std::string> vCommand = ProgramCommand(std::string(TARNWELL_BINARY_DIR) + "/tarnwell_gd_cgi");
  std::vector<char*> vArgv;
  for (std::string& str_word : vCommand) vArgv.push_back(&str_word[0]);
  vArgv.push_back(nullptr);
  pid_t pid = fork();
  // The strings and arrays were built before the fork, so the child makes only plain system calls.
  // _exit(127) is reached only if execve fails, and skips the exit handlers inherited from the
  // test.
  if (pid == 0) {
    int iIn = open(str_in.c_str(), O_RDONLY);
    int iOut = open(str_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int iErr = open(str_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(iIn, 0);
    dup2(iOut, 1);
    dup2(iErr, 2);
    execve(vArgv[0], vArgv.data(), vEnvp.data());
    _exit(127);
  }
  CgiRun result;
  int iStatus = 0;
  result.bTimedOut = !ReapWithin(pid, std::chrono::milliseconds(iTimeoutMs), &iStatus);
  // An exit code is at most 255, so 1000 and up marks death by a signal: SIGSEGV (11) gives 1011.
  result.iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 1000 + WTERMSIG(iStatus);
  std::string str_all = ReadFile(str_out);
  // The first empty line ends the header: "A: b\n\nhi" gives "A: b" and "hi". Without one, all
  // output counts as body.
  size_t iEnd = str_all.find("\n\n");
  if (iEnd != std::string::npos) {
    result.strHeader = str_all.substr(0, iEnd);
    result.strBody = str_all.substr(iEnd + 2);
  } else {
    result.strBody = str_all;
  }
  result.strLog = ReadFile(str_err);
  return result;
}

std::string CgiSessionId(const std::string& str_user) { return "s-" + str_user + "-live"; }

void WriteCgiSessions(const std::string& str_user1, const std::string& str_user2) {
  WriteFile(TARNWELL_LOGIN_LOG, CgiSessionId(str_user1) + " " + str_user1 + " 0 0\n" +
                                    CgiSessionId(str_user2) + " " + str_user2 + " 0 0\n");
}

namespace {

// The port stays 0 in the bind, so the kernel picks an unused one, which getsockname then reads
// back.
int FreePort() {
  int iFd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t iLen = sizeof(addr);
  bind(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(iFd, reinterpret_cast<sockaddr*>(&addr), &iLen);
  close(iFd);
  return ntohs(addr.sin_port);
}

}  // namespace

Lighttpd::Lighttpd() {
  std::string str_doc = dir / "doc";
  mkdir(str_doc.c_str(), 0755);
  std::string str_cgi = str_doc + "/gd.cgi";
  InstallProgram(std::string(TARNWELL_BINARY_DIR) + "/tarnwell_gd_cgi", str_cgi);
  iPort = FreePort();
  std::string str_conf = dir / "lighttpd.conf";
  WriteFile(str_conf, "server.document-root = \"" + str_doc + "\"\n"
                      "server.bind = \"127.0.0.1\"\n"
                      "server.port = " + std::to_string(iPort) + "\n"
                      "server.modules = (\"mod_cgi\")\n"
                      "cgi.assign = (\".cgi\" => \"\")\n"
                      "server.errorlog = \"" + (dir / "error.log") + "\"\n");
  // -D keeps lighttpd in the foreground, so pid is the server itself and the destructor can signal
  // it.
  pid = fork();
  if (pid == 0) {
    int iNull = open("/dev/null", O_RDWR);
    dup2(iNull, 0);
    dup2(iNull, 1);
    execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", str_conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!WaitFor([&] { return Listening(); })) ADD_FAILURE() << "lighttpd does not listen: " << ErrorLog();
}

Lighttpd::~Lighttpd() {
  if (pid > 0) {
    // The guard matters: kill with -1 would signal every process the user may reach. waitpid then
    // leaves no zombie.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// The query is appended as it is, so the caller must percent-encode it.
std::string Lighttpd::Url(const std::string& str_query) const {
  return "http://127.0.0.1:" + std::to_string(iPort) + "/gd.cgi?" + str_query;
}

std::string Lighttpd::ErrorLog() const { return ReadFile(dir / "error.log"); }

bool Lighttpd::Listening() const {
  int iFd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(iPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bOk = connect(iFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(iFd);
  return bOk;
}

}  // namespace testenv
