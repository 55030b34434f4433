// cvclusterauth: its options, and the key pair, certificate and authorized
// directory it makes (owner-only, a matching pair, never replaced).
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CommandRun.h"
#include "PoolHarness.h"
#include "tests/TestUser.h"

namespace {

const char *kUsage = "Usage: cvclusterauth { -? | -H | -v | -k }\n";

// SetUp points CLUSTER_KEY_DIR at a path inside pool.dir that the fixture itself never creates, so
// finding it absent after a command shows that the command made nothing. A test calls configure
// again to move the directory, which rewrites the configuration before the next run.
class ClusterAuth : public ::testing::Test {
  protected:
    void SetUp() override {
        keys = pool.dir + "/keys";
        configure(keys);
    }
    void configure(const std::string &dir, const std::string &admins = "root") {
        pool.writeConfig("CORV_ADMIN = " + admins + "\nCLUSTER_KEY_DIR = " + dir + "\n");
    }
    // Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask
    // 07777 drops the file type but keeps the set-id and sticky bits, so 0700 matches only when
    // those are clear too. A failed lstat gives -1, which no real mode can equal; the tests read
    // it as "does not exist".
    static int mode_of(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    pool::Pool pool;
    std::string keys;
};

TEST_F(ClusterAuth, OptionsOtherThanOneKGetTheUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool long_usage;
    } cases[] = {
        {{}, 1, false},           {{"-k", "-k"}, 1, false}, {{"-kk"}, 1, false}, {{"-x"}, 1, false},
        {{"-k", "-x"}, 1, false}, {{"-k", "-?"}, 0, false}, {{"-?"}, 0, false},  {{"-H"}, 0, true},
    };
    // The help option wins over making keys: "-k -?" ends with 0 and the usage, while "-k -x" and
    // a repeated -k end with 1.
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        pool::CommandResult r = pool::run(pool, "cvclusterauth", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Position 0 means the output begins with the short usage; the long one opens with the
        // same line, so this holds for both.
        EXPECT_EQ(r.out.find(kUsage), 0u) << r.out;
        if (c.long_usage)
            EXPECT_NE(r.out.find(" -k  Creates a public and private key, a security certificate,\n"),
                      std::string::npos)
                << r.out;
        else
            EXPECT_EQ(r.out, kUsage);
    }
    // Checked once after the loop, so it covers the cases that contain -k as well.
    EXPECT_EQ(mode_of(keys), -1) << "nothing was made";
}

TEST_F(ClusterAuth, MakesAMatchingPairOnceWithOwnerOnlyModes) {
    pool::CommandResult r = pool::run(pool, "cvclusterauth", {"-k"});
    // The rest of the test reads the files this run creates, so a failure here must end it.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "cvclusterauth: The private key " + keys + "/cluster.key, the certificate " + keys +
                         "/cluster.crt and the directory " + keys +
                         "/authorized_keys for the certificates of the other clusters were created.\n");
    EXPECT_EQ(mode_of(keys), 0700);
    EXPECT_EQ(mode_of(keys + "/cluster.key"), 0600);
    EXPECT_EQ(mode_of(keys + "/cluster.crt"), 0600);
    EXPECT_EQ(mode_of(keys + "/authorized_keys"), 0700);

    // The certificate is self-signed over the private key's public half.
    FILE *kf = fopen((keys + "/cluster.key").c_str(), "r");
    FILE *cf = fopen((keys + "/cluster.crt").c_str(), "r");
    ASSERT_TRUE(kf && cf);
    EVP_PKEY *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    X509 *cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    fclose(kf);
    fclose(cf);
    ASSERT_TRUE(key && cert);
    EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_RSA);
    // This compares the certificate's public key with the private key, while X509_verify checks
    // the signature. Both must hold: a certificate signed by another key could still carry the
    // right public key.
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EXPECT_EQ(X509_verify(cert, key), 1);
    EVP_PKEY_free(key);
    X509_free(cert);

    // A second run keeps them.
    const std::string before = pool::read_file(keys + "/cluster.key");
    r = pool::run(pool, "cvclusterauth", {"-k"});
    // Existing keys give a failure status, and the bytes read before this run must still be there
    // after it.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvclusterauth: 2512-943 The keys of this cluster exist already in " + keys +
                         "; they are kept. Remove " + keys + "/cluster.key first to make new ones.\n");
    EXPECT_EQ(pool::read_file(keys + "/cluster.key"), before);
    EXPECT_EQ(mode_of(keys + "/cluster.key.tmp"), -1) << "no temporary file is left";
}

TEST_F(ClusterAuth, RefusalsMakeNothing) {
    // The key directory's place is taken by a file.
    pool::write_file(pool.dir + "/file", "x");
    configure(pool.dir + "/file");
    pool::CommandResult r = pool::run(pool, "cvclusterauth", {"-k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvclusterauth: 2512-941 Cannot create the directory " + pool.dir +
                         "/file: Not a directory.\n");

    // Asked for only now, so the check of the occupied path still runs where no test user is
    // available.
    testutil::TestUser u;
    if (!u.ok) GTEST_SKIP() << u.why;
    // Back to the unused path with the default administrators, so u.name is not listed and the
    // refusal must come before the directory is made.
    configure(keys);
    r = pool::run(pool, "cvclusterauth", {"-k"}, "", u.name);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "cvclusterauth: 2512-025 Only the Corvane administrator is permitted to issue this command.\n");
    EXPECT_EQ(mode_of(keys), -1);
}

}  // namespace
