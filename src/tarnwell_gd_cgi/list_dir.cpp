// Folder browsing ("list_dir"): not served yet; answered like an act without a handler.
#include "cgi.h"

int Cgi_ListDir(P_APP_CGI_AGENT& /*agent*/) {
  Print_Bare_Code(3202);
  return 0;
}
