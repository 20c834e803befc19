// The JSON value wrapper: construction, sharing of values, lookups, accessors, builders, parsing
// and files, and that failures never reveal a value's content.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "json_object.h"
#include "support/test_env.h"

using testenv::StderrCapture;
using testenv::TempDir;

namespace {

// Runs fn with stderr captured; returns the runtime_error's message ("" when nothing was thrown)
// and stores what was logged.
std::string ThrownMessage(const std::function<void()>& fn, std::string* pstr_log = nullptr) {
  // The capture begins before fn runs and is taken after the catch, so it holds what was logged on
  // the way to the exception. A system_error is caught here as well, being derived from
  // runtime_error; other exceptions pass through to the test.
  StderrCapture cap;
  std::string str_msg;
  try {
    fn();
  } catch (const std::runtime_error& e) {
    str_msg = e.what();
  }
  std::string str_log = cap.Take();
  if (pstr_log) *pstr_log = str_log;
  return str_msg;
}

// Position of needle in hay, npos-safe for ordering checks.
size_t Pos(const std::string& hay, const std::string& needle) { return hay.find(needle); }

}  // namespace

// Each row holds a function that makes the value, so the construction itself runs under the row's
// trace. Two rows are easy to get wrong: a default Json is an empty object, not null, and a null C
// string gives JSON null. The adopted row hands over the only reference to a raw json-c object,
// which the Json then releases.
TEST(Json, ConstructorsGiveKindAndText) {
  struct Case {
    const char* name;
    std::function<Json()> make;
    Json::JsonType type;
    const char* text;
  } cases[] = {
      {"default", [] { return Json(); }, Json::Type_Object, "{ }"},
      {"nullptr", [] { return Json(nullptr); }, Json::Type_Null, "null"},
      {"object kind", [] { return Json(Json::Type_Object); }, Json::Type_Object, "{ }"},
      {"array kind", [] { return Json(Json::Type_Array); }, Json::Type_Array, "[ ]"},
      {"std::string", [] { return Json(std::string("a\"b")); }, Json::Type_String, "\"a\\\"b\""},
      {"c string", [] { return Json("x"); }, Json::Type_String, "\"x\""},
      {"null c string", [] { return Json(static_cast<const char*>(nullptr)); }, Json::Type_Null,
       "null"},
      {"int", [] { return Json(-7); }, Json::Type_Integer, "-7"},
      {"int64", [] { return Json(int64_t{5000000000}); }, Json::Type_Integer, "5000000000"},
      {"bool", [] { return Json(true); }, Json::Type_Boolean, "true"},
      {"double", [] { return Json(1.5); }, Json::Type_Double, "1.5"},
      {"adopted", [] { return Json(json_object_new_int(3)); }, Json::Type_Integer, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = c.make();
    EXPECT_EQ(json.GetType(), c.type);
    EXPECT_EQ(json.ToJsonString(), c.text);
    // The conversion to bool tells whether there is a value at all, not whether that value is true
    // or filled: an empty object counts as true.
    EXPECT_EQ(static_cast<bool>(json), c.type != Json::Type_Null);
  }
}

TEST(Json, ConstructorRejectsKindsOtherThanObjectAndArray) {
  for (Json::JsonType type : {Json::Type_String, Json::Type_Integer, Json::Type_Double,
                              Json::Type_Boolean, Json::Type_Null}) {
    std::string str_log;
    // The kind's number is part of the message, and the same message is logged before the throw.
    EXPECT_EQ(ThrownMessage([&] { Json json(type); }, &str_log),
              "Constructer type. " + std::to_string(static_cast<int>(type)));
    EXPECT_NE(Pos(str_log, "Throw Constructer type. "), std::string::npos);
  }
}

// The child is attached while still empty and filled afterwards. The parent shows the members only
// because AddObject shares the value and doesn't copy it.
TEST(Json, ChildAddedThenChangedIsSeenThroughParent) {
  Json parent;
  Json child;
  parent.AddObject("child", child);
  child.AddObject("a", Json(1)).AddObject("b", Json("x"));
  EXPECT_EQ(parent.ToJsonString(), "{ \"child\": { \"a\": 1, \"b\": \"x\" } }");
  // And the other way round: a change through a lookup reaches the original child.
  parent.Get("child").AddObject("c", Json(true));
  EXPECT_TRUE(child.Has("c"));
}

TEST(Json, CopiesAndAssignmentsShareTheValue) {
  Json array(Json::Type_Array);
  // Copying a Json copies the handle, not the tree: both refer to one json-c value, so an element
  // added through the copy appears in the original.
  Json copy(array);
  copy.ArrayAdd(Json(1));
  EXPECT_EQ(array.ToJsonString(), "[ 1 ]");

  Json assigned(nullptr);
  assigned = array;
  assigned.ArrayAdd(Json(2));
  EXPECT_EQ(array.GetArraySize(), 2);

  // A move keeps the source's value.
  Json moved;
  moved = std::move(copy);
  EXPECT_EQ(copy.ToJsonString(), "[ 1, 2 ]");
  EXPECT_EQ(moved.ToJsonString(), "[ 1, 2 ]");

  // Assigning through a reference to itself must not release the only value before taking it up
  // again. The size of 2 shows that the array survived.
  Json& self = array;
  array = self;
  EXPECT_EQ(array.GetArraySize(), 2);

  // An element added to two containers is one value.
  Json shared;
  Json outer;
  Json list(Json::Type_Array);
  outer.AddObject("s", shared);
  list.ArrayAdd(shared);
  shared.AddObject("k", Json("v"));
  // Both containers show the same text after a change made through a third handle, so no copy was
  // made on the way in or out.
  EXPECT_EQ(outer.Get("s").ToJsonString(), list[0].ToJsonString());
  EXPECT_TRUE(list[0].Has("k"));
}

// Every path that takes or gives back a reference, exercised so that ASan sees any double release
// or leak.
TEST(Json, ReferencesAreBalanced) {
  // Declared outside the block so that it outlives the tree it was taken from. Its reference alone
  // must keep the innermost object alive.
  Json outlives(nullptr);
  {
    Json parent = Json::ParseString("{\"a\":{\"b\":[1,2,{\"c\":null}]}}");
    Json child = parent["a"]["b"];
    outlives = child[2];
    // The child still holds the array that was inside the old member, so releasing that member
    // must not free the array.
    parent.AddObject("a", Json(7));       // replaces and releases the old member
    parent.AddObject("self", parent["a"]);  // a member shared under a second key
    parent.AddObject("a", parent["a"]);   // the same value again under its own key
    Json copy = parent;
    copy = parent;
    copy = Json(nullptr);
    // GetJsonC gives the caller a reference of its own. The first is released by hand, the second
    // is taken over by the adopted Json; leaving out either would leak, and releasing twice would
    // free the array under the child.
    json_object* praw = child.GetJsonC();
    json_object_put(praw);
    Json adopted(child.GetJsonC());
    EXPECT_EQ(adopted.GetArraySize(), 3);
  }
  EXPECT_TRUE(outlives.Has("c"));
  EXPECT_FALSE(outlives["c"]);
  Json reparsed;
  // Parse returns the same Json, so the calls chain, and the second one has to release the value
  // of the first.
  reparsed.Parse("[1]").Parse("[2]");
  EXPECT_EQ(reparsed[0].ToInt(), 2);
}

TEST(Json, GetOfAbsentKeyLogsThenThrows) {
  Json json;
  json.AddObject("k", Json("v"));
  std::string str_log;
  EXPECT_EQ(ThrownMessage([&] { json.Get("x"); }, &str_log), "Key not exist 'x'.");
  // The object is named by kind and size, not by its text.
  size_t iJson = Pos(str_log, "]->\tjson: <object, 12 bytes> has no key 'x'\n");
  // The log must name the object first and the exception after it. The 12 bytes are the length of
  // { "k": "v" } with json-c's default spacing.
  size_t iThrow = Pos(str_log, "]->\tThrow Key not exist 'x'.\n");
  ASSERT_NE(iJson, std::string::npos) << str_log;
  ASSERT_NE(iThrow, std::string::npos) << str_log;
  EXPECT_LT(iJson, iThrow);

  // A non-object has no members either.
  EXPECT_EQ(ThrownMessage([] { Json(5).Get("x"); }), "Key not exist 'x'.");

  // Get throws for an absent key, while operator[] gives a null Json and logs nothing. It does so
  // for a number and for null as well, so a chain of lookups can be written without checking each
  // step.
  StderrCapture cap;
  EXPECT_FALSE(json["x"]);
  EXPECT_FALSE(Json(5)["x"]);
  EXPECT_FALSE(Json(nullptr)["x"]);
  EXPECT_EQ(cap.Take(), "");
}

// A member that holds null and a missing member look the same through operator[]; only Has tells
// them apart. Get doesn't throw for the first, because the key exists.
TEST(Json, MemberHoldingJsonNull) {
  Json json = Json::ParseString("{\"n\":null}");
  EXPECT_FALSE(json.Get("n"));
  EXPECT_FALSE(json["n"]);
  EXPECT_TRUE(json.Has("n"));
  EXPECT_FALSE(json.Has("m"));
  EXPECT_FALSE(Json(1).Has("n"));
  // A null Json added as a member or element writes JSON null.
  json.AddObject("m", Json(nullptr));
  Json array(Json::Type_Array);
  array.ArrayAdd(Json(nullptr));
  EXPECT_EQ(json.ToJsonString(), "{ \"n\": null, \"m\": null }");
  EXPECT_EQ(array.ToJsonString(), "[ null ]");
  // Reading the element back gives a null Json, the same form in which it was added.
  EXPECT_FALSE(array[0]);
}

// Fixes the exact text of each failure. On a null Json the listed methods say "Null pointer"; on a
// wrong kind the message names the method, the kind and the length of the value's text. The string
// "ab" counts 4 bytes, as its quotes are included.
TEST(Json, FailureMessages) {
  Json object = Json::ParseString("{\"a\":1}");  // "{ \"a\": 1 }": 10 bytes
  Json array = Json::ParseString("[1,2,3]");     // "[ 1, 2, 3 ]": 11 bytes
  Json null(nullptr);
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string msg;
  } cases[] = {
      {"Get on null", [&] { null.Get("a"); }, "Null pointer"},
      {"Has on null", [&] { null.Has("a"); }, "Null pointer"},
      {"GetArrayIndex on null", [&] { null.GetArrayIndex(0); }, "Null pointer"},
      {"GetArraySize on null", [&] { null.GetArraySize(); }, "Null pointer"},
      {"GetObjectSize on null", [&] { null.GetObjectSize(); }, "Null pointer"},
      {"AddObject on null", [&] { null.AddObject("a", Json(1)); }, "Null pointer"},
      {"ArrayAdd on null", [&] { null.ArrayAdd(Json(1)); }, "Null pointer"},
      {"index 3 of 3", [&] { array[3]; }, "Out of range."},
      {"index -1", [&] { array[-1]; }, "Out of range."},
      {"GetArrayIndex 3 of 3", [&] { array.GetArrayIndex(3); }, "Out of range."},
      {"index of object", [&] { object[0]; }, "GetArrayIndex Type error. <object, 10 bytes>"},
      {"GetArrayIndex of object", [&] { object.GetArrayIndex(0); },
       "GetArrayIndex Type error. <object, 10 bytes>"},
      {"ToString of 5", [] { Json(5).ToString(); }, "ToString Type error. <integer, 1 bytes>"},
      {"ToString of null", [&] { null.ToString(); }, "ToString Type error. <null, 4 bytes>"},
      {"ToBoolean of string", [] { Json("ab").ToBoolean(); },
       "ToBoolean Type error. <string, 4 bytes>"},
      {"GetArraySize of object", [&] { object.GetArraySize(); },
       "GetArraySize Type error. <object, 10 bytes>"},
      {"GetObjectSize of array", [&] { array.GetObjectSize(); },
       "GetObjectSize Type error. <array, 11 bytes>"},
      {"ArrayAdd to object", [&] { object.ArrayAdd(Json(1)); },
       "ArrayAdd Type error. <object, 10 bytes>"},
      {"AddObject to array", [&] { array.AddObject("k", Json(1)); },
       "AddObject Type error. <array, 11 bytes>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string str_log;
    EXPECT_EQ(ThrownMessage(c.fn, &str_log), c.msg);
    // What is thrown must also be in the log, word for word.
    EXPECT_NE(Pos(str_log, "]->\tThrow " + c.msg + "\n"), std::string::npos) << str_log;
  }
  // Nothing changed by the failures.
  EXPECT_EQ(object.ToJsonString(), "{ \"a\": 1 }");
  EXPECT_EQ(array.ToJsonString(), "[ 1, 2, 3 ]");
  // operator[] with an index gives null for a null Json, where GetArrayIndex throws in the same
  // case.
  EXPECT_FALSE(null[0]);
}

TEST(Json, AccessorsAndConversions) {
  Json json = Json::ParseString(
      "{\"s\":\"12\",\"i\":7,\"big\":5000000000,\"d\":2.5,\"b\":true,\"o\":{\"x\":1},\"a\":[1,2]}");
  EXPECT_EQ(json.Get("s").ToString(), "12");
  // A string of digits converts to a number, following json-c's own conversion, though the member
  // is not an integer.
  EXPECT_EQ(json.Get("s").ToInt(), 12);
  EXPECT_EQ(json.Get("i").ToInt(), 7);
  // 5000000000 doesn't fit in 32 bits, so it must be read with ToInt64 to come out whole.
  EXPECT_EQ(json.Get("big").ToInt64(), int64_t{5000000000});
  EXPECT_DOUBLE_EQ(json.Get("d").ToDouble(), 2.5);
  EXPECT_TRUE(json.Get("b").ToBoolean());
  EXPECT_EQ(json.Get("o").GetObjectSize(), 1);
  EXPECT_EQ(json.Get("a").GetArraySize(), 2);
  EXPECT_EQ(json.Get("a")[1].ToInt(), 2);
  EXPECT_EQ(json.GetObjectSize(), 7);
  // The integer conversions take null as 0 and don't throw, unlike ToString, which reports a type
  // error for null.
  EXPECT_EQ(Json(nullptr).ToInt(), 0);
  EXPECT_EQ(Json(nullptr).ToInt64(), 0);
  // Both directions use the string's length, so the NUL in the middle and the byte after it are
  // kept.
  EXPECT_EQ(Json(std::string("a\0b", 3)).ToString(), std::string("a\0b", 3));
}

TEST(Json, PrettyText) {
  Json json;
  json.AddObject("k", Json(1));
  // The pretty form indents by two spaces and puts no space after the colon, unlike the text from
  // ToJsonString.
  EXPECT_EQ(json.ToPrettyString(), "{\n  \"k\":1\n}");
  EXPECT_EQ(Json(nullptr).ToPrettyString(), "null");
}

// Answers to other programs are well-formed UTF-8 whatever bytes a name holds: each maximal
// ill-formed part becomes one U+FFFD, the rest stays as it is, and a strict parser takes the text.
TEST(Json, Utf8TextReplacesIllFormedBytes) {
  // The three UTF-8 bytes of U+FFFD. The number of replacements follows from how far a sequence
  // was valid: E2 82 is a proper beginning of three bytes, so when cut off it gives one mark. ED
  // A0 80 gives three, because A0 may not follow ED and each byte then stands alone. In the
  // Latin-1 row the literal is split so that the "e" isn't read as part of the hex escape.
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    const char* pszName;
    std::string str_in;
    std::string str_out;
  } cases[] = {
      {"plain", "a/b.txt", "a/b.txt"},
      {"well-formed", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"stray bytes", "a\xFF\xFE.txt", "a" + kBad + kBad + ".txt"},
      {"Latin-1 name", "Gr\xFC\xDF" "e", "Gr" + kBad + kBad + "e"},
      {"cut at the end", "x\xC3", "x" + kBad},
      {"cut inside", "\xE2\x82x", kBad + "x"},
      {"overlong", "\xC0\xAF", kBad + kBad},
      {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"control bytes", std::string("a\x01\x00b", 4), std::string("a\x01\x00b", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Json json;
    json.AddObject("info", Json(c.str_in));
    std::string str_text = json.ToUtf8JsonString();
    // The strict parser stands in for another program: it must accept the text, and the value it
    // reads must hold the replacement marks and not the raw bytes.
    Json parsed = testenv::ParseStrictJson(str_text);
    ASSERT_TRUE(parsed) << str_text;
    EXPECT_EQ(parsed["info"].ToString(), c.str_out);
    // Well-formed text is the plain text.
    if (c.str_in == c.str_out) {
      // For a name that needs no repair, the UTF-8 form must not differ from the plain form in a
      // single byte.
      EXPECT_EQ(str_text, json.ToJsonString());
    }
  }
  EXPECT_EQ(Json(nullptr).ToUtf8JsonString(), "null");
}

TEST(Json, ParseReplacesTheValue) {
  Json json;
  // The address is compared to show that Parse returns the object itself and not a copy.
  EXPECT_EQ(&json.Parse("{\"a\":[1]}"), &json);
  EXPECT_EQ(json.Get("a")[0].ToInt(), 1);

  // The word null, and bad text on a Json that held an object: both leave it null.
  for (const char* psz_text : {"null", "{\"a\":", ""}) {
    SCOPED_TRACE(psz_text);
    Json held;
    // Gives the Json an old value, so that the check for null below proves that a failed Parse
    // drops it and doesn't leave outdated data behind.
    held.AddObject("old", Json(1));
    std::string str_log;
    // The word null is valid JSON but fails here, because json_tokener_parse returns a null
    // pointer for it just as it does for bad text. ParseString, tested next, accepts it.
    EXPECT_EQ(ThrownMessage([&] { held.Parse(psz_text); }, &str_log),
              "json_tokener_parse error.");
    EXPECT_FALSE(held);
    std::string str_line =
        "]->\tParse error <text, " + std::to_string(strlen(psz_text)) + " bytes>\n";
    EXPECT_LT(Pos(str_log, str_line), Pos(str_log, "]->\tThrow json_tokener_parse error.\n"))
        << str_log;
  }
}

TEST(Json, ParseString) {
  // ParseString can tell a parsed null from an error, so this gives a null Json without an
  // exception. A caller that may receive null should use it and not Parse.
  EXPECT_FALSE(Json::ParseString("null"));
  EXPECT_EQ(Json::ParseString(" [true] ").ToJsonString(), "[ true ]");
  // An object cut short, an empty text, a missing comma and an incomplete word all count as
  // errors. The log gives just the length of the text.
  for (const char* psz_text : {"{\"a\":", "", "[1 2]", "tru"}) {
    SCOPED_TRACE(psz_text);
    std::string str_log;
    EXPECT_EQ(ThrownMessage([&] { Json::ParseString(psz_text); }, &str_log),
              "json_tokener_parse_verbose error.");
    EXPECT_NE(Pos(str_log, "]->\tParse error <text, " + std::to_string(strlen(psz_text)) +
                               " bytes>\n"),
              std::string::npos)
        << str_log;
  }
}

TEST(Json, ParseFromFile) {
  TempDir dir;
  // Larger than one read chunk.
  std::string str_big = "[\"" + std::string(10000, 'x') + "\"]";
  testenv::WriteFile(dir / "big.json", str_big);
  EXPECT_EQ(Json::ParseFromFile(dir / "big.json")[0].ToString().size(), 10000u);

  testenv::WriteFile(dir / "bad.json", "{\"a\":");
  EXPECT_EQ(ThrownMessage([&] { Json::ParseFromFile(dir / "bad.json"); }),
            "json_tokener_parse_verbose error.");

  // The two cases fail at different steps. A missing file can't be opened, and the log names its
  // path; a folder can be opened for reading, but the read itself then fails with EISDIR.
  struct Case {
    const char* name;
    std::string path;
    int code;
    std::string first_line;
  } cases[] = {
      {"missing file", dir / "none.json", ENOENT,
       "]->\tJson::ParseFromFile error " + (dir / "none.json") + "\n"},
      {"folder", dir.path(), EISDIR, "]->\tJson::ParseFromFile error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture cap;
    try {
      Json::ParseFromFile(c.path);
      // Records the failure without leaving the loop, so the other case still runs.
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code);
    }
    std::string str_log = cap.Take();
    std::string str_throw = std::string("]->\tThrow ") + strerror(c.code) + "\n";
    // Both lines are needed in order: what was being done first, then the exception with the
    // system's text for the error code.
    ASSERT_NE(Pos(str_log, c.first_line), std::string::npos) << str_log;
    EXPECT_LT(Pos(str_log, c.first_line), Pos(str_log, str_throw)) << str_log;
  }
}

TEST(Json, ToFile) {
  TempDir dir;
  // The old content, 109 bytes, is longer than the new. If ToFile didn't truncate the file, "left
  // over" would still stand at its end.
  testenv::WriteFile(dir / "out.json", std::string(100, ' ') + "left over");
  Json json;
  json.AddObject("a", Json(1)).AddObject("b", Json::ParseString("[true]"));
  json.ToFile(dir / "out.json");
  // By default the file is written without any spaces, so it differs from ToJsonString as text.
  // The next check therefore parses it back and compares the values.
  EXPECT_EQ(testenv::ReadFile(dir / "out.json"), "{\"a\":1,\"b\":[true]}");
  EXPECT_EQ(Json::ParseFromFile(dir / "out.json").ToJsonString(), json.ToJsonString());

  json.ToFile(dir / "pretty.json", JSON_C_TO_STRING_PRETTY);
  EXPECT_EQ(testenv::ReadFile(dir / "pretty.json"), json.ToPrettyString());

  try {
    // ToFile doesn't create folders: the missing one is reported as ENOENT through system_error.
    json.ToFile(dir / "no/such/dir.json");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }

  // A null Json fails as json-c's own refusal, whatever errno held before.
  errno = EPERM;
  // The handler for system_error has to come first, as it is derived from runtime_error and would
  // otherwise be caught there. The flag then shows which kind arrived: the EPERM left in errno
  // must not be reported as the cause.
  bool bSystemError = false;
  std::string str_msg;
  try {
    Json(nullptr).ToFile(dir / "null.json");
  } catch (const std::system_error&) {
    bSystemError = true;
  } catch (const std::runtime_error& e) {
    str_msg = e.what();
  }
  EXPECT_FALSE(bSystemError);
  EXPECT_EQ(str_msg, "json_object_to_file error");
}

// Credentials and token replies pass through the wrapper: no failure may log or report them.
TEST(Json, FailuresNeverRevealContent) {
  const std::string str_secret = "ya29.SECRET-refresh-token";
  Json creds;
  creds.AddObject("refresh_token", Json(str_secret));
  Json token(str_secret);
  // The trailing comma leaves the object unfinished, so parsing fails only after the parser has
  // already read the token.
  std::string str_bad_text = "{\"access_token\":\"" + str_secret + "\",";
  TempDir dir;
  testenv::WriteFile(dir / "auth.json", str_bad_text);

  // Each row makes one method fail on a value that holds the token, and must_show is the harmless
  // description expected in its place. For Get, the name of the key asked for may appear, since it
  // comes from the caller and not from the value.
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string must_show;  // what names the value instead
  } cases[] = {
      {"Get", [&] { creds.Get("access_token"); }, "has no key 'access_token'"},
      {"ToString", [&] { creds.ToString(); }, "<object, "},
      {"ToBoolean", [&] { token.ToBoolean(); }, "<string, "},
      {"GetArrayIndex", [&] { creds.GetArrayIndex(0); }, "<object, "},
      {"operator[] int", [&] { creds[0]; }, "<object, "},
      {"GetArraySize", [&] { token.GetArraySize(); }, "<string, "},
      {"GetObjectSize", [&] { token.GetObjectSize(); }, "<string, "},
      {"ArrayAdd", [&] { creds.ArrayAdd(Json(1)); }, "<object, "},
      {"AddObject", [&] { token.AddObject("k", Json(1)); }, "<string, "},
      {"Parse", [&] { Json().Parse(str_bad_text); }, "<text, "},
      {"ParseString", [&] { Json::ParseString(str_bad_text); }, "<text, "},
      {"ParseFromFile", [&] { Json::ParseFromFile(dir / "auth.json"); }, "<text, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string str_log;
    std::string str_msg = ThrownMessage(c.fn, &str_log);
    // An empty message would mean that nothing was thrown, and the searches below would then pass
    // without having tested anything.
    EXPECT_FALSE(str_msg.empty());
    EXPECT_EQ(str_msg.find("SECRET"), std::string::npos) << str_msg;
    // Message and log are searched separately, for a part of the token, so that a shortened or
    // quoted form of it is found too.
    EXPECT_EQ(str_log.find("SECRET"), std::string::npos) << str_log;
    EXPECT_NE(str_log.find(c.must_show), std::string::npos) << str_log;
  }
}
