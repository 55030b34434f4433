// The real Corv_schedd doing an owner's file work through the real
// cvuserproxy: a job of corvtest's (forwarded by a daemon, so that the
// owner it claims stands) whose cluster input files are copied before the
// job is answered. The copy is made as the owner: it belongs to corvtest,
// keeps the permission bits, and a source that corvtest may not read is
// refused with the proxy's reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../TestUser.h"
#include "ScheddPool.h"
#include "cvapi/model/Credential.h"

namespace {

class ScheddUserProxyPool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!u.ok) GTEST_SKIP() << u.why;
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
        // The proxy's second stage runs as the owner: it reads the
        // configuration and runs from a BIN directory of root's.
        chmod(pool.dir.c_str(), 0755);
        const std::string bin = pool.dir + "/bin";
        mkdir(bin.c_str(), 0755);
        why = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/nodetools/cvuserproxy",
                                        bin + "/cvuserproxy", {{u.uid, u.gid}});
        if (!why.empty()) GTEST_SKIP() << why;
        pool.writeScheddConfig("BIN = " + bin + "\n");
        chmod((pool.dir + "/corv.conf").c_str(), 0644);
        chmod((pool.dir + "/corv.admin").c_str(), 0644);
        d = pool.startSchedd();
        ASSERT_NE(d, nullptr);
        own = pool.dir + "/own";
        mkdir(own.c_str(), 0755);
        ASSERT_EQ(chown(own.c_str(), u.uid, u.gid), 0);
    }
    // A job of corvtest's with these cluster input files.
    std::shared_ptr<submit::Outcome> submit(const std::vector<std::string> &files) {
        auto o = std::make_shared<submit::Outcome>();
        o->routing.input_files = files;
        o->arrive_code = 138;
        const uid_t uid = u.uid;
        const gid_t gid = u.gid;
        const std::string name = u.name;
        o->shape = [uid, gid, name](Job *job) {
            job->credential()->setUserName(name.c_str());
            job->credential()->setUid(uid);
            job->credential()->setGid(gid);
        };
        submit::submit_job(pool.scheddPort(), 1, 20000, u.name, false, o);
        return o;
    }
    testutil::TestUser u;
    pool::ScheddPool pool;
    pool::Daemon *d = nullptr;
    std::string own;
};

TEST_F(ScheddUserProxyPool, TheOwnersClusterInputFilesAreCopiedAsTheOwner) {
    const std::string src = own + "/input.dat", dst = own + "/staged.dat";
    pool::write_file(src, "input bytes\n");
    ASSERT_EQ(chown(src.c_str(), u.uid, u.gid), 0);
    chmod(src.c_str(), 0640);
    auto o = submit({src + ", " + dst});
    ASSERT_EQ(o->first, 1) << o->error_text;
    ASSERT_EQ(o->arrived, 1) << o->error_text;
    EXPECT_EQ(pool::read_file(dst), "input bytes\n");
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ScheddUserProxyPool, ASourceTheOwnerMayNotReadIsRefusedWithTheProxysReason) {
    const std::string secret = pool.dir + "/root-only.dat", dst = own + "/staged.dat";
    pool::write_file(secret, "root's\n");
    chmod(secret.c_str(), 0600);
    auto o = submit({secret + "," + dst});
    ASSERT_EQ(o->first, 1);
    ASSERT_EQ(o->arrived, 2);
    EXPECT_NE(o->error_text.find("2539-890 The cvuserproxy child process of the Schedd on"),
              std::string::npos)
        << o->error_text;
    EXPECT_NE(o->error_text.find("is unable to open input file " + secret + ", errno = 13"),
              std::string::npos)
        << o->error_text;
    struct stat st;
    EXPECT_NE(stat(dst.c_str(), &st), 0);
}

}  // namespace
