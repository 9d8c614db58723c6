#pragma once
// Entries that someone could plant, in a directory open to every user, at the name of a file that
// a root process is about to write: the process must replace each with a new file and write
// nothing through it.

#include <string>
#include <vector>

namespace bed {

struct Plant {
    std::string kind;     // for the test's trace
    std::string command;  // plants it at the path
};

// A symbolic link to a file (the victim), a dangling symbolic link, and a hard link to the victim.
std::vector<Plant> planted_links(const std::string& path);

// Entries that someone could plant at the name of a file that a root process reads: a FIFO (an
// open for reading waits for a writer that never comes), a symbolic link to another file (other),
// and a symbolic link to /dev/zero (which never ends).
std::vector<Plant> planted_for_reading(const std::string& path, const std::string& other);

// Removes what stands at path and what a dangling link led to, writes the victim afresh, then
// plants.
void plant(const std::string& path, const Plant& entry);

// Nothing was written through the plant: the victim holds what it held, the dangling link led
// nowhere, and path is now a regular file of its own (one link).
void expect_plant_replaced(const std::string& path);
// The first half of expect_plant_replaced, for a file that is gone by the time it can be looked at.
void expect_nothing_written_through_plant();

}  // namespace bed
