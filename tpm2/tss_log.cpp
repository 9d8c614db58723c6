#include "tss_log.h"

#include <cstdlib>

namespace {

constexpr const char* TSS_LOG_VARIABLE = "TSS2_LOG";
// Every module of the stack, at the level that logs nothing.
constexpr const char* ALL_MODULES_SILENT = "all+none";

}  // namespace

QuietTssLog::QuietTssLog() {
    if (std::getenv(TSS_LOG_VARIABLE) == nullptr) {
        set_ = setenv(TSS_LOG_VARIABLE, ALL_MODULES_SILENT, 0) == 0;
    }
}

QuietTssLog::~QuietTssLog() {
    if (set_) {
        unsetenv(TSS_LOG_VARIABLE);
    }
}
