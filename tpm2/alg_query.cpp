/*
 * Answers whether the default TPM lists a named algorithm with certain attribute bits. The name is
 * looked up in TPM2_ALG_IDS to get its identifier. An ESAPI context is then opened, and the TPM's
 * algorithm capability is read page by page from identifier 1 until a matching entry appears or
 * the TPM reports no more data. The context and each page's answer are held by owners that release
 * them on every return.
 */
#include "alg_query.h"

#include <spdlog/spdlog.h>
#include <tss2/tss2_esys.h>

#include "esys_context.h"
#include "tss_log.h"

namespace {

constexpr const char* MSG_UNKNOWN_ALG = "alg not in candidates";
constexpr const char* MSG_ESYS_INIT_FAILED = "failed to initialize tpm esys ctx";
constexpr const char* MSG_CAPABILITIES_FAILED = "failed to get tpm capabilities of algorithms";

}  // namespace

// Built once, before main runs, and only read afterwards.
const std::map<std::string, std::uint16_t> TPM2_ALG_IDS = {
    {"rsa", 0x0001},       {"tdes", 0x0003},           {"sha1", 0x0004},           {"hmac", 0x0005},
    {"aes", 0x0006},       {"mgf1", 0x0007},           {"keyedhash", 0x0008},      {"xor", 0x000A},
    {"sha256", 0x000B},    {"sha384", 0x000C},         {"sha512", 0x000D},         {"null", 0x0010},
    {"sm3_256", 0x0012},   {"sm4", 0x0013},            {"rsassa", 0x0014},         {"rsaes", 0x0015},
    {"rsapss", 0x0016},    {"oaep", 0x0017},           {"ecdsa", 0x0018},          {"ecdh", 0x0019},
    {"ecdaa", 0x001A},     {"sm2", 0x001B},            {"ecschnorr", 0x001C},      {"ecmqv", 0x001D},
    {"kdf1_sp800_56a", 0x0020}, {"kdf2", 0x0021},      {"kdf1_sp800_108", 0x0022}, {"ecc", 0x0023},
    {"symcipher", 0x0025}, {"camellia", 0x0026},       {"sha3_256", 0x0027},       {"sha3_384", 0x0028},
    {"sha3_512", 0x0029},  {"cmac", 0x003F},           {"ctr", 0x0040},            {"ofb", 0x0041},
    {"cbc", 0x0042},       {"cfb", 0x0043},            {"ecb", 0x0044},
};

int tpm2_alg_supported(const std::string& alg_name, std::int32_t attribute_mask) {
    const auto known = TPM2_ALG_IDS.find(alg_name);
    if (known == TPM2_ALG_IDS.end()) {
        spdlog::error(MSG_UNKNOWN_ALG);
        // The lookup is exact, so any spelling not in the table (uppercase, for one) ends here
        // with -1 before the TPM is asked.
        return -1;
    }
    const TPM2_ALG_ID wanted = known->second;

    // Declared before the context, so it is destroyed after the context has been finalised.
    const QuietTssLog quiet;
    EsysContext ctx;
    TSS2_RC rc = initialize_esys(ctx);
    if (rc != TSS2_RC_SUCCESS) {
        spdlog::error(MSG_ESYS_INIT_FAILED);
        return static_cast<int>(rc);
    }
    // The first algorithm identifier the TPM is asked to list; identifiers below it are not
    // returned.
    UINT32 next = 1;
    for (;;) {
        TPMI_YES_NO more = TPM2_NO;
        // A fresh owner on each pass frees the previous page's answer when the iteration ends.
        EsysData<TPMS_CAPABILITY_DATA> data;
        rc = Esys_GetCapability(ctx.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_ALGS, next,
                                TPM2_MAX_CAP_ALGS, &more, out_param(data));
        if (rc != TSS2_RC_SUCCESS) {
            spdlog::error(MSG_CAPABILITIES_FAILED);
            return static_cast<int>(rc);
        }
        const TPML_ALG_PROPERTY& list = data->data.algorithms;
        for (UINT32 i = 0; i < list.count; ++i) {
            const TPMS_ALG_PROPERTY& entry = list.algProperties[i];
            // One shared bit is enough. With a mask of 0 nothing ever matches, so the result is -1
            // unless a call fails.
            if (entry.alg == wanted && (entry.algProperties & static_cast<TPMA_ALGORITHM>(attribute_mask)) != 0) {
                return 0;
            }
        }
        // A paging TPM continues after the last identifier it returned; an empty page ends it.
        const bool again = more == TPM2_YES && list.count > 0;
        if (again) {
            // For example, a page ending with sha256 (0x000B) makes the next request start at
            // 0x000C.
            next = static_cast<UINT32>(list.algProperties[list.count - 1].alg) + 1;
        }
        if (!again) {
            break;
        }
    }
    // No page held the algorithm with any of the wanted bits.
    return -1;
}
