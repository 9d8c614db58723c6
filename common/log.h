#pragma once
// The process-wide logger "brix-crypt": spdlog's default logger, used through the free calls
// spdlog::info / spdlog::warn / spdlog::error everywhere. Each fixed text is a MSG_ constant
// near the top of the file that logs it, so that a file's messages read as one list and tests
// can find them; a text made at run time (a command line, an exception's what()) goes in "{}".

// kind 'f': "/tmp/brix-crypt-<ms since epoch>.log", created new (an entry already at that name is
// removed first, and none is written through), close-on-exec, and appended to through the
// descriptor that created it (the name is opened once); 's': plain standard output; any other
// kind installs nothing (the library's built-in logger stays the default). Whatever the kind,
// libcryptsetup's messages go to the default logger at debug level from then on, and a failure of
// the logging library itself (a line it cannot write) is dropped, never reported on standard
// error.
void init_logging(char kind);
