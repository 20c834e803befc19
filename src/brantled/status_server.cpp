// The status server on the local socket and the status array. (Placeholder definitions until the
// server is built.)
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sync_module.h"

int SyncModule::Status_Repeater() {
  while (bRunning) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

void SyncModule::Status_Client(int iFD) { close(iFD); }

Json SyncModule::GetStatusJson() { return Json(Json::Type_Array); }
