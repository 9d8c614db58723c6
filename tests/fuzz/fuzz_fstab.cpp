// The fstab lookup: any fstab content and mount point. The answer is the resolved device of the
// first line that holds no '#', has at least six words and names the mount point as its second
// word; "" when there is none.
#include <cstdint>
#include <string>
#include <vector>

#include "block_device.h"
#include "fstab.h"
#include "fuzz_support.h"

namespace {

std::string expected_device(const std::string& content, const std::string& mount_point) {
    for (const std::string& line : fuzz::lines_of(content)) {
        if (line.find('#') != std::string::npos) {
            continue;
        }
        const std::vector<std::string> words = fuzz::words_of(line);
        if (words.size() >= 6 && words[1] == mount_point) {
            return resolve_device_path(words[0]);
        }
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The mount point to look for, then the fstab content; an empty mount point means "/boot".
    const std::vector<std::string> parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
    const std::string mount_point = parts[0].empty() ? "/boot" : parts[0];
    const auto log = fuzz::capture_log();
    const fuzz::MemFile fstab(parts[1]);
    const std::string device = find_fstab_device(mount_point, fstab.path());
    fuzz::check(device == expected_device(parts[1], mount_point), "fstab device", device);
    return 0;
}
