#pragma once
#include <tss2/tss2_esys.h>

#include "owned.h"

// Esys_Finalize as a release: it takes the context's address to clear it.
inline void finalize_esys(ESYS_CONTEXT* context) {
    Esys_Finalize(&context);
}

// Owner of an ESAPI context: finalised when the owner ends, on every road out of a TPM query.
using EsysContext = CHandle<ESYS_CONTEXT, finalize_esys>;

// Owner of data that the ESAPI allocates for its caller (a capability answer and the like).
template <class T>
using EsysData = CHandle<T, Esys_Free>;

// Connects an empty owner to the default TPM: Esys_Initialize's result.
inline TSS2_RC initialize_esys(EsysContext& context) {
    return Esys_Initialize(out_param(context), nullptr, nullptr);
}
