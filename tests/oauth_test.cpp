/*
 * Runs GoogleOAuth against a fake Google server and real files in a temporary folder, covering
 * sign-in, token refresh, the credentials file and a root process acting for a user. A typical
 * test writes or obtains credentials, provokes one call, then compares three things: the returned
 * token or error text, the requests the fake recorded, and the file on disk. The API settings,
 * time-outs and refusal pause lie outside the GoogleOAuth objects, so the fixture puts them back
 * after each test. A changed API setting takes effect only once Set_Google_Api_Config is called
 * again.
 */
#include "oauth.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "google_api.h"
#include "http.h"
#include "json_object.h"
#include "support/control_env.h"
#include "support/fake_google.h"
#include "support/stalling_server.h"
#include "support/test_env.h"
#include "tools/helpers.h"

namespace {

using testenv::FakeGoogle;
using testenv::StallingServer;
using testenv::StderrCapture;
using testenv::TempDir;

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Writes the file directly, without the lock or the code under test, so a test can start from any
// stored state; an expiry of 0 stands for none recorded.
void WriteAuth(const std::string& str_path, const std::string& str_access, const std::string& str_refresh,
               int64_t i64ExpiresAt) {
  Json json;
  json.AddObject("access_token", Json(str_access))
      .AddObject("refresh_token", Json(str_refresh))
      .AddObject("expires_at", Json(i64ExpiresAt));
  testenv::WriteFile(str_path, json.ToJsonString());
}

Json ReadAuth(const std::string& str_path) { return Json::ParseString(testenv::ReadFile(str_path)); }

// Turns the outcome into text so that success and failure can be compared in one expectation; the
// closing marker cannot be confused with an empty error message.
std::string ErrorOf(const std::function<void()>& fnAct) {
  try {
    fnAct();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Gives 0 when nothing is thrown and -1 for an exception without an error code, so a wrong kind of
// failure does not pass for an expected errno.
int ErrnoOf(const std::function<void()>& fnAct) {
  try {
    fnAct();
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const std::exception& e) {
    return -1;
  }
  return 0;
}

mode_t ModeOf(const std::string& str_path) {
  struct stat st {};
  // lstat looks at the path itself, so a link would show its own mode and not its target's. A
  // missing path gives 0, which differs from the 0600 the tests expect.
  if (lstat(str_path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The value of one parameter of a form body, still encoded.
std::string FormValue(const std::string& str_body, const std::string& str_name) {
  // The leading & on both strings lets the first parameter match too and keeps a name from
  // matching the tail of a longer one. For "a=1&code=x" the search text is "&a=1&code=x": "&code="
  // is found at 4 and the value starts at 4 + 6 = 10.
  std::string str_key = "&" + str_name + "=";
  size_t iPos = ("&" + str_body).find(str_key);
  if (iPos == std::string::npos) return "";
  std::string str_rest = ("&" + str_body).substr(iPos + str_key.size());
  // For the last parameter there is no further &, find gives npos, and substr then takes the whole
  // rest.
  return str_rest.substr(0, str_rest.find('&'));
}

class OAuthTest : public ::testing::Test {
 protected:
  // The fake's settings must be in force before a test builds a GoogleOAuth; api keeps a copy that
  // a test can alter and set again.
  void SetUp() override {
    upSettings = std::make_unique<testenv::FakeGoogleSettings>(fake, dir.path());
    api = upSettings->Config();
    str_user = Get_Current_User();
  }
  void TearDown() override {
    upSettings.reset();
    // These two setters are static, so a value shortened by one test would otherwise reach the
    // tests that run after it in the same process.
    GoogleOAuth::SetTokenTimeOuts(120, 30);
    GoogleOAuth::SetRefusalPause(std::chrono::seconds(30), std::chrono::minutes(30));
  }
  std::string AuthPath() const { return dir / "auth.json"; }
  size_t TokenRequests() { return fake.Requests("oauth.token").size(); }

  FakeGoogle fake;
  TempDir dir;
  std::unique_ptr<testenv::FakeGoogleSettings> upSettings;
  // The settings in force, for a test to change and set again.
  GoogleApiConfig api;
  std::string str_user;
};

// ---------------------------------------------------------------------------------------------
// Sign-in

TEST_F(OAuthTest, LoginExchangesTheCodeAndSavesPrivateCredentials) {
  std::string str_code = fake.IssueCode();
  GoogleOAuth auth(str_user, AuthPath());
  int64_t tStart = Now();
  auth.Login(str_code);

  Json jsonFile = ReadAuth(AuthPath());
  std::string str_access = jsonFile["access_token"].ToString();
  EXPECT_NE(str_access, "");
  EXPECT_NE(jsonFile["refresh_token"].ToString(), "");
  // The lifetime is counted from some moment between tStart and the check, so the expiry is
  // bracketed by the two clock readings instead of compared with one value.
  EXPECT_GE(jsonFile["expires_at"].ToInt64(), tStart + 3599);
  EXPECT_LE(jsonFile["expires_at"].ToInt64(), Now() + 3599);
  EXPECT_EQ(ModeOf(AuthPath()), 0600u);
  EXPECT_EQ(ModeOf(AuthPath() + ".lock"), 0600u);

  auto vRequests = fake.Requests("oauth.token");
  ASSERT_EQ(vRequests.size(), 1u);
  EXPECT_EQ(vRequests[0].strMethod, "POST");
  const std::string& str_body = vRequests[0].strBody;
  EXPECT_EQ(FormValue(str_body, "grant_type"), "authorization_code");
  EXPECT_EQ(FormValue(str_body, "code"), HttpClient::Encode(str_code));
  EXPECT_EQ(FormValue(str_body, "redirect_uri"), HttpClient::Encode(fake.RedirectUri()));

  EXPECT_EQ(auth.Get_AccessToken(), str_access);
  // Still one request: the token obtained at sign-in is served without a refresh.
  EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(OAuthTest, LoginFailuresCarryTheTokenEndpointsTextAndSaveNothing) {
  const struct {
    const char* pszName;
    const char* pszInjected;  // null: the fake answers an unknown code itself
    const char* pszError;
  } kCases[] = {
      {"unknown code", nullptr, "error: invalid_grant\nerror_description: Bad Request"},
      {"error without description", R"({"error": "invalid_request"})", "error: invalid_request"},
      {"not JSON", "<html>Bad gateway</html>", "json_tokener_parse_verbose error."},
      {"no access token", R"({"token_type": "Bearer"})", "Key not exist 'access_token'."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The injected body replaces the fake's answer to the token request; the first case injects
    // nothing and relies on the code being unknown to the fake.
    if (c.pszInjected != nullptr) fake.Inject("oauth.token", 400, c.pszInjected);
    GoogleOAuth auth(str_user, AuthPath());
    EXPECT_EQ(ErrorOf([&] { auth.Login("4/not-a-code"); }), c.pszError);
    // The folder starts empty and no case succeeds, so a file here could only come from a failed
    // sign-in that saved something.
    EXPECT_FALSE(testenv::Exists(AuthPath()));
  }
}

// The code reaches us from a web request or the command line: pasted raw into the form body it
// could carry parameters of its own, here a second, valid code that would win.
TEST_F(OAuthTest, CodeCannotInjectFormParameters) {
  std::string str_valid = fake.IssueCode();
  std::string str_code = "bogus&code=" + str_valid;
  GoogleOAuth auth(str_user, AuthPath());
  EXPECT_EQ(ErrorOf([&] { auth.Login(str_code); }), "error: invalid_grant\nerror_description: Bad Request");
  EXPECT_FALSE(testenv::Exists(AuthPath()));
  auto vRequests = fake.Requests("oauth.token");
  ASSERT_EQ(vRequests.size(), 1u);
  // FormValue stops at the first &, so a code pasted raw would read back as just "bogus"; equality
  // with the encoded text shows the whole string travelled as one value.
  EXPECT_EQ(FormValue(vRequests[0].strBody, "code"), HttpClient::Encode(str_code));
}

TEST_F(OAuthTest, ConsentUrlIsEncodedAndLeadsToASignIn) {
  // A relay address with its own query must reach the consent page whole.
  std::string str_redirect = fake.BaseUrl() + "/relay?app=tarnwell&lang=en";
  // Both sides must know the new address: the fake through Configure, the client through its API
  // settings.
  fake.Configure("{\"redirect_uri\": \"" + str_redirect + "\"}");
  api.str_redirect_uri = str_redirect;
  Set_Google_Api_Config(api);

  GoogleOAuth auth(str_user, AuthPath());
  std::string str_url = auth.Get_Login_Url();
  // The comparison is exact, so the order of the parameters counts as well as their encoding. The
  // & inside the redirect address must be encoded, or lang would become a parameter of the consent
  // page.
  EXPECT_EQ(str_url, fake.AuthUrl() + "?prompt=consent&access_type=offline&response_type=code&client_id=" +
                         HttpClient::Encode(FakeGoogle::kClientId) + "&scope=" +
                         HttpClient::Encode("https://www.googleapis.com/auth/drive") +
                         "&redirect_uri=" + HttpClient::Encode(str_redirect));

  // A caller may append its own state to the finished URL, which works because the URL already has
  // a query.
  HttpClient consent(str_url + "&state=id%3Dabc");
  consent.Perform();
  // The redirect must not be followed: the code is read from the Location header of this very
  // reply.
  ASSERT_EQ(consent.GetHttpCode(), 302) << consent.GetStringResponse();
  std::string str_location = consent.GetResponseHeader("Location");
  ASSERT_EQ(str_location.rfind(str_redirect, 0), 0u) << str_location;
  size_t iCode = str_location.find("code=");
  ASSERT_NE(iCode, std::string::npos);
  // Skips the five characters of "code=" and then cuts at the next parameter, if there is one.
  std::string str_code = str_location.substr(iCode + 5);
  str_code = str_code.substr(0, str_code.find('&'));
  // Decodes the slashes because Login encodes the code itself; left as %2F they would be sent as
  // %252F and the code would not be recognised.
  for (size_t i; (i = str_code.find("%2F")) != std::string::npos;) str_code.replace(i, 3, "/");

  auth.Login(str_code);
  EXPECT_NE(ReadAuth(AuthPath())["access_token"].ToString(), "");
}

TEST_F(OAuthTest, MissingClientSecretFailsSignInWithAClearLogLine) {
  api.str_client_secret = "";
  Set_Google_Api_Config(api);
  // A valid code, so the failure can only come from the missing secret.
  std::string str_code = fake.IssueCode();
  GoogleOAuth auth(str_user, AuthPath());
  StderrCapture capture;
  EXPECT_EQ(ErrorOf([&] { auth.Login(str_code); }), "Google API client is not configured.");
  std::string str_log = capture.Take();
  EXPECT_NE(str_log.find("client_secret"), std::string::npos) << str_log;
  EXPECT_NE(str_log.find("google_api.json"), std::string::npos) << str_log;
  // The settings are checked before anything is sent.
  EXPECT_EQ(TokenRequests(), 0u);
}

TEST_F(OAuthTest, UnknownUserIsRefused) {
  std::string str_error = ErrorOf([&] { GoogleOAuth auth("tarnwell_no_such_user", AuthPath()); });
  // Only the start is compared, since the rest of the message is not fixed here. The user is
  // looked up in the constructor, so no later call is needed to see the refusal.
  EXPECT_EQ(str_error.rfind("getpwnam error. :", 0), 0u) << str_error;
}

// ---------------------------------------------------------------------------------------------
// Tokens

TEST_F(OAuthTest, RefreshesOnlyWhenTheTokenIsEmptyOrDue) {
  const struct {
    const char* pszName;
    const char* pszAccess;
    bool bZeroExpiry;
    int64_t iLeft;  // seconds left before the recorded expiry
    bool bRefresh;
  } kCases[] = {
      {"far from expiry", "A", false, 1000, false},
      {"just over five minutes", "A", false, 310, false},
      {"within five minutes", "A", false, 299, true},
      {"expired", "A", false, -10, true},
      {"no expiry recorded", "A", true, 0, false},
      {"no access token", "", true, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The fake outlives the loop, so its record is emptied to make the counts below belong to this
    // case.
    fake.ClearRequests();
    int64_t i64Expiry = c.bZeroExpiry ? 0 : Now() + c.iLeft;
    WriteAuth(AuthPath(), c.pszAccess, FakeGoogle::kRefreshToken, i64Expiry);
    GoogleOAuth auth(str_user, AuthPath());
    int64_t tStart = Now();
    std::string str_token = auth.Get_AccessToken();
    Json jsonFile = ReadAuth(AuthPath());
    if (c.bRefresh) {
      EXPECT_EQ(TokenRequests(), 1u);
      EXPECT_NE(str_token, c.pszAccess);
      EXPECT_EQ(jsonFile["access_token"].ToString(), str_token);
      // The reply's new access token is saved while the stored refresh token stays, as the next
      // refresh needs it.
      EXPECT_EQ(jsonFile["refresh_token"].ToString(), FakeGoogle::kRefreshToken);
      EXPECT_GE(jsonFile["expires_at"].ToInt64(), tStart + 3599);
      EXPECT_EQ(FormValue(fake.Requests("oauth.token")[0].strBody, "grant_type"), "refresh_token");
    } else {
      EXPECT_EQ(TokenRequests(), 0u);
      EXPECT_EQ(str_token, c.pszAccess);
      EXPECT_EQ(jsonFile["expires_at"].ToInt64(), i64Expiry);
    }
  }
}

// expires_at holds a moment and expires_in a duration. When a reply has both, the moment wins in
// either order of the members, so parsing must not depend on which comes last.
TEST_F(OAuthTest, AbsoluteExpiryWinsOverRelative) {
  const struct {
    const char* pszReply;
    int64_t iExpected;  // < 0: now + its magnitude
  } kCases[] = {
      {R"({"access_token": "a", "expires_in": 100, "expires_at": 5})", 5},
      {R"({"expires_at": 5, "access_token": "a", "expires_in": 100})", 5},
      {R"({"access_token": "a", "expires_in": 100})", -100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszReply);
    GoogleOAuth auth(str_user, AuthPath());
    int64_t tStart = Now();
    // parse_json changes only the object; the values reach the disk with save_auth_file.
    auth.parse_json(Json::ParseString(c.pszReply));
    auth.save_auth_file();
    int64_t i64Saved = ReadAuth(AuthPath())["expires_at"].ToInt64();
    if (c.iExpected >= 0) {
      EXPECT_EQ(i64Saved, c.iExpected);
    } else {
      // Subtracting the negative marker adds the duration: for -100 the lower bound is tStart +
      // 100.
      EXPECT_GE(i64Saved, tStart - c.iExpected);
      EXPECT_LE(i64Saved, Now() - c.iExpected);
    }
  }
}

// Shows which members of a refresh reply are taken over. On any failure the file must keep its
// token and expiry, or one bad reply would lose a sign-in that may still work.
TEST_F(OAuthTest, RefreshRepliesAreTakenAsGoogleSendsThem) {
  const struct {
    const char* pszName;
    const char* pszReply;
    const char* pszError;  // "" = success
    const char* pszAccess;
    bool bKeepsExpiry;
  } kCases[] = {
      {"new refresh token is ignored", R"({"access_token": "N1", "refresh_token": "R2", "expires_in": 100})", "",
       "N1", false},
      {"no expires_in keeps the expiry", R"({"access_token": "N2"})", "", "N2", true},
      {"error member", R"({"error": "invalid_grant", "error_description": "Token has been expired."})",
       "\"invalid_grant\"", "", true},
      {"error object", R"({"error": {"code": 401}})", "{ \"code\": 401 }", "", true},
      {"not JSON", "Service Unavailable", "miss access_token.", "", true},
      {"no access token", R"({"expires_in": 100})", "miss access_token.", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // Fifty seconds ahead differs from the 100 in the reply, so a kept expiry and a new one can be
    // told apart.
    int64_t i64Expiry = Now() + 50;
    WriteAuth(AuthPath(), "OLD", FakeGoogle::kRefreshToken, i64Expiry);
    // Error replies come with status 200 too, so the outcome has to be decided from the body, not
    // from the HTTP code.
    fake.Inject("oauth.token", 200, c.pszReply);
    GoogleOAuth auth(str_user, AuthPath());
    int64_t tStart = Now();
    // An empty pszError stands for success and is translated to the text ErrorOf gives when
    // nothing is thrown.
    EXPECT_EQ(ErrorOf([&] { auth.Refresh_Token(); }), c.pszError[0] ? c.pszError : "(no exception)");
    Json jsonFile = ReadAuth(AuthPath());
    EXPECT_EQ(jsonFile["access_token"].ToString(), c.pszAccess[0] ? c.pszAccess : "OLD");
    EXPECT_EQ(jsonFile["refresh_token"].ToString(), FakeGoogle::kRefreshToken);
    if (c.bKeepsExpiry) {
      EXPECT_EQ(jsonFile["expires_at"].ToInt64(), i64Expiry);
    } else {
      EXPECT_GE(jsonFile["expires_at"].ToInt64(), tStart + 100);
    }
  }
}

TEST_F(OAuthTest, NoCredentialsFileMeansNotSignedIn) {
  GoogleOAuth auth(str_user, AuthPath());
  EXPECT_EQ(ErrnoOf([&] { auth.Get_AccessToken(); }), ENOENT);
  EXPECT_EQ(TokenRequests(), 0u);
  // The lock file is created even when there are no credentials, so its presence does not mean
  // that a user has signed in.
  EXPECT_TRUE(testenv::Exists(AuthPath() + ".lock"));
  // An empty path is accepted by the constructor and refused at first use.
  GoogleOAuth no_path(str_user, "");
  EXPECT_EQ(ErrorOf([&] { no_path.Get_AccessToken(); }), "Auth file path is not settle.");
}

TEST_F(OAuthTest, ConcurrentCallersShareOneRefresh) {
  // One second past its expiry, so either thread on its own would have refreshed.
  WriteAuth(AuthPath(), "OLD", FakeGoogle::kRefreshToken, Now() - 1);
  GoogleOAuth auth(str_user, AuthPath());
  std::string str_tokens[2];
  std::thread first([&] { str_tokens[0] = auth.Get_AccessToken(); });
  std::thread second([&] { str_tokens[1] = auth.Get_AccessToken(); });
  first.join();
  second.join();
  EXPECT_NE(str_tokens[0], "OLD");
  EXPECT_EQ(str_tokens[0], str_tokens[1]);
  // The caller that comes second must look at the token again once it has its turn; deciding
  // beforehand would send a second request.
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(ReadAuth(AuthPath())["access_token"].ToString(), str_tokens[0]);
}

// The Drive's 401 refreshes the token at once although its recorded expiry lies an hour ahead;
// a request that carried the same token and comes later finds it replaced and asks nothing.
TEST_F(OAuthTest, ATokenTheDriveRefusedIsRefreshedWhateverItsRecordedExpiry) {
  WriteAuth(AuthPath(), FakeGoogle::kAccessToken, FakeGoogle::kRefreshToken, Now() + 3600);
  GoogleOAuth auth(str_user, AuthPath());
  EXPECT_EQ(auth.Get_AccessToken(), FakeGoogle::kAccessToken);
  EXPECT_EQ(TokenRequests(), 0u);
  // The caller names the token that was refused. It is still the current one here, so it is
  // replaced.
  auth.Refresh_Refused_Token(FakeGoogle::kAccessToken);
  EXPECT_EQ(TokenRequests(), 1u);
  std::string str_new = auth.Get_AccessToken();
  EXPECT_NE(str_new, FakeGoogle::kAccessToken);
  EXPECT_EQ(ReadAuth(AuthPath())["access_token"].ToString(), str_new);
  // The current token is now another one, so this late report must not throw away the fresh token.
  auth.Refresh_Refused_Token(FakeGoogle::kAccessToken);
  EXPECT_EQ(auth.Get_AccessToken(), str_new);
  EXPECT_EQ(TokenRequests(), 1u);
}

// A refused refresh (a revoked sign-in) is told to the observer at once with Google's reason and
// leaves the credentials file as it was; the token endpoint is then asked again only after a
// pause that doubles with each refusal, every caller meanwhile getting the refusal without a
// request. It ends when the endpoint takes the refresh token again, or at once, without a
// refresh, when a new sign-in has written the file; the observer hears "" then.
TEST_F(OAuthTest, ARefusedRefreshIsToldAtOnceAndAskedAgainOnlyAfterAPause) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const char kRefused[] = "\"invalid_grant\"";
  const std::string kReason =
      "Google refused to renew the sign-in: invalid_grant (Token has been expired or revoked.)";
  const bool kNewSignIn[] = {false, true};
  for (bool bNewSignIn : kNewSignIn) {
    SCOPED_TRACE(bNewSignIn ? "a new sign-in" : "the refresh token is taken again");
    fake.Reset();
    GoogleOAuth::SetRefusalPause(milliseconds(300), milliseconds(1000));
    // By its recorded expiry the token is good for an hour, so the refusals that Get_AccessToken
    // gives below come from the remembered refusal and not from the clock.
    WriteAuth(AuthPath(), FakeGoogle::kAccessToken, FakeGoogle::kRefreshToken, Now() + 3600);
    const std::string str_file = testenv::ReadFile(AuthPath());
    fake.RevokeTokens();
    GoogleOAuth auth(str_user, AuthPath());
    std::vector<std::string> vTold;
    auth.SetRefusalObserver([&](const std::string& str_reason) { vTold.push_back(str_reason); });

    EXPECT_EQ(ErrorOf([&] { auth.Refresh_Refused_Token(FakeGoogle::kAccessToken); }), kRefused);
    // Holds the moment each token request was noticed, so its size is also the number of requests
    // seen so far.
    std::vector<steady_clock::time_point> vAsked = {steady_clock::now()};
    EXPECT_EQ(vTold, std::vector<std::string>{kReason});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ErrorOf([&] { auth.Get_AccessToken(); }), kRefused);
    EXPECT_EQ(TokenRequests(), 1u);
    // Keeps calling until a third request has gone out. Every call on the way must still be
    // refused, whether it asked the endpoint or not.
    ASSERT_TRUE(testenv::WaitFor([&] {
      EXPECT_EQ(ErrorOf([&] { auth.Get_AccessToken(); }), kRefused);
      if (TokenRequests() > vAsked.size()) vAsked.push_back(steady_clock::now());
      return vAsked.size() >= 3;
    }));
    EXPECT_EQ(TokenRequests(), 3u);
    // The pauses are 300 and then 600 ms. A request is noted only after its call has returned,
    // when the pause is already running, so the measured gap can be shorter; 50 ms are allowed for
    // that.
    EXPECT_GE(vAsked[1] - vAsked[0], milliseconds(250));
    EXPECT_GE(vAsked[2] - vAsked[1], milliseconds(550));
    // Told once for each refused request, not once for each caller: many calls were refused, three
    // were asked.
    EXPECT_EQ(vTold, std::vector<std::string>(3, kReason));
    EXPECT_EQ(testenv::ReadFile(AuthPath()), str_file);

    std::string str_expected;
    if (bNewSignIn) {
      Json tokens = Json::ParseString(fake.Control("POST", "oauth/tokens", "{}"));
      str_expected = tokens["access_token"].ToString();
      // With expiry 0 the new token is used without a refresh, which is why this branch stays at
      // three requests.
      WriteAuth(AuthPath() + ".new", str_expected, tokens["refresh_token"].ToString(), 0);
      // The rename swaps in the finished file in one step, so a reader meets the old credentials
      // or the new ones, not half of them.
      ASSERT_EQ(rename((AuthPath() + ".new").c_str(), AuthPath().c_str()), 0);
    } else {
      // Makes the fake accept the stored refresh token again; the file itself is not touched.
      fake.Control("POST", "oauth/tokens",
                   std::string("{\"refresh_token\": \"") + FakeGoogle::kRefreshToken + "\"}");
    }
    std::string str_token;
    // The pause after the third refusal may still be running, so success can take a while when the
    // endpoint has to be asked again.
    ASSERT_TRUE(testenv::WaitFor([&] { return ErrorOf([&] { str_token = auth.Get_AccessToken(); }) ==
                                              "(no exception)"; }));
    EXPECT_EQ(vTold.back(), "");
    // Three refusals and one empty text; the recovery is reported once.
    EXPECT_EQ(vTold.size(), 4u);
    if (bNewSignIn) {
      EXPECT_EQ(str_token, str_expected);
      EXPECT_EQ(TokenRequests(), 3u);
    } else {
      EXPECT_EQ(TokenRequests(), 4u);
      EXPECT_EQ(ReadAuth(AuthPath())["access_token"].ToString(), str_token);
      EXPECT_EQ(ReadAuth(AuthPath())["refresh_token"].ToString(), FakeGoogle::kRefreshToken);
    }
  }
}

// A stalled token endpoint must not hold the credentials mutex, on which every Drive thread waits,
// for ever.
TEST_F(OAuthTest, StalledTokenEndpointTimesOut) {
  StallingServer server("");
  api.str_token_url = server.Url();
  Set_Google_Api_Config(api);
  // Shortened from the values TearDown puts back, so that the time-out comes within seconds.
  GoogleOAuth::SetTokenTimeOuts(1, 1);
  // Already expired, so Get_AccessToken has to go to the stalled endpoint.
  WriteAuth(AuthPath(), "OLD", FakeGoogle::kRefreshToken, Now() - 1);
  GoogleOAuth auth(str_user, AuthPath());
  auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { auth.Get_AccessToken(); }), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // A wide margin over the one-second limits: it tells a time-out from a hang, not its exact
  // length.
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
}

TEST_F(OAuthTest, TokensAndSecretNeverReachLogsOrErrors) {
  const std::string kPlanted = "ya29.PLANTED-secret-token";
  std::vector<std::string> vSecrets = {FakeGoogle::kClientSecret, FakeGoogle::kRefreshToken, kPlanted};
  std::string str_errors;
  // Capturing starts before the first GoogleOAuth exists, so log lines from construction and
  // sign-in are included.
  StderrCapture capture;
  {
    GoogleOAuth auth(str_user, AuthPath());
    auth.Login(fake.IssueCode());
    // Tokens issued during the run are collected as they appear, before the next step replaces
    // them.
    vSecrets.push_back(auth.Get_AccessToken());
    vSecrets.push_back(ReadAuth(AuthPath())["refresh_token"].ToString());
    auth.Refresh_Token();
    vSecrets.push_back(auth.Get_AccessToken());
  }
  // A damaged file, a token of the wrong type, a refused refresh and a transport failure.
  testenv::WriteFile(AuthPath(), "{\"access_token\": \"" + kPlanted + "\", \"refresh_token\": \"" +
                                     FakeGoogle::kRefreshToken + "\", ");
  str_errors += ErrorOf([&] { GoogleOAuth(str_user, AuthPath()).Get_AccessToken(); }) + "\n";
  testenv::WriteFile(AuthPath(), "{\"access_token\": 1234567, \"refresh_token\": \"" +
                                     std::string(FakeGoogle::kRefreshToken) + "\"}");
  str_errors += ErrorOf([&] { GoogleOAuth(str_user, AuthPath()).Get_AccessToken(); }) + "\n";
  str_errors += ErrorOf([&] {
    GoogleOAuth auth(str_user, AuthPath());
    auth.parse_json(Json::ParseString("{\"access_token\": [\"" + kPlanted + "\"]}"));
  }) + "\n";
  // An expiry of 1 is long past, so both calls below must try to refresh: the first meets the
  // revoked token, the second an address where no endpoint answers.
  WriteAuth(AuthPath(), kPlanted, FakeGoogle::kRefreshToken, 1);
  fake.RevokeTokens();
  str_errors += ErrorOf([&] { GoogleOAuth(str_user, AuthPath()).Get_AccessToken(); }) + "\n";
  api.str_token_url = "http://127.0.0.1:1/o/oauth2/token";
  Set_Google_Api_Config(api);
  str_errors += ErrorOf([&] { GoogleOAuth(str_user, AuthPath()).Get_AccessToken(); }) + "\n";
  std::string str_log = capture.Take();

  // These two checks show that the failures happened where intended; without them the search for
  // secrets could pass on texts that never came near one.
  EXPECT_NE(str_errors.find("ToString Type error. access_token"), std::string::npos) << str_errors;
  EXPECT_NE(str_errors.find("\"invalid_grant\""), std::string::npos) << str_errors;
  for (const std::string& str_secret : vSecrets) {
    // An empty string is found at position 0 of any text, so a token that was not obtained would
    // make the searches below meaningless.
    ASSERT_FALSE(str_secret.empty());
    EXPECT_EQ(str_log.find(str_secret), std::string::npos) << str_secret << " in\n" << str_log;
    EXPECT_EQ(str_errors.find(str_secret), std::string::npos) << str_secret << " in\n" << str_errors;
  }
}

// ---------------------------------------------------------------------------------------------
// The credentials file

TEST_F(OAuthTest, SaveWaitsForTheLockAndReplacesTheFileWhole) {
  WriteAuth(AuthPath(), "OLD", "R-OLD", 0);
  GoogleOAuth auth(str_user, AuthPath());
  // Another process reading the file holds the shared lock.
  int iReader = open((AuthPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  // The open has no O_CREAT, so it relies on the lock file being there once auth has been
  // constructed.
  ASSERT_GE(iReader, 0);
  ASSERT_EQ(flock(iReader, LOCK_SH), 0);

  auth.parse_json(Json::ParseString(R"({"access_token": "NEW", "refresh_token": "R-NEW", "expires_at": 7})"));
  // Written by the saving thread and polled by this one, hence atomic.
  std::atomic<bool> bSaved{false};
  std::thread saver([&] {
    auth.save_auth_file();
    bSaved = true;
  });
  // Here the wait is expected to run out: the save needs the lock exclusively and must still be
  // blocked after 300 ms.
  EXPECT_FALSE(testenv::WaitFor([&] { return bSaved.load(); }, std::chrono::milliseconds(300)));
  // ReadAuth takes no lock, so it can look at the file while the save waits; the old content must
  // still be whole.
  EXPECT_EQ(ReadAuth(AuthPath())["access_token"].ToString(), "OLD");
  // Closing the only descriptor of this open also gives up its flock, which lets the save go on.
  close(iReader);
  EXPECT_TRUE(testenv::WaitFor([&] { return bSaved.load(); }));
  saver.join();

  EXPECT_EQ(testenv::ReadFile(AuthPath()),
            R"({ "access_token": "NEW", "refresh_token": "R-NEW", "expires_at": 7 })");
  // The temporary name is the path, the process id and .tmp without separators, for example
  // auth.json123.tmp; after the rename nothing of it may remain.
  EXPECT_FALSE(testenv::Exists(AuthPath() + std::to_string(getpid()) + ".tmp"));
}

// A user who holds the credentials' lock for ever, or puts a FIFO in place of the file, costs a
// reader (root going through every user, or the daemon, which tries again later) no more than
// the lock's deadline.
TEST_F(OAuthTest, HeldLockOrFifoFailsWithinTheDeadline) {
  WriteAuth(AuthPath(), "T", FakeGoogle::kRefreshToken, Now() + 3600);
  GoogleOAuth auth(str_user, AuthPath());
  {
    testenv::HeldFileLock holder(str_user, AuthPath() + ".lock");
    // The load runs in a child with its own time limit, five seconds beyond the deadline, so a
    // load that hangs fails the test instead of stopping the whole run.
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(testenv::RunInChild("", [&] { return ErrnoOf([&] { auth.load_auth_file(); }); },
                                  kUserLockWaitMs + 5000),
              ETIMEDOUT);
    // The lower bound shows that the load really waited for the lock and did not give up at the
    // first try.
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(kUserLockWaitMs));
  }
  testenv::RemoveTree(AuthPath());
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The load
  // must notice that this is no regular file and fail with EINVAL.
  ASSERT_EQ(mkfifo(AuthPath().c_str(), 0600), 0);
  EXPECT_EQ(testenv::RunInChild("", [&] { return ErrnoOf([&] { auth.load_auth_file(); }); }, 5000), EINVAL);
}

TEST_F(OAuthTest, StaleTemporaryFileOfACrashedSaveIsReplaced) {
  std::string str_temp = AuthPath() + std::to_string(getpid()) + ".tmp";
  // Much longer than the new content, so writing over it without emptying it would leave x
  // characters behind the JSON and the reading below would fail.
  testenv::WriteFile(str_temp, std::string(10000, 'x'));
  GoogleOAuth auth(str_user, AuthPath());
  auth.parse_json(Json::ParseString(R"({"access_token": "T", "expires_at": 9})"));
  auth.save_auth_file();
  EXPECT_EQ(ReadAuth(AuthPath())["access_token"].ToString(), "T");
  EXPECT_FALSE(testenv::Exists(str_temp));
}

// Links planted in the settings folder must not redirect a write (as root) to another file.
TEST_F(OAuthTest, PlantedLinksAreNotFollowed) {
  const struct {
    const char* pszName;
    std::string str_link;
    // The two links end differently: one at the temporary name is replaced and the save succeeds,
    // while one at the lock's name makes the save fail with ELOOP.
    int iErrno;  // of the save
  } kCases[] = {
      {"temporary file", AuthPath() + std::to_string(getpid()) + ".tmp", 0},
      {"lock file", AuthPath() + ".lock", ELOOP},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The first case leaves a real lock file behind, and symlink fails when its name is taken.
    testenv::RemoveTree(AuthPath() + ".lock");
    std::string str_victim = dir / "victim";
    testenv::WriteFile(str_victim, "precious");
    ASSERT_EQ(symlink(str_victim.c_str(), c.str_link.c_str()), 0);
    GoogleOAuth auth(str_user, AuthPath());
    auth.parse_json(Json::ParseString(R"({"access_token": "T", "expires_at": 9})"));
    EXPECT_EQ(ErrnoOf([&] { auth.save_auth_file(); }), c.iErrno);
    EXPECT_EQ(testenv::ReadFile(str_victim), "precious");
    // In the first case the save has already removed the link, so the result of unlink is not
    // checked.
    unlink(c.str_link.c_str());
  }
}

TEST_F(OAuthTest, WritersInTwoThreadsLeaveOneWholeFile) {
  std::vector<std::string> vWritten;
  auto fnWriter = [&](const std::string& str_prefix) {
    // Each thread has its own object, so nothing inside one object orders the writes; only the
    // lock file does.
    GoogleOAuth auth(str_user, AuthPath());
    for (int i = 0; i < 20; ++i) {
      auth.parse_json(Json::ParseString("{\"access_token\": \"" + str_prefix + std::to_string(i) + "\"}"));
      auth.save_auth_file();
    }
  };
  std::thread first(fnWriter, "a");
  std::thread second(fnWriter, "b");
  first.join();
  second.join();
  std::string str_last = ReadAuth(AuthPath())["access_token"].ToString();
  // The last save overall is also the last of its thread, so its number is 19. Which thread wins
  // is open, but a mixed or cut file would fail to parse or show another value.
  EXPECT_TRUE(str_last == "a19" || str_last == "b19") << str_last;
}

// ---------------------------------------------------------------------------------------------
// A root process acting for a user

class OAuthAsRootTest : public OAuthTest {
 protected:
  // Skips without root or the test user. TearDown runs after a skip as well, so it must cope with
  // a setup that stopped halfway.
  void SetUp() override {
    OAuthTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pPwd = getpwnam("tarnwell_t1");
    if (pPwd == nullptr) GTEST_SKIP() << "test user tarnwell_t1 missing (build.sh creates it)";
    uid = pPwd->pw_uid;
    gid = pPwd->pw_gid;
    // A folder of its own (not the shared test home), handed to the user as a settings folder is.
    // Root's supplementary groups include its own group here, as on the NAS, so that a switch
    // that kept them would show.
    vGroupsSaved = Groups();
    gid_t gRoot = 0;
    ASSERT_EQ(setgroups(1, &gRoot), 0);
    // Set only once the groups have changed; otherwise TearDown would install the empty list after
    // a skip.
    bGroupsSet = true;
    folder = std::make_unique<TempDir>(TARNWELL_TEST_ROOT);
    ASSERT_EQ(chmod(folder->path().c_str(), 0700), 0);
    // The folder has mode 0700 and belongs to the user, so a process switched to that user can
    // create files in it.
    ASSERT_EQ(chown(folder->path().c_str(), uid, gid), 0);
    vGroupsBefore = Groups();
  }
  void TearDown() override {
    if (bGroupsSet) setgroups(vGroupsSaved.size(), vGroupsSaved.data());
    OAuthTest::TearDown();
  }
  static std::vector<gid_t> Groups() {
    // A size of 0 asks only for the number of groups; the second call fills the list and gives the
    // count actually written.
    std::vector<gid_t> vGroups(static_cast<size_t>(getgroups(0, nullptr)));
    vGroups.resize(static_cast<size_t>(getgroups(static_cast<int>(vGroups.size()), vGroups.data())));
    return vGroups;
  }
  // Called after both successes and failures, since a switch that is not undone would leave the
  // rest of the process with the user's rights.
  void ExpectRootAgain() {
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(Groups(), vGroupsBefore);
  }
  std::string UserAuthPath() const { return *folder / "auth.json"; }

  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<TempDir> folder;
  std::vector<gid_t> vGroupsBefore;
  std::vector<gid_t> vGroupsSaved;
  bool bGroupsSet = false;
};

TEST_F(OAuthAsRootTest, WritesTheUsersFileAsTheUser) {
  GoogleOAuth auth("tarnwell_t1", UserAuthPath());
  // Checked before any explicit load or save, because the constructor must leave the process as
  // root too.
  ExpectRootAgain();
  auth.parse_json(Json::ParseString(R"({"access_token": "U", "refresh_token": "RU", "expires_at": 0})"));
  auth.save_auth_file();
  ExpectRootAgain();
  // The lock file counts as well: owned by root with mode 0600, it could not be opened by the
  // user's own processes.
  for (const std::string& str_path : {UserAuthPath(), UserAuthPath() + ".lock"}) {
    SCOPED_TRACE(str_path);
    struct stat st {};
    ASSERT_EQ(stat(str_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  GoogleOAuth reader("tarnwell_t1", UserAuthPath());
  // Expiry 0 means none is recorded, so the token read back from the file is returned without a
  // refresh.
  EXPECT_EQ(reader.Get_AccessToken(), "U");
  ExpectRootAgain();
}

// The user's rights only: not root's group, and the user's own group.
TEST_F(OAuthAsRootTest, ActsWithTheUsersGroupsOnlyAndRestoresOnFailure) {
  const struct {
    const char* pszName;
    gid_t gFolderGroup;
    int iErrno;
  } kCases[] = {
      {"folder writable by root's group", 0, EACCES},
      {"folder writable by the user's group", gid, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    testenv::RemoveTree(UserAuthPath());
    // The lock of an earlier case would keep its old owner and mode and could decide the outcome
    // in place of the folder's rights.
    testenv::RemoveTree(UserAuthPath() + ".lock");
    // Root owns the folder and others have no rights under 0770, so the group alone decides. With
    // group 0 the save must fail; it would succeed if root's supplementary group 0 were kept
    // during the switch.
    ASSERT_EQ(chown(folder->path().c_str(), 0, c.gFolderGroup), 0);
    ASSERT_EQ(chmod(folder->path().c_str(), 0770), 0);
    GoogleOAuth auth("tarnwell_t1", UserAuthPath());
    auth.parse_json(Json::ParseString(R"({"access_token": "U"})"));
    EXPECT_EQ(ErrnoOf([&] { auth.save_auth_file(); }), c.iErrno);
    ExpectRootAgain();
    // The refused folder cannot even be searched, so the load reports EACCES and not ENOENT, which
    // would read as not signed in.
    EXPECT_EQ(ErrnoOf([&] { auth.load_auth_file(); }), c.iErrno == 0 ? 0 : EACCES);
    ExpectRootAgain();
  }
}

}  // namespace
