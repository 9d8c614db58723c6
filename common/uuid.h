#pragma once
#include <string>

// A fresh random UUID, 36 lower-case characters.
std::string generate_uuid();
