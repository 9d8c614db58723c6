#pragma once
// The TPM software stack writes its own messages to standard error, a dozen lines when no TPM
// answers. In the initramfs standard error is the console next to the splash, so while a
// QuietTssLog lives the stack's logging is off -- unless the user set TSS2_LOG, which then
// stands. The stack reads that variable when it first logs, so a guard must live across every
// call into it. The quieting value lives in our environment only as long as the guard: the
// tpm2-tools that run afterwards see the environment the user gave and keep their own output.
class QuietTssLog {
public:
    QuietTssLog();
    ~QuietTssLog();
    QuietTssLog(const QuietTssLog&) = delete;
    QuietTssLog& operator=(const QuietTssLog&) = delete;

private:
    bool set_ = false;
};
