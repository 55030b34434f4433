// Corv_schedd and submitters of older protocol versions: a submitter of
// version 99 sends no job-command-file record after its executables, one of
// version 100 or more always sends the flag record and the file only when
// the flag is set. The submitter here writes its code records itself, with
// the version it plays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "MailCapture.h"
#include "ScheddPool.h"
#include "cvapi/process/CvAuth.h"
#include "cvapi/process/CvConnStream.h"

namespace {

// One connection that speaks as a submitter of protocol `version`.
class OldSubmitter {
  public:
    OldSubmitter(int port, int version) : _version(version) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        _ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        _s = new CvConnStream(new FileDesc(fd));
        _s->set_timeout(10000);
        string err;
        int rc = cv_munge_encode(_cred, port, &err);
        if (rc != CV_AUTH_OK)
            ADD_FAILURE() << "no credential: " << rc << " " << err.chars() << (_ok ? "" : " (not connected)");
        _ok = _ok && rc == CV_AUTH_OK;
    }
    ~OldSubmitter() { delete _s; }

    // The code record of transaction `code` (the credential on the first).
    bool code(int code) {
        if (!_first && !_s->position()) return false;
        _s->encode();
        unsigned magic = CV_CODE_RECORD_MAGIC;
        unsigned flag = (CV_KIND_COMMAND << 28) | (CV_KIND_SCHEDD << 24) | static_cast<unsigned>(code);
        int v = _version;
        bool ok = _s->route(magic) && _s->route(flag) && _s->route(v);
        if (ok && _first) {
            string c = _cred;
            ok = _s->route(c);
        }
        _first = false;
        return ok && _s->endofrecord(true);
    }
    int readInt() {
        _s->decode();
        if (!_s->position()) return -2;
        int v = -2;
        if (!_s->route(v)) return -2;
        _s->skiprecord();
        return v;
    }
    // 30, then 34 with one executable and (from version 100) the flag
    // record with `jcf` when it is not empty. Answers the two replies of 34.
    std::pair<int, int> submit(const std::string &jcf, int &number) {
        if (!_ok || !code(30) || !_s->endofrecord(true)) return {-2, -2};
        _s->decode();
        if (!_s->position()) return {-2, -2};
        string host;
        if (!_s->route(host) || !_s->route(number)) return {-2, -2};
        _s->skiprecord();
        std::string body = submit::job_bytes(host.chars(), number, 1, "");
        if (!code(34)) return {-2, -2};
        _s->encode();
        if (!_s->route_bytes(const_cast<char *>(body.data()), static_cast<unsigned>(body.size())) ||
            !_s->endofrecord(true))
            return {-2, -2};
        int first = readInt();
        if (first != 1) return {first, -2};
        if (!submit::send_bytes(*_s, "#!/bin/sh\necho old\n")) return {first, -2};
        if (_version >= 100) {
            _s->encode();
            int flag = jcf.empty() ? 0 : 1;
            if (!_s->route(flag) || !_s->endofrecord(true)) return {first, -2};
            if (flag && !submit::send_bytes(*_s, jcf)) return {first, -2};
        }
        return {first, readInt()};
    }

  private:
    int _version;
    bool _ok = false;
    bool _first = true;
    string _cred;
    CvConnStream *_s = nullptr;
};

TEST(ScheddVersionsTest, TheJobCommandFileRecordFollowsTheSubmittersVersion) {
    pool::ScheddPool pool;
    // The submitter sends no exported credentials after the job: the daemon
    // holds it and mails; the mails stay in the pool.
    pool::MailCapture mail(pool.dir);
    std::string why = pool.startMunge();
    if (!why.empty()) GTEST_SKIP() << "munged is not available: " << why;
    pool.writeScheddConfig();
    pool::Daemon *d = pool.startSchedd();
    ASSERT_NE(d, nullptr);
    struct Case {
        int version;
        const char *jcf;
        bool jcf_kept;
    } cases[] = {
        {99, "", false},
        {100, "", false},
        {100, "# @ queue\n", true},
        {194, "# @ queue\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (*c.jcf ? " with a job command file" : ""));
        OldSubmitter sub(pool.scheddPort(), c.version);
        int number = -1;
        std::pair<int, int> r = sub.submit(c.jcf, number);
        EXPECT_EQ(r.first, 1);
        EXPECT_EQ(r.second, 1);
        ASSERT_GT(number, 0);
        char name[64];
        snprintf(name, sizeof name, "/spool/job%06d", number);
        struct stat st;
        EXPECT_TRUE(pool::wait_exists(pool.dir + name + ".ickpt.0"));
        if (c.jcf_kept) {
            EXPECT_TRUE(pool::wait_exists(pool.dir + name + ".jcf"));
        }
        EXPECT_EQ(stat((pool.dir + name + ".jcf").c_str(), &st) == 0, c.jcf_kept);
    }
}

}  // namespace
