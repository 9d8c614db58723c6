/*
 * Generates a random UUID with libuuid and returns it as lower-case text.
 */
#include "uuid.h"

#include <uuid/uuid.h>

std::string generate_uuid() {
    uuid_t id;
    uuid_generate(id);
    // Thirty-six characters plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}
