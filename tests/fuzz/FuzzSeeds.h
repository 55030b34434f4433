// The fuzz targets' seed files: one file a seed in the corpus directory.
#ifndef TESTS_FUZZ_FUZZSEEDS_H
#define TESTS_FUZZ_FUZZSEEDS_H

#include <cstdio>
#include <cstdlib>
#include <string>

inline void fuzz_write_seed(const char *dir, const char *kind, int n, const std::string &bytes) {
    const std::string path = std::string(dir) + "/" + kind + "-" + std::to_string(n);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

#endif
