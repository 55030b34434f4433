// A checkpoint order (94) from the job queue daemon's side to a serial step
// running on the real Corv_starter: the starter asks the execution daemon
// (93, a request, granted), runs its checkpoint program as the job's user,
// and its end reaches the job queue daemon through the execution daemon;
// once that checkpoint is over the next order is taken as well.
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "RealStarterPool.h"
#include "cvapi/model/CmdRecords.h"

namespace {

TEST_F(RealStarterPool, ACheckpointOrderIsTakenByTheStartersCheckpointProgramAsTheOwner) {
    std::string why = testutil::place_for_users(std::string(CV_BINARY_DIR) + "/nodetools/ckpt/cvckptstarter",
                                                bin + "/cvckptstarter",
                                                {{user.admin_uid, user.admin_gid}, {user.uid, user.gid}});
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string task = pool.dir + "/task";
    pool::write_file(task, "#!/bin/sh\necho started > " + out + "/started\nexec sleep 120\n");
    chmod(task.c_str(), 0755);
    const std::string ckpt = out + "/ckpt";
    mkdir(ckpt.c_str(), 0755);
    if (chown(ckpt.c_str(), user.uid, user.gid) != 0) {
    }
    stream->setExecutable(task);
    pool::Daemon &d = start("",
                            "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_CKPT\nSTARTD_DEBUG = D_STARTD D_CKPT\n"
                            "SCHEDD_STREAM_PORT = " +
                                std::to_string(stream_port) + "\n",
                            bin + "/Corv_starter");
    const std::string step = pool.host + ".60.0";
    Job *job =
        pool::makeRunnableJob(pool.host, 60, step, user.name, user.uid, user.gid, task, "", out, 1700000000);
    UiLink<Step> *c = nullptr;
    JobStep *js = dynamic_cast<JobStep *>(job->getFirstStep(c));
    js->stepVars()->_checkpoint = 3;
    js->stepVars()->seldomPart()._ckpt_dir = ckpt.c_str();
    js->stepVars()->seldomPart()._ckpt_file = "state";
    job->get_ref("test");
    ASSERT_EQ(startJob(job), 1);
    job->rel_ref("test");
    ASSERT_TRUE(schedd->waitCode(63, 4, 20000)) << pool::read_file(pool.dir + "/log/StarterLog");
    for (int i = 0; i < 500 && pool::read_file(out + "/started").empty(); i++) usleep(20000);

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pool::send_ckpt_order(startd_port, step, CkptParms::CKPT_AND_CONTINUE));
        ASSERT_TRUE(schedd->waitFor(
            [&](const std::vector<pool::Received> &got) {
                int ends = 0;
                for (const pool::Received &r : got) ends += r.code == 93 && r.step == step && r.state == 3;
                return ends >= round;
            },
            30000))
            << pool::read_file(d.log) << pool::read_file(pool.dir + "/log/StarterLog");
        pool::Received end;
        for (const pool::Received &r : schedd->received())
            if (r.code == 93 && r.step == step && r.state == 3) end = r;
        EXPECT_EQ(end.exit_status, 0) << end.messages.back();
    }
    // Both checkpoints were written as the owner, one file each.
    struct stat st;
    for (const char *f : {"/state.0", "/state.1"}) {
        ASSERT_EQ(stat((ckpt + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, user.uid) << f;
    }
    EXPECT_TRUE(pool::Pool::waitLog(d, step + " Sending response (1) for checkpoint request."));
}

}  // namespace
