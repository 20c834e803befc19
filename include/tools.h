// The shared tools module: log line and throw helpers, path/time/user helpers, transfer media and
// bandwidth limiter. Compiled into all three programs; free of the platform layer.
#pragma once

#include "tools/log.h"
#include "tools/helpers.h"
#include "tools/file_media.h"
