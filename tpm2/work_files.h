#pragma once
// The work files through which the tpm2-tools steps of the sealing and the unsealing hand state
// to each other, and the session options both give the tools. The files have fixed names in
// /tmp, so only one sealing, unsealing or token decode runs at a time. The blob files that a
// token is decoded into (and that the sealing writes under the same names) are the token's own.

#include <initializer_list>
#include <string>
#include <vector>

#include "policy.h"

inline constexpr const char* SECRET_FILE = "/tmp/secret.dat";
inline constexpr const char* SESSION_FILE = "/tmp/session.dat";
inline constexpr const char* PCR_VALUES_FILE = "/tmp/pcr_val.bin";
inline constexpr const char* POLICY_FILE = "/tmp/policy.dat";
inline constexpr const char* PRIMARY_CONTEXT_FILE = "/tmp/primary.ctx";
inline constexpr const char* KEY_NAME_FILE = "/tmp/key.name";
// The loaded key's context: the sealing keeps it under this name whichever algorithm the key uses.
inline constexpr const char* SEALING_KEY_CONTEXT_FILE = "/tmp/aes.ctx";
inline constexpr const char* UNSEALING_KEY_CONTEXT_FILE = "/tmp/key.ctx";
inline constexpr const char* CIPHERTEXT_FILE = "/tmp/cipher.out";

// The policy's session algorithms, each only when given (empty means the tools' default), then
// the file the session is saved in: "-G" key_alg, "-g" hash_alg, "-S" SESSION_FILE.
std::vector<std::string> session_options(const Tpm2Policy& policy);

// The authorisation through the saved policy session, with the PIN joined by '+' when there is one.
std::string session_authorisation(const std::string& pin);

// The tools open their output files following links, and /tmp is world-writable: whatever stands
// at a path that a step only writes goes before the step runs, so a link planted in advance
// never carries a tool's output elsewhere. A file that a step reads (the saved session that the
// policy commands update) is our own from an earlier step and is not passed here. False when an
// entry cannot be removed.
bool clear_work_files(std::initializer_list<const char*> paths);
