// A path field of a client's record (remote_file.fullname,
// remote_fileinfo.name), read once from the shared block: its bytes up to
// the first zero, and never more than 260 of them, so that a field with no
// zero inside its 261 bytes is taken as the terminated path it can hold.
#pragma once

#include <string>

#include "rovad/records.h"

inline std::string record_path(const char (&field)[CCHMAXPATH]) {
    std::string text = field_text(field);
    if (text.size() > CCHMAXPATH - 1) text.resize(CCHMAXPATH - 1);
    return text;
}
