#include "lockout.h"

#include <tss2/tss2_esys.h>

#include "esys_context.h"
#include "path_exists.h"
#include "process.h"
#include "tss_log.h"

namespace {

constexpr const char* TPM_DEVICE = "/dev/tpm0";
constexpr const char* TCM_DEVICE = "/dev/tcm0";
constexpr const char* DICTIONARY_LOCKOUT = "/bin/tpm2_dictionarylockout";
constexpr const char* CLEAR_LOCKOUT = "-c";

// True only when the TPM itself says that its lockout hierarchy has an authorisation value. A TPM
// that cannot be asked gives no such answer.
bool lockout_auth_is_set() {
    const QuietTssLog quiet;
    EsysContext context;
    if (initialize_esys(context) != TSS2_RC_SUCCESS) {
        return false;
    }
    TPMI_YES_NO more_data = TPM2_NO;
    EsysData<TPMS_CAPABILITY_DATA> capability;
    const TSS2_RC rc = Esys_GetCapability(context.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                          TPM2_CAP_TPM_PROPERTIES, TPM2_PT_PERMANENT, 1, &more_data,
                                          out_param(capability));
    bool is_set = false;
    if (rc == TSS2_RC_SUCCESS && capability != nullptr) {
        const TPML_TAGGED_TPM_PROPERTY& properties = capability->data.tpmProperties;
        is_set = properties.count >= 1 && properties.tpmProperty[0].property == TPM2_PT_PERMANENT &&
                 (properties.tpmProperty[0].value & TPMA_PERMANENT_LOCKOUTAUTHSET) != 0;
    }
    return is_set;
}

}  // namespace

void reset_tpm_dictionary_lockout() {
    if (!path_exists(TPM_DEVICE) && !path_exists(TCM_DEVICE)) {
        return;
    }
    // The tool clears the lockout with the empty lockout authorisation. Once that authorisation
    // is set the attempt cannot succeed, and the TPM counts the failure against the lockout
    // hierarchy itself, locking out its owner; so the reset is left alone then.
    if (lockout_auth_is_set()) {
        return;
    }
    run_program(DICTIONARY_LOCKOUT, {CLEAR_LOCKOUT});
}
