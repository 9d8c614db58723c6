// main() of every system test binary: outside the sandbox it re-executes itself inside one
// (tests/bed/sandbox), so each test -- CTest runs one per process -- gets fresh namespaces.
// Listing the tests needs no sandbox and runs where it is.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (!listing && std::getenv("BED_INSIDE") == nullptr) {
        // The images go to the disk in this build tree (a directory per sandbox, removed when the
        // test ends), not to memory: many tests run side by side.
        setenv("BED_DISK", BED_BINARY_DIR "/bed-images", 0);
        std::vector<char*> args;
        std::string sandbox = std::string(BED_DIR) + "/sandbox";
        args.push_back(sandbox.data());
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            return 1;
        }
        self[n] = '\0';
        args.push_back(self);
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        execv(sandbox.c_str(), args.data());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
