// The system's OpenSSL is loaded only when a program first needs it: a
// program that links the library does not have it mapped at its start,
// and the first use loads every function the system calls.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cvapi/model/QueryParms.h"
#include "cvapi/process/SslLibrary.h"

namespace {

bool mapped(const std::string &library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + library) != std::string::npos) return true;
    return false;
}

// One test: what it checks first holds only before anything in this
// process used OpenSSL.
TEST(SslLibrary, LoadedOnFirstUseWithEveryFunction) {
    EXPECT_FALSE(mapped("libssl.so")) << "OpenSSL is mapped before any use";
    EXPECT_FALSE(mapped("libcrypto.so")) << "OpenSSL is mapped before any use";

    std::string why;
    const SslLibrary *lib = cv_ssl_library(&why);
    ASSERT_NE(lib, nullptr) << why;
    EXPECT_TRUE(mapped("libssl.so"));
    EXPECT_EQ(cv_ssl_library(), lib);  // loaded once
#define CV_SSL_PRESENT(name) EXPECT_NE(lib->name, nullptr) << #name;
    CV_SSL_FUNCTIONS(CV_SSL_PRESENT)
#undef CV_SSL_PRESENT

    // The digest through the loaded table is SHA-256 ("abc", FIPS 180-2).
    unsigned char md[SHA256_DIGEST_LENGTH];
    lib->SHA256(reinterpret_cast<const unsigned char *>("abc"), 3, md);
    static const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
    EXPECT_EQ(0, memcmp(md, want, sizeof want));

    // A command's digest is made and checked through it.
    QueryParms q;
    q.user_name = "alice";
    ASSERT_EQ(1, enCryptData(&q, q.encrypted_data));
    EXPECT_EQ(8, q.encrypted_data.size());
    EXPECT_EQ(1, cv_check_encrypted_data(&q));
    q.user_name = "mallory";
    EXPECT_EQ(0, cv_check_encrypted_data(&q));
}

}  // namespace
