// The Google settings of the installation: OAuth client, scope, redirect URI and every Google address
// the three programs talk to or hand out. One JSON file, TARNWELL_ETC_DIR "/google_api.json", read
// once on first use; used by the HTTP client (private CA), the OAuth credentials and the Drive back-end.
#pragma once

#include <string>

// One installation's Google settings. Every address is a whole URL (scheme, host, port, path), so an
// installation or a test may point them anywhere.
struct GoogleApiConfig {
  std::string str_client_id;      // "client_id"; no built-in value
  std::string str_client_secret;  // "client_secret"; no built-in value, never logged
  std::string str_scope;          // "scope"
  std::string str_redirect_uri;   // "redirect_uri": the relay page; no built-in value
  std::string str_auth_url;       // "auth_url": the OAuth consent page
  std::string str_token_url;      // "token_url": the OAuth token endpoint
  std::string str_drive_url;      // "drive_url": Drive v3 API base, ends in "/"
  std::string str_upload_url;     // "upload_url": Drive v3 upload endpoint, no "/" at the end
  std::string str_drive_web_url;  // "drive_web_url": the Drive web page given as the account's "link"
  std::string str_docs_url;       // "docs_url": the Google Docs host of link files, no "/" at the end
  std::string str_ca_file;        // "ca_file": optional CA bundle for HTTPS; "" = the system's

  // Why the file did not load as a whole ("" when it did): missing, unreadable or malformed.
  std::string str_load_error;
};

// Google's public addresses and the Drive scope; client id, secret, redirect URI and CA file empty.
GoogleApiConfig Google_Api_Defaults();

// Reads a settings file. Never throws. Keys that are missing keep the defaults; a missing or
// unreadable file, text that is not a JSON object, or a key whose value is not a string is noted
// in str_load_error and logged ("google_api.json: %s\n"); the defaults then stand for what could
// not be read. Values are never logged.
GoogleApiConfig Load_Google_Api_Config(const std::string& str_path);

// The settings of this process: loaded from TARNWELL_ETC_DIR "/google_api.json" on the first call,
// unless Set_Google_Api_Config came first. Returns a copy. Safe from any thread.
GoogleApiConfig Google_Api();

// Replaces the settings of this process (a test loading its own file, a program choosing one).
void Set_Google_Api_Config(const GoogleApiConfig& config);

// Default path of the settings file.
std::string Google_Api_Config_Path();
