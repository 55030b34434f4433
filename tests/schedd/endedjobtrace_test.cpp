// The trace of ended jobs on disk: what one daemon noted, the next reads
// back; a damaged line (a torn end, a flipped byte) is skipped and the
// lines around it kept; entries past their time are dropped (this
// cluster's jobs' sooner than other clusters'); another cluster's job is
// known only by its cluster and identity together.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cvapi/files/FileBytes.h"
#include "schedd/records/EndedJobTrace.h"

namespace {

struct Dir {
    Dir() {
        char t[] = "/tmp/schedd-endedjobs.XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() {
        unlink((path + "/ended_jobs").c_str());
        unlink((path + "/ended_jobs.new").c_str());
        rmdir(path.c_str());
    }
    std::string read() const {
        std::ifstream in(path + "/ended_jobs");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string &text) const { std::ofstream(path + "/ended_jobs") << text; }
    std::string path;
};

// A line as the trace writes it, ended `ago` seconds ago.
std::string line(char kind, long ago, const std::string &id, const std::string &cluster = "-",
                 const std::string &identity = "-") {
    const std::string text = std::string(1, kind) + " " + std::to_string(long(time(nullptr)) - ago) + " " +
                             id + " " + cluster + " " + identity;
    char check[16];
    snprintf(check, sizeof check, " %08x\n", cvfile::fnv1a(cvfile::FNV_START, text.data(), text.size()));
    return text + check;
}

TEST(EndedJobTrace, WhatOneDaemonNotedTheNextReadsBack) {
    Dir d;
    {
        EndedJobTrace t(d.path);
        t.noteEnded("here.1", "", "");
        t.noteEnded("east.7", "east", "1767000000.3.0badcafe");
    }
    EndedJobTrace again(d.path);
    EXPECT_TRUE(again.endedLately("here.1"));
    EXPECT_TRUE(again.endedLately("east.7"));
    EXPECT_FALSE(again.endedLately("here.2"));
    EXPECT_TRUE(again.endedRemote("east.7", "east", "1767000000.3.0badcafe"));
    // Another identity (a job of that number given again) or another
    // sending cluster is another job; so is one without an identity.
    EXPECT_FALSE(again.endedRemote("east.7", "east", "1767000999.1.0badcafe"));
    EXPECT_FALSE(again.endedRemote("east.7", "north", "1767000000.3.0badcafe"));
    EXPECT_FALSE(again.endedRemote("east.7", "east", ""));
    EXPECT_FALSE(again.endedRemote("here.1", "", ""));
}

TEST(EndedJobTrace, ADamagedLineIsSkippedAndTheOthersKept) {
    Dir d;
    std::string flipped = line('L', 5, "here.2");
    flipped[flipped.find("here.2") + 5] ^= 0x01;  // "here.3", its check as it was
    const std::string torn = line('L', 5, "here.4");
    d.write(line('L', 5, "here.1") + flipped + line('R', 5, "east.3", "east", "1.1.1") +
            torn.substr(0, torn.size() / 2));
    EndedJobTrace t(d.path);
    EXPECT_TRUE(t.endedLately("here.1"));
    EXPECT_FALSE(t.endedLately("here.2"));
    EXPECT_FALSE(t.endedLately("here.3"));
    EXPECT_TRUE(t.endedRemote("east.3", "east", "1.1.1"));
    EXPECT_FALSE(t.endedLately("here.4"));
    // The file is written anew with the entries kept: each line whole.
    const std::string now = d.read();
    EXPECT_NE(now.find(" here.1 "), std::string::npos) << now;
    EXPECT_EQ(now.find(" here.2 "), std::string::npos) << now;
    EXPECT_EQ(now.find(" here.4 "), std::string::npos) << now;
}

TEST(EndedJobTrace, EntriesGoOnceTheirTimeIsPast) {
    Dir d;
    d.write(line('L', EndedJobTrace::kLocalSeconds + 60, "here.old") + line('L', 10, "here.new") +
            line('R', EndedJobTrace::kLocalSeconds + 60, "east.kept", "east", "1.1.1") +
            line('R', EndedJobTrace::kRemoteSeconds + 60, "east.old", "east", "1.1.2"));
    EndedJobTrace t(d.path);
    EXPECT_FALSE(t.endedLately("here.old"));
    EXPECT_TRUE(t.endedLately("here.new"));
    EXPECT_TRUE(t.endedRemote("east.kept", "east", "1.1.1"));
    EXPECT_FALSE(t.endedRemote("east.old", "east", "1.1.2"));
    EXPECT_EQ(d.read().find("here.old"), std::string::npos);
}

}  // namespace
