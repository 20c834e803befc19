// The main sync loop and the event pass. (Placeholder definitions until the loop is built.)
#include "sync_module.h"
#include "tools/log.h"

void SyncModule::Sync() { THROW("Sync not built."); }

void SyncModule::EventSync() { THROW("EventSync not built."); }
