// Listener descriptions: identity text, closing the listening socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cvapi/streams/FileDesc.h"
#include "cvapi/streams/ListenInfo.h"

namespace {

TEST(ListenInfo, InetIdentityIsBuiltOnceFromThePort) {
    InetListenInfo info(9612);
    const string &first = info.identity();
    EXPECT_EQ(string("port 9612"), first);
    info.port = 1;  // changing the port later does not rebuild the text
    const string &second = info.identity();
    // Comparing addresses shows that both calls return the same stored string, not an equal copy.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(string("port 9612"), second);

    // A text set before the first identity() call is kept, and the port is not used.
    InetListenInfo named(9605);
    named.set_identity("schedd status");
    EXPECT_EQ(string("schedd status"), named.identity());

    InetListenInfo zero;
    EXPECT_EQ(string("port 0"), zero.identity());
}

TEST(ListenInfo, FreshDescriptionsHoldNothing) {
    InetListenInfo inet;
    EXPECT_EQ(0, inet.port);
    EXPECT_EQ(-1, inet.fd());
    EXPECT_EQ(nullptr, inet.fdesc());
    EXPECT_TRUE(inet.service.empty());
    EXPECT_EQ(nullptr, inet.thread);
    EXPECT_EQ(InetListenInfo::SECURITY_NONE, inet.security);
    inet.close();  // nothing to close

    UnixListenInfo unix_info("/tmp/x_sun", 12, 34);
    EXPECT_EQ(string("/tmp/x_sun"), unix_info.path);
    EXPECT_EQ((uid_t)12, unix_info.uid);
    EXPECT_EQ((gid_t)34, unix_info.gid);
    // Unlike the port form, no identity is made up from the path.
    EXPECT_TRUE(unix_info.identity().empty());
}

TEST(ListenInfo, CloseClosesTheListeningSocket) {
    int fds[2];
    // A socket pair gives two real descriptors without binding an address: fds[0] is closed
    // through close(), fds[1] through the destructor.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    UnixListenInfo info;
    info.set_fdesc(new FileDesc(fds[0]));
    EXPECT_EQ(fds[0], info.fd());
    info.close();
    EXPECT_EQ(-1, info.fd());
    EXPECT_NE(nullptr, info.fdesc());  // the object stays, empty
    // Asks the kernel instead of the object: F_GETFD returns -1 once the descriptor is closed.
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    info.close();  // twice is harmless

    // The destructor closes a socket still open.
    {
        // The inner block ends the object's life before the check that follows it.
        InetListenInfo inet(1);
        inet.set_fdesc(new FileDesc(fds[1]));
    }
    EXPECT_EQ(-1, fcntl(fds[1], F_GETFD));
}

}  // namespace
