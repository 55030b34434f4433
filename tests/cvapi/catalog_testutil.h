// Message catalogs for tests: a gencat source made into a catalog file.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace testutil {

// Writes `source` (gencat's input form, e.g. "$quote \"\n$set 1\n78 \"text\\n\"\n")
// to <path>.msg and compiles it into `path` with gencat (into a fresh file:
// gencat merges into an existing one). True on success.
inline bool make_catalog(const std::string &path, const std::string &source) {
    std::ofstream(path + ".msg") << source;
    std::string cmd = "rm -f '" + path + "' && gencat '" + path + "' '" + path + ".msg'";
    return system(cmd.c_str()) == 0;
}

}  // namespace testutil
