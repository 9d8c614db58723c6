#pragma once
#include <string>
#include <utility>

struct crypt_device;

// The one owner of a libcryptsetup context: freed when the owner ends or when init() makes a
// new one, so a second initialisation cannot leak the first context.
class CryptContext {
public:
    CryptContext() = default;
    ~CryptContext() { reset(); }
    CryptContext(CryptContext&& other) noexcept : cd_(std::exchange(other.cd_, nullptr)) {}
    CryptContext& operator=(CryptContext&& other) noexcept {
        if (this != &other) {
            reset();
            cd_ = std::exchange(other.cd_, nullptr);
        }
        return *this;
    }
    CryptContext(const CryptContext&) = delete;
    CryptContext& operator=(const CryptContext&) = delete;

    // Frees the context held, then initialises one for the device at path: crypt_init's result.
    int init(const std::string& path);
    // Loads the device's LUKS2 header into the context held: crypt_load's result.
    int load_luks2();

    crypt_device* get() const { return cd_; }
    explicit operator bool() const { return cd_ != nullptr; }
    void reset();

private:
    crypt_device* cd_ = nullptr;
};
