#pragma once
#include <cstdint>
#include <map>
#include <string>

// Algorithm names as the tpm2-tools write them, with their TCG algorithm identifiers.
extern const std::map<std::string, std::uint16_t> TPM2_ALG_IDS;

// 0 when the TPM lists alg_name with at least one of the TPMA_ALGORITHM bits of attribute_mask;
// -1 when the name is unknown or the TPM does not list it so; otherwise the TSS2 return code of
// the call that failed.
int tpm2_alg_supported(const std::string& alg_name, std::int32_t attribute_mask);
