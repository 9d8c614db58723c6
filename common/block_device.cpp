#include "block_device.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/fs.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "owned.h"
#include "safe_file.h"

namespace {

constexpr const char* PROC_PARTITIONS = "/proc/partitions";
constexpr const char* SYS_BLOCK = "/sys/block/";
constexpr const char* DEV_PREFIX = "/dev/";
constexpr const char* UUID_SPEC = "UUID=";
constexpr const char* PARTUUID_SPEC = "PARTUUID=";
constexpr const char* BY_UUID_DIR = "/dev/disk/by-uuid/";
constexpr const char* BY_PARTUUID_DIR = "/dev/disk/by-partuuid/";
constexpr const char* UDEV_BLOCK_SUBSYSTEM = "block";
constexpr const char* PART_TABLE_UUID_PROPERTY = "ID_PART_TABLE_UUID";
// libblkid's way to work without a cache file: nothing is read from or saved to one, so every
// call probes the device as it is now. A saved cache would be trusted for two seconds, and a
// device that was just reformatted would still show its old tags.
constexpr const char* BLKID_NO_CACHE_FILE = "/dev/null";

constexpr const char* MSG_OPEN_PARTITIONS_FAILED = "failed to open partition";
constexpr const char* MSG_CANNOT_OPEN = "cannot open {}";
constexpr const char* MSG_SIZE_FAILED = "failed to get size64 of {}";
constexpr const char* MSG_UDEV_INIT_FAILED = "failed to init udev";
constexpr const char* MSG_NO_SUCH_BLOCK_DEVICE = "no such block device {}";

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string without_dev_prefix(const std::string& name) {
    return starts_with(name, DEV_PREFIX) ? name.substr(std::char_traits<char>::length(DEV_PREFIX)) : name;
}

// The whole content of a small file (the partition list, a sysfs entry), or nothing when it
// cannot be opened or a read fails part way: a list cut short would pass for a whole one.
std::optional<std::string> read_small_file(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    return read_to_end(fd.get());
}

// Owners of the udev and blkid handles.
using UdevContext = CHandle<udev, udev_unref>;
using UdevDevice = CHandle<udev_device, udev_device_unref>;
using BlkidCache = CHandle<std::remove_pointer_t<blkid_cache>, blkid_put_cache>;
using BlkidTagIterator = CHandle<std::remove_pointer_t<blkid_tag_iterate>, blkid_tag_iterate_end>;

}  // namespace

std::vector<PartitionEntry> read_proc_partitions() {
    const std::optional<std::string> text = read_small_file(PROC_PARTITIONS);
    if (!text) {
        spdlog::error(MSG_OPEN_PARTITIONS_FAILED);
        return {};
    }
    return parse_partitions(*text);
}

std::string resolve_device_path(const std::string& spec) {
    if (spec.empty()) {
        return "";
    }
    std::string text = spec;
    if (starts_with(spec, UUID_SPEC)) {
        text = BY_UUID_DIR + spec.substr(std::char_traits<char>::length(UUID_SPEC));
    }
    if (starts_with(spec, PARTUUID_SPEC)) {
        text = BY_PARTUUID_DIR + spec.substr(std::char_traits<char>::length(PARTUUID_SPEC));
    }
    try {
        return std::filesystem::canonical(text).string();
    } catch (const std::exception& error) {
        // The caller goes on with the unresolved text; the library's own words say why, and
        // they name the path.
        spdlog::warn("{}", error.what());
        return text;
    }
}

std::string get_mapped_device(const std::string& volume) {
    const std::vector<PartitionEntry> entries = read_proc_partitions();
    for (const PartitionEntry& held : entries) {
        for (const PartitionEntry& holder : entries) {
            const std::optional<std::string> dm_name = read_small_file(holder_dm_name_path(held, holder.name));
            if (dm_name && dm_name_is(*dm_name, volume)) {
                return DEV_PREFIX + held.name;
            }
        }
    }
    return "";
}

std::uint64_t get_device_size(const std::string& device) {
    const UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        spdlog::error(MSG_CANNOT_OPEN, device);
        return 0;
    }
    std::uint64_t size = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
        spdlog::error(MSG_SIZE_FAILED, device);
        size = 0;
    }
    return size;
}

std::string get_blkid_tag(const std::string& device, const std::string& tag) {
    BlkidCache cache;
    const int got = blkid_get_cache(out_param(cache), BLKID_NO_CACHE_FILE);
    if (got < 0 || cache == nullptr) {
        return "";
    }
    std::string value;
    if (blkid_dev dev = blkid_get_dev(cache.get(), device.c_str(), BLKID_DEV_NORMAL)) {
        const BlkidTagIterator iter(blkid_tag_iterate_begin(dev));
        const char* type = nullptr;
        const char* tag_value = nullptr;
        while (iter != nullptr && blkid_tag_next(iter.get(), &type, &tag_value) == 0) {
            if (type != nullptr && tag == type) {
                value = tag_value == nullptr ? "" : tag_value;
                break;
            }
        }
    }
    return value;
}

std::vector<std::string> list_partition_names() {
    std::vector<std::string> names;
    const std::optional<std::string> text = read_small_file(PROC_PARTITIONS);
    if (!text) {
        return names;
    }
    for (PartitionEntry& entry : parse_partitions(after_first_line(*text))) {
        names.push_back(std::move(entry.name));
    }
    return names;
}

std::string find_parent_disk(const std::string& partition) {
    const std::string name = without_dev_prefix(partition);
    for (const std::string& disk : list_partition_names()) {
        // A disk lists its partitions as subdirectories of its sysfs directory.
        std::error_code error;
        if (std::filesystem::exists(SYS_BLOCK + disk + "/" + name, error)) {
            return DEV_PREFIX + disk;
        }
    }
    return "";
}

std::string get_partition_table_uuid(const std::string& device) {
    const std::string name = without_dev_prefix(device);
    const UdevContext context(udev_new());
    if (context == nullptr) {
        spdlog::error(MSG_UDEV_INIT_FAILED);
        return "";
    }
    const UdevDevice dev(udev_device_new_from_subsystem_sysname(context.get(), UDEV_BLOCK_SUBSYSTEM, name.c_str()));
    if (dev == nullptr) {
        spdlog::error(MSG_NO_SUCH_BLOCK_DEVICE, name);
        return "";
    }
    const char* value = udev_device_get_property_value(dev.get(), PART_TABLE_UUID_PROPERTY);
    return value == nullptr ? "" : value;
}

std::string find_device_by_label(const std::string& label) {
    const std::optional<std::string> text = read_small_file(PROC_PARTITIONS);
    if (!text) {
        return "";
    }
    // The header line takes part like any other: its "name" gives a device that does not exist.
    for (const PartitionEntry& entry : parse_partitions(*text)) {
        const std::string dev = DEV_PREFIX + entry.name;
        if (get_blkid_tag(dev, LABEL_TAG) == label) {
            return dev;
        }
    }
    return "";
}
