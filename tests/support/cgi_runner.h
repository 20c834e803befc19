// Runs the web CGI program the way the web server does (CGI environment, body on stdin) and
// splits its output, for tests of the CGI's acts.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/test_env.h"

namespace testenv {

struct CgiRun {
  int iExit = -1;         // exit status; 1000 + signal number when killed
  bool bTimedOut = false;  // it had not ended within the time-out and was killed
  std::string strHeader;  // the header block without its closing empty line
  std::string strBody;
  std::string strLog;     // stderr
};

// Runs build/tarnwell_gd_cgi (through the emulator in a cross build) with the query (GET), or with
// the url-encoded body (POST) when str_post is not empty, and waits for it, iTimeoutMs at most. A
// non-empty str_cookie is sent as the request's Cookie header.
CgiRun RunCgiProgram(const std::string& str_query, const std::string& str_post = "",
                     const std::string& str_cookie = "", int iTimeoutMs = 120000);

// The session id of the user's live session in the session log written by WriteCgiSessions.
std::string CgiSessionId(const std::string& str_user);
// Writes the web server's session log: one live local session for each of the two users.
void WriteCgiSessions(const std::string& str_user1, const std::string& str_user2);

// lighttpd with mod_cgi on 127.0.0.1 and a free port, serving the CGI program, placed there by
// InstallProgram, as /gd.cgi from a temporary document root. Started by the constructor (a test failure is added
// when it does not listen within 10 s), stopped and reaped by the destructor.
class Lighttpd {
 public:
  Lighttpd();
  ~Lighttpd();
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  // "http://127.0.0.1:<port>/gd.cgi?<query>"
  std::string Url(const std::string& str_query) const;
  std::string ErrorLog() const;

 private:
  bool Listening() const;

  TempDir dir;
  int iPort = 0;
  pid_t pid = -1;
};

}  // namespace testenv
