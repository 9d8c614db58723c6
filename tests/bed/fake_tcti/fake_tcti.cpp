// A TPM transport for tests, loaded by the TPM2 software stack in place of its default connection:
// built as libtss2-tcti-default.so and found along LD_LIBRARY_PATH, which the stack's loader tries
// before any real TPM. It answers GetCapability(TPM2_CAP_ALGS) from a fixed algorithm list in pages
// of at most three entries, as a TPM with a small response buffer does (moreData set while entries
// remain), and it lists SM4 as a block cipher, which the software TPM of the test bed lacks.
//
// Every command is appended as one line to the file named by BED_FAKE_TCTI_LOG, when set:
// "GetCapability ALGS <property> <count>" (decimal), or "command 0x<code>" for anything else,
// which is answered with TPM2_RC_COMMAND_CODE.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tss2/tss2_tcti.h>

namespace {

constexpr std::uint64_t MAGIC = 0x6265642d74637469ULL;  // "bed-tcti"
constexpr const char* LOG_VARIABLE = "BED_FAKE_TCTI_LOG";
constexpr std::size_t PAGE_ENTRIES = 3;
constexpr std::size_t HEADER_SIZE = 10;

struct Algorithm {
    std::uint16_t id;
    std::uint32_t attributes;
};

// Ascending identifiers with gaps, so that a continuation from the wrong identifier shows.
constexpr Algorithm ALGORITHMS[] = {
    {TPM2_ALG_RSA, TPMA_ALGORITHM_ASYMMETRIC | TPMA_ALGORITHM_OBJECT},
    {TPM2_ALG_SHA1, TPMA_ALGORITHM_HASH},
    {TPM2_ALG_AES, TPMA_ALGORITHM_SYMMETRIC},
    {TPM2_ALG_SHA256, TPMA_ALGORITHM_HASH},
    {TPM2_ALG_SM4, TPMA_ALGORITHM_SYMMETRIC},
    {TPM2_ALG_SYMCIPHER, TPMA_ALGORITHM_OBJECT},
    {TPM2_ALG_ECB, TPMA_ALGORITHM_SYMMETRIC | TPMA_ALGORITHM_ENCRYPTING},
};

struct Context {
    TSS2_TCTI_CONTEXT_COMMON_V2 common;
    std::uint8_t response[512];
    std::size_t response_size;
};

Context* context_of(TSS2_TCTI_CONTEXT* tcti) {
    return reinterpret_cast<Context*>(tcti);
}

std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Appends big-endian values to the response being built.
struct Writer {
    std::uint8_t* buffer;
    std::size_t size = 0;

    void u8(std::uint8_t v) { buffer[size++] = v; }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
};

void log_line(const char* format, std::uint32_t a, std::uint32_t b = 0) {
    const char* path = std::getenv(LOG_VARIABLE);
    if (path == nullptr) {
        return;
    }
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, format, a, b);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// Header, then the size filled in at the end.
void finish(Context* c, Writer& w) {
    const std::uint32_t size = static_cast<std::uint32_t>(w.size);
    c->response[2] = static_cast<std::uint8_t>(size >> 24);
    c->response[3] = static_cast<std::uint8_t>(size >> 16);
    c->response[4] = static_cast<std::uint8_t>(size >> 8);
    c->response[5] = static_cast<std::uint8_t>(size);
    c->response_size = w.size;
}

void answer_algorithms(Context* c, std::uint32_t property, std::uint32_t count) {
    Writer w{c->response};
    w.u16(TPM2_ST_NO_SESSIONS);
    w.u32(0);  // size
    w.u32(TPM2_RC_SUCCESS);
    const std::size_t more_at = w.size;
    w.u8(TPM2_NO);
    w.u32(TPM2_CAP_ALGS);
    const std::size_t count_at = w.size;
    w.u32(0);
    std::uint32_t listed = 0;
    for (const Algorithm& a : ALGORITHMS) {
        if (a.id < property) {
            continue;
        }
        if (listed == count || listed == PAGE_ENTRIES) {
            c->response[more_at] = TPM2_YES;
            break;
        }
        w.u16(a.id);
        w.u32(a.attributes);
        ++listed;
    }
    Writer count_writer{c->response + count_at};
    count_writer.u32(listed);
    finish(c, w);
}

void answer_error(Context* c, TSS2_RC rc) {
    Writer w{c->response};
    w.u16(TPM2_ST_NO_SESSIONS);
    w.u32(0);
    w.u32(rc);
    finish(c, w);
}

TSS2_RC transmit(TSS2_TCTI_CONTEXT* tcti, std::size_t size, const std::uint8_t* command) {
    Context* c = context_of(tcti);
    if (command == nullptr || size < HEADER_SIZE) {
        return TSS2_TCTI_RC_BAD_VALUE;
    }
    const std::uint32_t code = get32(command + 6);
    if (code == TPM2_CC_GetCapability && size >= HEADER_SIZE + 12 && get32(command + 10) == TPM2_CAP_ALGS) {
        const std::uint32_t property = get32(command + 14);
        const std::uint32_t count = get32(command + 18);
        log_line("GetCapability ALGS %u %u", property, count);
        answer_algorithms(c, property, count);
    } else {
        log_line("command 0x%08x", code);
        answer_error(c, TPM2_RC_COMMAND_CODE);
    }
    return TSS2_RC_SUCCESS;
}

TSS2_RC receive(TSS2_TCTI_CONTEXT* tcti, std::size_t* size, std::uint8_t* response, std::int32_t) {
    Context* c = context_of(tcti);
    if (size == nullptr) {
        return TSS2_TCTI_RC_BAD_REFERENCE;
    }
    if (response == nullptr) {  // the caller asks how large the answer is
        *size = c->response_size;
        return TSS2_RC_SUCCESS;
    }
    if (*size < c->response_size) {
        return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
    }
    std::memcpy(response, c->response, c->response_size);
    *size = c->response_size;
    return TSS2_RC_SUCCESS;
}

void finalize(TSS2_TCTI_CONTEXT*) {}

TSS2_RC not_implemented(TSS2_TCTI_CONTEXT*) {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

TSS2_RC initialize(TSS2_TCTI_CONTEXT* tcti, std::size_t* size, const char*) {
    if (size == nullptr) {
        return TSS2_TCTI_RC_BAD_VALUE;
    }
    if (tcti == nullptr) {
        *size = sizeof(Context);
        return TSS2_RC_SUCCESS;
    }
    if (*size < sizeof(Context)) {
        return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
    }
    Context* c = context_of(tcti);
    std::memset(c, 0, sizeof(Context));
    c->common.v1.magic = MAGIC;
    c->common.v1.version = 2;
    c->common.v1.transmit = transmit;
    c->common.v1.receive = receive;
    c->common.v1.finalize = finalize;
    c->common.v1.cancel = not_implemented;
    return TSS2_RC_SUCCESS;
}

const TSS2_TCTI_INFO INFO = {
    .version = 2,
    .name = "bed-fake",
    .description = "paging algorithm list for tests",
    .config_help = "none",
    .init = initialize,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TSS2_TCTI_INFO* Tss2_Tcti_Info(void) {
    return &INFO;
}
