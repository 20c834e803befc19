// The fake Google server and its fixture: each endpoint family answers in Google's wire format, and
// the control interface seeds, bends and records what the tests need.
#include "support/fake_google.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/test_env.h"

using testenv::FakeGoogle;
using testenv::SimpleRequest;
using testenv::SimpleResponse;

namespace {

// Already percent-encoded (%2C is a comma), because the tests paste it straight into URLs.
const std::string kFields =
    "id%2Ckind%2Cmd5Checksum%2CmimeType%2CmodifiedTime%2CcreatedTime%2Cname%2CownedByMe%2Cowners%2C"
    "parents%2Ctrashed%2Csize";

// Owns the parsed tree and releases it in the destructor. Copying is deleted because two owners
// would release the same reference. Text that does not parse leaves pObj null, and every lookup
// then reports the value as absent.
struct JsonDoc {
  explicit JsonDoc(const std::string& str_text) : pObj(json_tokener_parse(str_text.c_str())) {}
  ~JsonDoc() { json_object_put(pObj); }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;
  // Value at a dotted path ("error.message", "files.0.name"); nullptr when absent.
  json_object* At(const std::string& str_path) const {
    json_object* pCur = pObj;
    size_t start = 0;
    while (pCur != nullptr && start <= str_path.size()) {
      size_t dot = str_path.find('.', start);
      // With no further dot the length is npos, which takes the rest of the path. In
      // "files.0.name" the second step has start 6 and dot 7, so the key is the single character
      // "0".
      std::string strKey = str_path.substr(start, dot == std::string::npos ? dot : dot - start);
      if (json_object_is_type(pCur, json_type_array)) {
        // A step into an array must be a number; std::stoul throws on anything else.
        size_t idx = std::stoul(strKey);
        pCur = idx < json_object_array_length(pCur) ? json_object_array_get_idx(pCur, idx)
                                                     : nullptr;
      } else if (!json_object_object_get_ex(pCur, strKey.c_str(), &pCur)) {
        pCur = nullptr;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return pCur;
  }
  // Strings come back as they are and other values as their JSON text, so the number 3599 gives
  // "3599" and true gives "true". A test therefore cannot tell "5" from 5. The copy stays valid
  // after the document is gone, which allows calls on a temporary JsonDoc.
  std::string Str(const std::string& str_path) const {
    json_object* p = At(str_path);
    return p ? json_object_get_string(p) : "<absent>";
  }
  bool Has(const std::string& str_path) const { return At(str_path) != nullptr; }
  // A missing value counts as length 0; a value that is present must be an array.
  size_t Len(const std::string& str_path) const {
    json_object* p = At(str_path);
    return p ? json_object_array_length(p) : 0;
  }
  json_object* pObj;
};

class FakeGoogleTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so seeds, switches and the request log
  // start afresh every time.
  FakeGoogle fake;

  // Defaults to the fake's fixed access token; pass another to try one issued by the token
  // endpoint.
  std::string Bearer(const std::string& str_token = FakeGoogle::kAccessToken) {
    return "Authorization: Bearer " + str_token;
  }
  // The path is appended directly to DriveUrl(), which already ends in a slash, so it must not
  // begin with one.
  SimpleResponse Get(const std::string& str_rel) {
    return SimpleRequest("GET", fake.DriveUrl() + str_rel, "", {Bearer()});
  }
  // Sends the form body exactly as given. Callers begin it with "&", and the token test checks
  // that the log keeps that leading character.
  SimpleResponse Token(const std::string& str_body) {
    return SimpleRequest("POST", fake.TokenUrl(), str_body,
                         {"Content-Type: application/x-www-form-urlencoded"});
  }
  // Builds the query "trashed=false and the folder in parents and the account in owners", already
  // percent-encoded. An empty page token asks for the first page. The token goes before q, an
  // order the paging test checks in the log.
  std::string ListUrl(const std::string& str_folder, const std::string& str_page_token) {
    std::string strQ = "trashed%3Dfalse%20and%20%27" + str_folder +
                       "%27%20in%20parents%20and%20%27tester%40example.com%27%20in%20owners";
    std::string strUrl = "files?corpus=user&pageSize=1000&fields=kind%2CnextPageToken%2Cfiles(" +
                         kFields + ")";
    if (!str_page_token.empty()) strUrl += "&pageToken=" + str_page_token;
    return strUrl + "&q=" + strQ;
  }
  // The field list names both nextPageToken and newStartPageToken, because the answer carries only
  // requested fields and a reader needs both to know whether to go on or stop.
  std::string ChangesUrl(const std::string& str_token) {
    return "changes?pageToken=" + str_token +
           "&includeRemoved=true&restrictToMyDrive=true&spaces=drive&fields=changes(file(" +
           kFields +
           ")%2CfileId%2Ckind%2Cremoved%2Ctime)%2Ckind%2CnewStartPageToken%2CnextPageToken";
  }
};

// Follows one grant through its life: a code becomes an access and a refresh token, the refresh
// token yields a new access token, and revoking ends it. The order matters, since the failure
// cases reuse the code that the first exchange spent.
TEST_F(FakeGoogleTest, TokenEndpointExchangesCodeOnceAndRefreshes) {
  const std::string strClient = std::string("&client_id=") + FakeGoogle::kClientId +
                                "&client_secret=" + FakeGoogle::kClientSecret;
  std::string strCode = fake.IssueCode();
  SimpleResponse grant = Token("&grant_type=authorization_code" + strClient +
                               "&redirect_uri=" + fake.RedirectUri() + "&code=" + strCode);
  ASSERT_EQ(grant.iStatus, 200) << grant.strBody;
  JsonDoc jsonGrant(grant.strBody);
  EXPECT_EQ(jsonGrant.Str("token_type"), "Bearer");
  EXPECT_EQ(jsonGrant.Str("expires_in"), "3599");
  ASSERT_TRUE(jsonGrant.Has("refresh_token"));
  std::string strAccess = jsonGrant.Str("access_token");
  EXPECT_EQ(SimpleRequest("GET", fake.DriveUrl() + "about?fields=kind", "", {Bearer(strAccess)})
                .iStatus, 200);

  SimpleResponse refresh = Token("&grant_type=refresh_token" + strClient + "&refresh_token=" +
                                 jsonGrant.Str("refresh_token"));
  ASSERT_EQ(refresh.iStatus, 200) << refresh.strBody;
  JsonDoc jsonRefresh(refresh.strBody);
  // A refresh answer carries no new refresh token, so a client has to keep the one from the first
  // grant.
  EXPECT_FALSE(jsonRefresh.Has("refresh_token"));
  EXPECT_NE(jsonRefresh.Str("access_token"), strAccess);

  // Each case has one thing wrong. The redirect case takes a newly issued code, so that a spent
  // code cannot be the reason for its refusal.
  struct Case {
    const char* pszName;
    std::string strBody;
    long iStatus;
    const char* pszError;
    const char* pszDescription;
  } cases[] = {
      {"code used twice", "&grant_type=authorization_code" + strClient + "&redirect_uri=" +
                              fake.RedirectUri() + "&code=" + strCode,
       400, "invalid_grant", "Bad Request"},
      {"wrong redirect", "&grant_type=authorization_code" + strClient +
                             "&redirect_uri=https://elsewhere/&code=" + fake.IssueCode(),
       400, "redirect_uri_mismatch", "Bad Request"},
      {"wrong secret", std::string("&grant_type=refresh_token&client_id=") + FakeGoogle::kClientId +
                           "&client_secret=nope&refresh_token=" + FakeGoogle::kRefreshToken,
       401, "invalid_client", "Unauthorized"},
      {"unknown refresh token", "&grant_type=refresh_token" + strClient + "&refresh_token=1//x",
       400, "invalid_grant", "Token has been expired or revoked."},
  };
  for (const Case& c : cases) {
    SimpleResponse answer = Token(c.strBody);
    JsonDoc jsonAnswer(answer.strBody);
    EXPECT_EQ(answer.iStatus, c.iStatus) << c.pszName;
    EXPECT_EQ(jsonAnswer.Str("error"), c.pszError) << c.pszName;
    EXPECT_EQ(jsonAnswer.Str("error_description"), c.pszDescription) << c.pszName;
  }

  // The refresh token used here already worked above, so the refusal can only come from the
  // revocation.
  fake.RevokeTokens();
  JsonDoc jsonRevoked(Token("&grant_type=refresh_token" + strClient + "&refresh_token=" +
                            jsonGrant.Str("refresh_token")).strBody);
  EXPECT_EQ(jsonRevoked.Str("error"), "invalid_grant");

  // The log keeps the form body byte for byte.
  auto vTokens = fake.Requests("oauth.token");
  ASSERT_FALSE(vTokens.empty());
  EXPECT_EQ(vTokens[0].strMethod, "POST");
  // The 30 characters include the leading "&", which a parser that rebuilt the form would lose.
  EXPECT_EQ(vTokens[0].strBody.substr(0, 30), "&grant_type=authorization_code");
}

TEST_F(FakeGoogleTest, ConsentPageSendsCodeAndStateToRedirectUri) {
  std::string strUrl = fake.AuthUrl() + "?prompt=consent&access_type=offline&response_type=code" +
                       "&client_id=" + FakeGoogle::kClientId + "&scope=" + FakeGoogle::kScope +
                       "&redirect_uri=" + fake.RedirectUri() + "&state=id%3Dabc";
  SimpleResponse answer = SimpleRequest("GET", strUrl);
  // The redirect itself is the answer under test, so the request must stop at the 302 and not
  // follow it.
  ASSERT_EQ(answer.iStatus, 302) << answer.strBody;
  std::string strLocation = answer.Header("Location");
  // rfind with position 0 is a prefix test. The state comes back still encoded, as id%3Dabc, and
  // the code after the prefix is left unchecked because it differs from run to run.
  EXPECT_EQ(strLocation.rfind(fake.RedirectUri() + "?state=id%3Dabc&code=", 0), 0u) << strLocation;
}

// A missing header and an unknown token both give 401 but different reasons, "required" and
// "authError". A client that looks at the reason can tell them apart.
TEST_F(FakeGoogleTest, DriveAnswers401WithoutValidBearer) {
  struct Case {
    const char* pszName;
    std::vector<std::string> headers;
    const char* pszReason;
  } cases[] = {
      {"none", {}, "required"},
      {"unknown", {"Authorization: Bearer nope"}, "authError"},
  };
  for (const Case& c : cases) {
    SimpleResponse answer = SimpleRequest("GET", fake.DriveUrl() + "files/root", "", c.headers);
    JsonDoc jsonAnswer(answer.strBody);
    EXPECT_EQ(answer.iStatus, 401) << c.pszName;
    EXPECT_EQ(jsonAnswer.Str("error.code"), "401") << c.pszName;
    EXPECT_EQ(jsonAnswer.Str("error.errors.0.reason"), c.pszReason) << c.pszName;
  }
  EXPECT_EQ(Get("files/root").iStatus, 200);
  // The same token was accepted one line earlier, so the 401 that follows shows the expiry and not
  // a bad header.
  fake.ExpireTokens();
  EXPECT_EQ(Get("files/root").iStatus, 401);
}

TEST_F(FakeGoogleTest, AboutAndMetadataCarryRequestedFields) {
  // A null limit makes the fake leave the limit out of storageQuota. Has() reads a JSON null as
  // absent too, so the check below covers both forms.
  fake.Configure(R"({"quota_limit": null})");
  std::string strId = fake.SeedFile("a.txt", "root", "hello", 1456833600);
  JsonDoc jsonAbout(Get("about?fields=kind%2CstorageQuota%2Cuser").strBody);
  EXPECT_EQ(jsonAbout.Str("kind"), "drive#about");
  EXPECT_EQ(jsonAbout.Str("user.emailAddress"), FakeGoogle::kAccountEmail);
  EXPECT_EQ(jsonAbout.Str("user.displayName"), FakeGoogle::kAccountName);
  EXPECT_FALSE(jsonAbout.Has("storageQuota.limit"));
  // The five bytes of "hello" are the whole usage; the root folder adds nothing.
  EXPECT_EQ(jsonAbout.Str("storageQuota.usageInDrive"), "5");

  JsonDoc jsonFile(Get("files/" + strId + "?fields=" + kFields).strBody);
  EXPECT_EQ(jsonFile.Str("kind"), "drive#file");
  EXPECT_EQ(jsonFile.Str("size"), "5");
  EXPECT_EQ(jsonFile.Str("md5Checksum"), "5d41402abc4b2a76b9719d911017c592");
  // 1456833600 seconds after the epoch is noon UTC on 1 March 2016, written with milliseconds.
  EXPECT_EQ(jsonFile.Str("modifiedTime"), "2016-03-01T12:00:00.000Z");
  // The file was seeded under the alias "root", but answers name the real root id. The lookup of
  // files/root below resolves the alias the same way.
  EXPECT_EQ(jsonFile.Str("parents.0"), FakeGoogle::kRootId);
  EXPECT_EQ(jsonFile.Str("ownedByMe"), "true");
  EXPECT_FALSE(jsonFile.Has("version"));  // not asked for

  JsonDoc jsonRoot(Get("files/root?fields=" + kFields).strBody);
  EXPECT_EQ(jsonRoot.Str("id"), FakeGoogle::kRootId);
  SimpleResponse missing = Get("files/nope?fields=" + kFields);
  EXPECT_EQ(missing.iStatus, 404);
  EXPECT_EQ(JsonDoc(missing.strBody).Str("error.message"), "File not found: nope.");
}

// The "slow_metadata" switch: the read is logged at once, answered after the wait with the item
// as it then stands, and other requests (control ones included) are served meanwhile.
TEST_F(FakeGoogleTest, SlowMetadataReadAnswersWithTheItemAsItStandsAfterTheWait) {
  std::string strId = fake.SeedFile("x.txt", "root", "x", 1456833600);
  fake.SetSwitch("slow_metadata", "{\"id\": \"" + strId + "\", \"seconds\": 1.5, \"count\": 1}");
  std::string strName;
  // The read runs on its own thread because it blocks for the 1.5 seconds while the test changes
  // the item.
  std::thread reader([&] { strName = JsonDoc(Get("files/" + strId + "?fields=name").strBody).Str("name"); });
  // Waiting for the log entry proves that the read has arrived. Without it the rename could come
  // first, and the test would pass even if the fake answered with old data.
  ASSERT_TRUE(testenv::WaitFor([&] { return !fake.Requests("files.get").empty(); },
                               std::chrono::seconds(5)));
  fake.ModifyItem(strId, R"({"name": "renamed.txt"})");
  EXPECT_EQ(Get("about?fields=kind").iStatus, 200);
  // strName is written by the reader thread, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(strName, "renamed.txt");
  // Only `count` reads are held.
  auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("files/" + strId + "?fields=name").iStatus, 200);
  // The limit of 1 second is below the 1.5 second hold, so a second held read would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(1));
}

// A test can have an item misreport its size, digest and times, and have its downloads bent: cut
// short, made longer, or served after the item changed; each answer's length is honest.
TEST_F(FakeGoogleTest, ItemsMisreportThemselvesAndDownloadsBendOnRequest) {
  std::string strId = fake.SeedFile("x.txt", "root", "abc", 1456833600);
  // These values replace what the fake would work out from the content and are reported unchanged,
  // even when they are not a valid size, digest or time.
  fake.ModifyItem(strId, R"({"size": "lots", "md5Checksum": "00", "modifiedTime_text": "never",
                             "createdTime_text": ""})");
  JsonDoc jsonFile(Get("files/" + strId + "?fields=" + kFields).strBody);
  EXPECT_EQ(jsonFile.Str("size"), "lots");
  EXPECT_EQ(jsonFile.Str("md5Checksum"), "00");
  EXPECT_EQ(jsonFile.Str("modifiedTime"), "never");
  EXPECT_EQ(jsonFile.Str("createdTime"), "");
  EXPECT_EQ(Get("about?fields=storageQuota").iStatus, 200);  // a size that is no number counts as 3
  // A size that is not a number shows up as -1 in the control interface's numeric field.
  EXPECT_EQ(fake.Item(strId).i64Size, -1);
  // Null removes an override, so size, digest and time come from the real content "abc" and the
  // seeded time again.
  fake.ModifyItem(strId, R"({"size": null, "md5Checksum": null, "modifiedTime_text": null})");
  JsonDoc jsonBack(Get("files/" + strId + "?fields=" + kFields).strBody);
  EXPECT_EQ(jsonBack.Str("size"), "3");
  EXPECT_EQ(jsonBack.Str("md5Checksum"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(jsonBack.Str("modifiedTime"), "2016-03-01T12:00:00.000Z");

  // Every call is a separate download and so uses up one count of a fault that has one.
  auto fnMedia = [&] { return Get("files/" + strId + "?alt=media"); };
  // Trimming one byte turns "abc" into "ab" for two downloads; the third is whole again.
  fake.SetSwitch("media_faults", "{\"" + strId + "\": {\"trim\": 1, \"count\": 2}}");
  EXPECT_EQ(fnMedia().strBody, "ab");
  SimpleResponse shortAgain = fnMedia();
  EXPECT_EQ(shortAgain.strBody, "ab");
  // The length matches the shortened body, so the transfer looks complete. Only a comparison with
  // the item's reported size or digest can reveal the loss.
  EXPECT_EQ(shortAgain.Header("Content-Length"), "2");
  EXPECT_EQ(fnMedia().strBody, "abc");
  fake.SetSwitch("media_faults", "{\"" + strId + "\": {\"extra\": 2}}");
  EXPECT_EQ(fnMedia().strBody, "abc##");
  EXPECT_EQ(fnMedia().strBody, "abc##");  // without a count: every download
  fake.SetSwitch("media_faults", "{\"" + strId +
                                     "\": {\"revise\": {\"content\": \"new\", \"modifiedTime\": 1600000000}}}");
  // The head is read before the download because the revision happens during it and adds a change
  // to the feed.
  std::string strHead = fake.ChangeHead();
  // The item is changed before its body is sent, so the download delivers content newer than any
  // metadata read earlier.
  EXPECT_EQ(fnMedia().strBody, "new");
  EXPECT_EQ(fake.Item(strId).i64ModifiedTime, 1600000000);
  EXPECT_NE(fake.ChangeHead(), strHead);  // the change is in the feed
  EXPECT_EQ(fnMedia().strBody, "new");    // once
}

// The "slow_requests" switch holds only the requests its rules match (endpoint, text of the path
// or query), each rule for its count, and serves the rest at once.
TEST_F(FakeGoogleTest, SlowRequestsHoldOnlyWhatTheirRulesMatch) {
  std::string strSlow = fake.SeedFolder("slow");
  std::string strFast = fake.SeedFolder("fast");
  fake.SeedFile("s.txt", strSlow, "s");
  // The folder id appears in the q parameter of its listing, so the rule catches that listing once
  // and no listing of another folder.
  fake.SetSwitch("slow_requests",
                 "[{\"endpoint\": \"files.list\", \"contains\": \"" + strSlow +
                     "\", \"seconds\": 1.5, \"count\": 1}]");
  // Runs the call and returns its wall time in seconds. The steady clock keeps the result free of
  // system clock changes.
  auto fnSeconds = [](const std::function<void()>& fn) {
    auto tStart = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  };
  // Filled by the lister thread, so it is read only after the join.
  SimpleResponse held;
  std::thread lister([&] { held = Get(ListUrl(strSlow, "")); });
  // Once the listing is logged it has claimed the rule's single use. The fast requests below then
  // run while it is being held.
  ASSERT_TRUE(testenv::WaitFor([&] { return !fake.Requests("files.list").empty(); },
                               std::chrono::seconds(5)));
  // Another folder's listing and the item's own metadata are not held.
  EXPECT_LT(fnSeconds([&] { EXPECT_EQ(Get(ListUrl(strFast, "")).iStatus, 200); }), 1.0);
  // The path contains the slow folder's id, but this is a metadata read and not files.list, so the
  // endpoint part of the rule does not match.
  EXPECT_LT(fnSeconds([&] { EXPECT_EQ(Get("files/" + strSlow + "?fields=id").iStatus, 200); }), 1.0);
  // Answered with the folder as it stands after the wait.
  fake.SeedFile("t.txt", strSlow, "t");
  lister.join();
  // The two files are s.txt from before the request and t.txt, added while it was held.
  EXPECT_EQ(JsonDoc(held.strBody).Len("files"), 2u);
  // Its one use is taken.
  EXPECT_LT(fnSeconds([&] { EXPECT_EQ(Get(ListUrl(strSlow, "")).iStatus, 200); }), 1.0);
}

// Listings read a folder's children from an index of the store; it follows every way an item
// comes, moves and goes.
TEST_F(FakeGoogleTest, ListingFollowsItemsThatComeMoveAndGo) {
  std::string strA = fake.SeedFolder("A");
  std::string strB = fake.SeedFolder("B");
  std::vector<testenv::FakeSeed> vSeeds(2);
  for (size_t i = 0; i < vSeeds.size(); ++i) {
    vSeeds[i].strName = i == 0 ? "x" : "y";
    vSeeds[i].strParent = strA;
    vSeeds[i].bHasContent = true;
    vSeeds[i].strContent = vSeeds[i].strName;
  }
  // Ids come back in the order of the seeds; the content check below confirms that the second id
  // belongs to "y".
  std::vector<std::string> vIds = fake.SeedMany(vSeeds);
  ASSERT_EQ(vIds.size(), 2u);
  std::string strX = vIds[0];
  std::string strY = vIds[1];
  EXPECT_EQ(fake.Item(strY).strContent, "y");
  // Reads only the first page, which is enough for the few items here, and keeps the order of the
  // answer because that order is part of what is checked.
  auto fnNames = [&](const std::string& str_folder) {
    JsonDoc jsonPage(Get(ListUrl(str_folder, "")).strBody);
    std::vector<std::string> vNames;
    for (size_t i = 0; i < jsonPage.Len("files"); ++i) {
      vNames.push_back(jsonPage.Str("files." + std::to_string(i) + ".name"));
    }
    return vNames;
  };
  using Names = std::vector<std::string>;
  // This first listing makes the fake build its index, so every later step tests an update and not
  // a fresh build.
  EXPECT_EQ(fnNames(strA), (Names{"x", "y"}));
  fake.SeedFile("z", strA, "z");  // listed last, after the index was built
  EXPECT_EQ(fnNames(strA), (Names{"x", "y", "z"}));
  // Moved through the API, then by the control interface.
  EXPECT_EQ(SimpleRequest("PATCH",
                          fake.DriveUrl() + "files/" + strX + "?addParents=" + strB +
                              "&removeParents=" + strA + "&fields=id",
                          "{}", {Bearer(), "Content-Type: application/json"})
                .iStatus,
            200);
  EXPECT_EQ(fnNames(strA), (Names{"y", "z"}));
  EXPECT_EQ(fnNames(strB), (Names{"x"}));
  // Setting the parent replaces the old one, so y leaves A and appears in B in a single step.
  fake.ModifyItem(strY, "{\"parent\": \"" + strB + "\"}");
  EXPECT_EQ(fnNames(strA), (Names{"z"}));
  // In the store's order, not in the order of the moves.
  EXPECT_EQ(fnNames(strB), (Names{"x", "y"}));
  fake.DeleteItem(strX);
  EXPECT_EQ(fnNames(strB), (Names{"y"}));
  fake.DeleteItem(strA);
  // Listing a deleted folder is not an error: the query simply matches nothing, and z, which was
  // still inside, is gone from the result as well.
  EXPECT_EQ(Get(ListUrl(strA, "")).iStatus, 200);
  EXPECT_EQ(fnNames(strA), Names{});
  fake.Reset();
  // The root survives the reset but has no children.
  EXPECT_EQ(fnNames("root"), Names{});
}

TEST_F(FakeGoogleTest, ListingPagesThroughOwnUntrashedChildren) {
  std::string strDir = fake.SeedFolder("dir");
  for (int i = 0; i < 5; ++i) fake.SeedFile("f" + std::to_string(i), strDir, "x");
  // The trashed and the foreign file each fail a different clause of the query, so each proves one
  // filter. Neither may take up room on a page.
  testenv::FakeSeed trashed;
  trashed.strName = "trashed";
  trashed.strParent = strDir;
  trashed.bTrashed = true;
  fake.Seed(trashed);
  testenv::FakeSeed foreign;
  foreign.strName = "foreign";
  foreign.strParent = strDir;
  foreign.strOwner = "other@example.com";
  fake.Seed(foreign);
  // Five matching files at two a page make three pages, of 2, 2 and 1. If the two excluded files
  // were counted, there would be four.
  fake.SetSwitch("max_page_size", "2");

  std::vector<std::string> vNames;
  std::string strToken;
  int iPages = 0;
  do {
    SimpleResponse answer = Get(ListUrl(strDir, strToken));
    ASSERT_EQ(answer.iStatus, 200) << answer.strBody;
    JsonDoc jsonPage(answer.strBody);
    EXPECT_EQ(jsonPage.Str("kind"), "drive#fileList");
    for (size_t i = 0; i < jsonPage.Len("files"); ++i) {
      vNames.push_back(jsonPage.Str("files." + std::to_string(i) + ".name"));
    }
    // Has() is asked first because Str() would return "<absent>", a non-empty string that would
    // keep the loop going.
    strToken = jsonPage.Has("nextPageToken") ? jsonPage.Str("nextPageToken") : "";
    ++iPages;
  } while (!strToken.empty() && iPages < 10);
  // The loop's limit of 10 pages only stops a fake that never ends its token chain; a correct run
  // finishes after three.
  EXPECT_EQ(iPages, 3);
  EXPECT_EQ(vNames, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

  auto vLists = fake.Requests("files.list");
  ASSERT_EQ(vLists.size(), 3u);
  EXPECT_EQ(vLists[0].Param("q"), "trashed=false and '" + strDir +
                                      "' in parents and 'tester@example.com' in owners");
  // find gives npos when the text is missing, so this also fails if the second request carried no
  // page token.
  EXPECT_LT(vLists[1].strQuery.find("&pageToken="), vLists[1].strQuery.find("&q="));

  // An empty page may still promise more; an unknown token is refused.
  fake.SetSwitch("empty_list_page", "1");
  JsonDoc jsonEmpty(Get(ListUrl(strDir, "")).strBody);
  EXPECT_EQ(jsonEmpty.Len("files"), 0u);
  EXPECT_TRUE(jsonEmpty.Has("nextPageToken"));
  // The token from the empty page leads to the first two files. A reader must therefore stop on a
  // missing token and not on an empty page.
  EXPECT_EQ(JsonDoc(Get(ListUrl(strDir, jsonEmpty.Str("nextPageToken"))).strBody).Len("files"), 2u);
  EXPECT_EQ(Get(ListUrl(strDir, "bogus")).iStatus, 400);
}

TEST_F(FakeGoogleTest, ChangeFeedPagesToNewStartTokenAndRefusesUnknownToken) {
  JsonDoc jsonStart(Get("changes/startPageToken").strBody);
  EXPECT_EQ(jsonStart.Str("kind"), "drive#startPageToken");
  // Taken before anything is seeded, so the feed from this token holds every change made below.
  std::string strStart = jsonStart.Str("startPageToken");
  std::string strA = fake.SeedFile("a", "root", "1");
  std::string strB = fake.SeedFile("b", "root", "2");
  fake.ModifyItem(strA, R"({"trashed": true})");  // a's earlier change is folded into this one
  // Creating a and b, trashing a and deleting b make four changes, of which the feed shows the
  // last one for each item.
  fake.DeleteItem(strB);
  fake.SetSwitch("max_page_size", "1");

  std::string strNext = strStart;
  std::vector<std::string> vSeen;
  std::string strNewStart;
  int iPages = 0;
  // Stops once a page brings newStartPageToken, which marks the end of the feed; until then
  // nextPageToken leads on. The limit of 10 guards against a feed that never ends.
  for (; iPages < 10 && strNewStart.empty(); ++iPages) {
    JsonDoc jsonPage(Get(ChangesUrl(strNext)).strBody);
    EXPECT_EQ(jsonPage.Str("kind"), "drive#changeList");
    for (size_t k = 0; k < jsonPage.Len("changes"); ++k) {
      std::string strEntry = "changes." + std::to_string(k);
      EXPECT_EQ(jsonPage.Str(strEntry + ".kind"), "drive#change");
      // Puts id, removal and trash state into one string. A deleted item has no file object, so
      // its trash state reads "<absent>", while a trashed one still has its metadata.
      vSeen.push_back(jsonPage.Str(strEntry + ".fileId") + " removed=" +
                      jsonPage.Str(strEntry + ".removed") + " trashed=" +
                      jsonPage.Str(strEntry + ".file.trashed"));
    }
    if (jsonPage.Has("nextPageToken")) strNext = jsonPage.Str("nextPageToken");
    if (jsonPage.Has("newStartPageToken")) strNewStart = jsonPage.Str("newStartPageToken");
  }
  EXPECT_EQ(vSeen, (std::vector<std::string>{strA + " removed=false trashed=true",
                                             strB + " removed=true trashed=<absent>"}));
  EXPECT_EQ(iPages, 2);  // folded changes take no room on a page
  // The new start token equals the current head, so reading from it at once gives no changes, as
  // the next check shows.
  EXPECT_EQ(strNewStart, fake.ChangeHead());
  EXPECT_EQ(JsonDoc(Get(ChangesUrl(strNewStart)).strBody).Len("changes"), 0u);

  SimpleResponse bad = Get(ChangesUrl("99999999"));
  JsonDoc jsonBad(bad.strBody);
  EXPECT_EQ(bad.iStatus, 400);
  EXPECT_EQ(jsonBad.Str("error.message"), "Invalid Value");
  EXPECT_EQ(jsonBad.Str("error.errors.0.location"), "pageToken");
}

TEST_F(FakeGoogleTest, ResumableUploadAnswers308ThenFileMetadata) {
  // Content of 2097152 bytes of "a" and 1000 of "b", 2098152 in all. The differing letters would
  // expose chunks stored in the wrong order.
  const std::string strContent = std::string(2 * 1024 * 1024, 'a') + std::string(1000, 'b');
  const std::string strTotal = std::to_string(strContent.size());
  // Opening the session sends only the metadata and the announced total length; the content
  // follows in PUT requests to the returned address.
  SimpleResponse start = SimpleRequest(
      "POST", fake.UploadUrl() + "?uploadType=resumable&fields=" + kFields,
      R"({"name":"up.bin","modifiedTime":"2016-03-01T12:00:00Z","parents":["root"]})",
      {Bearer(), "Content-Type: application/json; charset=UTF-8",
       "X-Upload-Content-Length: " + strTotal});
  ASSERT_EQ(start.iStatus, 200) << start.strBody;
  std::string strSession = start.Header("Location");
  // The session address repeats the request's own query and adds to it, so the field list still
  // applies to the final answer.
  ASSERT_EQ(strSession.rfind(fake.UploadUrl() + "?uploadType=resumable&fields=" + kFields + "&", 0),
            0u) << strSession;

  // The large first chunk goes with "Expect: 100-continue", as libcurl does for big bodies.
  SimpleResponse first = SimpleRequest(
      "PUT", strSession, strContent.substr(0, 2 * 1024 * 1024),
      {Bearer(), "Expect: 100-continue", "Content-Range: bytes 0-2097151/" + strTotal});
  EXPECT_EQ(first.iStatus, 308);
  // Range ends are inclusive: 2097152 bytes received means the last one is number 2097151.
  EXPECT_EQ(first.Header("Range"), "bytes=0-2097151");
  // An empty body with "*" in place of a range asks how much has arrived and adds nothing. It
  // carries no bearer token; the session address is enough.
  SimpleResponse status =
      SimpleRequest("PUT", strSession, "", {"Content-Range: bytes */" + strTotal});
  EXPECT_EQ(status.iStatus, 308);
  EXPECT_EQ(status.Header("Range"), "bytes=0-2097151");
  // Starts at 2097152, one past the reported end, and stops at 2098151, the total minus one. With
  // the last byte in place the answer changes from 308 to 200 with the file's metadata.
  SimpleResponse last = SimpleRequest(
      "PUT", strSession, strContent.substr(2 * 1024 * 1024),
      {Bearer(), "Content-Range: bytes 2097152-" + std::to_string(strContent.size() - 1) + "/" +
                     strTotal});
  ASSERT_EQ(last.iStatus, 200) << last.strBody;
  JsonDoc jsonFile(last.strBody);
  EXPECT_EQ(jsonFile.Str("kind"), "drive#file");
  EXPECT_EQ(jsonFile.Str("size"), strTotal);
  EXPECT_EQ(jsonFile.Str("modifiedTime"), "2016-03-01T12:00:00.000Z");
  testenv::FakeItem item = fake.Item(jsonFile.Str("id"));
  EXPECT_EQ(item.strContent, strContent);
  EXPECT_EQ(item.i64ModifiedTime, 1456833600);
  // Entry 0 is the first content chunk, logged with its full body length.
  EXPECT_EQ(fake.Requests("upload.chunk")[0].i64BodyLength, 2 * 1024 * 1024);
}

TEST_F(FakeGoogleTest, UploadFaultSwitchesBendTheSession) {
  // Opens a session for a file of the given size, passed as text because it goes straight into a
  // header.
  auto start_session = [&](const std::string& str_size) {
    return SimpleRequest("POST", fake.UploadUrl() + "?uploadType=resumable&fields=" + kFields,
                         R"({"name":"f"})",
                         {Bearer(), "X-Upload-Content-Length: " + str_size});
  };
  fake.SetSwitch("lowercase_location", "true");
  SimpleResponse start = start_session("4");
  bool bLowerCase = false;
  // Looks at the stored header names themselves, because the exact spelling is what this switch
  // changes.
  for (const auto& header : start.headers) bLowerCase |= header.first == "location";
  EXPECT_TRUE(bLowerCase);
  std::string strSession = start.Header("location");

  fake.SetSwitch("fail_chunk", R"({"chunk": 1, "status": 500})");
  EXPECT_EQ(SimpleRequest("PUT", strSession, "ab", {"Content-Range: bytes 0-1/4"}).iStatus, 500);
  fake.SetSwitch("partial_chunk", R"({"chunk": 1, "accept": 1})");
  // Sends the same two bytes again, as the 500 confirmed none of them. This time the fake keeps
  // one, and "bytes=0-0" means exactly one byte is held.
  SimpleResponse partial = SimpleRequest("PUT", strSession, "ab", {"Content-Range: bytes 0-1/4"});
  EXPECT_EQ(partial.iStatus, 308);
  EXPECT_EQ(partial.Header("Range"), "bytes=0-0");
  // A chunk that leaves a gap is refused; one that overlaps is taken from where the fake stands.
  EXPECT_EQ(SimpleRequest("PUT", strSession, "cd", {"Content-Range: bytes 2-3/4"}).iStatus, 400);
  // Byte 0 is already stored, so the fake skips it and takes "bcd" from this chunk. The stored
  // content must be "abcd", with no doubled "a".
  SimpleResponse done = SimpleRequest("PUT", strSession, "abcd", {"Content-Range: bytes 0-3/4"});
  ASSERT_EQ(done.iStatus, 200);
  EXPECT_EQ(fake.Item(JsonDoc(done.strBody).Str("id")).strContent, "abcd");

  // The session still opens normally and fails only when it is used. The switch covers one
  // session, since the next one completes.
  fake.SetSwitch("session_gone", "1");
  std::string strGone = start_session("0").Header("location");
  SimpleResponse gone = SimpleRequest("PUT", strGone, "", {"Content-Range: bytes */0"});
  EXPECT_EQ(gone.iStatus, 410);
  // An empty file completes with its only, empty chunk.
  SimpleResponse empty =
      SimpleRequest("PUT", start_session("0").Header("location"), "", {"Content-Range: bytes */0"});
  ASSERT_EQ(empty.iStatus, 200);
  EXPECT_EQ(JsonDoc(empty.strBody).Str("size"), "0");
}

TEST_F(FakeGoogleTest, FolderCreateTrashDownloadAndInjection) {
  // Two parts, the JSON metadata and an empty content part. The boundary in the text has to match
  // the one in the Content-Type header, and the last one ends in two extra dashes.
  std::string strBody =
      "--foo_bar_baz\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
      R"({"name":"New","mimeType":"application/vnd.google-apps.folder","parents":["root"]})"
      "\r\n--foo_bar_baz\r\nContent-Type: */*\r\n\r\n\r\n--foo_bar_baz--";
  SimpleResponse created = SimpleRequest(
      "POST", fake.UploadUrl() + "?uploadType=multipart&fields=" + kFields, strBody,
      {Bearer(), "Content-Type: multipart/related; boundary=foo_bar_baz"});
  ASSERT_EQ(created.iStatus, 200) << created.strBody;
  JsonDoc jsonFolder(created.strBody);
  EXPECT_EQ(jsonFolder.Str("mimeType"), "application/vnd.google-apps.folder");
  // Folders have no size, so the field is left out even though it was requested.
  EXPECT_FALSE(jsonFolder.Has("size"));

  // Trashing a folder takes its content along, as Drive does.
  std::string strChild = fake.SeedFile("child", jsonFolder.Str("id"), "c");
  SimpleResponse trashed = SimpleRequest(
      "PATCH", fake.DriveUrl() + "files/" + jsonFolder.Str("id") + "?fields=" + kFields,
      R"({"trashed": true})", {Bearer(), "Content-Type: application/json"});
  EXPECT_EQ(JsonDoc(trashed.strBody).Str("trashed"), "true");
  // Only the folder was patched; the child is read through the control interface to see that it
  // was trashed too.
  EXPECT_TRUE(fake.Item(strChild).bTrashed);

  testenv::FakeSeed bad;
  bad.strName = "bad.exe";
  bad.bHasContent = true;
  bad.strContent = "MZ";
  bad.bMalware = true;
  std::string strBad = fake.Seed(bad);
  // Without the acknowledgement the download gets a 403 and a reason; with it the same file is
  // served in full.
  SimpleResponse refused = Get("files/" + strBad + "?alt=media&acknowledgeAbuse=false");
  EXPECT_EQ(refused.iStatus, 403);
  EXPECT_EQ(JsonDoc(refused.strBody).Str("error.message"), FakeGoogle::kMalwareMessage);
  EXPECT_EQ(JsonDoc(refused.strBody).Str("error.errors.0.reason"), "cannotDownloadAbusiveFile");
  EXPECT_EQ(Get("files/" + strBad + "?alt=media&acknowledgeAbuse=true").strBody, "MZ");

  // Limits one request only. The status is 403, as for the malware refusal, so the message is what
  // tells the two apart, and the next read succeeds.
  fake.RateLimit("files.get", 403, 1);
  SimpleResponse limited = Get("files/root?fields=" + kFields);
  EXPECT_EQ(limited.iStatus, 403);
  EXPECT_EQ(JsonDoc(limited.strBody).Str("error.message"), "Rate Limit Exceeded");
  EXPECT_EQ(Get("files/root?fields=" + kFields).iStatus, 200);
  // Injection replaces the whole answer for one request: status, raw body and extra headers. The
  // endpoint is given by its log name, not by its path.
  fake.Inject("changes.getStartPageToken", 503, "oops", 1, {{"Retry-After", "1"}});
  SimpleResponse injected = Get("changes/startPageToken");
  EXPECT_EQ(injected.iStatus, 503);
  EXPECT_EQ(injected.strBody, "oops");
  EXPECT_EQ(injected.Header("Retry-After"), "1");
}

// A plain TEST, because the server has to be destroyed in the middle of the test and a fixture
// member would live until its end.
TEST(FakeGoogleFixture, WritesSettingsAndStopsOnDestruction) {
  testenv::TempDir dir;
  // Declared outside the block so that the address is still known after the server is gone.
  std::string strBase;
  {
    FakeGoogle fake;
    strBase = fake.BaseUrl();
    // WriteSettings returns the path of the file it wrote, which is read back and compared with
    // the running server's addresses.
    JsonDoc jsonSettings(testenv::ReadFile(fake.WriteSettings(dir.path())));
    EXPECT_EQ(jsonSettings.Str("drive_url"), strBase + "/drive/v3/");
    EXPECT_EQ(jsonSettings.Str("upload_url"), strBase + "/upload/drive/v3/files");
    EXPECT_EQ(jsonSettings.Str("token_url"), strBase + "/o/oauth2/token");
    EXPECT_EQ(jsonSettings.Str("client_id"), FakeGoogle::kClientId);
    fake.SeedFolder("x");
    fake.Reset();
    EXPECT_EQ(fake.Items().size(), 1u);  // the root only
  }
  // With the server stopped there is no HTTP status to return, so the request throws. This shows
  // that the destructor ended the server and left nothing listening.
  EXPECT_THROW(SimpleRequest("GET", strBase + "/_control/items"), std::runtime_error);
}

}  // namespace
