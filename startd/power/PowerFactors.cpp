// The power factors file: per-node coefficients of the two power models
// ("a*GIPS + b*GBS + c" in normal mode, "d*GIPS + e*GBS + f" in saving
// mode) that the steps' energy estimate uses.
//
//   <machine list>:<normal|power_save>:<x>[,<y>[,<z>]]
//
// The first normal line for this machine gives A, B, C and the first
// power_save line D, E, F; a number not given keeps its factor. '#' starts
// a comment; a line with any of " ' ( ) * / ; \ ` { } ~ is refused. The
// file is POWER_FACTORS_LOCATION, else power_factors.dat beside the
// configuration file, else /etc/power_factors.dat; it is read only when it
// is a regular file owned by root or CORV_USER that neither group nor
// others may write.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/process/CvSocket.h"
#include "startd/core/Startd.h"
#include "startd/power/PowerInternal.h"

namespace {

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::string lower(std::string s) {
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The names this machine answers to: its full name and the name cut at its
// first '.' (an address is not cut); false when the host name cannot be had.
bool own_names(std::string &full, std::string &shortname) {
    string named = cv_machine_name();
    if (!named.empty()) {
        full = named.chars();
    } else {
        char h[256] = {0};
        if (gethostname(h, sizeof h - 1) != 0) return false;
        full = h;
    }
    full = lower(full);
    shortname = cv_numeric_address(full.c_str()) ? full : full.substr(0, full.find('.'));
    return !full.empty();
}

// The descriptor's file may be trusted: a regular file owned by root, the
// daemon's user or CORV_USER, not writable by group or others.
bool trusted_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) return false;
    if (st.st_uid == 0 || st.st_uid == geteuid()) return true;
    const CvCluster *c = CvConfigTree::is_configured() ? CvConfigTree::cluster() : nullptr;
    const char *user = c != nullptr ? c->get_string(KW_CORV_USER) : "";
    struct passwd *pw = user != nullptr && *user ? getpwnam(user) : nullptr;
    return pw != nullptr && pw->pw_uid == st.st_uid;
}

}  // namespace

int Startd::parse_power_vars(char *line, power_vars *vars) {
    if (line == nullptr || *line == '\0') return -4;
    if (vars == nullptr) return -5;
    static const char refused[] = "\"'()*/;\\`{}~";
    const char *first = line + strspn(line, " \t");
    if (*first == '#') return -3;
    if (*first == '\0' || *first == '\n' || *first == '\r') return -4;
    for (char *c = line; *c; c++) {
        if (*c == '\t') *c = ' ';
        if (*c == '\n' || *c == '\r') *c = '\0';
        if (*c == '#') {
            *c = '\0';
            break;
        }
    }
    const std::string content(line);
    if (content.find_first_of(refused) != std::string::npos) return -2;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = content.find(':', start);
        const std::string f =
            content.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!trim(f).empty()) fields.push_back(f);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (fields.size() < 3) return -2;
    std::string word;
    for (char c : fields[1])
        if (c != ' ') word += (char)tolower((unsigned char)c);
    int mode;
    if (word == "normal")
        mode = 0;
    else if (word == "power_save")
        mode = 1;
    else
        return -2;
    double numbers[3] = {-99.99, -99.99, -99.99};
    int count = 0;
    std::string rest = fields[2] + ",";
    size_t at = 0, comma;
    while ((comma = rest.find(',', at)) != std::string::npos) {
        const std::string n = trim(rest.substr(at, comma - at));
        at = comma + 1;
        if (count == 3 || n.empty()) return -2;
        char *end = nullptr;
        errno = 0;
        const double v = strtod(n.c_str(), &end);
        if (errno != 0 || end == n.c_str() || *end != '\0') return -2;
        numbers[count++] = v;
    }
    if (count == 0) return -2;
    std::string full, shortname;
    if (!own_names(full, shortname)) {
        dprintfx(D_STARTD, "ENERGY: Can't get myself hostname! errno = %d\n", errno);
        return -2;
    }
    bool mine = false;
    std::string names = fields[0];
    for (char &c : names)
        if (c == ',') c = ' ';
    size_t p = 0;
    while (!mine && p < names.size()) {
        const size_t b = names.find_first_not_of(' ', p);
        if (b == std::string::npos) break;
        const size_t e = names.find(' ', b);
        const std::string n = lower(names.substr(b, e == std::string::npos ? std::string::npos : e - b));
        mine = n == full || n == shortname;
        p = e == std::string::npos ? names.size() : e;
    }
    if (!mine) return -2;
    dprintfx(D_STARTD, "ENERGY: section 1: %s\n", fields[0].c_str());
    dprintfx(D_STARTD, "ENERGY: section 2: %s\n", fields[1].c_str());
    dprintfx(D_STARTD, "ENERGY: section 3: %s\n", fields[2].c_str());
    vars->mode = mode;
    vars->x = numbers[0];
    vars->y = numbers[1];
    vars->z = numbers[2];
    dprintfx(D_STARTD, "ENERGY: power vars: mode = %d, x = %10.2f, y = %10.2f, z = %10.2f\n", vars->mode,
             vars->x, vars->y, vars->z);
    return mode;
}

void Startd::read_power_vars() {
    string path;
    const char *env = getenv("POWER_FACTORS_LOCATION");
    if (env != nullptr && *env != '\0') {
        path = env;
    } else {
        const string config = CvConfigTree::config_file();
        const char *slash = config.empty() ? nullptr : strrchr(config.chars(), '/');
        if (config.empty()) {
            path = "/etc/power_factors.dat";
        } else {
            path = slash != nullptr ? string(std::string(config.chars(), slash - config.chars() + 1).c_str())
                                    : string("");
            path += "power_factors.dat";
            if (stat_file(path.chars()) != 1) {
                dprintfx(D_STARTD, "ENERGY: WARN: Can't find %s, will use /etc/power_factors.dat\n",
                         path.chars());
                path = "/etc/power_factors.dat";
            }
        }
    }
    if (stat_file(path.chars()) != 1) {
        dprintfx(D_STARTD,
                 "ENERGY: WARN: Can't find the power factor file from %s, the default value will be used\n",
                 path.chars());
        return;
    }
    setEuid(0);
    const int fd = open(path.chars(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    FILE *f = nullptr;
    if (fd >= 0 && trusted_fd(fd)) {
        f = fdopen(fd, "r");
    } else {
        dprintfx(
            D_ALWAYS,
            "ENERGY: WARN: %s is not a regular file of root or CORV_USER that only its owner may write, the "
            "default value will be used\n",
            path.chars());
        if (fd >= 0) close(fd);
    }
    int have_normal = 0, have_save = 0;
    char line[1024];
    while (f != nullptr && !(have_normal && have_save) && fgets(line, sizeof line, f) != nullptr) {
        const size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            // Longer than a line may be: the rest is dropped with it.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            dprintfx(D_STARTD, "ENERGY: WARN: bad format: ignore this line: %s\n", line);
            continue;
        }
        char copy[1024];
        memcpy(copy, line, len + 1);
        power_vars vars = {-1, -99.99, -99.99, -99.99};
        const int rc = parse_power_vars(line, &vars);
        double *into = rc == 0 ? power_factors : rc == 1 ? power_factors + 3 : nullptr;
        if (rc == 0 && have_normal) {
            dprintfx(D_STARTD, "ENERGY: WARN: Has read normal vars before, ignore this one: %s", copy);
        } else if (rc == 1 && have_save) {
            dprintfx(D_STARTD, "ENERGY: WARN: Has read power save vars before, ignore this one: %s", copy);
        } else if (into != nullptr) {
            const double given[3] = {vars.x, vars.y, vars.z};
            for (int i = 0; i < 3; i++)
                if (given[i] != -99.99) into[i] = given[i];
            (rc == 0 ? have_normal : have_save) = 1;
        } else if (rc == -2) {
            dprintfx(D_STARTD, "ENERGY: WARN: bad format: ignore this line: %s", copy);
        }
    }
    if (f != nullptr) fclose(f);
    unsetEuid();
}
