/*
 * Resets the TPM's dictionary-attack lockout when that is allowed.
 */
#pragma once

void reset_tpm_dictionary_lockout();
