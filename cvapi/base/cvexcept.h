// Fatal internal checks.
//
// cvexcept logs its message under D_ALWAYS through the default printer (and
// on standard error when the log is elsewhere, so that a dying command or a
// daemon's terminal shows it), then ends the process with abort(), leaving a
// core for the developer. It never returns.
//
// CV_ASSERT(cond) checks an internal invariant: on failure it calls cvexcept
// with the condition's text, the source file and the line. Never use it on
// peer or user input.
#ifndef CVAPI_BASE_CVEXCEPT_H
#define CVAPI_BASE_CVEXCEPT_H

[[noreturn]] void cvexcept(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define CV_ASSERT(cond) \
    ((cond) ? (void)0 : cvexcept("Assertion failed: \"%s\", file %s, line %d\n", #cond, __FILE__, __LINE__))

#endif
