#pragma once
// Captures what the code under test logs through spdlog's free calls, in process: while a
// LogCapture lives, it is the default logger, and every message is kept with its level.
// Header-only, so that unit tests (which do not link the bed library) can use it too.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace bed {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;  // the message after formatting, without the line's date, name and level

    bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    const auto word = spdlog::level::to_string_view(line.level);
    return out << "[" << std::string(word.data(), word.size()) << "] " << line.text;
}

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("brix-crypt", sink_);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }

    // Each line as "level: message", e.g. "error: failed to read tpm2_algs.txt".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const LogLine& line : lines()) {
            const auto word = spdlog::level::to_string_view(line.level);
            out.push_back(std::string(word.data(), word.size()) + ": " + line.text);
        }
        return out;
    }

    // True when any line holds the text: the check that a secret never reached the log.
    bool mentions(const std::string& text) const {
        for (const LogLine& line : lines()) {
            if (line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogLine> lines() {
            std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<LogLine> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace bed
