// Owners for what C libraries hand out: text allocated with malloc (the platform layer's
// answers, realpath, strdup) and json-c objects, of which the owner holds one reference.
#pragma once

#include <json-c/json.h>

#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
// Text from malloc, freed with free().
using CText = std::unique_ptr<char, FreeDeleter>;

struct JsonDeleter {
  void operator()(json_object* p) const { json_object_put(p); }
};
// One reference to a json-c object, put when the owner goes.
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;
