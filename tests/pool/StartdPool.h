// What the execution daemon's pool tests add to the pool harness: the
// peers of StartdPeers.h (a fake collector and job queue daemon, the client
// side of the start order and the orders) and a throwaway user account.
#ifndef TESTS_POOL_STARTDPOOL_H
#define TESTS_POOL_STARTDPOOL_H

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "PoolHarness.h"
#include "tests/support/StartdPeers.h"

namespace pool {

// A user account made for one test and removed after it (root only).
struct ThrowawayUser {
    std::string name;
    std::string why;  // empty when the account exists
    uid_t uid = 0;
    gid_t gid = 0;
    // `suffix` tells apart several accounts of one test.
    explicit ThrowawayUser(const char *suffix = "") {
        if (geteuid() != 0) {
            why = "needs root to make a throwaway user";
            return;
        }
        name = "cvst" + std::to_string(getpid() % 100000) + suffix;
        std::string cmd = "useradd -M -N -s /bin/sh " + name + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            why = "useradd failed";
            return;
        }
        struct passwd *p = getpwnam(name.c_str());
        if (!p) {
            why = "the new account cannot be read";
            return;
        }
        uid = p->pw_uid;
        gid = p->pw_gid;
    }
    ~ThrowawayUser() {
        if (why.empty() && !name.empty()) {
            std::string cmd = "userdel " + name + " >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
};

}  // namespace pool

#endif
