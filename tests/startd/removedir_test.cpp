// Recursive removal of a step's directory: the tree goes depth first, links
// go as links, what cannot be removed keeps the directory, and the walk as
// another user removes only what that user may.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/capture_testutil.h"
#include "cvapi/base/dprintf.h"
#include "startd/core/Dir.h"
#include "tests/TestUser.h"

namespace {

// The uid this thread's file accesses are checked against.
int setfsuid_current() { return (int)setfsuid((uid_t)-1); }

class RemoveDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cvrmdirXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        chmod(root.c_str(), 0755);
    }
    void TearDown() override {
        std::string cmd = "chmod -R u+rwx " + root + " 2>/dev/null; rm -rf " + root;
        if (system(cmd.c_str()) != 0) {
        }
    }
    void file(const std::string &path) { std::ofstream(root + "/" + path) << "x\n"; }
    void dir(const std::string &path) { ASSERT_EQ(mkdir((root + "/" + path).c_str(), 0755), 0); }
    bool exists(const std::string &path) {
        struct stat st;
        return lstat((root + "/" + path).c_str(), &st) == 0;
    }
    std::string path(const std::string &p) { return root + "/" + p; }
    std::string root;
};

TEST_F(RemoveDirTest, TreesGoDepthFirstWithOneLinePerLevel) {
    struct Case {
        const char *name;
        std::vector<std::string> dirs, files;
        int levels;  // directories walked, the top one included
    } cases[] = {
        {"empty", {"s"}, {}, 1},
        {"files", {"s"}, {"s/a", "s/b"}, 1},
        {"nested", {"s", "s/d1", "s/d1/d2", "s/e"}, {"s/top", "s/d1/f", "s/d1/d2/g"}, 4},
    };
    for (const Case &c : cases) {
        for (const auto &d : c.dirs) dir(d);
        for (const auto &f : c.files) file(f);
        testutil::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(removeDir(path("s").c_str()), 0) << c.name;
        EXPECT_EQ(log.count("ruid("), c.levels) << c.name;
        EXPECT_FALSE(exists("s")) << c.name;
    }
}

TEST_F(RemoveDirTest, ALinkGoesAsALinkAndItsTargetKeepsItsContents) {
    dir("outside");
    file("outside/keep");
    dir("s");
    ASSERT_EQ(symlink(path("outside").c_str(), path("s/link").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/keep").c_str(), path("s/filelink").c_str()), 0);
    EXPECT_EQ(removeDir(path("s").c_str()), 0);
    EXPECT_FALSE(exists("s"));
    EXPECT_TRUE(exists("outside/keep"));
}

TEST_F(RemoveDirTest, WhatCannotBeOpenedIsRefused) {
    file("plain");
    dir("real");
    ASSERT_EQ(symlink(path("real").c_str(), path("dirlink").c_str()), 0);
    for (const char *p : {"plain", "missing", "dirlink"}) {
        testutil::LogCapture log(D_ALWAYS, true);
        EXPECT_EQ(removeDir(path(p).c_str()), -1) << p;
        EXPECT_EQ(log.count("Unable to open " + path(p) + ", errno("), 1) << p;
    }
    // A link given as the directory is not followed.
    EXPECT_TRUE(exists("real"));
    EXPECT_TRUE(exists("dirlink"));
}

// One entry that cannot go: its line is logged, the rest still goes, the
// directory stays. Run as another user (the daemon's way) when root, else
// through a directory this user may not write.
TEST_F(RemoveDirTest, AnEntryThatCannotGoKeepsTheDirectory) {
    testutil::TestUser user;
    dir("s");
    dir("s/locked");
    file("s/locked/f");
    file("s/a");
    file("s/b");
    int rc;
    testutil::LogCapture log(D_ALWAYS, true);
    if (user.ok) {
        // Everything but s/locked belongs to the user.
        for (const char *p : {"s", "s/a", "s/b"}) ASSERT_EQ(chown(path(p).c_str(), user.uid, user.gid), 0);
        rc = removeDirAs(path("s").c_str(), user.uid, user.gid);
        EXPECT_EQ(log.count("ruid(0) euid(" + std::to_string(user.uid) + ")"), 2);
    } else {
        chmod(path("s/locked").c_str(), 0500);
        rc = removeDir(path("s").c_str());
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(log.count("Failed to remove " + path("s/locked/f") + " inode("), 1);
    EXPECT_EQ(log.count("Failed to remove " + path("s/locked") + " inode("), 1);
    EXPECT_FALSE(exists("s/a"));
    EXPECT_FALSE(exists("s/b"));
    EXPECT_TRUE(exists("s/locked/f"));
    EXPECT_TRUE(exists("s"));
    // The thread is the daemon again afterwards.
    EXPECT_EQ(setfsuid_current(), (int)geteuid());
}

}  // namespace
