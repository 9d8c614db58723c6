#pragma once
#include <istream>
#include <ostream>
#include <string>

// libb64 stream coding in blocks of 8192 bytes. Both return false when the output stream failed.
bool base64_encode_stream(std::istream& in, std::ostream& out);
bool base64_decode_stream(std::istream& in, std::ostream& out);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);
