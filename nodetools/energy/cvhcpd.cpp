// cvhcpd: a small hardware control point for the energy-management
// stand-in library, on TCP (HcpWire.h). It checks the user and password of
// every request and keeps each cec's power mode in a state file.
//
//   cvhcpd -s <state file> -c <credentials file> [-a <address>] [-p <port>]
//          [-P <port file>] [-k <knob file>] [-l <request log>]
//
//   -s  lines "<cec> <mode>" (0 normal, 1 power saving); a cec not in the
//       file is in normal mode. Rewritten (whole, by rename) on each change.
//   -c  two lines, the user and the password; refused when group or others
//       may read it.
//   -a  the address to listen on (127.0.0.1); -p the port (0: a free one),
//       written to the -P file once listening.
//   -k  read at every request, one knob a line, for tests:
//         delay <seconds>   wait before answering
//         noanswer          never answer (the connection is held open)
//         refuse            answer REFUSED
//         drop              close the connection without an answer
//         answer <n>        answer OK <n> (a SET then changes nothing)
//   -l  one line per request: "GET <cec> <answer>", "SET <cec> <value>
//       <answer>" or "DENIED <user>" (never the password).
// The daemon ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "HcpWire.h"

namespace {

std::string g_state, g_knobs, g_log, g_user, g_password;
std::mutex g_lock;

struct Knobs {
    int delay = 0;
    bool noanswer = false, refuse = false, drop = false;
    bool answer_set = false;
    int answer = 0;
};

Knobs read_knobs() {
    Knobs k;
    if (g_knobs.empty()) return k;
    std::ifstream in(g_knobs);
    std::string word;
    while (in >> word) {
        if (word == "delay")
            in >> k.delay;
        else if (word == "noanswer")
            k.noanswer = true;
        else if (word == "refuse")
            k.refuse = true;
        else if (word == "drop")
            k.drop = true;
        else if (word == "answer") {
            k.answer_set = true;
            in >> k.answer;
        }
    }
    return k;
}

std::map<std::string, int> read_state() {
    std::map<std::string, int> modes;
    std::ifstream in(g_state);
    std::string cec;
    int mode;
    while (in >> cec >> mode) modes[cec] = mode;
    return modes;
}

bool write_state(const std::map<std::string, int> &modes) {
    const std::string tmp = g_state + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto &m : modes) out << m.first << " " << m.second << "\n";
        if (!out.flush()) return false;
    }
    return rename(tmp.c_str(), g_state.c_str()) == 0;
}

void log_line(const std::string &line) {
    if (g_log.empty()) return;
    std::ofstream out(g_log, std::ios::app);
    out << line << "\n";
}

void serve(int fd) {
    std::string hello, request;
    if (!hcp_read_line(fd, hello) || !hcp_read_line(fd, request)) {
        close(fd);
        return;
    }
    std::istringstream h(hello), r(request);
    std::string magic, user_enc, pass_enc, verb, cec_enc;
    int value = -1;
    h >> magic >> user_enc >> pass_enc;
    r >> verb >> cec_enc >> value;
    std::string user, password, cec;
    const bool ok_words = magic == "HCP1" && hcp_decode(user_enc, user) && hcp_decode(pass_enc, password) &&
                          hcp_decode(cec_enc, cec) && !cec.empty() &&
                          (verb == "GET" || (verb == "SET" && (value == 0 || value == 1)));
    const Knobs k = read_knobs();
    if (k.delay > 0) sleep(unsigned(k.delay));
    if (k.drop) {
        close(fd);
        return;
    }
    if (k.noanswer) {
        // Held open until the caller goes away.
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        while (poll(&p, 1, -1) >= 0 && read(fd, &c, 1) > 0) {
        }
        close(fd);
        return;
    }
    std::string answer;
    std::string entry;
    if (!ok_words) {
        answer = "REFUSED";
        entry = "BAD";
    } else if (user != g_user || password != g_password) {
        answer = "DENIED";
        entry = "DENIED " + user;
    } else if (k.refuse) {
        answer = "REFUSED";
        entry = verb + " " + cec + (verb == "SET" ? " " + std::to_string(value) : "") + " REFUSED";
    } else {
        std::lock_guard<std::mutex> g(g_lock);
        std::map<std::string, int> modes = read_state();
        int result;
        if (k.answer_set) {
            result = k.answer;
        } else if (verb == "GET") {
            result = modes.count(cec) ? modes[cec] : 0;
        } else {
            modes[cec] = value;
            result = write_state(modes) ? 0 : -1;
        }
        answer = "OK " + std::to_string(result);
        entry = verb + " " + cec + (verb == "SET" ? " " + std::to_string(value) : "") + " " +
                std::to_string(result);
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        log_line(entry);
    }
    hcp_write_all(fd, answer + "\n");
    close(fd);
}

bool read_credentials(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
        fprintf(stderr, "cvhcpd: %s must exist and be readable by its owner only\n", path.c_str());
        return false;
    }
    std::ifstream in(path);
    return bool(std::getline(in, g_user)) && bool(std::getline(in, g_password));
}

}  // namespace

int main(int argc, char **argv) {
    std::string address = "127.0.0.1", port_file, creds;
    int port = 0;
    int c;
    while ((c = getopt(argc, argv, "a:p:P:s:c:k:l:")) != -1) {
        switch (c) {
            case 'a':
                address = optarg;
                break;
            case 'p':
                port = atoi(optarg);
                break;
            case 'P':
                port_file = optarg;
                break;
            case 's':
                g_state = optarg;
                break;
            case 'c':
                creds = optarg;
                break;
            case 'k':
                g_knobs = optarg;
                break;
            case 'l':
                g_log = optarg;
                break;
            default:
                fprintf(stderr,
                        "usage: cvhcpd -s <state> -c <credentials> [-a addr] [-p port] [-P portfile] "
                        "[-k knobs] [-l log]\n");
                return 2;
        }
    }
    if (g_state.empty() || creds.empty() || !read_credentials(creds)) return 2;
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0) {
        perror("cvhcpd: listen");
        return 1;
    }
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".new";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << ntohs(sa.sin_port) << "\n";
        }
        if (rename(tmp.c_str(), port_file.c_str()) != 0) return 1;
    }
    for (;;) {
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}
