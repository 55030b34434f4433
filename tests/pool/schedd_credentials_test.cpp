// Corv_schedd and the credentials of an arriving job: a configuration that
// asks for DCE or DORUM security is refused at start; the exported
// credentials come from the submitter's last record of 34 (the library's
// exchange): a submitter that could not export them puts a batch job on
// user hold (mail to the owner, and to the administrators for the first
// failure only) and has an interactive job's steps marked not run; taken
// ones store the job again; a submitter that exports none changes nothing.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MailCapture.h"
#include "ScheddPool.h"

namespace {

class ScheddCredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = pool.startMunge();
        if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    }
    // A submission whose submitter could not export its credentials.
    static std::shared_ptr<submit::Outcome> failing() {
        auto o = std::make_shared<submit::Outcome>();
        o->export_fails = true;
        return o;
    }
    // The recipients of every captured mail (its arguments after "-oi").
    std::vector<std::string> mails() { return capture.arguments(); }
    bool waitMails(size_t n) { return capture.wait(n); }
    pool::ScheddPool pool;
    pool::MailCapture capture{pool.dir};
};

TEST_F(ScheddCredentialsTest, DceAndDorumSecurityAreRefusedAtStart) {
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

TEST_F(ScheddCredentialsTest, FailedCredentialsHoldABatchJobAndMailItsOwner) {
    pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_SPOOL\n");
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto a = submit::submit_job(pool.scheddPort(), 2, 10000, "", false, failing());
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
        if (first != std::string::npos && args.find("\nroot\n", first + 1) != std::string::npos) ++with_admin;
        EXPECT_NE(first, std::string::npos) << args;
    }
    EXPECT_EQ(with_admin, 1);
    // The jobs stay, held: after a restart their steps come back.
    pool::Pool::stop(*d);
    d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pool.restoredSteps(*d).size(), 4u);
}

TEST_F(ScheddCredentialsTest, AnInteractiveJobWithFailedCredentialsIsNotRun) {
    pool.writeScheddConfig();
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto o = failing();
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

TEST_F(ScheddCredentialsTest, TakenCredentialsStoreTheJobAgain) {
    pool.writeScheddConfig("SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_SPOOL\n");
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    auto o = std::make_shared<submit::Outcome>();
    o->exported = {"token-one", "token-two"};
    auto a = submit::submit_job(pool.scheddPort(), 1, 10000, "", false, o);
    EXPECT_EQ(a->arrived, 1);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "Spooled exported credentials", 5000));
    // A secret is never written to the log.
    EXPECT_EQ(pool::read_file(d->log).find("token-one"), std::string::npos);
    // Without exported credentials the job is taken as it came, not held.
    auto plain = submit::submit_job(pool.scheddPort(), 1);
    EXPECT_EQ(plain->arrived, 1);
    const std::string id = plain->host + "." + std::to_string(plain->jobid);
    EXPECT_TRUE(pool::Pool::waitLog(*d, "(" + id + ")Spooled credentials", 5000));
    EXPECT_EQ(pool::read_file(d->log).find("(" + id + ")Spooled exported credentials"), std::string::npos);
    EXPECT_EQ(pool::read_file(d->log).find("Job will be placed on User Hold."), std::string::npos);
    EXPECT_TRUE(mails().empty());
}

}  // namespace
