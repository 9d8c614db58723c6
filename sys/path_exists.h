#pragma once
#include <string>
#include <sys/stat.h>

// True when the path names something, following links. A path whose existence cannot be told
// (any error besides its absence) counts as absent.
inline bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
