#pragma once
#include <string>

#include "../result.h"

namespace korvelle::upload {

// A random version 4 UUID, lower-case hyphenated (36 characters).
Result<std::string> new_uuid_v4();

}  // namespace korvelle::upload
