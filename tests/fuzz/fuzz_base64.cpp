// The base64 coder: what is encoded decodes to itself, and any text decodes as its alphabet
// characters alone decode (everything else is skipped).
#include <cstdint>
#include <string>

#include "base64.h"
#include "fuzz_support.h"

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A plain decoder: four characters give three bytes; two or three left over give one or two;
// a single one left over gives nothing.
std::string reference_decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int held = 0;
    for (const char c : text) {
        const int s = sextet(c);
        if (s < 0) {
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(s);
        if (++held == 4) {
            out += static_cast<char>((value >> 16) & 0xff);
            out += static_cast<char>((value >> 8) & 0xff);
            out += static_cast<char>(value & 0xff);
            value = 0;
            held = 0;
        }
    }
    if (held == 2) {
        out += static_cast<char>((value >> 4) & 0xff);
    } else if (held == 3) {
        out += static_cast<char>((value >> 10) & 0xff);
        out += static_cast<char>((value >> 2) & 0xff);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = fuzz::as_text(data, size);

    const std::string encoded = base64_encode(input);
    fuzz::check(fuzz::all_of_class(encoded, [](char c) { return sextet(c) >= 0 || c == '=' || c == '\n'; }),
                "encoded text uses the alphabet");
    fuzz::check(base64_decode(encoded) == input, "decode(encode(x)) == x");

    const std::string decoded = base64_decode(input);
    fuzz::check(decoded == reference_decode(input), "decode of any text");
    return 0;
}
