// JSON helpers over json-c: parse, build, query and write simple values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "platform_internal.h"
#include "tools/file_replace.h"

// Wraps json-c so that a null or wrongly typed argument comes back as a null pointer or -EINVAL.
// Text or a file becomes a tree of values; the add functions grow it, the find, child and get
// functions look into it, and Json_To_File or Json_To_String turns it back into text. Ownership
// runs one way: a value handed to an add function belongs to the container on success and is
// released on failure, so the caller lets go of it either way. What the query functions return is
// borrowed from the tree, and only the root goes to Json_Free.
json_object* Json_From_File(const char* pszPath) {
  if (pszPath == nullptr) return nullptr;
  return json_object_from_file(pszPath);
}

json_object* Json_From_String(const char* pszText) {
  if (pszText == nullptr) return nullptr;
  json_tokener* pTok = json_tokener_new();
  if (pTok == nullptr) return nullptr;
  json_object* pJson = json_tokener_parse_ex(pTok, pszText, static_cast<int>(strlen(pszText)));
  bool bOk = json_tokener_get_error(pTok) == json_tokener_success;
  // Text after the value (other than blanks) makes the input bad, as a file's would.
  if (bOk) {
    // The parser stops at the end of the first value, so the rest is checked here. For "{} x"
    // parsing ends at offset 2, the blank passes and the "x" turns the result into a failure.
    for (const char* p = pszText + json_tokener_get_parse_end(pTok); *p != '\0'; ++p) {
      if (!isspace(static_cast<unsigned char>(*p))) bOk = false;
    }
  }
  json_tokener_free(pTok);
  if (!bOk) {
    // A complete value may already exist when only the text after it was bad, so it has to be
    // released here.
    json_object_put(pJson);
    return nullptr;
  }
  return pJson;
}

int Json_To_File(const char* pszPath, json_object* pJson) {
  if (pszPath == nullptr || pJson == nullptr) return -EINVAL;
  // The text lives in a buffer owned by pJson: it is not freed here and must be used before pJson
  // is printed again or released.
  const char* pszText = json_object_to_json_string_ext(pJson, JSON_C_TO_STRING_PRETTY);
  if (pszText == nullptr) return -ENOMEM;
  std::string str_real;
  // Links are resolved first, so that a linked file is replaced at its target and the link stays
  // in place.
  int iRet = platform_detail::Resolve_Update_Path(pszPath, &str_real);
  if (iRet != 0) return iRet;
  ReplaceOptions options;
  options.mode = 0644;
  // The replacement keeps the old file's mode, and its owner where this process may set it.
  options.bKeepOwnerAndMode = true;
  options.bSync = true;
  return Replace_File(str_real, std::string(pszText) + "\n", options);
}

char* Json_To_String(json_object* pJson) {
  if (pJson == nullptr) return nullptr;
  // json-c keeps the printed text inside pJson; the copy outlives it and is the caller's to free.
  return strdup(json_object_to_json_string(pJson));
}

void Json_Free(json_object* pJson) { json_object_put(pJson); }

json_object* Json_Dict_Init() { return json_object_new_object(); }

json_object* Json_List_Init() { return json_object_new_array(); }

namespace {

// Adds pValue (owned) under the key; releases it when it cannot be added.
int Dict_Add(json_object* pDict, const char* pszKey, json_object* pValue) {
  if (pDict == nullptr || pszKey == nullptr || !json_object_is_type(pDict, json_type_object)) {
    json_object_put(pValue);
    return -EINVAL;
  }
  // json-c takes over the reference only when the add succeeds, hence the release in the failure
  // branch. A key that is already present gets the new value, and its old one is released.
  if (json_object_object_add(pDict, pszKey, pValue) != 0) {
    json_object_put(pValue);
    return -ENOMEM;
  }
  return 0;
}

// Appends pValue under the same ownership rule as Dict_Add: it is consumed whether or not the call
// succeeds.
int List_Add(json_object* pList, json_object* pValue) {
  if (pList == nullptr || !json_object_is_type(pList, json_type_array)) {
    json_object_put(pValue);
    return -EINVAL;
  }
  if (json_object_array_add(pList, pValue) != 0) {
    json_object_put(pValue);
    return -ENOMEM;
  }
  return 0;
}

}  // namespace

int Json_Dict_Add_Bool(json_object* pDict, const char* pszKey, bool bValue) {
  return Dict_Add(pDict, pszKey, json_object_new_boolean(bValue));
}

int Json_Dict_Add_Int(json_object* pDict, const char* pszKey, int64_t llValue) {
  return Dict_Add(pDict, pszKey, json_object_new_int64(llValue));
}

int Json_Dict_Add_Str(json_object* pDict, const char* pszKey, const char* pszValue) {
  if (pszValue == nullptr) return -EINVAL;
  return Dict_Add(pDict, pszKey, json_object_new_string(pszValue));
}

int Json_Dict_Add_Dict(json_object* pDict, const char* pszKey, json_object* pChild) {
  if (pChild == nullptr || !json_object_is_type(pChild, json_type_object)) {
    // The refused child is released too, so that a caller need not tell this failure from one
    // inside Dict_Add.
    json_object_put(pChild);
    return -EINVAL;
  }
  return Dict_Add(pDict, pszKey, pChild);
}

int Json_Dict_Add_List(json_object* pDict, const char* pszKey, json_object* pChild) {
  if (pChild == nullptr || !json_object_is_type(pChild, json_type_array)) {
    json_object_put(pChild);
    return -EINVAL;
  }
  return Dict_Add(pDict, pszKey, pChild);
}

json_object* Json_Dict_Find_List(json_object* pDict, const char* pszKey) {
  if (pDict == nullptr || pszKey == nullptr) return nullptr;
  json_object* pValue = nullptr;
  // The value found is borrowed from pDict: it must not be released, and it dies when the key is
  // replaced or the dictionary is freed.
  if (!json_object_object_get_ex(pDict, pszKey, &pValue)) return nullptr;
  return json_object_is_type(pValue, json_type_array) ? pValue : nullptr;
}

int Json_List_Size(json_object* pList) {
  // The negative result for a null or non-array value lets callers loop from 0 up to the size
  // without a check of their own, as the loop then runs zero times.
  if (pList == nullptr || !json_object_is_type(pList, json_type_array)) return -EINVAL;
  return static_cast<int>(json_object_array_length(pList));
}

json_object* Json_List_Child(json_object* pList, int iIndex) {
  // This one comparison also covers a value that is no list: its size is -EINVAL, which is below
  // every index that passed the first test.
  if (iIndex < 0 || Json_List_Size(pList) <= iIndex) return nullptr;
  return json_object_array_get_idx(pList, static_cast<size_t>(iIndex));
}

int Json_List_Add_Str(json_object* pList, const char* pszValue) {
  if (pszValue == nullptr) return -EINVAL;
  return List_Add(pList, json_object_new_string(pszValue));
}

int Json_List_Add_Dict(json_object* pList, json_object* pChild) {
  if (pChild == nullptr || !json_object_is_type(pChild, json_type_object)) {
    json_object_put(pChild);
    return -EINVAL;
  }
  return List_Add(pList, pChild);
}

const char* Json_Get_String(json_object* pJson) {
  // json-c would render other types as text, so the type check keeps a number or an object from
  // passing as a string. The pointer returned belongs to pJson.
  if (pJson == nullptr || !json_object_is_type(pJson, json_type_string)) return nullptr;
  return json_object_get_string(pJson);
}
