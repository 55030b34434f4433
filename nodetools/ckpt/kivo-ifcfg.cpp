// kivo-ifcfg <network> <address> <netmask> <lock file>: mounts a virtual
// address of a step: adds it to the interface <network> as a labelled
// alias ("<network>:<n>", the first free n) and prints the label.
//
// The network must be a name of letters, digits, ".", "_" and "-" (at most
// 12, so that the label fits an interface name), address and netmask
// dotted quads; /sbin/ifconfig runs through execv, never a shell. The
// lock file (opened without following links; a missing one is made)
// keeps two of these from choosing one label. Exit 0 with the label on the
// standard output, 1 with the reason on the standard error.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int good_name(const char *s) {
    size_t n = strlen(s);
    if (n == 0 || n > 12) return 0;
    for (const char *p = s; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '_' && *p != '-') return 0;
    return 1;
}

int good_quad(const char *s) {
    int parts = 0;
    const char *p = s;
    while (*p) {
        int digits = 0, value = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10 + (*p - '0');
            ++p;
            if (++digits > 3) return 0;
        }
        if (digits == 0 || value > 255) return 0;
        ++parts;
        if (*p == '.') {
            ++p;
            if (!*p) return 0;
        } else if (*p) {
            return 0;
        }
    }
    struct in_addr a;
    return parts == 4 && inet_pton(AF_INET, s, &a) == 1;
}

// 1 when the label already carries an address.
int label_used(int sock, const std::string &label) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, label.c_str(), IFNAMSIZ - 1);
    r.ifr_addr.sa_family = AF_INET;
    return ioctl(sock, SIOCGIFADDR, &r) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: kivo-ifcfg <network> <address> <netmask> <lock file>\n");
        return 1;
    }
    if (!good_name(argv[1]) || !good_quad(argv[2]) || !good_quad(argv[3])) {
        fprintf(stderr, "kivo-ifcfg: refused: network \"%s\", address \"%s\", netmask \"%s\".\n", argv[1],
                argv[2], argv[3]);
        return 1;
    }
    int lock = open(argv[4], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fprintf(stderr, "kivo-ifcfg: socket: %s\n", strerror(errno));
        return 1;
    }
    std::string label;
    for (int n = 0; n < 1000 && label.empty(); ++n) {
        std::string candidate = std::string(argv[1]) + ":" + std::to_string(n);
        if (candidate.size() < IFNAMSIZ && !label_used(sock, candidate)) label = candidate;
    }
    close(sock);
    if (label.empty()) {
        fprintf(stderr, "kivo-ifcfg: no free label on %s.\n", argv[1]);
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        char *args[] = {const_cast<char *>("ifconfig"),
                        const_cast<char *>(label.c_str()),
                        argv[2],
                        const_cast<char *>("netmask"),
                        argv[3],
                        const_cast<char *>("up"),
                        nullptr};
        execv("/sbin/ifconfig", args);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "kivo-ifcfg: /sbin/ifconfig %s %s netmask %s up failed.\n", label.c_str(), argv[2],
                argv[3]);
        return 1;
    }
    printf("%s\n", label.c_str());
    return 0;
}
