#pragma once
#include <string>
#include <sys/types.h>

// Writes content to path as a new file with the given mode. Whatever stands at the path (a file,
// a link planted in a world-writable directory) is removed first and the file is created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so the write never goes through an existing link or into a file
// that someone else created. False when the file could not be created or written whole.
bool replace_file(const std::string& path, const std::string& content, mode_t mode);
