#pragma once
// What the fuzz harnesses share: their input as text, split into parts; a private mount
// namespace for code that reads or writes fixed paths; a logger that keeps the lines of one run;
// and a file that holds the input and can be named by a path.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace fuzz {

// An answer that breaks a rule: report it and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}
inline void check(bool ok, const char* what, const std::string& detail = "") {
    if (!ok) {
        fail(what, detail);
    }
}

inline std::string as_text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at NUL bytes into exactly count parts: missing parts are empty, and the last part
// keeps whatever follows (NUL bytes included). The seed corpora are written in this layout.
inline std::vector<std::string> split_parts(const std::string& input, std::size_t count) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < count) {
        const std::size_t nul = input.find('\0', start);
        if (nul == std::string::npos) {
            break;
        }
        parts.push_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    parts.push_back(start <= input.size() ? input.substr(start) : "");
    parts.resize(count);
    return parts;
}

// The lines of a text as a line-by-line reader sees them: split at each line feed, with no
// empty last line after a final line feed.
inline std::vector<std::string> lines_of(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The words of a line, split at white space as a stream reads them.
inline std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line + " ") {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// The text up to its first line feed.
inline std::string first_line(const std::string& content) {
    return content.substr(0, content.find('\n'));
}

// Makes the calling process's mounts private and lays fresh, empty tmpfs over each directory,
// so that code with fixed paths ("/tmp/...", "/boot/...", "/etc/...") reads and writes only
// there. The host never sees these mounts. Needs root; a harness that cannot have its namespace
// ends (a skip, see below) instead of touching the real paths. The fuzzer's own paths (its
// corpus, artifact and working directories, given as absolute arguments) may lie under a covered
// directory, e.g. a checkout under /tmp: the top folder that holds each is bound back over the
// fresh tmpfs.
inline void private_mounts(const std::vector<std::string>& dirs, int argc, char** argv) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // As with the test sandbox: without root the run is skipped (77 for CTest), except
        // under CI, where every test must run.
        std::fprintf(stderr, "fuzz: a private mount namespace needs root\n");
        const char* ci = std::getenv("CI");
        std::_Exit(ci != nullptr && std::string(ci) == "true" ? 1 : 77);
    }
    std::vector<std::string> used;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t slash = arg.find('/');
        if (slash != std::string::npos && (slash == 0 || arg[slash - 1] == '=')) {
            used.push_back(arg.substr(slash));
        }
    }
    if (char* cwd = getcwd(nullptr, 0)) {
        used.emplace_back(cwd);
        std::free(cwd);
    }
    for (const std::string& dir : dirs) {
        std::vector<std::pair<std::string, int>> kept;  // a top folder under dir, and its original
        for (const std::string& path : used) {
            if (path.rfind(dir + "/", 0) != 0) {
                continue;
            }
            const std::string top = dir + "/" + path.substr(dir.size() + 1, path.find('/', dir.size() + 1) - dir.size() - 1);
            bool seen = false;
            for (const auto& k : kept) {
                seen = seen || k.first == top;
            }
            const int fd = seen ? -1 : open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                kept.emplace_back(top, fd);
            }
        }
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0) {
            fail("tmpfs over", dir);
        }
        for (const auto& [top, fd] : kept) {
            const std::string original = "/proc/self/fd/" + std::to_string(fd);
            if (mkdir(top.c_str(), 0755) != 0 || mount(original.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                fail("bind back", top);
            }
            close(fd);
        }
    }
}

// Keeps the log lines of the current run (text only), in place of the default logger.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

inline std::shared_ptr<LineSink> capture_log() {
    auto sink = std::make_shared<LineSink>();
    auto logger = std::make_shared<spdlog::logger>("brix-crypt", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    return sink;
}

inline bool logged(const LineSink& sink, const std::string& text) {
    for (const std::string& line : sink.lines) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

// An anonymous in-memory file holding content, reachable by path through /proc/self/fd.
class MemFile {
public:
    explicit MemFile(const std::string& content) : fd_(memfd_create("fuzz", MFD_CLOEXEC)) {
        check(fd_ >= 0, "memfd_create");
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = write(fd_, content.data() + done, content.size() - done);
            check(n > 0, "write memfd");
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemFile() { close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// Writes content to path (in a private tmpfs), or removes path when present is false.
inline void put_file(const std::string& path, const std::string& content, bool present = true) {
    unlink(path.c_str());
    if (!present) {
        return;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "create", path);
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    check(std::fclose(file) == 0 && written, "write", path);
}

inline std::string read_whole(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        content.append(buffer, n);
    }
    std::fclose(file);
    return content;
}

inline bool all_of_class(const std::string& text, bool (*allowed)(char)) {
    for (const char c : text) {
        if (!allowed(c)) {
            return false;
        }
    }
    return true;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alg_char(char c) { return is_alnum(c) || c == '_'; }

}  // namespace fuzz
