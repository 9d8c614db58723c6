#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "../bed/fd_listing.h"
#include "process.h"

// Every outcome a caller must tell apart: success, a non-zero exit, a signal death, a program
// that cannot start, and each way of routing the streams.
TEST(Process, ExitStatusIsReported) {
    const ChildResult ok = run_child({"/bin/true", {}, std::nullopt, ChildOutput::discard});
    EXPECT_TRUE(ok.succeeded());
    const ChildResult bad = run_child({"/bin/sh", {"-c", "exit 3"}, std::nullopt, ChildOutput::discard});
    EXPECT_TRUE(bad.started);
    EXPECT_TRUE(bad.exited);
    EXPECT_EQ(bad.exit_status, 3);
    EXPECT_FALSE(bad.succeeded());
}

TEST(Process, DeathBySignalIsAFailedRun) {
    const ChildResult r = run_child({"/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt, ChildOutput::discard});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(r.succeeded());
}

TEST(Process, MissingProgramIsAFailedRunWithoutException) {
    for (const char* program : {"/nonexistent/tool", "brix-no-such-tool-on-path"}) {
        const ChildResult r = run_child({program, {}, std::nullopt, ChildOutput::discard});
        EXPECT_FALSE(r.started) << program;
        EXPECT_FALSE(r.succeeded()) << program;
    }
}

TEST(Process, BareNameIsFoundAlongPath) {
    const ChildResult r = run_child({"printf", {"%s", "x"}, std::nullopt, ChildOutput::capture});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "x");
}

TEST(Process, ArgumentsPassUnchangedWithoutAShell) {
    const std::string tricky = "a \"q\" $HOME; echo no `id` *";
    const ChildResult r = run_child({"/usr/bin/printf", {"[%s]", tricky, "two words"}, std::nullopt, ChildOutput::capture});
    EXPECT_EQ(r.output, "[" + tricky + "][two words]");
}

TEST(Process, InputReachesTheChildAndIsClosed) {
    const ChildResult r = run_child({"/usr/bin/od", {"-An", "-c"}, std::string("\n"), ChildOutput::capture});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "  \\n\n");
}

TEST(Process, ChildThatIgnoresItsInputDoesNotKillUs) {
    const std::string big(1 << 20, 'x');  // more than a pipe holds
    const ChildResult r = run_child({"/bin/true", {}, big, ChildOutput::discard});
    EXPECT_TRUE(r.succeeded());
}

TEST(Process, LargeOutputIsReadWhole) {
    const ChildResult r = run_child({"/usr/bin/head", {"-c", "1000000", "/dev/zero"}, std::nullopt, ChildOutput::capture});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output.size(), 1000000u);
}

// A child holds its standard input, output and error and nothing else, whichever streams the
// request routes: no end of a pipe made for another stream, and no descriptor of ours, here one
// left open across exec as one handed down by our own caller is.
TEST(Process, ChildHoldsOnlyItsStandardDescriptors) {
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GT(inherited, 2);
    // In the test's working directory, in the build tree.
    const std::string listing = "child-fds-" + std::to_string(getpid()) + ".txt";
    const std::string list_fds = std::string(bed::FD_LISTING_COMMAND) + " > " + listing;
    for (const auto& input : {std::optional<std::string>(), std::optional<std::string>("some input\n")}) {
        for (const auto output : {ChildOutput::inherit, ChildOutput::discard, ChildOutput::capture}) {
            SCOPED_TRACE(std::string(input ? "input text" : "no input") + ", output routing " +
                         std::to_string(static_cast<int>(output)));
            unlink(listing.c_str());
            const ChildResult r = run_child({"/bin/sh", {"-c", list_fds}, input, output});
            EXPECT_TRUE(r.succeeded());
            std::ostringstream text;
            text << std::ifstream(listing).rdbuf();
            const auto fds = bed::parse_fd_listing(text.str());
            EXPECT_EQ(bed::fd_numbers(fds), "0 1 2") << bed::describe_fds(fds);
        }
    }
    unlink(listing.c_str());
    close(inherited);
}
