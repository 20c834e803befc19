// The tree walk over mapped folder pairs and the reconciliation of one mapped pair.
// (Placeholder definitions until the tree walk is built.)
#include "sync_module.h"
#include "tools/log.h"

void SyncModule::TreeSync(std::string /*str_mid*/, bool /*bRecursive*/) { THROW("TreeSync not built."); }

void SyncModule::MapedSync(std::string /*str_mid*/) { THROW("MapedSync not built."); }

bool SyncModule::IsFileMatch(DBRow& /*lFile*/, DBRow& /*rFild*/) { THROW("IsFileMatch not built."); }
