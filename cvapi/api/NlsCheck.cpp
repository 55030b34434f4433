/*
 * Looks for bytes above 0x7F, reading them as unsigned because plain char may be signed.
 */
#include "cvapi/api/NlsCheck.h"

int nls_verify_string(const char *, const char *text) {
    if (!text) return 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p > 0x7F) return 1;
    return 0;
}
