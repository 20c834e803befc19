// The descriptor owner: what it closes, when, and what it leaves open.
#include "tools/scoped_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/test_env.h"

namespace {

bool IsOpen(int iFd) { return fcntl(iFd, F_GETFD) != -1 || errno != EBADF; }

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(ScopedFd, ClosesWhatItOwnsOnceAndNothingElse) {
  int iA = OpenNull();
  int iB = OpenNull();
  int iC = OpenNull();
  ASSERT_GE(iA, 0);
  ASSERT_GE(iB, 0);
  ASSERT_GE(iC, 0);
  {
    ScopedFd fdA(iA);
    EXPECT_TRUE(fdA);
    EXPECT_EQ(fdA.get(), iA);

    ScopedFd fdMoved(std::move(fdA));  // the owner changes, the descriptor stays open
    EXPECT_FALSE(fdA);
    EXPECT_EQ(fdA.get(), -1);
    EXPECT_TRUE(IsOpen(iA));

    ScopedFd fdB(iB);
    fdB = std::move(fdMoved);  // the one fdB held goes
    EXPECT_FALSE(IsOpen(iB));
    EXPECT_EQ(fdB.get(), iA);

    fdB.reset(iC);  // so does the one replaced
    EXPECT_FALSE(IsOpen(iA));

    EXPECT_EQ(fdB.release(), iC);  // and a released one stays with its new owner
    EXPECT_FALSE(fdB);
  }
  EXPECT_TRUE(IsOpen(iC));
  close(iC);

  ScopedFd fdFailed(-5);  // a failed open owns nothing
  EXPECT_FALSE(fdFailed);
  EXPECT_EQ(fdFailed.get(), -1);
}

TEST(ScopedFd, CloseReportsTheResultAndLeavesNothingOwned) {
  int iFd = OpenNull();
  ScopedFd fd(iFd);
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(IsOpen(iFd));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.Close(), 0);  // nothing left to close
}

TEST(ScopedFd, AnFlockGoesWithItsOwner) {
  testenv::TempDir dir;
  std::string str_lock = dir / "lock";
  auto fnTryLock = [&] {
    ScopedFd fd(open(str_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    ScopedFd fdHolder(open(str_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(flock(fdHolder.get(), LOCK_EX), 0);
    EXPECT_FALSE(fnTryLock());
  }
  EXPECT_TRUE(fnTryLock());
}

}  // namespace
