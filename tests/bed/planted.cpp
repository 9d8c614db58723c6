/*
 * Plants hostile entries at a path before a root process writes or reads it, then checks that
 * nothing was written through them. Each plant() call rebuilds the victim and clears the dangling
 * link's target, so every entry in the lists starts from the same state. The expect_ functions
 * compare against the same constants.
 */
#include "bed/planted.h"

#include <sys/stat.h>

#include "bed/bed.h"

namespace bed {

namespace {

const std::string VICTIM = "/tmp/victim";
const std::string VICTIM_CONTENT = "precious";
const std::string THROUGH_LINK = "/tmp/made-through-link";

}  // namespace

std::vector<Plant> planted_links(const std::string& path) {
    return {
        {"link to a file", "ln -s " + VICTIM + " " + quote(path)},
        {"dangling link", "ln -s " + THROUGH_LINK + " " + quote(path)},
        {"hard link to a file", "ln " + VICTIM + " " + quote(path)},
    };
}

std::vector<Plant> planted_for_reading(const std::string& path, const std::string& other) {
    return {
        {"FIFO", "mkfifo " + quote(path)},
        {"link to another file", "ln -s " + quote(other) + " " + quote(path)},
        {"link to /dev/zero", "ln -s /dev/zero " + quote(path)},
    };
}

void plant(const std::string& path, const Plant& entry) {
    // rm -rf comes first because ln and mkfifo fail when the path already exists; each && stops
    // the command at the first step that fails.
    must("rm -rf " + quote(path) + " " + THROUGH_LINK + " && printf " + VICTIM_CONTENT + " > " + VICTIM + " && " +
         entry.command);
}

void expect_nothing_written_through_plant() {
    EXPECT_EQ(read_file(VICTIM), VICTIM_CONTENT);
    EXPECT_FALSE(exists(THROUGH_LINK));
}

void expect_plant_replaced(const std::string& path) {
    expect_nothing_written_through_plant();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // One link only: a hard link to the victim that was kept in place would count two.
    EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace bed
