// A stand-in for the platform's recycle-bin service, for the local back-end's deletion tests: a
// child process bound to the abstract SEQPACKET name HOBBEL_RECYCLED that answers every request
// with a scripted reply. Abstract names are per network namespace, so a test program that uses it
// first moves itself into namespaces of its own (Enter_Private_Namespaces), and parallel test
// processes never meet on the name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testenv {

// Moves this process into its own network and mount namespaces and mounts an empty tmpfs on the
// platform layer's state folder (TARNWELL_PLATFORM_DIR), so its state files are private too.
// Must run while the process has a single thread (e.g. from a static initialiser). Needs root;
// false with the reason in *pstr_reason otherwise.
bool Enter_Private_Namespaces(std::string* pstr_reason);

class FakeRecycleService {
 public:
  // Forks the service: it takes the identity uid (0 keeps root) before it listens, and answers
  // each request "1<path>" with str_reply; when str_reply is "0" and str_bin is set, it first moves
  // the file into the folder str_bin, as the platform's service moves it into the recycle bin.
  // Returns once the service listens; throws std::runtime_error when it cannot start.
  FakeRecycleService(std::string str_reply, std::string str_bin, uid_t uid = 0);
  // Stops the service process (by its pid) and reaps it.
  ~FakeRecycleService();
  FakeRecycleService(const FakeRecycleService&) = delete;
  FakeRecycleService& operator=(const FakeRecycleService&) = delete;

  // The requests received so far, each as sent.
  std::vector<std::string> Requests() const;

 private:
  pid_t pid = -1;
  std::string str_log;
};

}  // namespace testenv
