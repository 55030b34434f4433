// cvextHVN: prints machine and adapter stanzas for the administration file
// from the nodes and network interfaces of the active peer domain of the
// cluster technology, whose two client libraries it loads at run time (their
// paths are fixed when the program is built). It talks to no daemon and
// changes nothing.
//
// The libraries' answers are read at fixed byte offsets; counts, pointers
// and texts are checked before they are read.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nl_types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cvapi/api/HostList.h"
#include "cvapi/process/NetProcess.h"
#include "cvapi/process/TransAction.h"

#ifndef CV_PYLK_ZR_LIBRARY
#define CV_PYLK_ZR_LIBRARY "/usr/sbin/pylk/lib64/libqk_zr.so"
#endif
#ifndef CV_PYLK_CU_LIBRARY
#define CV_PYLK_CU_LIBRARY "/usr/sbin/pylk/lib64/libqk_cu.so"
#endif

namespace cvexthvn {

const char *const kName = "cvextHVN";
nl_catd cat = (nl_catd)-1;

// The entry points, as the tool calls them.
typedef int (*StartSessionFn)(int, int, int, void **);
typedef int (*QueryFn)(void *, void **, unsigned *, const char *, const char *, const char **, unsigned);
typedef int (*FreeResponseFn)(void *);
typedef int (*EndSessionFn)(void *);
typedef int (*ClusterInfoFn)(void *);
typedef int (*GetErrorFn)(void **);
typedef int (*RelErrorFn)(void *);
typedef int (*GetErrmsgFn)(void *, char **);
typedef int (*RelErrmsgFn)(char *);

struct Entry {
    StartSessionFn start_session;
    QueryFn query;
    FreeResponseFn free_response;
    EndSessionFn end_session;
    ClusterInfoFn cluster_info;
    GetErrorFn get_error;
    RelErrorFn rel_error;
    GetErrmsgFn get_errmsg;
    RelErrmsgFn rel_errmsg;
} lib;

// Layout of the answers.
const size_t kInfoSize = 144, kInfoIdAt = 0, kInfoNameAt = 64;
const size_t kEntrySize = 80, kEntryCodeAt = 0, kEntryMessageAt = 16, kEntryAttrsAt = 64,
             kEntryAttrCountAt = 72;
const size_t kAttrSize = 24, kAttrNameAt = 0, kAttrValueAt = 16;
// Bounds of what is read from them.
const unsigned kMaxEntries = 1u << 16, kMaxAttrs = 4096;
const size_t kMaxText = 65536;
const int kMissingAttributes = 196645;

struct Adapter {
    // From the query.
    std::string name, ip, netmask, device_name, device_path;
    int subtype = 0, logical_id = -1, port_id = 0;
    bool has_port = false;  // PortID was among the attributes
    uint32_t network_id = 0;
    uint64_t network_id64 = 0;
    // Derived, one per stanza keyword.
    std::string stanza, adapter_name, network_type, interface_address, interface_netmask, interface_name,
        logical, adapter_type, tgw_type, device_driver_name, network, port_number;
};

struct Machine {
    std::string node, stanza, adapter_stanzas, aliases, multilink_address, multilink_list;
    int chosen = 0;
    std::vector<Adapter> adapters;
};

std::string text_at(const char *p) { return p ? std::string(p, strnlen(p, kMaxText)) : std::string(); }

template <class T>
T read_at(const void *base, size_t offset) {
    T v;
    memcpy(&v, static_cast<const char *>(base) + offset, sizeof v);
    return v;
}

void short_usage(FILE *to) {
    fprintf(
        to,
        catgets(cat, 40, 20,
                "%1$s: Usage: cvextHVN [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n"),
        kName);
}

void long_usage() {
    fprintf(
        stdout,
        catgets(
            cat, 40, 21,
            "%1$s: Usage: cvextHVN [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n\t -H : "
            "display long help information.\n\t -? : display usage.\n\t -v : display version number.\n\t -m "
            ": generate only machine stanzas.\n\t -a : the adapter name to use for the machine stanza\n\t -h "
            ": specify one or more host match terms.\n\n\tThis command extracts information for the machine "
            "and adapter stanzas from the\n\tcurrently active PYLK Peer Domain.\n\n"),
        kName);
}

// The library's text of its last error ("" when it gives none).
std::string last_error() {
    std::string out;
    void *err = nullptr;
    if (!lib.get_error || lib.get_error(&err) != 0 || !err) return out;
    char *text = nullptr;
    if (lib.get_errmsg(err, &text) == 0 && text) {
        out = text_at(text);
        lib.rel_errmsg(text);
    }
    lib.rel_error(err);
    return out;
}

// One answer of the query entry point, checked.
struct Response {
    void *data = nullptr;
    unsigned count = 0;
    int usable() const { return count == 0 || data != nullptr; }
    int code(unsigned i) const { return read_at<int>(entry(i), kEntryCodeAt); }
    std::string message(unsigned i) const {
        return text_at(read_at<const char *>(entry(i), kEntryMessageAt));
    }
    const char *entry(unsigned i) const { return static_cast<const char *>(data) + i * kEntrySize; }
    // The attribute `name` of entry i (null when absent).
    const char *attr(unsigned i, const char *name) const {
        const char *attrs = read_at<const char *>(entry(i), kEntryAttrsAt);
        const unsigned n = read_at<unsigned>(entry(i), kEntryAttrCountAt);
        if (!attrs || n > kMaxAttrs) return nullptr;
        for (unsigned j = 0; j < n; ++j) {
            const char *a = attrs + j * kAttrSize;
            const char *an = read_at<const char *>(a, kAttrNameAt);
            if (an && strncmp(an, name, kMaxText) == 0) return a + kAttrValueAt;
        }
        return nullptr;
    }
    std::string text(unsigned i, const char *name) const {
        const char *v = attr(i, name);
        return v ? text_at(read_at<const char *>(v, 0)) : std::string();
    }
    template <class T>
    T number(unsigned i, const char *name, T absent) const {
        const char *v = attr(i, name);
        return v ? read_at<T>(v, 0) : absent;
    }
};

// 0 when the call delivered a usable answer; the call's own result, or -1
// for an answer that cannot be read.
int query(void *session, Response &r, const char *cls, const char *select,
          const std::vector<const char *> &attrs) {
    r = Response();
    int rc = lib.query(session, &r.data, &r.count, cls, select, const_cast<const char **>(attrs.data()),
                       static_cast<unsigned>(attrs.size()));
    if (rc != 0) return rc;
    if (r.count > kMaxEntries || !r.usable()) {
        if (r.data) lib.free_response(r.data);
        r = Response();
        return -1;
    }
    return 0;
}

bool begins(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

void append(std::string &list, const std::string &word, const char *sep) {
    if (!list.empty()) list += sep;
    list += word;
}

std::string decimal(long long v) {
    char b[32];
    snprintf(b, sizeof b, "%lld", v);
    return b;
}

// The adapter's keywords from what the query gave.
void derive(Machine &m, Adapter &a, const char *chosen) {
    a.interface_address = a.ip;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(a.ip.c_str());
    char host[NI_MAXHOST] = {0};
    if (!a.ip.empty() && sa.sin_addr.s_addr != INADDR_NONE &&
        getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        a.interface_name = host;
    } else {
        fprintf(
            stderr,
            catgets(
                cat, 40, 11,
                "%1$s: 2512-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using "
                "unconverted interface address as the name.\n"),
            kName, a.ip.c_str(), m.node.c_str());
        a.interface_name = a.ip;
    }
    a.stanza = a.interface_name;
    a.interface_netmask = a.netmask;
    a.adapter_name = a.name;
    if (chosen && *chosen && a.adapter_name == chosen) {
        m.stanza = a.interface_name;
        m.chosen = 1;
    }
    switch (a.subtype) {
        case 1:
            a.network_type = "ethernet";
            break;
        case 32:
            a.network_type = a.adapter_type = "InfiniBand";
            break;
        case 774:
            a.network_type = "fddi";
            break;
        case 800:
            a.network_type = "token_ring";
            break;
        case 9314:
            a.network_type = a.adapter_type = "KMUX";
            break;
        case 9315:
            a.network_type = a.adapter_type = "HPCEthernet";
            break;
        case 9696:
        case 9697:
        case 9698:
        case 9699:
            a.network_type = a.adapter_type = "Switch_Network_Interface_For_ZTL";
            append(m.multilink_list, a.name, ",");
            break;
        default:
            if (begins(a.name, "tgw") || begins(a.name, "kz")) {
                a.network_type = "switch";
            } else if (begins(a.name, "ml")) {
                a.network_type = "multilink";
                m.multilink_address = a.interface_address;
            } else if (begins(a.name, "en")) {
                a.network_type = "ethernet";
            } else {
                a.network_type = "unknown";
            }
    }
    if (a.network_type == "switch") append(m.multilink_list, a.name, ",");
    const bool fast = a.subtype == 32 || a.subtype == 9314 || a.subtype == 9315;
    if (a.logical_id != -1) a.logical = decimal(fast ? (a.logical_id & 0xffff) : a.logical_id);
    if (begins(a.name, "tgw")) {
        a.tgw_type = "unknown_tgw_type";
        fprintf(
            stderr,
            catgets(
                cat, 40, 13,
                "%1$s: 2512-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter "
                "\"%3$s\" in OSI \"%4$s\" will be generated with tgw_type=%5$s.\n"),
            kName, "TGW", a.name.c_str(), m.stanza.c_str(), "unknown_tgw_type");
    }
    a.device_driver_name = a.subtype == 9314 || a.subtype == 9315 ? a.device_path : a.device_name;
    if (a.device_driver_name.empty() && begins(a.name, "kz"))
        fprintf(
            stderr,
            catgets(
                cat, 40, 15,
                "%1$s: 2512-689 The DeviceName is missing from the returned GNZ data from the "
                "Norrex.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) "
                "\"%4$s\". This may cause errors when attempting to use the adapter or load the switch "
                "table.\n"),
            kName, a.stanza.c_str(), a.interface_address.c_str(), m.node.c_str());
    char b[32];
    if (a.network_id64 != 0) {
        snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(a.network_id64));
        a.network = b;
    } else if (a.network_id != 0) {
        snprintf(b, sizeof b, "%u", a.network_id);
        a.network = b;
    }
    if (fast && a.has_port) {
        snprintf(b, sizeof b, "%u", static_cast<unsigned>(a.port_id));
        a.port_number = b;
    }
}

void line(const char *format, const std::string &value) {
    if (!value.empty()) printf(format, value.c_str());
}

void print_machine(const Machine &m, int machines_only, const char *chosen) {
    line("\n%s: type = machine\n", m.stanza);
    if (chosen && *chosen && m.chosen != 1)
        fprintf(
            stderr,
            catgets(
                cat, 40, 14,
                "%1$s: 2512-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could be "
                "found for the OSI (machine) \"%3$s\". The Norrex.PeerNode name is used for this machine "
                "stanza name.\n"),
            kName, chosen, m.stanza.c_str());
    if (!machines_only) line("\tadapter_stanzas = %s\n", m.adapter_stanzas);
    line("\talias = %s\n", m.aliases);
    if (machines_only) return;
    // The adapter stanza's lines, in order; the machine's multilink lines
    // come after interface_name.
    typedef std::string Adapter::*Field;
    static const struct {
        const char *format;
        Field field;
    } kHead[] = {{"\n%s: type = adapter\n", &Adapter::stanza},
                 {"\tadapter_name = %s\n", &Adapter::adapter_name},
                 {"\tnetwork_type = %s\n", &Adapter::network_type},
                 {"\tinterface_address = %s\n", &Adapter::interface_address},
                 {"\tinterface_netmask = %s\n", &Adapter::interface_netmask},
                 {"\tinterface_name = %s\n", &Adapter::interface_name}},
      kTail[] = {{"\tlogical_id = %s\n", &Adapter::logical},
                 {"\tadapter_type = %s\n", &Adapter::adapter_type},
                 {"\ttgw_type = %s\n", &Adapter::tgw_type},
                 {"\tdevice_driver_name = %s\n", &Adapter::device_driver_name},
                 {"\tnetwork_id = %s\n", &Adapter::network},
                 {"\tport_number = %s\n", &Adapter::port_number}};
    for (const Adapter &a : m.adapters) {
        for (const auto &l : kHead) line(l.format, a.*l.field);
        if (begins(a.adapter_name, "kz")) line("\tmultilink_address = %s\n", m.multilink_address);
        if (a.network_type == "multilink" && !m.multilink_address.empty())
            line("\tmultilink_list = %s\n", m.multilink_list);
        for (const auto &l : kTail) line(l.format, a.*l.field);
    }
}

// A failure that ends the run's work: its message with the code and the
// error text, and the exit value.
void give_up(const char *format, int code, const std::string &text, int value, int &go_on, int &result) {
    fprintf(stderr, format, kName, code, text.c_str());
    go_on = 0;
    result = value;
}

// Opens `path` and binds `count` entry points of `names` into `slots`: 0,
// or the exit value (20 the library, 21 an entry point).
int bind(const char *path, const char *const *names, void **slots, int count) {
    void *h = dlopen(path, RTLD_LAZY);
    if (!h) {
        const char *e = dlerror();
        fprintf(
            stderr,
            catgets(cat, 40, 16,
                    "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. Verify that PYLK is "
                    "installed.\n"),
            kName, path, e ? e : "");
        return 20;
    }
    for (int i = 0; i < count; ++i) {
        dlerror();
        void *sym = dlsym(h, names[i]);
        const char *e = dlerror();
        if (e || !sym) {
            fprintf(stderr,
                    catgets(cat, 40, 17,
                            "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in PYLK library "
                            "%3$s: %4$s.\n"),
                    kName, names[i], path, e ? e : "");
            return 21;
        }
        slots[i] = sym;
    }
    return 0;
}

int run(int argc, char **argv) {
    const time_t now = time(nullptr);
    char started[64] = {0};
    ctime_r(&now, started);
    char local[257] = {0};
    gethostname(local, sizeof local - 1);
    setlocale(LC_ALL, "");
    const char *catalog = getenv("CV_CATALOG");
    cat = catopen(catalog && *catalog ? catalog : "corv.cat", NL_CAT_LOCALE);
    int result = 0;
    int go_on = 1;

    for (int i = 0; i < argc; ++i)
        if (argv[i] && argv[i][0] == '-' && argv[i][1] == '?') {
            short_usage(stdout);
            return 0;
        }
    int machines_only = 0;
    const char *chosen = nullptr;
    HostList *hosts = nullptr;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "va:H?mh:")) != -1;) {
        switch (c) {
            case 'v':
                printf(catgets(cat, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"), kName, CV_RELEASE_TEXT,
                       CV_BUILD_LEVEL_TEXT, __DATE__, CV_SYSTEM_TEXT, static_cast<int>(CV_PROTOCOL_VERSION));
                return 0;
            case 'H':
                long_usage();
                return 0;
            case 'm':
                machines_only = 1;
                break;
            case 'a':
                chosen = optarg && *optarg ? optarg : nullptr;
                break;
            case 'h':
                try {
                    delete hosts;
                    hosts = new HostList(optarg, -1, 8192);
                } catch (int e) {
                    fprintf(
                        stderr,
                        catgets(
                            cat, 40, 19,
                            "%1$s: 2512-693 An error %2$d occurred while processing the host list. Error is "
                            "\"%3$s.\"  Unable to continue.\n"),
                        kName, e, strerror(e));
                    return e >= 1 && e <= 255 ? e : 1;
                }
                break;
            default:
                short_usage(stderr);
                return 1;
        }
    }

    static const char *const kZr[] = {"zr_start_session_2", "zr_query_p_select_bp_1", "zr_free_response_1",
                                      "zr_end_session_1"};
    static const char *const kCu[] = {"cu_get_cluster_info_1", "cu_get_error_1", "cu_rel_error_1",
                                      "cu_get_errmsg_1", "cu_rel_errmsg_1"};
    void *zr[4] = {nullptr}, *cu[5] = {nullptr};
    if (int rc = bind(CV_PYLK_ZR_LIBRARY, kZr, zr, 4)) return rc;
    if (int rc = bind(CV_PYLK_CU_LIBRARY, kCu, cu, 5)) return rc;
    lib.start_session = reinterpret_cast<StartSessionFn>(zr[0]);
    lib.query = reinterpret_cast<QueryFn>(zr[1]);
    lib.free_response = reinterpret_cast<FreeResponseFn>(zr[2]);
    lib.end_session = reinterpret_cast<EndSessionFn>(zr[3]);
    lib.cluster_info = reinterpret_cast<ClusterInfoFn>(cu[0]);
    lib.get_error = reinterpret_cast<GetErrorFn>(cu[1]);
    lib.rel_error = reinterpret_cast<RelErrorFn>(cu[2]);
    lib.get_errmsg = reinterpret_cast<GetErrmsgFn>(cu[3]);
    lib.rel_errmsg = reinterpret_cast<RelErrmsgFn>(cu[4]);

    // The domain.
    char info[kInfoSize + 1];
    memset(info, 0, sizeof info);
    std::string cluster_id, cluster_name;
    int in_domain = 0;
    int rc = lib.cluster_info(info);
    if (rc != 0) {
        fprintf(
            stderr,
            catgets(
                cat, 40, 3,
                "%1$s: 2512-677 Unable to obtain machine and adapter information for the current PYLK Peer "
                "Domain.\ncu_get_cluster_info utility returned an error code of %2$d when trying to "
                "determine "
                "the active cluster.\n"),
            kName, rc);
        go_on = 0;
        result = 16;
    } else {
        cluster_id = std::string(info + kInfoIdAt, strnlen(info + kInfoIdAt, kInfoNameAt - kInfoIdAt));
        cluster_name = std::string(info + kInfoNameAt, strnlen(info + kInfoNameAt, kInfoSize - kInfoNameAt));
        if (cluster_name == "IW") {
            fprintf(
                stderr,
                catgets(
                    cat, 40, 4,
                    "%1$s: 2512-678 Unable to obtain machine and adapter information for the current PYLK "
                    "Peer Domain.\ncu_get_cluster_info utility returned a cluster name of %2$s indicating "
                    "that "
                    "this is an Independent Workstation and that no cluster has been started.\nExtracted "
                    "data "
                    "will contain information only for the local machine \"%3$s\".\n"),
                kName, cluster_name.c_str(), local);
            result = 10;
        } else {
            in_domain = 1;
        }
    }

    void *session = nullptr;
    int have_session = 0;
    if (go_on) {
        rc = lib.start_session(0, 0, in_domain ? 16 : 1, &session);
        if (rc != 0) {
            give_up(
                catgets(cat, 40, 5,
                        "%1$s: 2512-679 Unable to start gnz session. zr_start_session returned error code = "
                        "%2$d and error message:\n%3$s\n"),
                rc, last_error().c_str(), 17, go_on, result);
        } else {
            have_session = 1;
        }
    }

    std::vector<Machine> machines;
    if (go_on && in_domain) {
        Response r;
        rc = query(session, r, "Norrex.PeerNode", nullptr, {"Name"});
        if (rc != 0) {
            give_up(catgets(cat, 40, 6,
                            "%1$s: 2512-680 Unable to query the active cluster for Norrex.PeerNode data. "
                            "zr_query_p_select_bp returned error code = %2$d and error message:\n%3$s\n"),
                    rc, last_error().c_str(), 18, go_on, result);
        } else if (r.count > 0 && r.code(0) != 0) {
            give_up(
                catgets(cat, 40, 7,
                        "%1$s: 2512-681 Unable to query the active cluster for Norrex.PeerNode data. "
                        "zr_query_p_select_bp returned successfully but retrieved data contains error code "
                        "= %2$d and error message:\n%3$s\n"),
                r.code(0), r.message(0).c_str(), 19, go_on, result);
        } else {
            for (unsigned i = 0; i < r.count; ++i) {
                Machine m;
                m.node = r.text(i, "Name");
                if (hosts && hosts->pattern().match(m.node.c_str()) < 0) continue;
                machines.push_back(m);
            }
        }
        if (r.data) lib.free_response(r.data);
    } else if (go_on) {
        Machine m;
        m.node = local;
        machines.push_back(m);
    }

    if (go_on) {
        const std::vector<const char *> all = {"IPAddress",      "SubnetMask",    "Name",      "DeviceName",
                                               "DevicePathName", "DeviceSubType", "LogicalID", "NetworkID",
                                               "NetworkID64",    "PortID"};
        const std::vector<const char *> older = {"IPAddress",     "SubnetMask", "Name",     "DeviceName",
                                                 "DeviceSubType", "LogicalID",  "NetworkID"};
        for (Machine &m : machines) {
            const std::string select = "NodeNameList == \"" + m.node + "\"";
            Response r;
            rc = query(session, r, "Norrex.NetworkInterface", select.c_str(), all);
            if (rc == 0 && r.count > 0 && r.code(0) == kMissingAttributes) {
                lib.free_response(r.data);
                rc = query(session, r, "Norrex.NetworkInterface", select.c_str(), older);
            }
            if (rc != 0) {
                fprintf(
                    stderr,
                    catgets(cat, 40, 8,
                            "%1$s: 2512-682 Unable to query OSI \"%2$s\" for Norrex.NetworkInterface data. "
                            "zr_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n"),
                    kName, m.node.c_str(), rc, last_error().c_str());
                result = 5;
                continue;
            }
            if (r.count > 0 && r.code(0) != 0) {
                fprintf(
                    stderr,
                    catgets(
                        cat, 40, 9,
                        "%1$s: 2512-683 Unable to query OSI \"%2$s\" for Norrex.NetworkInterface data. "
                        "zr_query_p_select_bp returned successfully but retrieved data contains error code = "
                        "%3$d and error message:\n%4$s\n"),
                    kName, m.node.c_str(), r.code(0), r.message(0).c_str());
                result = 6;
                lib.free_response(r.data);
                continue;
            }
            for (unsigned i = 0; i < r.count; ++i) {
                Adapter a;
                a.ip = r.text(i, "IPAddress");
                a.netmask = r.text(i, "SubnetMask");
                a.name = r.text(i, "Name");
                a.device_name = r.text(i, "DeviceName");
                a.device_path = r.text(i, "DevicePathName");
                a.subtype = r.number<int32_t>(i, "DeviceSubType", 0);
                a.logical_id = r.number<int32_t>(i, "LogicalID", -1);
                a.network_id = r.number<uint32_t>(i, "NetworkID", 0);
                a.network_id64 = r.number<uint64_t>(i, "NetworkID64", 0);
                a.port_id = r.number<int32_t>(i, "PortID", 0);
                a.has_port = r.attr(i, "PortID") != nullptr;
                m.adapters.push_back(a);
            }
            if (r.data) lib.free_response(r.data);
        }
    }

    if (have_session) {
        rc = lib.end_session(session);
        if (rc != 0) {
            fprintf(stderr,
                    catgets(cat, 40, 10,
                            "%1$s: 2512-684 Unable to end gnz session. zr_end_session returned error code = "
                            "%2$d and error message:\n%3$s\n"),
                    kName, rc, last_error().c_str());
            if (result == 0) result = 1;
        }
    }

    if (go_on) {
        for (Machine &m : machines) {
            m.stanza = m.node;
            for (Adapter &a : m.adapters) derive(m, a, chosen);
        }
        for (Machine &m : machines)
            for (const Adapter &a : m.adapters) {
                append(m.adapter_stanzas, a.stanza, " ");
                if (a.stanza != m.stanza && !begins(a.adapter_name, "kz")) append(m.aliases, a.stanza, " ");
            }
        printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", kName, cluster_name.c_str(), cluster_id.c_str(),
               started);
        for (const Machine &m : machines) print_machine(m, machines_only, chosen);
    }
    delete hosts;
    fflush(nullptr);
    if (cat != (nl_catd)-1) catclose(cat);
    return result;
}

}  // namespace cvexthvn

int main(int argc, char **argv) { return cvexthvn::run(argc, argv); }
