// How a file system keeps the modification time set on a file: to the second, or in coarser steps
// (FAT keeps 2-second steps), and whether a rename leaves it alone. The local back-end measures it
// for the sync root; downloads are stamped and checked by it, and the sync engine compares a local
// file with its Drive copy by it.
#pragma once

#include <cstdint>

struct TimeKeeping {
  // A time the file system kept lies less than this many seconds from the time set (1: exactly).
  int64_t iStep = 1;
  // A rename keeps the file's times (some FAT drivers stamp the current time on what they move).
  bool bRenameKeeps = true;

  // Whether iKept, a time this file system kept (or a copy's time on it), stands for iSet.
  bool Agrees(int64_t iKept, int64_t iSet) const {
    return iKept - iSet < iStep && iSet - iKept < iStep;
  }
};
