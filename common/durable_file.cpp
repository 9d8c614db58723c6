#include "durable_file.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "owned.h"
#include "safe_file.h"

namespace {

// The new content's name until it takes the place of the old: ".new" appended to the file's name.
constexpr const char* REPLACEMENT_SUFFIX = ".new";

}  // namespace

std::string replacement_path(const std::string& path) {
    return path + REPLACEMENT_SUFFIX;
}

bool sync_directory(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

Replaced replace_file_durably(const std::string& path, const std::string& content) {
    const std::string fresh = replacement_path(path);
    const WriteOutcome outcome = write_new_file(fresh, content, UMASK_DECIDES_MODE, Durability::synced);
    if (outcome == WriteOutcome::not_created) {
        return Replaced::not_created;
    }
    // Only a file whose content is on the disk may take the old one's name: a power cut then finds
    // either name pointing at whole content.
    if (outcome != WriteOutcome::written || std::rename(fresh.c_str(), path.c_str()) != 0) {
        remove_entry(fresh);
        return Replaced::not_written;
    }
    const std::string directory = std::filesystem::path(path).parent_path().string();
    return sync_directory(directory.empty() ? "." : directory) ? Replaced::done : Replaced::not_durable;
}
