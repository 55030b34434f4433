// A printer that captures the log for a test: every line written while it
// is the default printer, kept for the test to look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cvapi/base/Printer.h"

namespace testutil {

// Makes itself the default printer and keeps every log line written while
// it is. The previous printer comes back at destruction or at restore(); a
// capture that a timer or worker thread may still write to is restored and
// then never freed.
class LogCapture : public Printer {
  public:
    // With drop_header, the log header ("12/21 23:17:10.838 [pid:tid] ") is
    // taken off each line.
    explicit LogCapture(dflags_t flags, bool drop_header = false) : Printer(-1, flags), drop(drop_header) {
        previous = Printer::setDefPrinter(this);
    }
    ~LogCapture() override { restore(); }
    void restore() {
        if (!restored) {
            restored = true;
            Printer::setDefPrinter(previous);
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu);
        return out;
    }
    // Every line that holds `part`.
    std::vector<std::string> with(const std::string &part) {
        std::vector<std::string> r;
        for (const std::string &l : lines())
            if (l.find(part) != std::string::npos) r.push_back(l);
        return r;
    }
    // How many lines hold `part`.
    int count(const std::string &part) { return static_cast<int>(with(part).size()); }
    // How many lines begin with `prefix`.
    int count_prefix(const std::string &prefix) {
        int n = 0;
        for (const std::string &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    bool saw(const std::string &part) { return count(part) > 0; }
    // All lines, one after the other.
    std::string text() {
        std::string all;
        for (const std::string &l : lines()) all += l;
        return all;
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
    // Index, among the lines holding any of `parts`, of the first one that
    // holds parts[0] (-1 when none).
    int first_of(const std::vector<std::string> &parts) {
        int k = 0;
        for (const std::string &l : lines()) {
            bool any = false;
            for (const std::string &p : parts) any = any || l.find(p) != std::string::npos;
            if (!any) continue;
            if (l.find(parts[0]) != std::string::npos) return k;
            ++k;
        }
        return -1;
    }

  protected:
    void write_message(dflags_t, const char *text, size_t len) override {
        std::lock_guard<std::mutex> g(mu);
        std::string line(text, len);
        if (drop) {
            const size_t close = line.find("] ");
            if (line.size() > 19 && line[2] == '/' && close != std::string::npos) line.erase(0, close + 2);
        }
        out.push_back(line);
    }

  private:
    Printer *previous;
    bool restored = false;
    const bool drop;
    std::mutex mu;
    std::vector<std::string> out;
};

// A capture for the length of a scope, for logs that timers or worker
// threads may still write to afterwards: the printer is restored at the end
// of the scope and never freed.
class ScopedLogCapture {
  public:
    explicit ScopedLogCapture(dflags_t flags) : _p(new LogCapture(flags)) {}
    ~ScopedLogCapture() { _p->restore(); }
    ScopedLogCapture(const ScopedLogCapture &) = delete;
    ScopedLogCapture &operator=(const ScopedLogCapture &) = delete;
    LogCapture *operator->() { return _p; }

  private:
    LogCapture *_p;
};

}  // namespace testutil
