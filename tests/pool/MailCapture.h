// The mails a pool's daemons sent through tests/tools/capture-mail (the
// MAIL_PROGRAM of ScheddPool's configuration): the capture directory is
// made under the pool and named in CV_MAIL_CAPTURE_DIR for the daemons the
// test starts afterwards; the destructor takes the variable back.
#ifndef TESTS_POOL_MAILCAPTURE_H
#define TESTS_POOL_MAILCAPTURE_H

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mail_testutil.h"

namespace pool {

class MailCapture {
  public:
    explicit MailCapture(const std::string &pool_dir) : dir(pool_dir + "/mail") {
        mkdir(dir.c_str(), 0700);
        setenv("CV_MAIL_CAPTURE_DIR", dir.c_str(), 1);
    }
    ~MailCapture() { unsetenv("CV_MAIL_CAPTURE_DIR"); }
    MailCapture(const MailCapture &) = delete;
    MailCapture &operator=(const MailCapture &) = delete;

    // Every mail captured so far, whole: "ARGS:", the program's arguments
    // one a line, "--", then the message.
    std::vector<std::string> mails() const { return testutil::captured_mails(dir); }
    // The arguments part of each mail (up to "--").
    std::vector<std::string> arguments() const {
        std::vector<std::string> out;
        for (const std::string &m : mails()) out.push_back(m.substr(0, m.find("--\n")));
        return out;
    }
    // Waits about five seconds at most for `n` mails.
    bool wait(size_t n) const {
        for (int i = 0; i < 500 && mails().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return mails().size() >= n;
    }

    const std::string dir;
};

}  // namespace pool

#endif
