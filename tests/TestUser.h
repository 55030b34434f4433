// The accounts that tests running children as another user rely on
// (created by scripts/install-deps): the job owner "corvtest" with its
// supplementary group "corvtestgrp", and the administrative user
// "corvane". Tests skip with the reason when not root or when an account
// is missing:
//
//   TestUser u;
//   if (!u.ok) GTEST_SKIP() << u.why;
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testutil {

struct TestUser {
    bool ok = false;
    std::string why;
    std::string name = "corvtest";
    std::string admin = "corvane";
    uid_t uid = 0, admin_uid = 0;
    gid_t gid = 0, admin_gid = 0, extra_gid = 0;
    std::string home;

    TestUser() {
        if (geteuid() != 0) {
            why = "needs root to switch users";
            return;
        }
        struct passwd *p = getpwnam(name.c_str());
        if (!p) {
            why = "no account corvtest (run scripts/install-deps)";
            return;
        }
        uid = p->pw_uid;
        gid = p->pw_gid;
        home = p->pw_dir;
        struct group *g = getgrnam("corvtestgrp");
        if (!g) {
            why = "no group corvtestgrp (run scripts/install-deps)";
            return;
        }
        extra_gid = g->gr_gid;
        struct passwd *a = getpwnam(admin.c_str());
        if (!a) {
            why = "no account corvane (run scripts/install-deps)";
            return;
        }
        admin_uid = a->pw_uid;
        admin_gid = a->pw_gid;
        ok = true;
    }
};

}  // namespace testutil
