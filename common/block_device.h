#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "partitions.h"

// The blkid tag that names a device's content type ("ext4", "crypto_LUKS", ...).
inline constexpr const char* TYPE_TAG = "TYPE";
inline constexpr const char* LABEL_TAG = "LABEL";

// Device sizes and offsets are unsigned 64-bit counts; every seek must be able to carry them.
static_assert(sizeof(off_t) >= 8, "a 64-bit off_t is needed for device offsets");

std::vector<PartitionEntry> read_proc_partitions();
std::string resolve_device_path(const std::string& spec);
std::string get_mapped_device(const std::string& volume);
std::uint64_t get_device_size(const std::string& device);
std::string get_blkid_tag(const std::string& device, const std::string& tag);
// True when the device holds a file system whose plain form can be shrunk and encrypted in place.
bool is_supported_filesystem(const std::string& device);
// The MD5 of the first n bytes of a device or file, in lower-case hex; "" (logged) when it holds
// fewer or cannot be read.
std::string md5_of_device_prefix(const std::string& path, std::uint64_t n);

std::vector<std::string> list_partition_names();
std::string find_parent_disk(const std::string& partition);
std::string get_partition_table_uuid(const std::string& device);
std::string find_device_by_label(const std::string& label);
