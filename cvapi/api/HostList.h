// Host match terms: a host list of blank- or comma-separated terms, each a
// host name in which "*" stands for any run of characters and "?" for one
// character; a name matches the list when it matches one of its terms as a
// whole.
//
//   try {
//       HostList list(text, -1, 8192);         // throws an errno value
//       if (list.pattern().match(name) >= 0) ... // the index of the term
//   } catch (int e) { ... strerror(e) ... }
//
// Refused lists (thrown): EINVAL for no term or a character outside host
// names and the two wildcards, E2BIG for a list longer than the bound.
#ifndef CVAPI_API_HOSTLIST_H
#define CVAPI_API_HOSTLIST_H

#include <regex.h>

#include <vector>

#include "cvapi/base/cvstring.h"

class RegExp {
  public:
    explicit RegExp(int flags = 0);
    ~RegExp();
    RegExp(const RegExp &) = delete;
    RegExp &operator=(const RegExp &) = delete;

    // Adds an extended regular expression matched against whole names. 0,
    // or the regcomp error.
    int addPattern(const char *pattern);
    // The index of the first pattern that `text` matches, else -1.
    int match(const char *text) const;
    int count() const { return static_cast<int>(_patterns.size()); }

  private:
    int _flags;
    std::vector<regex_t *> _patterns;
};

class HostList {
  public:
    // `list`: the terms; `count`: -1 for all of them; `max_length`: the
    // longest list taken.
    HostList(const char *list, int count, int max_length);

    const std::vector<string> &terms() const { return _terms; }
    const RegExp &pattern() const { return _pattern; }

  private:
    std::vector<string> _terms;
    RegExp _pattern;
};

#endif
