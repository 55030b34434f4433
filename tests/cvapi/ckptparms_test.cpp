// The checkpoint records: the master's order (SavoplexCkptParms) on the
// wire, the choice of the next checkpoint file, and the update record's
// dispatch with the handling every receiver shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cvapi/model/CkptParms.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/Step.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/support/process_testutil.h"

namespace {

std::string bytes_of(Context &rec) {
    CvMemStream m;
    EXPECT_EQ(1, rec.route(m));
    return std::string(m.data(), m.size());
}

int decode_into(const std::string &b, Context &rec) {
    CvMemStream m(b.data(), b.size());
    Element *e = &rec;
    return Element::route_decode(m, e);
}

TEST(SavoplexCkptParmsTest, TheOrderAndTheOwnersIdentityTravelAndTheCopyOutlivesItsSource) {
    CkptParms order(3);
    order.step_id = "hostA.7.0";
    order.origin_host = "hostB";
    order.reply_port = -1;
    order.limit_authority = 1;
    order.ckpt_limit.set_hard(int64_t(1) << 33);
    order.ckpt_limit.set_soft(300);
    order.ckpt_kind = CkptParms::CKPT_AND_FLUSH;
    order.flag = 0;

    SavoplexCkptParms out;
    out.copyOrder(order);
    out.savoplex_job_id = "ckjob.17";
    out.ckpt_path = "/ckpt/dir/file";
    out.step_ckpt_limit.set_hard(900);
    out.step_ckpt_limit.set_soft(600);
    {
        Credential *c = new Credential();
        c->setUserName("corvtest");
        c->setUid(1234);
        c->setGid(4321);
        c->groups().insert(4321);
        c->groups().insert(99);
        out.setCredential(c);
        delete c;  // the record keeps a copy of its own
    }
    const std::string b = bytes_of(out);

    SavoplexCkptParms in;
    ASSERT_EQ(1, decode_into(b, in));
    EXPECT_EQ(CV_SAVOPLEX_CKPT_PARMS, in.sub_type());
    EXPECT_EQ(3, in.cmd_type);
    EXPECT_STREQ("hostA.7.0", in.step_id.chars());
    EXPECT_STREQ("hostB", in.origin_host.chars());
    EXPECT_EQ(-1, in.reply_port);
    EXPECT_EQ(1, in.limit_authority);
    EXPECT_EQ(int64_t(1) << 33, in.ckpt_limit.hard());
    EXPECT_EQ(300, in.ckpt_limit.soft());
    EXPECT_EQ(CkptParms::CKPT_AND_FLUSH, in.ckpt_kind);
    EXPECT_EQ(0, in.flag);
    EXPECT_STREQ("ckjob.17", in.savoplex_job_id.chars());
    EXPECT_STREQ("/ckpt/dir/file", in.ckpt_path.chars());
    EXPECT_FALSE(in.limit_exceeded);
    EXPECT_EQ(900, in.step_ckpt_limit.hard());
    EXPECT_EQ(600, in.step_ckpt_limit.soft());
    ASSERT_NE(nullptr, in.credential());
    EXPECT_STREQ("corvtest", in.credential()->userName().chars());
    EXPECT_EQ(1234u, in.credential()->uid());
    EXPECT_EQ(4321u, in.credential()->gid());
    EXPECT_EQ(2, in.credential()->groups().size());

    // A master that expects its own record refuses a plain order, and the
    // other way round.
    CkptParms plain;
    EXPECT_EQ(0, decode_into(b, plain));
    SavoplexCkptParms other;
    EXPECT_EQ(0, decode_into(bytes_of(order), other));
    // Any reader that does not know the type beforehand gets the full record.
    CvMemStream m(b.data(), b.size());
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(m, e));
    SavoplexCkptParms *got = dynamic_cast<SavoplexCkptParms *>(e);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("ckjob.17", got->savoplex_job_id.chars());
    delete got;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

TEST(SavoplexCkptTagTest, TheNewerCompleteCheckpointIsTheAnswer) {
    struct Case {
        const char *what;
        const char *ckpt0;  // content, null: no file
        const char *ckpt1;
        int tag;
    } cases[] = {
        {"no checkpoint yet", nullptr, nullptr, 0},
        {"only the first", "jobid j\ntime 100\n", nullptr, 0},
        {"only the second", nullptr, "jobid j\ntime 100\n", 1},
        {"the second is newer", "time 100\n", "time 200\n", 1},
        {"the first is newer", "time 300\n", "time 200\n", 0},
        {"the newer second is incomplete", "time 100\n", "jobid j\n", 0},
        {"the newer first is incomplete", "jobid j\ntime\n", "time 100\n", 1},
        {"a garbled time", "time 100\n", "time 2x00\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cvtest::TempDir d;
        if (c.ckpt0) write_file(d.path + "/ckpt_0", c.ckpt0);
        if (c.ckpt1) write_file(d.path + "/ckpt_1", c.ckpt1);
        EXPECT_EQ(c.tag, getSavoplexCkptTag(string(d.path.c_str())));
    }
}

// The checkpoint helper's checkpoints are directories, the one it completed
// last named by the link "ckpt_current": that one is the answer. A link
// that names no checkpoint directory leaves the choice to the files.
TEST(SavoplexCkptTagTest, TheHelpersCurrentLinkNamesTheNewerCheckpoint) {
    struct Case {
        const char *what;
        const char *link;  // ckpt_current's target, null: no link
        bool ckpt1File;    // ckpt_1 a complete file (else a directory)
        int tag;
    } cases[] = {
        {"the second directory", "ckpt_1", false, 1},
        {"the first directory, a complete file beside it", "ckpt_0", true, 0},
        {"a link to another directory", "elsewhere", true, 1},
        {"a link to a file", "ckpt_1", true, 1},
        {"a link to a missing directory", "ckpt_9", false, 0},
        {"no link", nullptr, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cvtest::TempDir d;
        ASSERT_EQ(0, mkdir((d.path + "/ckpt_0").c_str(), 0700));
        ASSERT_EQ(0, mkdir((d.path + "/elsewhere").c_str(), 0700));
        if (c.ckpt1File) {
            write_file(d.path + "/ckpt_1", "time 100\n");
        } else {
            ASSERT_EQ(0, mkdir((d.path + "/ckpt_1").c_str(), 0700));
        }
        if (c.link) {
            ASSERT_EQ(0, symlink(c.link, (d.path + "/ckpt_current").c_str()));
        }
        EXPECT_EQ(c.tag, getSavoplexCkptTag(string(d.path.c_str())));
    }
}

TEST(SavoplexCkptTagTest, OnlyRegularFilesCountAndEqualTimesGoByModification) {
    cvtest::TempDir d;
    // A directory or a link named like a checkpoint is no checkpoint.
    write_file(d.path + "/elsewhere", "time 999\n");
    ASSERT_EQ(0, symlink((d.path + "/elsewhere").c_str(), (d.path + "/ckpt_1").c_str()));
    write_file(d.path + "/ckpt_0", "time 5\n");
    EXPECT_EQ(0, getSavoplexCkptTag(string(d.path.c_str())));
    unlink((d.path + "/ckpt_1").c_str());
    ASSERT_EQ(0, mkdir((d.path + "/ckpt_1").c_str(), 0700));
    EXPECT_EQ(0, getSavoplexCkptTag(string(d.path.c_str())));
    rmdir((d.path + "/ckpt_1").c_str());

    write_file(d.path + "/ckpt_1", "time 5\n");
    struct timespec times[2] = {{0, 0}, {1000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (d.path + "/ckpt_0").c_str(), times, 0));
    times[1].tv_sec = 2000;
    ASSERT_EQ(0, utimensat(AT_FDCWD, (d.path + "/ckpt_1").c_str(), times, 0));
    EXPECT_EQ(1, getSavoplexCkptTag(string(d.path.c_str())));
    times[1].tv_sec = 3000;
    ASSERT_EQ(0, utimensat(AT_FDCWD, (d.path + "/ckpt_0").c_str(), times, 0));
    EXPECT_EQ(0, getSavoplexCkptTag(string(d.path.c_str())));
}

// Records which handler ran; every handler runs the shared handling first.
class Recorder : public CkptUpdateData {
  public:
    std::string ran;
    int grant = 1;
    int processCkptStart(Step *s) override {
        ran = "start";
        return CkptUpdateData::processCkptStart(s);
    }
    int processCkptEnd(Step *s) override {
        ran = "end";
        return CkptUpdateData::processCkptEnd(s);
    }
    int processCkptStartFail(Step *s) override {
        ran = "startfail";
        return CkptUpdateData::processCkptStartFail(s);
    }
    int requestCkpt(Step *) override {
        ran = "request";
        return grant;
    }
};

TEST(CkptUpdateDataTest, EachEventReachesItsHandlerAndTheRequestAnswerIsKept) {
    struct Case {
        int event;
        const char *ran;
    } cases[] = {
        {CkptUpdateData::REQUEST, "request"},
        {CkptUpdateData::START, "start"},
        {CkptUpdateData::FAILURE, "end"},
        {CkptUpdateData::END, "end"},
        {CkptUpdateData::START_FAILURE, "startfail"},
        {9, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        Step step;
        Recorder r;
        r._event = c.event;
        r._start_time = 100;
        r.processData(&step);
        EXPECT_EQ(c.ran, r.ran);
    }
    Step step;
    Recorder r;
    r._event = CkptUpdateData::REQUEST;
    r.grant = 0;
    r._accepted = 1;
    EXPECT_EQ(0, r.processData(&step));
    EXPECT_EQ(0, r._accepted);
    r.grant = 1;
    EXPECT_EQ(1, r.processData(&step));
    EXPECT_EQ(1, r._accepted);
}

TEST(CkptUpdateDataTest, TheSharedHandlingKeepsTheMarkAndRefusesStaleStarts) {
    Step step;
    CkptUpdateData d;
    d._event = CkptUpdateData::START;
    EXPECT_EQ(1, d.processData(nullptr));  // no step: not to be acted on

    d._start_time = 200;
    EXPECT_EQ(0, d.processData(&step));
    EXPECT_EQ(1, step.ckpting);
    EXPECT_EQ(200, step.ckptStartTime);

    // A late start report of an earlier checkpoint changes nothing.
    step.ckpting = 0;
    d._start_time = 150;
    EXPECT_EQ(1, d.processData(&step));
    EXPECT_EQ(0, step.ckpting);
    EXPECT_EQ(200, step.ckptStartTime);

    step.ckpting = 1;
    d._event = CkptUpdateData::FAILURE;
    EXPECT_EQ(0, d.processData(&step));
    EXPECT_EQ(0, step.ckpting);
    step.ckpting = 1;
    d._event = CkptUpdateData::END;
    EXPECT_EQ(0, d.processData(&step));
    EXPECT_EQ(0, step.ckpting);
    EXPECT_EQ(200, step.ckptStartTime);

    step.ckpting = 1;
    d._event = CkptUpdateData::START_FAILURE;
    EXPECT_EQ(0, d.processData(&step));
    EXPECT_EQ(0, step.ckpting);
    EXPECT_EQ(0, step.ckptStartTime);
}

TEST(CkptUpdateDataTest, TheWallClockFigureTravels) {
    CkptUpdateData out;
    out._step_id = "hostA.7.0";
    out._event = CkptUpdateData::START;
    out._start_time = 1700000000;
    out._wall_clock = 4242;
    CkptUpdateData in;
    ASSERT_EQ(1, decode_into(bytes_of(out), in));
    EXPECT_EQ(4242, in._wall_clock);
    EXPECT_EQ(1700000000, in._start_time);
    EXPECT_STREQ("hostA.7.0", in._step_id.chars());
}

}  // namespace
