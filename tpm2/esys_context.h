#pragma once
#include <utility>

#include <tss2/tss2_esys.h>

// Owner of an ESAPI context: finalised when the owner ends, on every road out of a TPM query.
class EsysContext {
public:
    EsysContext() = default;
    ~EsysContext() {
        if (context_ != nullptr) {
            Esys_Finalize(&context_);
        }
    }
    EsysContext(const EsysContext&) = delete;
    EsysContext& operator=(const EsysContext&) = delete;

    // Connects to the default TPM: Esys_Initialize's result. Only an owner without a context
    // initialises.
    TSS2_RC initialize() { return Esys_Initialize(&context_, nullptr, nullptr); }

    ESYS_CONTEXT* get() const { return context_; }

private:
    ESYS_CONTEXT* context_ = nullptr;
};
