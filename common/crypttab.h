/*
 * Parses a comma-separated crypttab options field into a key-value map.
 */
#pragma once
#include <map>
#include <string>

using CrypttabOptions = std::map<std::string, std::string>;

CrypttabOptions parse_crypttab_options(std::string options);
