// Corv_schedd and the credentials of an arriving job: a configuration that
// asks for DCE or DORUM security is refused at start; exported credentials
// that cannot be taken over put a batch job on user hold (mail to the
// owner, and to the administrators for the first failure only) and mark an
// interactive job's steps not run; taken ones store the job again.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MailCapture.h"
#include "ScheddPool.h"

namespace {

class ScheddCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = pool.startMunge();
        if (!why.empty())
            GTEST_SKIP() << "munged is not available: " << why;
    }
    void TearDown() override { unsetenv("CV_TEST_EXPORTED_CREDS"); }
    // The recipients of every captured mail (its arguments after "-oi").
    std::vector<std::string> mails() { return capture.arguments(); }
    bool waitMails(size_t n) { return capture.wait(n); }
    pool::ScheddPool pool;
    pool::MailCapture capture{pool.dir};
};

TEST_F(ScheddCredentialsTest, DceAndDorumSecurityAreRefusedAtStart)
{
    struct Case {
        const char *setting;
        const char *line;
    } cases[] = {
        {"SECURITY_MECHANISM = DORUM\n", "the DORUM security mechanism"},
        {"SECURITY_MECHANISM = dorum\n", "the DORUM security mechanism"},
        {"SECURITY_MECHANISM = Dce\n", "DCE security"},
        {"DCE_SECURITY = true\n", "DCE security"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        pool.writeScheddConfig(c.setting);
        pool::Daemon *d = pool.startSchedd("refused", false);
        ASSERT_TRUE(pool::Pool::waitExit(*d, 10000));
        EXPECT_TRUE(WIFEXITED(d->status) && WEXITSTATUS(d->status) == 1);
        std::string out = pool::read_file(pool.dir + "/log/refused.out");
        EXPECT_NE(out.find("Corv_schedd: cannot start: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST_F(ScheddCredentialsTest, FailedCredentialsHoldABatchJobAndMailItsOwner)
{
    pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_SPOOL\n");
    setenv("CV_TEST_EXPORTED_CREDS", "-1", 1);
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto a = submit::submit_job(pool.scheddPort(), 2);
        EXPECT_EQ(a->first, 1) << i;
        EXPECT_EQ(a->arrived, 1) << i;
    }
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Job will be placed on User Hold.", 5000));
    ASSERT_TRUE(waitMails(2));
    std::vector<std::string> m = mails();
    int with_admin = 0;
    for (const std::string &args : m) {
        // root is the configured administrator and the owner: it appears
        // twice in the first mail only.
        size_t first = args.find("\nroot\n");
        if (first != std::string::npos && args.find("\nroot\n", first + 1) != std::string::npos)
            ++with_admin;
        EXPECT_NE(first, std::string::npos) << args;
    }
    EXPECT_EQ(with_admin, 1);
    // The jobs stay, held: after a restart their steps come back.
    pool::Pool::stop(*d);
    unsetenv("CV_TEST_EXPORTED_CREDS");
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pool.restoredSteps(*d).size(), 4u);
}

TEST_F(ScheddCredentialsTest, AnInteractiveJobWithFailedCredentialsIsNotRun)
{
    setenv("CV_TEST_EXPORTED_CREDS", "-1", 1);
    pool.writeScheddConfig();
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto o = std::make_shared<submit::Outcome>();
    o->kind = 1;
    o->reply_port = pool::free_port();
    o->executables.clear();
    auto a = submit::submit_job(pool.scheddPort(), 2, 10000, "", false, o);
    EXPECT_EQ(a->arrived, 1);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Job is not run.", 5000));
    EXPECT_TRUE(pool::Pool::waitLog(*d, "->NOTRUN(new)", 5000));
    EXPECT_TRUE(pool::Pool::waitLog(*d, "NOT_RUN: Forwarding NOTRUN to API.", 5000));
    EXPECT_EQ(pool::read_file(d->log).find("JOB_NEW: Job"), std::string::npos);
}

TEST_F(ScheddCredentialsTest, TakenCredentialsStoreTheJobAgain)
{
    pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_SPOOL\n");
    setenv("CV_TEST_EXPORTED_CREDS", "1", 1);
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto a = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_EQ(a->arrived, 1);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Spooled exported credentials", 5000));
    EXPECT_TRUE(mails().empty());
}

}  // namespace
