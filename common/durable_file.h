#pragma once
// Files on the boot partition that a power cut must leave whole: the old content or the new one,
// never an empty or torn file. Path-based, over the safe writes of sys/safe_file.h.

#include <string>

// The name beside path that the new content is written to before it replaces path.
std::string replacement_path(const std::string& path);

// Makes a directory's entries durable (fsync of the directory itself). False when it cannot.
bool sync_directory(const std::string& path);

enum class Replaced {
    done,         // path holds the new content, on the disk with the directory entry that names it
    not_created,  // the new file could not be made beside path: path is as it was
    not_written,  // the content did not reach the new file whole, or it could not take path's
                  // place: path is as it was, and the new file is gone
    not_durable,  // path holds the new content, but its directory could not be synced
};

// Writes content to a new file beside path (replacement_path: whatever stood there is removed,
// nothing is written through a link), syncs it, then renames it over path and syncs the directory.
// A directory entry only ever names a file whose content is already on the disk.
Replaced replace_file_durably(const std::string& path, const std::string& content);
