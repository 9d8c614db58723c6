#pragma once
#include <cstdint>
#include <string>

using LuksReencryptStatus = int;

LuksReencryptStatus get_luks_reencrypt_status(const std::string& device);
std::string read_luks2_json(const std::string& device, std::uint64_t offset);
int run_cryptsetup_repair(const std::string& device, const std::string& input);
