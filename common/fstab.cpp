/*
 * Looks up fstab entries in both directions: from a mount point to its entry's resolved device,
 * and from a device to the mount point of the entry whose device reports the same blkid UUID. Both
 * read the file line by line through parse_fstab_entry, take the first match, and return an empty
 * string when the file cannot be opened or nothing matches.
 */
#include "fstab.h"

#include <sstream>

#include <spdlog/spdlog.h>

#include "block_device.h"
#include "fd_stream.h"

namespace {

constexpr const char* TAG_UUID = "UUID";

constexpr const char* MSG_FSTAB_OPEN_FAILED = "failed to open {}";
constexpr const char* MSG_SOURCE_UUID = "source uuid: {}";
constexpr const char* MSG_ENTRY_UUID = "tmp uuid: {}";

}  // namespace

// Only a line that holds no '#' and yields all six fields counts as an entry, so an entry that
// ends in a comment is passed over like a commented-out one.
std::optional<FstabEntry> parse_fstab_entry(const std::string& line) {
    if (line.find('#') != std::string::npos) {
        return std::nullopt;
    }
    std::istringstream words(line);
    FstabEntry entry;
    std::string type, options, dump, pass;
    if (!(words >> entry.device >> entry.mount_point >> type >> options >> dump >> pass)) {
        return std::nullopt;
    }
    return entry;
}

std::string find_fstab_device(const std::string& mount_point, const std::string& fstab_path) {
    InputFile fstab(fstab_path);
    if (!fstab) {
        spdlog::warn(MSG_FSTAB_OPEN_FAILED, fstab_path);
        return "";
    }
    std::string line;
    while (std::getline(fstab, line)) {
        const std::optional<FstabEntry> entry = parse_fstab_entry(line);
        if (entry && entry->mount_point == mount_point) {
            return resolve_device_path(entry->device);
        }
    }
    return "";
}

std::string find_fstab_mount_point(const std::string& device, const std::string& fstab_path) {
    InputFile fstab(fstab_path);
    if (!fstab) {
        spdlog::warn(MSG_FSTAB_OPEN_FAILED, fstab_path);
        return "";
    }
    // A device without a UUID could match no entry, so the search ends here without reading a
    // line.
    const std::string source = get_blkid_tag(resolve_device_path(device), TAG_UUID);
    spdlog::info(MSG_SOURCE_UUID, source);
    if (source.empty()) {
        return "";
    }
    std::string line;
    while (std::getline(fstab, line)) {
        const std::optional<FstabEntry> entry = parse_fstab_entry(line);
        if (!entry) {
            continue;
        }
        // Entries are compared by the UUID that their resolved device reports, not by the text of
        // their device field. Because source is non-empty, an entry whose device yields no UUID
        // never matches.
        const std::string uuid = get_blkid_tag(resolve_device_path(entry->device), TAG_UUID);
        spdlog::info(MSG_ENTRY_UUID, uuid);
        if (uuid == source) {
            return entry->mount_point;
        }
    }
    return "";
}
