#pragma once
// The reading of the kernel's partition list ("/proc/partitions") and of the device-mapper name
// that a holder entry in sysfs shows, apart from the files: whatever text the kernel (or whoever
// mounts something over these paths) puts there gets this one reading.
#include <string>
#include <vector>

// One line of the partition list as its first four words, nothing converted to a number.
struct PartitionEntry {
    std::string major;
    std::string minor;
    std::string blocks;
    std::string name;
};

// An entry for each line of the list from which four words can be read (further words are
// ignored), in line order. The kernel's header line has four words too, so it is the first entry.
std::vector<PartitionEntry> parse_partitions(const std::string& text);

// The list without its first line, whatever that line holds: the entries below the header.
std::string after_first_line(const std::string& text);

// Where sysfs shows the device-mapper name of the holder named holder_name of the device held.
std::string holder_dm_name_path(const PartitionEntry& held, const std::string& holder_name);

// True when the content of a device-mapper name file names volume: its first line, without the
// line end, equals volume byte for byte. An empty file names nothing.
bool dm_name_is(const std::string& content, const std::string& volume);
