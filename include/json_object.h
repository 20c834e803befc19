// Json: the one wrapper through which the system builds, reads, parses and writes JSON (Drive
// answers, the credentials file, status answers, the resume record, the web CGI's answers).
// Copies, lookups and insertions share json-c values through json-c's reference count; no
// operation copies a tree. Failed lookups and type checks log "Throw %s\n" and throw
// std::runtime_error with a fixed message.
//
// Secrets: the same wrapper carries OAuth credentials and token replies, so no failure ever logs
// or reports the content of a value or of a text. Where a failure names a value it writes
// "<KIND, N bytes>": KIND is the value's kind (string, integer, double, boolean, object, array,
// null) and N the length in bytes of its JSON text; a text that did not parse is written
// "<text, N bytes>". Keys are written as they are. For example:
//   Get("x") on an object    logs "json: <object, 42 bytes> has no key 'x'\n"
//   ToString() on 5          throws "ToString Type error. <integer, 1 bytes>"
//   Parse("{bad")            logs "Parse error <text, 4 bytes>\n"
//
// Threads: a Json and the json-c values it shares carry no lock, and json-c's reference counts
// are plain integers; one value must not be copied, changed or released by two threads at once.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Json {
 public:
  enum JsonType {
    Type_String = 0,
    Type_Integer = 1,  // 32- and 64-bit integers alike
    Type_Double = 2,
    Type_Boolean = 3,
    Type_Object = 4,
    Type_Array = 5,
    Type_Null = 6,  // a null Json: no value, or JSON null
  };

  // A new, empty JSON object (not a null Json).
  Json();
  // A null Json.
  Json(std::nullptr_t);
  // Adopts pjson without taking a reference: the caller's reference passes to this Json.
  Json(json_object* pjson);
  // Shares the other's value (one more reference); a copy of a null Json is null.
  Json(const Json& json);
  // Type_Object: an empty object; Type_Array: an empty array; any other kind throws
  // "Constructer type. " followed by the kind's number.
  Json(JsonType type);
  Json(std::string str_value);
  Json(const char* psz_value);
  Json(int iValue);
  Json(int64_t llValue);
  Json(bool bValue);
  Json(double dValue);

  // Both share the other's value and keep the source unchanged (a move does not empty it).
  Json& operator=(const Json& json);
  Json& operator=(Json&& json);

  // The member, shared; a null Json for a null or non-object value, an absent key or a member
  // whose value is JSON null. Never throws, never logs.
  Json operator[](std::string str_key) const;
  // The member, shared (null Json for a JSON null member). Throws "Null pointer" on a null Json;
  // an absent key (or a non-object) logs "json: <KIND, N bytes> has no key '<key>'\n" and throws
  // "Key not exist '<key>'.".
  Json Get(std::string str_key) const;
  // True when the object has the key, also when its value is JSON null; false on a non-object.
  // Throws "Null pointer" on a null Json.
  bool Has(std::string str_key) const;
  // The element, shared. A null Json gives a null Json; a non-array throws
  // "GetArrayIndex Type error. <KIND, N bytes>"; an index outside 0..size-1 throws "Out of range.".
  Json operator[](int iPos) const;
  // As operator[](int), but a null Json throws "Null pointer".
  Json GetArrayIndex(int iPos) const;

  // Throws "ToString Type error. <KIND, N bytes>" unless the value is a string.
  std::string ToString() const;
  // Throws "ToBoolean Type error. <KIND, N bytes>" unless the value is a boolean.
  bool ToBoolean() const;
  // json-c's conversions; never throw (a null Json gives 0).
  int ToInt() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  // Throw "Null pointer" on a null Json, "GetArraySize Type error. <KIND, N bytes>" /
  // "GetObjectSize Type error. <KIND, N bytes>" on the wrong kind.
  int GetArraySize() const;
  int GetObjectSize() const;
  // Type_Null for a null Json.
  JsonType GetType() const;
  // True when a json-c value is held.
  explicit operator bool() const;
  // json-c's plain text (no spaces or line breaks); "null" for a null Json.
  std::string ToJsonString() const;
  // ToJsonString with every byte sequence that is no well-formed UTF-8 (a NAS name may hold any
  // bytes) replaced by U+FFFD, each maximal ill-formed part by one: text that any strict JSON
  // parser takes. For answers to other programs; what is read back here keeps ToJsonString.
  std::string ToUtf8JsonString() const;
  // json-c's pretty text (JSON_C_TO_STRING_PRETTY: two-space indentation); "null" for a null Json.
  std::string ToPrettyString() const;
  // json-c's text with its formatting flags (ToFile's text with the same flags); "null" for a
  // null Json.
  std::string ToJsonString(int iFlags) const;
  // The held pointer with one new reference the caller must release; null for a null Json.
  json_object* GetJsonC() const;

  // Sets member str_key to json's value, shared (a null Json sets JSON null), replacing and
  // releasing an existing one. Throws "Null pointer" on a null Json and
  // "AddObject Type error. <KIND, N bytes>" on a non-object. Returns *this.
  Json& AddObject(std::string str_key, const Json& json);
  // Appends json's value, shared (a null Json appends JSON null). Throws "Null pointer" on a null
  // Json and "ArrayAdd Type error. <KIND, N bytes>" on a non-array. Returns *this.
  Json& ArrayAdd(const Json& json);

  // Replaces the held value with the parse of str_json, releasing the old one whether or not the
  // parse succeeds. A text that does not parse, or the word null, logs
  // "Parse error <text, N bytes>\n" and throws "json_tokener_parse error.", leaving this Json null.
  Json& Parse(std::string str_json);
  // A Json adopting the parse of strJson (the text null gives a null Json). A parse error logs
  // "Parse error <text, N bytes>\n" and throws "json_tokener_parse_verbose error.".
  static Json ParseString(std::string strJson);
  // Reads and parses a whole file. A file that cannot be opened logs
  // "Json::ParseFromFile error %s\n" with the path, a read failure logs
  // "Json::ParseFromFile error\n"; both then throw std::system_error of errno (or "ParseFromFile"
  // when errno is 0). Parse errors are those of ParseString.
  static Json ParseFromFile(std::string strFilePath);
  // Writes json-c's plain text to the path, created or truncated in place (no temporary file).
  // On failure throws std::system_error of errno, or "json_object_to_file error" when errno is 0;
  // a null Json fails the same way.
  void ToFile(std::string str_path) const;
  // As ToFile, with json-c's formatting flags (e.g. JSON_C_TO_STRING_PRETTY).
  void ToFile(const std::string& str_path, int iFlags) const;

 private:
  // "<KIND, N bytes>" for this value; see the header comment.
  std::string Describe() const;

  std::unique_ptr<json_object, int (*)(json_object*)> upJson;
};
