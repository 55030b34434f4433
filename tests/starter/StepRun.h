// A step run by a real Corv_starter with both of its daemons played by the
// test: the execution daemon on the communication directory's unix socket
// (88 the job, 63 statuses decoded and kept, 117 acknowledged) and the job
// queue daemon on a loopback port (59 the executable's bytes, 81 the
// owner's credential). The step runs as the test user: its executable is
// the script `task` (fetched with 59), its initial directory `work` (the
// user's), its output "out" and error "err" there.
//
//   StepRun r;                        // skips without root, accounts, munged
//   r.job(...)                        // the step to change before start()
//   Daemon &d = r.start();
//   r.waitExit(d); r.reports() ...
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cvapi/files/StatusFile.h"
#include "cvapi/model/CkptUpdateData.h"
#include "cvapi/model/Credential.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/Status.h"
#include "cvapi/model/Step.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/NetFile.h"
#include "tests/TestUser.h"
#include "tests/support/FakeStartd.h"
#include "tests/support/PeerListener.h"
#include "tests/pool/PoolHarness.h"

namespace steprun {

using pool::Daemon;
using pool::Pool;

// One checkpoint update (93) as the execution daemon decoded it.
struct CkptUpdate {
    int event = -1;
    int rc = 0;
    int primary = 0;
    int start = 0;
    int end = 0;
    std::string message;
};

// One status 63 as the execution daemon decoded it.
struct Report {
    int state = -1;
    int exit_status = 0;
    std::vector<std::string> messages;
};

// The task: "dump" writes its identity, umask, directory, limits,
// environment and descriptors and ends with 3; "sleep" and "ignoreterm"
// say "started" and wait (the second ignores SIGTERM).
inline const char *task_script() {
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "dump)\n"
           "  echo \"uid=$(id -u) gid=$(id -g) umask=$(umask) cwd=$(pwd)\"\n"
           "  cat /proc/$$/limits\n"
           "  env | sort\n"
           "  ls -l /proc/$$/fd\n"
           "  exit 3;;\n"
           "sleep) echo started; exec sleep 60;;\n"
           "ignoreterm) trap '' TERM; echo started; while :; do sleep 1; done;;\n"
           "*) exit 0;;\n"
           "esac\n";
}

class StepRun {
  public:
    StepRun()
        : fake(p.dir + "/comm/corv_startd_stream", false),
          schedd(0, [this](int code, CvConnStream &s) { return serveSchedd(code, s); }) {
        if (!user.ok) {
            skip = user.why;
            return;
        }
        std::string why = p.startMunge();
        if (!why.empty()) {
            skip = why;
            return;
        }
        chmod(p.dir.c_str(), 0755);
        for (const char *d : {"comm", "log", "execute"}) {
            std::string path = p.dir + "/" + d;
            chmod(path.c_str(), 0755);
            if (chown(path.c_str(), user.admin_uid, user.admin_gid) != 0) {
            }
        }
        // The programs as installed: cvcheckpriv and the checkpoint
        // programs beside the starter.
        mkdir((p.dir + "/bin").c_str(), 0755);
        for (const char *prog :
             {"starter/Corv_starter", "nodetools/cvcheckpriv", "nodetools/ckpt/cvckptstarter",
              "nodetools/ckpt/cv_kivo-execute", "nodetools/ckpt/cv_kivo-restart",
              "nodetools/ckpt/cv_kivo-launcher", "nodetools/ckpt/cv_kivo-checkpoint",
              "nodetools/ckpt/cv_kivo-restarter", "nodetools/ckpt/cv_kivo-halt"}) {
            const std::string from = std::string(CV_BINARY_DIR) + "/" + prog;
            std::string why =
                testutil::place_for_users(from, p.dir + "/bin" + from.substr(from.rfind('/')),
                                          {{user.admin_uid, user.admin_gid}, {user.uid, user.gid}});
            if (!why.empty()) {
                skip = why;
                return;
            }
        }
        work = p.dir + "/work";
        mkdir(work.c_str(), 0755);
        if (chown(work.c_str(), user.uid, user.gid) != 0) {
        }
        // Where the administrative user's programs (prolog, epilog, mail)
        // leave what they saw.
        seen = p.dir + "/seen";
        mkdir(seen.c_str(), 0777);
        chmod(seen.c_str(), 0777);
        pool::write_file(p.dir + "/task", task_script());
        fake.jobFor88(makeJob());
        fake.onOther([this](pool::FakeStartd::Request &r, CvConnStream &s) { serveStartd(r, s); });
    }

    // The job the daemon will send (owned by the fake).
    Job *job() { return _job; }
    JobStep *step() {
        UiLink<Step> *c = nullptr;
        return static_cast<JobStep *>(_job->getFirstStep(c));
    }
    StepVars &vars() { return *step()->stepVars(); }
    Task *task() {
        UiLink<Node> *nc = nullptr;
        Node *n = step()->getFirstNode(nc);
        UiLink<Task> *tc = nullptr;
        return n->getFirstTask(tc);
    }

    // An executable program of the administrative user's (prolog, epilog).
    std::string program(const std::string &name, const std::string &body) {
        std::string path = p.dir + "/" + name;
        pool::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    Daemon &start(const std::string &extra = "", int timer_divisor = 0, bool recovery = false) {
        p.writeConfig("SCHEDD_STREAM_PORT = " + std::to_string(schedd.port) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(pool::free_port()) + "\nSTARTER = " + p.dir +
                      "/bin/Corv_starter\nSTARTER_LOG = $(LOG)/StarterLog\n" +
                      "STARTER_DEBUG = D_STARTER D_FULLDEBUG D_JOB\nMAIL_PROGRAM = /bin/true\n" + extra);
        if (timer_divisor > 0) setenv("CV_TEST_TIMER_DIVISOR", std::to_string(timer_divisor).c_str(), 1);
        // The step's status file, as the execution daemon makes it.
        StatusFile f{string((p.dir + "/execute").c_str()), string(stepId.c_str())};
        if (f.create() == 0 && chown(f.path().chars(), user.admin_uid, user.admin_gid) != 0) {
        }
        std::vector<std::string> args = {"-p", "195", "-s", stepId, "-c", p.dir + "/comm"};
        if (recovery) args.insert(args.begin(), "-r");
        Daemon &d = p.start("starter", "starter/Corv_starter", "unused", args);
        unsetenv("CV_TEST_TIMER_DIVISOR");
        d.log = p.dir + "/log/StarterLog." + std::to_string(d.pid);
        return d;
    }

    bool waitExit(Daemon &d, int ms = 30000) { return Pool::waitExit(d, ms); }

    // Sends an order with an empty body (64, 89, 95, 96) to the starter's
    // main listener as its execution daemon does: true when it was written.
    bool sendOrder(const Daemon &d, int code, const std::function<void(CvStream &)> &body = nullptr) {
        std::string path = p.dir + "/comm/." + std::to_string(d.pid) + "_startd_sun";
        string err;
        int fd = cv_connect_unix(path.c_str(), SOCK_STREAM, 5000, &err);
        if (fd < 0) return false;
        CvConnStream s(new FileDesc(fd));
        s.set_timeout(5000);
        s.encode();
        bool ok = cv_send_code_record(s, 0x45000000u | static_cast<unsigned>(code), nullptr, 1);
        if (ok && body) body(s);
        ok = ok && s.endofrecord(true);
        cv_send_code_record(s, 0x45000000u, nullptr, 1);
        return ok;
    }
    // Waits until the task wrote "started" into its output.
    void waitTaskStarted() {
        for (int i = 0; i < 500 && pool::read_file(work + "/out").find("started") == std::string::npos; ++i)
            usleep(10000);
    }

    // The checkpoint updates (93) the execution daemon received, in order.
    std::vector<CkptUpdate> ckptUpdates() {
        std::lock_guard<std::mutex> g(_m);
        return _ckpt_updates;
    }
    // Waits for an update of that event: true when one came.
    bool waitCkptEvent(int event, int ms = 15000) {
        for (int i = 0; i < ms / 20; ++i) {
            for (const CkptUpdate &u : ckptUpdates())
                if (u.event == event) return true;
            usleep(20000);
        }
        return false;
    }
    // The answer to the next requests (non-zero accepts).
    void answerCkptRequests(int accept) { _ckpt_accept = accept; }

    std::vector<Report> reports() {
        std::lock_guard<std::mutex> g(_m);
        return _reports;
    }
    std::vector<int> scheddCodes() {
        std::lock_guard<std::mutex> g(_m);
        return _schedd_codes;
    }
    // The codes the execution daemon received, in order.
    std::vector<int> startdCodes() {
        std::vector<int> out;
        for (auto &r : fake.waitRequests(0, 0)) out.push_back(r.code);
        return out;
    }
    std::vector<int> states() {
        std::vector<int> out;
        for (auto &r : reports()) out.push_back(r.state);
        return out;
    }
    // Waits for a report of that state: true when one came.
    bool waitState(int state, int ms = 15000) {
        for (int i = 0; i < ms / 20; ++i) {
            for (int s : states())
                if (s == state) return true;
            usleep(20000);
        }
        return false;
    }
    static bool has(const std::vector<std::string> &v, const std::string &part) {
        for (auto &s : v)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }

    testutil::TestUser user;
    std::string skip;
    Pool p;
    pool::FakeStartd fake;
    pool::PeerListener schedd;
    std::string stepId = "node7.42.0";
    std::string work;
    std::string seen;

  private:
    Job *makeJob() {
        _job = pool::starter_job("node7.42", 42, stepId, 0);
        _job->set_name("steprun");
        _job->set_schedd_host("127.0.0.1");
        if (user.ok) _job->credential()->fillFromUser(user.name.c_str());
        StepVars &sv = vars();
        sv._iwd = work.c_str();
        sv._output = "out";
        sv._error = "err";
        // No core files of killed tasks.
        sv._core_limit.set_hard(0);
        sv._core_limit.set_soft(0);
        task()->set_executable(string((p.dir + "/task").c_str()));
        task()->set_arguments("dump");
        return _job;
    }

    void serveStartd(pool::FakeStartd::Request &r, CvConnStream &s) {
        if (r.code == 63) {
            string id;
            datum d{nullptr, 0};
            s.route(id);
            s.route(d);
            s.skiprecord();
            r.step_id = id.chars();
            Report rep;
            CvMemStream in(d.dptr, static_cast<size_t>(d.dsize));
            in.decode();
            in.set_route_flag(0x5400003fu);
            Element *e = nullptr;
            if (Element::route_decode(in, e) && e) {
                Step *st = dynamic_cast<Step *>(e);
                if (Status *status = st ? st->machineStatus(p.host.c_str()) : nullptr) {
                    rep.state = status->state();
                    rep.exit_status = status->exitStatus();
                    for (int i = 0; i < status->messageCount(); ++i)
                        rep.messages.push_back(status->message(i).chars());
                }
                delete e;
            }
            delete[] d.dptr;
            {
                std::lock_guard<std::mutex> g(_m);
                _reports.push_back(rep);
            }
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(true);
        } else if (r.code == 93) {
            CkptUpdate u;
            Element *e = nullptr;
            if (Element::route_decode(s, e) && e) {
                if (CkptUpdateData *d = dynamic_cast<CkptUpdateData *>(e)) {
                    u.event = d->_event;
                    u.rc = d->_return_code;
                    u.primary = d->_primary_error;
                    u.start = d->_start_time;
                    u.end = d->_end_time;
                    u.message = d->_error_text.chars();
                    r.step_id = d->_step_id.chars();
                }
                delete e;
            }
            s.skiprecord();
            {
                std::lock_guard<std::mutex> g(_m);
                _ckpt_updates.push_back(u);
            }
            if (u.event == 0) {
                s.encode();
                int answer = _ckpt_accept;
                s.route(answer);
                s.endofrecord(true);
            }
        } else if (r.code == 117) {
            string id;
            s.route(id);
            r.step_id = id.chars();
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(true);
        } else {
            s.skiprecord();
        }
    }

    bool serveSchedd(int code, CvConnStream &s) {
        {
            std::lock_guard<std::mutex> g(_m);
            _schedd_codes.push_back(code);
        }
        string id;
        s.route(id);
        s.skiprecord();
        s.encode();
        if (code == 59) {
            int one = 1;
            s.route(one);
            s.endofrecord(true);
            std::string path = p.dir + "/task";
            FileDesc *f = FileDesc::open(path.c_str(), O_RDONLY);
            if (!f) return false;
            NetFile nf(path.c_str(), f, &s);
            nf.sendFile();
            delete f;
            return true;
        }
        if (code == 88) {
            // The whole job for a parallel step's master node.
            int one = 1;
            s.route(one);
            s.endofrecord(true);
            s.set_route_flag(0x25000058u);
            Element *e = _job;
            Element::route_encode(s, e);
            s.endofrecord(true);
            s.decode();
            s.position();
            int ack = 0;
            s.route(ack);
            s.skiprecord();
            return true;
        }
        if (code == 81) {
            s.set_route_flag(0x25000051u);
            Credential c;
            c.fillFromUser(user.name.c_str());
            Element *e = &c;
            Element::route_encode(s, e);
            s.endofrecord(true);
            return true;
        }
        return false;
    }

    Job *_job = nullptr;  // the fake's
    std::mutex _m;
    std::vector<Report> _reports;
    std::vector<int> _schedd_codes;
    std::vector<CkptUpdate> _ckpt_updates;
    std::atomic<int> _ckpt_accept{1};
};

}  // namespace steprun
