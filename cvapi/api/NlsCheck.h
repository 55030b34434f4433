// Checks of command-line texts.
#ifndef CVAPI_API_NLSCHECK_H
#define CVAPI_API_NLSCHECK_H

// 0 when every byte of `text` is a 7-bit ASCII character; 1 otherwise (and
// for a null text). `name` is the program's name (accepted for the callers).
int nls_verify_string(const char *name, const char *text);

#endif
