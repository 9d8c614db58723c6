/*
 * Base64 coding through libb64, both as stream functions and as whole-string wrappers over them.
 * Each call builds its own coder with an 8192-byte block. The string forms ignore the stream
 * result and return whatever output was produced.
 */
#include "base64.h"

#include <sstream>
#include <vector>

#include <b64/decode.h>
#include <b64/encode.h>

namespace {
constexpr int BLOCK_SIZE = 8192;
}

bool base64_encode_stream(std::istream& in, std::ostream& out) {
    base64::encoder encoder(BLOCK_SIZE);
    encoder.encode(in, out);
    return static_cast<bool>(out);
}

bool base64_decode_stream(std::istream& in, std::ostream& out) {
    base64::decoder decoder(BLOCK_SIZE);
    decoder.decode(in, out);
    return static_cast<bool>(out);
}

std::string base64_encode(const std::string& bytes) {
    std::istringstream in(bytes);
    std::ostringstream out;
    base64_encode_stream(in, out);
    return out.str();
}

std::string base64_decode(const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    base64_decode_stream(in, out);
    return out.str();
}
