#pragma once
// This kernel has no device-mapper. bind_dmsetup() binds the stand-in tests/bed/dmsetup over
// "/sbin/dmsetup" for the rest of the sandbox's life: "create NAME TABLEFILE" builds the linear
// view that the table describes as a read-only loop device linked at "/dev/mapper/NAME",
// "remove NAME" undoes it, and a table it cannot honour fails as dmsetup would.

#include <string>

namespace bed {

// Binds the stand-in and returns the path of its script, which a test's own wrapper may call.
std::string bind_dmsetup();

}  // namespace bed
