// Pieces the negotiator's unit tests share: a temporary directory, the
// process object made as the daemon makes it, a configuration written to
// real files and read with CvConfigTree::read, and a printer that captures
// the log.
//
// Each test program holds one process object: many cm members reach it
// through cm::thecm, and a configuration, once read, stays installed for
// the rest of the program.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/core/cm.h"
#include "cvapi/base/Printer.h"
#include "cvapi/config/CvConfigTree.h"

namespace cmtest {

// The four default stanzas an administration file needs at the least.
inline const char *const kDefaultStanzas =
    "default: type = class\ndefault: type = user\ndefault: type = group\ndefault: type = machine\n";

// A directory under /tmp made at construction, removed with its contents at
// destruction. `prefix` names it (/tmp/<prefix>.XXXXXX).
struct TempDir {
    explicit TempDir(const char *prefix = "cm-test")
    {
        std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// A new process object, set up as main() sets it up: the command table,
// then initialize with the daemon's name as its only argument.
inline cm *newProcess()
{
    cm *c = new cm();
    static char arg0[] = "Corv_negotiator";
    static char *argv[] = {arg0, nullptr};
    c->initCommandTable();
    c->initialize(1, argv);
    return c;
}

// The one process object of this test program, made by newProcess on first
// use.
inline cm &theProcess()
{
    static cm *p = newProcess();
    return *p;
}

// Writes `dir`/corv.conf (ADMIN_FILE = corv.admin, LOG = dir, then
// `settings`) and `dir`/corv.admin (`admin`), and reads the configuration
// with CvConfigTree::read. Fails with read's reason when the read fails.
inline ::testing::AssertionResult configureIn(const std::string &dir, const std::string &admin,
                                              const std::string &settings = std::string())
{
    std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\nLOG = " << dir << "\n" << settings;
    std::ofstream(dir + "/corv.admin") << admin;
    string why;
    if (CvConfigTree::read((dir + "/corv.conf").c_str(), &why) != 0)
        return ::testing::AssertionFailure() << why.chars();
    return ::testing::AssertionSuccess();
}

// Makes itself the default printer and keeps every log line written while
// it is. The previous printer comes back at destruction or at restore(); a
// capture that a timer or worker thread may still write to is restored and
// then never freed.
class LogCapture : public Printer {
public:
    // With drop_header, the log header ("12/21 23:17:10.838 [pid:tid] ") is
    // taken off each line.
    explicit LogCapture(dflags_t flags, bool drop_header = false) : Printer(-1, flags), drop(drop_header)
    {
        previous = Printer::setDefPrinter(this);
    }
    ~LogCapture() override { restore(); }
    void restore()
    {
        if (!restored) {
            restored = true;
            Printer::setDefPrinter(previous);
        }
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(mu);
        return out;
    }
    // Every line that holds `part`.
    std::vector<std::string> with(const std::string &part)
    {
        std::vector<std::string> r;
        for (const std::string &l : lines())
            if (l.find(part) != std::string::npos)
                r.push_back(l);
        return r;
    }
    // How many lines hold `part`.
    int count(const std::string &part) { return static_cast<int>(with(part).size()); }
    // How many lines begin with `prefix`.
    int count_prefix(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }
    bool saw(const std::string &part) { return count(part) > 0; }
    // All lines, one after the other.
    std::string text()
    {
        std::string all;
        for (const std::string &l : lines())
            all += l;
        return all;
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
    // Index, among the lines holding any of `parts`, of the first one that
    // holds parts[0] (-1 when none).
    int first_of(const std::vector<std::string> &parts)
    {
        int k = 0;
        for (const std::string &l : lines()) {
            bool any = false;
            for (const std::string &p : parts)
                any = any || l.find(p) != std::string::npos;
            if (!any)
                continue;
            if (l.find(parts[0]) != std::string::npos)
                return k;
            ++k;
        }
        return -1;
    }

protected:
    void write_message(dflags_t, const char *text, size_t len) override
    {
        std::lock_guard<std::mutex> g(mu);
        std::string line(text, len);
        if (drop) {
            const size_t close = line.find("] ");
            if (line.size() > 19 && line[2] == '/' && close != std::string::npos)
                line.erase(0, close + 2);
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

}  // namespace cmtest
