// Helpers shared by the lock, thread and timer tests.
#ifndef TESTS_CVAPI_THREADS_TESTUTIL_H
#define TESTS_CVAPI_THREADS_TESTUTIL_H

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "cvapi/base/Printer.h"

namespace cvtest {

// Polls `pred` until it holds or `ms` pass; answers its last value.
inline bool eventually(const std::function<bool()> &pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when `pred` stays false for `ms` (used to show that something
// blocks; it can only fail by seeing the fault).
inline bool stays_false(const std::function<bool()> &pred, int ms = 50) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !pred();
}

// Makes a printer on a temporary file the default one for its lifetime.
class LogCapture {
  public:
    explicit LogCapture(dflags_t flags) {
        char tmpl[] = "/tmp/cvthreadlogXXXXXX";
        _fd = mkstemp(tmpl);
        _path = tmpl;
        _printer = new Printer(_fd, flags);
        _previous = Printer::setDefPrinter(_printer);
    }
    ~LogCapture() {
        Printer::setDefPrinter(_previous);
        delete _printer;
        close(_fd);
        unlink(_path.c_str());
    }
    void set_flags(dflags_t flags) { _printer->set_debug_flags(flags); }
    // Everything logged so far, headers removed (one message a line).
    std::string text() const {
        std::ifstream in(_path);
        std::stringstream all;
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("] ");
            all << (at == std::string::npos ? line : line.substr(at + 2)) << "\n";
        }
        return all.str();
    }

  private:
    int _fd;
    std::string _path;
    Printer *_printer;
    Printer *_previous;
};

}  // namespace cvtest

#endif
