// The client of the platform's recycle-bin service: a file on a share that keeps a recycle bin is
// moved into it by the service rather than unlinked. Used by the local back-end's deletions.
#pragma once

// Whether the share holding the path keeps a recycle bin; false (with a log line) when the share
// cannot be told.
bool Is_Recycle_Enable(const char* pszPath);

// Asks the service (root's abstract socket "HOBBEL_RECYCLED") to move the file into its share's
// bin. 0, a negative errno (the service cannot be reached or is not root's, a path too long for
// the request), or minus the service's answer.
int Recycle_Unlink(const char* pszPhyPath);

// Removes a file: a plain unlink unless its share keeps a recycle bin; else through the service,
// whose answers 0 and 2 count as done, while -1 (an answer of 1, or a hang-up without one) is
// returned as it is and any other failure falls back to a plain unlink. 0 (also for a file that is
// already gone) or a negative errno.
int Unlink_File(const char* pszPath);
