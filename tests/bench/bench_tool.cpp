// The pieces of brix-crypt that scripts/bench measures, each as a command of its own:
//   bench_tool md5 DEVICE N        prints the fingerprint of the first N bytes
//   bench_tool copy-back DEVICE    the roll-back's copy of the last 16 MiB to the front; prints
//                                  the seconds the copy took (the driver makes it in a running
//                                  process: this tool's own start is no part of it)
//   bench_tool md5-speed DEVICE N  the fingerprint function alone against MD5 over memory, in
//                                  MB/s of this thread's CPU time: medians of alternating calls
//   bench_tool luks-status DEVICE  prints the reencryption status that the device's LUKS2
//                                  metadata gives (for the peak memory of the status reader)
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/md5.h>
#include <spdlog/spdlog.h>

#include "block_device.h"
#include "encrypt_backup.h"
#include "luks_status.h"

namespace {

constexpr int SPEED_ROUNDS = 9;

// CPU time of the calling thread, system time included: on a shared machine wall time measures
// the neighbours as much as the code.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int md5_speed(const std::string& device, std::uint64_t n) {
    // The same library calls over bytes already in memory: the machine's single-core MD5 speed.
    std::vector<unsigned char> bytes(n, 0x5a);
    unsigned char digest[MD5_DIGEST_LENGTH];
    md5_of_device_prefix(device, n);  // the device's pages into the cache, as for md5sum
    std::vector<double> memory;
    std::vector<double> function;
    bool ok = true;
    // Alternating, so that both see the same machine.
    for (int i = 0; i < SPEED_ROUNDS; ++i) {
        double start = thread_seconds();
        MD5_CTX context;
        MD5_Init(&context);
        MD5_Update(&context, bytes.data(), bytes.size());
        MD5_Final(digest, &context);
        memory.push_back(thread_seconds() - start);
        start = thread_seconds();
        ok = ok && !md5_of_device_prefix(device, n).empty();
        function.push_back(thread_seconds() - start);
    }
    if (!ok) {
        std::fprintf(stderr, "md5-speed: the fingerprint failed\n");
        return 1;
    }
    const double mb = static_cast<double>(n) / 1e6;
    std::printf("%.1f %.1f\n", mb / median(function), mb / median(memory));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "md5") {
        const std::string md5 = md5_of_device_prefix(args[1], std::stoull(args[2]));
        std::printf("%s\n", md5.c_str());
        return md5.empty() ? 1 : 0;
    }
    if (args.size() == 2 && args[0] == "copy-back") {
        EncryptBackup backup(args[1]);
        const auto start = std::chrono::steady_clock::now();
        const bool restored = backup.restore_fs_header();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.9f\n", took.count());
        return restored ? 0 : 1;
    }
    if (args.size() == 2 && args[0] == "luks-status") {
        std::printf("%d\n", static_cast<int>(get_luks_reencrypt_status(args[1])));
        return 0;
    }
    if (args.size() == 3 && args[0] == "md5-speed") {
        return md5_speed(args[1], std::stoull(args[2]));
    }
    std::fprintf(stderr, "usage: bench_tool md5 DEVICE N | copy-back DEVICE | md5-speed DEVICE N | luks-status DEVICE\n");
    return 2;
}
