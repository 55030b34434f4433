// The owner's credential: its wire form byte for byte, a job carrying it,
// a cut record, and the identity operations run in a child as the test
// user (ids and groups checked in the kernel's view).
#include "cvapi/model/Credential.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "cvapi/model/Job.h"
#include "cvapi/streams/CvMemStream.h"
#include "tests/TestUser.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// The bytes are copied out because the stream ends with the function.
Bytes encode(Element *e) {
    CvMemStream s;
    EXPECT_EQ(1, Element::route_encode(s, e));
    return Bytes(s.data(), s.data() + s.size());
}

// Appends the four bytes with the highest first, so 1001 (0x3e9) becomes 00 00 03 e9.
void put_int(Bytes &b, int v) {
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<unsigned char>((v >> sh) & 0xff));
}
// The length written is that of the text alone; zeros then fill up to a multiple of four. The
// padding loop looks at the size of the whole buffer, which works because each piece put before it
// also ends on a multiple of four. "ann" gives 00 00 00 03 61 6e 6e 00.
void put_string(Bytes &b, const char *s) {
    int n = static_cast<int>(strlen(s));
    put_int(b, n);
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(s[i]));
    while (b.size() % 4) b.push_back(0);
}

TEST(Credential, WireFormIsTheCredentialObjectElementWithItsFields) {
    Credential c;
    c.setUserName("ann");
    c.setUid(1001);
    c.setGid(100);
    c.setGroupName("users");
    c.groups().insert(100);
    c.groups().insert(27);
    c.setFlags(Credential::CRED_FETCH_AFS);
    Bytes want;
    put_int(want, 18);  // credential object
    put_int(want, 18);  // its sub-type
    // From here each field is its number, a type code and the value: 37 goes before a string and
    // 29 before an integer.
    put_int(want, 18001), put_int(want, 37), put_string(want, "ann");
    put_int(want, 18002), put_int(want, 29), put_int(want, 1001);
    put_int(want, 18003), put_int(want, 29), put_int(want, 100);
    put_int(want, 18004), put_int(want, 37), put_string(want, "users");
    // The group list is its count and then its elements in the order of insertion, 100 before 27,
    // not sorted.
    put_int(want, 18005), put_int(want, 56), put_int(want, 2), put_int(want, 100), put_int(want, 27);
    put_int(want, 18006), put_int(want, 29), put_int(want, 4);
    put_int(want, 0);
    EXPECT_EQ(want, encode(&c));
}

TEST(Credential, RoundTripsAloneAndInsideAJob) {
    Job job;
    job.set_id("node7.42");
    job.credential()->setUserName("bob");
    job.credential()->setUid(2000);
    job.credential()->setGid(2001);
    job.credential()->groups().insert(5);
    Bytes b = encode(&job);
    CvMemStream in(reinterpret_cast<const char *>(b.data()), b.size());
    Element *e = nullptr;
    ASSERT_EQ(1, Element::route_decode(in, e));
    std::unique_ptr<Job> back(dynamic_cast<Job *>(e));
    ASSERT_TRUE(back);
    Credential *c = back->credential();
    EXPECT_STREQ("bob", c->userName().chars());
    EXPECT_EQ(2000u, c->uid());
    EXPECT_EQ(2001u, c->gid());
    ASSERT_EQ(1, c->groups().size());
    EXPECT_EQ(5, c->groups()[0]);
    EXPECT_FALSE(c->mustFetch());
}

TEST(Credential, EveryCutOfTheRecordFailsCleanly) {
    Credential c;
    c.setUserName("carol");
    c.setUid(7);
    c.groups().insert(1);
    Bytes b = encode(&c);
    // Starts at an empty stream and stops one byte short of the full record, which would decode.
    // For each prefix the decoder must return 0 and leave the pointer null, so the caller has
    // nothing to delete.
    for (size_t cut = 0; cut < b.size(); ++cut) {
        CvMemStream in(reinterpret_cast<const char *>(b.data()), cut);
        Element *e = nullptr;
        EXPECT_EQ(0, Element::route_decode(in, e)) << "cut at " << cut;
        EXPECT_EQ(nullptr, e);
    }
}

TEST(Credential, FetchFlagsAndPrivilege) {
    struct Case {
        int flags;
        bool fetch;
    } cases[] = {{0, false}, {0x1, true}, {0x2, false}, {0x4, true}, {0x1000, true}, {0x1005, true}};
    for (const Case &k : cases) {
        Credential c;
        c.setFlags(k.flags);
        EXPECT_EQ(k.fetch, c.mustFetch() != 0) << k.flags;
    }
    Credential root;
    root.setUid(0);
    EXPECT_TRUE(root.isPrivileged());
    // The call is made in the test process itself, so it has to be refused: a change of ids here
    // would last into the tests that follow.
    EXPECT_EQ(Credential::CRED_PRIVILEGED, root.setProcessCredentials(256));
}

TEST(Credential, VerifyAgainstTheLocalDatabases) {
    Credential c;
    c.setUserName("no-such-user-here");
    c.setUid(4242);
    EXPECT_EQ(Credential::CRED_NO_USER, c.verifyUid());
    Credential r;
    ASSERT_EQ(0, r.fillFromUser("root"));
    EXPECT_EQ(0u, r.uid());
    EXPECT_EQ(0, r.verifyUid());
    EXPECT_EQ(0, r.verifyGid());
    r.setUid(12345);
    EXPECT_EQ(Credential::CRED_UID_MISMATCH, r.verifyUid());
    string text;
    EXPECT_NE(nullptr, strstr(r.errorMsg(Credential::CRED_UID_MISMATCH, "Corv_starter", text).chars(),
                              "Corv_starter: The uid 12345 of user root"));
}

// In a child: becomes the test user and writes what the kernel says.
TEST(Credential, ProcessCredentialsAreTheUsersInEveryIdSlotWithItsGroups) {
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    Credential c;
    ASSERT_EQ(0, c.fillFromUser(u.name.c_str()));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // The ids are changed in a child because a process that has given up root cannot take it back
    // for the remaining tests.
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int rc = c.setProcessCredentials(256);
        uid_t r, e, s;
        gid_t rg, eg, sg;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        gid_t groups[64];
        int n = getgroups(64, groups);
        // Slot 0 is the result, 1 to 3 the real, effective and saved uid, 4 to 6 the same for the
        // gid, 7 the number of groups and 8 whether the extra group is among them. If getgroups
        // fails with -1, the loop does not run and slot 8 stays 0.
        int out[9] = {rc, (int)r, (int)e, (int)s, (int)rg, (int)eg, (int)sg, n, 0};
        for (int i = 0; i < n; ++i)
            if (groups[i] == u.extra_gid) out[8] = 1;
        if (write(p[1], out, sizeof out) != sizeof out) _exit(2);
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file, and
    // the read fails the test instead of blocking.
    close(p[1]);
    int got[9] = {0};
    ASSERT_EQ((ssize_t)sizeof got, read(p[0], got, sizeof got));
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(0, got[0]);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ((int)u.uid, got[i]) << "uid slot " << i;
    for (int i = 4; i <= 6; ++i) EXPECT_EQ((int)u.gid, got[i]) << "gid slot " << i;
    EXPECT_EQ(1, got[8]) << "the supplementary group";
}

}  // namespace
