#pragma once
// A file read whole with plain reads, retried on EINTR.
#include <string>

#include "lk/expected.h"

namespace base {

// Whether a link in the file's place is followed or refused (a planted link must not be read).
enum class Links { follow, refuse };

struct ReadFailure {
    int error = 0;        // errno
    bool opened = false;  // false: the open failed; true: a read did
};

lk::Expected<std::string, ReadFailure> read_whole_file(const std::string& path, Links links);

}  // namespace base
