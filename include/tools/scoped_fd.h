// The owner of one file descriptor: files, folders opened for *at calls, sockets, inotify
// instances, flock holders. Used wherever a descriptor is opened, by all three programs.
#pragma once

#include <unistd.h>

// Owns a descriptor (or none: -1) and closes it when the owner goes or takes another one.
// Closing releases what the descriptor holds: an flock taken through it, a socket's connection,
// an inotify instance's watches. Moves, never copies. Not thread-safe: one thread owns it, or
// its users take their own lock.
class ScopedFd {
 public:
  ScopedFd() = default;
  // Takes iFd over; a negative value (a failed open) owns nothing.
  explicit ScopedFd(int iFd) : iFd(iFd < 0 ? -1 : iFd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : iFd(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  // The descriptor, still owned; -1 when none.
  int get() const { return iFd; }
  explicit operator bool() const { return iFd >= 0; }

  // Closes the one owned (its close result is not looked at) and takes iNew over.
  void reset(int iNew = -1) {
    if (iFd >= 0) close(iFd);
    iFd = iNew < 0 ? -1 : iNew;
  }
  // Gives the descriptor up without closing it; the caller owns it now.
  int release() {
    int iOld = iFd;
    iFd = -1;
    return iOld;
  }
  // Closes now and returns close's own result (0, or -1 with errno set), for a writer that must
  // hear of a write error that shows only at the close. 0 when nothing is owned.
  int Close() {
    int iRet = iFd >= 0 ? close(iFd) : 0;
    iFd = -1;
    return iRet;
  }

 private:
  int iFd = -1;
};
