/*
 * Wraps json-c's reference-counted values in a class that reports failures as exceptions. A Json
 * owns one reference through upJson, or holds a null pointer, which stands for JSON null as it
 * does in json-c. Copies and child lookups take a further reference to the same value instead of
 * cloning it, so a change made through one handle shows through the others. Text comes in through
 * the parse functions and leaves through the string and file writers; log lines about values and
 * parsed text give a kind or size, not the content.
 */
#include "json_object.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "tools/log.h"

namespace {

const char* Kind_Name(Json::JsonType type) {
  switch (type) {
    case Json::Type_String: return "string";
    case Json::Type_Integer: return "integer";
    case Json::Type_Double: return "double";
    case Json::Type_Boolean: return "boolean";
    case Json::Type_Object: return "object";
    case Json::Type_Array: return "array";
    case Json::Type_Null: return "null";
  }
  return "unknown";
}

// A text that may hold a secret is named only by its size.
std::string Describe_Text(const std::string& str_text) {
  return "<text, " + std::to_string(str_text.size()) + " bytes>";
}

// Adds a reference that the caller then owns and must release or hand on; null stays null. It is
// needed wherever json-c only lends a pointer, because the Json constructor takes over the
// reference it is given.
json_object* Share(json_object* pjson) { return pjson ? json_object_get(pjson) : nullptr; }

// Length of the well-formed UTF-8 sequence at the start of the bytes (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past U+10FFFF), or, as a
// negative number, of its longest start that could still begin one (at least 1).
int Utf8Sequence(const unsigned char* p, size_t iLeft) {
  // The first byte is read without a check, so iLeft must be at least 1.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  int iLength = 0;
  unsigned char cLow = 0x80, cHigh = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    iLength = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    iLength = 3;
    // These narrowed ranges carry the special cases: E0 followed by less than A0 would be
    // overlong, ED followed by more than 9F would be a surrogate, F0 followed by less than 90
    // would be overlong, and F4 followed by more than 8F would pass U+10FFFF.
    if (c == 0xe0) cLow = 0xa0;
    if (c == 0xed) cHigh = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    iLength = 4;
    if (c == 0xf0) cLow = 0x90;
    if (c == 0xf4) cHigh = 0x8f;
  } else {
    // Lone continuation bytes, C0, C1 and F5 to FF can begin nothing, so just this one byte is
    // rejected.
    return -1;
  }
  int iGood = 1;
  while (iGood < iLength && static_cast<size_t>(iGood) < iLeft) {
    unsigned char cNext = p[iGood];
    bool bOk = iGood == 1 ? (cNext >= cLow && cNext <= cHigh) : (cNext >= 0x80 && cNext <= 0xbf);
    if (!bOk) break;
    ++iGood;
  }
  // For E2 82 41 the third byte stops the loop with iGood at 2, giving -2. ValidUtf8 then writes
  // one U+FFFD for the two bytes and reads 41 afresh as the letter A.
  return iGood == iLength ? iLength : -iGood;
}

// The text with each maximal ill-formed part replaced by U+FFFD.
std::string ValidUtf8(const std::string& str_text) {
  std::string str_out;
  str_out.reserve(str_text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(str_text.data());
  size_t iLeft = str_text.size();
  while (iLeft > 0) {
    int iSeq = Utf8Sequence(p, iLeft);
    // The magnitude is at least 1 in both cases, so the loop always moves forward and ends.
    size_t iTake = static_cast<size_t>(iSeq < 0 ? -iSeq : iSeq);
    if (iSeq > 0) {
      str_out.append(reinterpret_cast<const char*>(p), iTake);
    } else {
      str_out += "\xEF\xBF\xBD";
    }
    p += iTake;
    iLeft -= iTake;
  }
  return str_out;
}

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* pFile) const { fclose(pFile); }
};

}  // namespace

// A default Json is an empty object ready for AddObject, not a null value.
Json::Json() : upJson(json_object_new_object(), json_object_put) {}

Json::Json(std::nullptr_t) : upJson(nullptr, json_object_put) {}

// Takes over the caller's reference without adding one. A pointer borrowed from json-c must go
// through Share first, or it would be released twice.
Json::Json(json_object* pjson) : upJson(pjson, json_object_put) {}

Json::Json(const Json& json) : upJson(Share(json.upJson.get()), json_object_put) {}

Json::Json(JsonType type) : upJson(nullptr, json_object_put) {
  if (type == Type_Object) {
    upJson.reset(json_object_new_object());
  } else if (type == Type_Array) {
    upJson.reset(json_object_new_array());
  } else {
    THROW("Constructer type. " << static_cast<int>(type));
  }
}

// The length is passed explicitly, so NUL bytes inside the text are kept; the C string constructor
// stops at the first one.
Json::Json(std::string str_value)
    : upJson(json_object_new_string_len(str_value.data(), static_cast<int>(str_value.size())),
             json_object_put) {}

// A null C string would crash json-c; it stands for no value.
Json::Json(const char* psz_value)
    : upJson(psz_value ? json_object_new_string(psz_value) : nullptr, json_object_put) {}

Json::Json(int iValue) : upJson(json_object_new_int(iValue), json_object_put) {}

Json::Json(int64_t llValue) : upJson(json_object_new_int64(llValue), json_object_put) {}

Json::Json(bool bValue) : upJson(json_object_new_boolean(bValue ? 1 : 0), json_object_put) {}

Json::Json(double dValue) : upJson(json_object_new_double(dValue), json_object_put) {}

Json& Json::operator=(const Json& json) {
  if (this != &json) {
    // Take the new reference before releasing the old: the two may be the same value.
    json_object* pNew = Share(json.upJson.get());
    upJson.reset(pNew);
  }
  return *this;
}

// Shares instead of moving, so the source keeps its value and stays usable.
Json& Json::operator=(Json&& json) { return operator=(static_cast<const Json&>(json)); }

// The lenient lookup: a null Json, a missing key and a key whose value is null all give a null
// result. Use Has to tell the last two apart, or Get to have a missing key throw.
Json Json::operator[](std::string str_key) const {
  json_object* pChild = nullptr;
  if (upJson && json_object_object_get_ex(upJson.get(), str_key.c_str(), &pChild)) {
    return Json(Share(pChild));
  }
  return Json(nullptr);
}

Json Json::Get(std::string str_key) const {
  if (!upJson) THROW("Null pointer");
  json_object* pChild = nullptr;
  if (!json_object_object_get_ex(upJson.get(), str_key.c_str(), &pChild)) {
    LOG("json: %s has no key '%s'\n", Describe().c_str(), str_key.c_str());
    THROW("Key not exist '" << str_key << "'.");
  }
  return Json(Share(pChild));
}

bool Json::Has(std::string str_key) const {
  if (!upJson) THROW("Null pointer");
  // json-c accepts a null output pointer when only the key's presence matters. A key holding JSON
  // null counts as present.
  return json_object_object_get_ex(upJson.get(), str_key.c_str(), nullptr) != 0;
}

// Lenient only about a null Json; a wrong type or an index out of range still throws, unlike the
// lookup by key.
Json Json::operator[](int iPos) const {
  if (!upJson) return Json(nullptr);
  return GetArrayIndex(iPos);
}

Json Json::GetArrayIndex(int iPos) const {
  if (!upJson) THROW("Null pointer");
  if (GetType() != Type_Array) THROW("GetArrayIndex Type error. " << Describe());
  if (iPos < 0 || iPos >= GetArraySize()) THROW("Out of range.");
  return Json(Share(json_object_array_get_idx(upJson.get(), static_cast<size_t>(iPos))));
}

std::string Json::ToString() const {
  if (GetType() != Type_String) THROW("ToString Type error. " << Describe());
  // The length is asked for separately so that a string holding NUL bytes comes back whole. A null
  // Json has already been refused by the type check.
  return std::string(json_object_get_string(upJson.get()),
                     static_cast<size_t>(json_object_get_string_len(upJson.get())));
}

bool Json::ToBoolean() const {
  if (GetType() != Type_Boolean) THROW("ToBoolean Type error. " << Describe());
  return json_object_get_boolean(upJson.get()) != 0;
}

// Unlike ToString and ToBoolean, the number getters check no type and leave conversion to json-c:
// the string "12" gives 12 and null gives 0. Values beyond int are clamped, so 3000000000 gives
// 2147483647; use ToInt64 for those.
int Json::ToInt() const { return json_object_get_int(upJson.get()); }

int64_t Json::ToInt64() const { return json_object_get_int64(upJson.get()); }

double Json::ToDouble() const { return json_object_get_double(upJson.get()); }

int Json::GetArraySize() const {
  if (!upJson) THROW("Null pointer");
  if (GetType() != Type_Array) THROW("GetArraySize Type error. " << Describe());
  return static_cast<int>(json_object_array_length(upJson.get()));
}

int Json::GetObjectSize() const {
  if (!upJson) THROW("Null pointer");
  if (GetType() != Type_Object) THROW("GetObjectSize Type error. " << Describe());
  return json_object_object_length(upJson.get());
}

Json::JsonType Json::GetType() const {
  // json-c reports a null pointer as json_type_null, so this works on a null Json and callers need
  // no check first.
  switch (json_object_get_type(upJson.get())) {
    case json_type_string: return Type_String;
    case json_type_int: return Type_Integer;
    case json_type_double: return Type_Double;
    case json_type_boolean: return Type_Boolean;
    case json_type_object: return Type_Object;
    case json_type_array: return Type_Array;
    case json_type_null: return Type_Null;
  }
  return Type_Null;
}

// Tells whether a value is held, not whether it is true: a Json holding false or 0 still converts
// to true.
Json::operator bool() const { return upJson != nullptr; }

std::string Json::ToJsonString() const {
  if (!upJson) return "null";
  // The returned buffer belongs to the json-c object; building the std::string copies it before a
  // later call can change or free it.
  return json_object_to_json_string(upJson.get());
}

std::string Json::ToJsonString(int iFlags) const {
  if (!upJson) return "null";
  return json_object_to_json_string_ext(upJson.get(), iFlags);
}

std::string Json::ToUtf8JsonString() const {
  std::string str_text = ToJsonString();
  // json-c escapes control characters but copies other bytes as they are; they stand only inside
  // strings, so the whole text can be mended at once. The common text is valid and goes as it is.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(str_text.data());
  for (size_t i = 0; i < str_text.size();) {
    int iSeq = Utf8Sequence(p + i, str_text.size() - i);
    if (iSeq < 0) return ValidUtf8(str_text);
    i += static_cast<size_t>(iSeq);
  }
  return str_text;
}

std::string Json::ToPrettyString() const {
  if (!upJson) return "null";
  return json_object_to_json_string_ext(upJson.get(), JSON_C_TO_STRING_PRETTY);
}

// The caller receives its own reference and must release it with json_object_put; the result may
// be null.
json_object* Json::GetJsonC() const { return Share(upJson.get()); }

Json& Json::AddObject(std::string str_key, const Json& json) {
  if (!upJson) THROW("Null pointer");
  // json-c asserts on a non-object and corrupts memory when assertions are off.
  if (GetType() != Type_Object) THROW("AddObject Type error. " << Describe());
  json_object* pValue = Share(json.upJson.get());
  // On success json-c takes over the reference in pValue, which is why an extra one was made; on
  // failure it is still ours and is released below. An existing key has its value replaced.
  if (json_object_object_add(upJson.get(), str_key.c_str(), pValue) != 0) {
    if (pValue) json_object_put(pValue);
    THROW("json_object_object_add error.");
  }
  return *this;
}

Json& Json::ArrayAdd(const Json& json) {
  if (!upJson) THROW("Null pointer");
  if (GetType() != Type_Array) THROW("ArrayAdd Type error. " << Describe());
  json_object* pValue = Share(json.upJson.get());
  // Ownership passes as in AddObject. A null Json is appended as a JSON null and takes up an
  // index.
  if (json_object_array_add(upJson.get(), pValue) != 0) {
    if (pValue) json_object_put(pValue);
    THROW("json_object_array_add error.");
  }
  return *this;
}

Json& Json::Parse(std::string str_json) {
  // The old value is released before the result is checked, so after a failed parse this Json is
  // null. The text "null" also yields a null pointer and is therefore refused here, while
  // ParseString accepts it.
  upJson.reset(json_tokener_parse(str_json.c_str()));
  if (!upJson) {
    LOG("Parse error %s\n", Describe_Text(str_json).c_str());
    THROW("json_tokener_parse error.");
  }
  return *this;
}

Json Json::ParseString(std::string strJson) {
  enum json_tokener_error error = json_tokener_success;
  Json json(json_tokener_parse_verbose(strJson.c_str(), &error));
  // The error code decides, not the pointer, because a null pointer is also the valid result for
  // the text "null".
  if (error != json_tokener_success) {
    LOG("Parse error %s\n", Describe_Text(strJson).c_str());
    THROW("json_tokener_parse_verbose error.");
  }
  return json;
}

Json Json::ParseFromFile(std::string strFilePath) {
  std::unique_ptr<FILE, FileCloser> upFile(fopen(strFilePath.c_str(), "r"));
  if (!upFile) {
    // The log line may itself change errno; the failure is the open's.
    int iErrno = errno;
    LOG("Json::ParseFromFile error %s\n", strFilePath.c_str());
    if (iErrno != 0) THROW_SYSTEM_MSG(iErrno, strerror(iErrno));
    THROW("ParseFromFile");
  }
  std::ostringstream oss;
  char szBuf[4096];
  size_t nRead = 0;
  while ((nRead = fread(szBuf, 1, sizeof(szBuf), upFile.get())) > 0) {
    oss.write(szBuf, static_cast<std::streamsize>(nRead));
  }
  // fread returns 0 both at the end of the file and on an error, so the stream is asked which it
  // was; the second test catches a failed write to the buffer.
  if (ferror(upFile.get()) || !oss) {
    int iErrno = errno;
    LOG("Json::ParseFromFile error\n");
    if (iErrno != 0) THROW_SYSTEM_MSG(iErrno, strerror(iErrno));
    THROW("ParseFromFile");
  }
  return ParseString(oss.str());
}

void Json::ToFile(std::string str_path) const {
  // Plain form, as json_object_to_file writes it.
  ToFile(str_path, JSON_C_TO_STRING_PLAIN);
}

void Json::ToFile(const std::string& str_path, int iFlags) const {
  // A stale errno must not turn json-c's own refusals (such as a null value) into system errors.
  errno = 0;
  if (json_object_to_file_ext(str_path.c_str(), upJson.get(), iFlags) != 0) {
    int iErrno = errno;
    if (iErrno != 0) THROW_SYSTEM_MSG(iErrno, strerror(iErrno));
    THROW("json_object_to_file error");
  }
}

// Gives the kind and the serialized size, for logs and exception texts. An object with a single
// key "a" set to 1 serializes as { "a": 1 } and gives "<object, 10 bytes>"; a null Json gives
// "<null, 4 bytes>".
std::string Json::Describe() const {
  return std::string("<") + Kind_Name(GetType()) + ", " + std::to_string(ToJsonString().size()) +
         " bytes>";
}
