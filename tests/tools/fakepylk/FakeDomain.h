// The peer domain the fake client libraries of the cluster technology
// answer from: a text file named by CV_FAKE_PYLK, one statement a line.
//
//   cluster <name> <id>           the domain (name "IW": no domain)
//   cluster_error <code>          cu_get_cluster_info_1 fails
//   session_error <code>          zr_start_session_2 fails
//   end_error <code>              zr_end_session_1 fails
//   peer_error <code>             the node query fails
//   peer_data_error <code> <text> the node query's first entry carries an error
//   node <name>                   a node (in order)
//   iface <node> <k>=<v>;...      an interface of the node: IPAddress,
//                                 SubnetMask, Name, DeviceName, DevicePathName
//                                 (texts), DeviceSubType, LogicalID,
//                                 NetworkID, PortID (32-bit), NetworkID64
//   iface_error <node> <code>     the interface query of the node fails
//   iface_data_error <node> <code> <text>
//   old_domain                    the interface class knows only the seven
//                                 older attributes (196645 otherwise)
//   errmsg <text>                 the text of the library's last error
//
// Every query is appended to the file named by CV_FAKE_PYLK_LOG as
// "<class>|<selection>|<attribute count>".
#ifndef TESTS_TOOLS_FAKEPYLK_FAKEDOMAIN_H
#define TESTS_TOOLS_FAKEPYLK_FAKEDOMAIN_H

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fakepylk {

struct Iface {
    std::map<std::string, std::string> attrs;
};

struct Domain {
    std::string name = "fakedomain", id = "0123456789";
    int cluster_error = 0, session_error = 0, end_error = 0, peer_error = 0, peer_data_error = 0;
    std::string peer_data_text, errmsg = "fake error";
    std::vector<std::string> nodes;
    std::map<std::string, std::vector<Iface>> ifaces;
    std::map<std::string, int> iface_error, iface_data_error;
    std::map<std::string, std::string> iface_data_text;
    bool old_domain = false;
};

inline Domain load() {
    Domain d;
    const char *path = getenv("CV_FAKE_PYLK");
    if (!path) return d;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kw;
        w >> kw;
        auto rest = [&w]() {
            std::string r;
            std::getline(w, r);
            size_t b = r.find_first_not_of(' ');
            return b == std::string::npos ? std::string() : r.substr(b);
        };
        if (kw == "cluster")
            w >> d.name >> d.id;
        else if (kw == "cluster_error")
            w >> d.cluster_error;
        else if (kw == "session_error")
            w >> d.session_error;
        else if (kw == "end_error")
            w >> d.end_error;
        else if (kw == "peer_error")
            w >> d.peer_error;
        else if (kw == "peer_data_error") {
            w >> d.peer_data_error;
            d.peer_data_text = rest();
        } else if (kw == "node") {
            std::string n;
            w >> n;
            d.nodes.push_back(n);
        } else if (kw == "old_domain")
            d.old_domain = true;
        else if (kw == "errmsg")
            d.errmsg = rest();
        else if (kw == "iface_error") {
            std::string n;
            w >> n;
            w >> d.iface_error[n];
        } else if (kw == "iface_data_error") {
            std::string n;
            w >> n;
            w >> d.iface_data_error[n];
            d.iface_data_text[n] = rest();
        } else if (kw == "iface") {
            std::string n;
            w >> n;
            Iface f;
            std::stringstream kv(rest());
            std::string item;
            while (std::getline(kv, item, ';')) {
                size_t eq = item.find('=');
                if (eq != std::string::npos) f.attrs[item.substr(0, eq)] = item.substr(eq + 1);
            }
            d.ifaces[n].push_back(f);
        }
    }
    return d;
}

}  // namespace fakepylk

#endif
