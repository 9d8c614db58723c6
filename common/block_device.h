#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "partitions.h"

// The blkid tag that names a device's content type ("ext4", "crypto_LUKS", ...).
inline constexpr const char* TYPE_TAG = "TYPE";
inline constexpr const char* LABEL_TAG = "LABEL";

std::vector<PartitionEntry> read_proc_partitions();
std::string resolve_device_path(const std::string& spec);
std::string get_mapped_device(const std::string& volume);
std::uint64_t get_device_size(const std::string& device);
std::string get_blkid_tag(const std::string& device, const std::string& tag);

std::vector<std::string> list_partition_names();
std::string find_parent_disk(const std::string& partition);
std::string get_partition_table_uuid(const std::string& device);
std::string find_device_by_label(const std::string& label);
