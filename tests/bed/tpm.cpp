#include "bed/tpm.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>


#include "bed/bed.h"

namespace bed {

namespace {

constexpr const char* LEGACY_DIR = "/etc/mirova/disk_key/";

// Work areas live on the sandbox's private /run; refuse to run anywhere else, so that a test
// started by hand on the host never touches the host's /etc or daemons.
std::string sandbox_dir(const std::string& stem) {
    static int counter = 0;
    if (std::getenv("BED_INSIDE") == nullptr) {
        throw std::runtime_error("not inside the test sandbox");
    }
    const std::string dir = "/run/bed/" + stem + "-" + std::to_string(++counter);
    must("mkdir -p " + quote(dir));
    return dir;
}

std::string bed_script(const char* name) {
    return std::string(BED_DIR) + "/" + name;
}

}  // namespace

const std::vector<std::string> UNSEAL_TOOLS = {
    "tpm2_startauthsession", "tpm2_policypcr", "tpm2_policypassword", "tpm2_createprimary",
    "tpm2_load",             "tpm2_encryptdecrypt", "tpm2_flushcontext",
};

SoftTpm::SoftTpm() {
    try {
        for (const char* tool : {"swtpm", "dbus-daemon", "tpm2-abrmd", "tpm2_startauthsession"}) {
            if (sh(std::string("command -v ") + tool + " >/dev/null").status != 0) {
                failure_ = std::string(tool) + " is not installed";
                return;
            }
        }
        dir_ = sandbox_dir("tpm");
        const Run start = sh(bed_script("soft-tpm") + " start " + quote(dir_) + " 2>&1");
        if (start.status != 0) {
            failure_ = "the software TPM did not start: " + start.out;
            return;
        }
        up_ = true;
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
}

SoftTpm::~SoftTpm() {
    if (!dir_.empty()) {
        sh(bed_script("soft-tpm") + " stop " + quote(dir_));
    }
}

UnsealRequest seal_passphrase(const SealSpec& spec, const std::string& out_dir) {
    const std::string secret_file = sandbox_dir("secret") + "/secret";
    write_file(secret_file, spec.secret);
    must("mkdir -p " + quote(out_dir));
    must(bed_script("tpm-seal") + " " + quote(out_dir) + " " + quote(spec.primary_key_alg) + " " +
         quote(spec.primary_hash_alg) + " " + quote(spec.pcr_list) + " " + quote(spec.pcr_bank) + " " +
         quote(spec.session_key_alg) + " " + quote(spec.session_hash_alg) + " " + quote(spec.pin) + " < " +
         quote(secret_file));
    UnsealRequest request;
    request.iv_file = out_dir + "/iv.bin";
    request.public_file = out_dir + "/key.pub";
    request.private_file = out_dir + "/key.priv";
    request.ciphertext_file = out_dir + "/cipher.out";
    request.primary_key_alg = spec.primary_key_alg;
    request.primary_hash_alg = spec.primary_hash_alg;
    request.pcr_list = spec.pcr_list;
    request.pcr_bank = spec.pcr_bank;
    request.session_key_alg = spec.session_key_alg;
    request.session_hash_alg = spec.session_hash_alg;
    request.pin = spec.pin;
    return request;
}

void extend_pcr(int index) {
    must("tpm2_pcrextend " + std::to_string(index) + ":sha256=" + std::string(64, 'a'));
}

std::string fresh_legacy_dir() {
    sandbox_dir("legacy");  // only inside the sandbox, whose /etc is an overlay
    must(std::string("rm -rf ") + LEGACY_DIR + " && mkdir -p " + LEGACY_DIR);
    return LEGACY_DIR;
}

StdoutCapture::StdoutCapture() : path_(sandbox_dir("stdout") + "/stdout") {
    std::cout.flush();
    std::fflush(stdout);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path_);
    }
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    take();
}

std::string StdoutCapture::take() {
    if (saved_ >= 0) {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    return read_file(path_);
}

ToolPath::ToolPath(Mode mode) : dir(sandbox_dir("toolpath")), record_(dir + ".calls") {
    const char* path = std::getenv("PATH");
    saved_path_ = path == nullptr ? "" : path;
    const std::string new_path = mode == only ? dir : dir + ":" + saved_path_;
    setenv("PATH", new_path.c_str(), 1);
}

ToolPath::~ToolPath() {
    setenv("PATH", saved_path_.c_str(), 1);
}

// No shell here: with the guard's PATH alone a shell would find none of its own tools.
void ToolPath::script(const std::string& name, const std::string& text) {
    const std::string file = dir + "/" + name;
    write_file(file, text);
    if (chmod(file.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make " + file + " executable");
    }
}

void ToolPath::link(const std::string& name) {
    std::istringstream dirs(saved_path_);
    for (std::string entry; std::getline(dirs, entry, ':');) {
        const std::string candidate = entry + "/" + name;
        if (!entry.empty() && access(candidate.c_str(), X_OK) == 0) {
            if (symlink(candidate.c_str(), (dir + "/" + name).c_str()) != 0) {
                throw std::runtime_error("cannot link " + candidate);
            }
            return;
        }
    }
    throw std::runtime_error(name + " is not on PATH");
}

std::string ToolPath::record_call(const std::string& name) const {
    return "{ printf '%s' " + quote(name) + "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>" +
           quote(record_) + "\n";
}

void ToolPath::recorder(const std::string& name, const std::string& stdout_text, int status) {
    script(name, "#!/bin/sh\n" + record_call(name) +
                 "printf '%s' " + quote(stdout_text) + "\n" +
                 "exit " + std::to_string(status) + "\n");
}

std::vector<std::string> ToolPath::calls() const {
    return split_lines(read_file(record_));
}

}  // namespace bed
