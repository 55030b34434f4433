// A stand-in for the resource monitoring and control client library: a
// session, and the two resource classes' answers built from the fake
// domain (FakeDomain.h) in the entry and attribute layouts the tool reads.
// Built with CV_FAKE_NO_END_SESSION it lacks zr_end_session_1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "FakeDomain.h"

namespace {

// One answer: the entries, their attribute arrays and texts, freed together.
struct Answer {
    char *entries = nullptr;
    std::vector<char *> blocks;
};

char *keep(Answer &a, const std::string &text) {
    char *p = strdup(text.c_str());
    a.blocks.push_back(p);
    return p;
}

void put_entry(Answer &a, unsigned i, int code, const std::string &message,
               const std::vector<std::pair<std::string, std::string>> &attrs) {
    char *e = a.entries + i * 80;
    memcpy(e, &code, sizeof code);
    char *m = message.empty() ? nullptr : keep(a, message);
    memcpy(e + 16, &m, sizeof m);
    char *arr = static_cast<char *>(calloc(attrs.size() ? attrs.size() : 1, 24));
    a.blocks.push_back(arr);
    for (size_t j = 0; j < attrs.size(); ++j) {
        char *at = arr + j * 24;
        char *name = keep(a, attrs[j].first);
        memcpy(at, &name, sizeof name);
        const std::string &k = attrs[j].first, &v = attrs[j].second;
        if (k == "NetworkID64") {
            uint64_t n = strtoull(v.c_str(), nullptr, 0);
            memcpy(at + 16, &n, sizeof n);
        } else if (k == "DeviceSubType" || k == "LogicalID" || k == "NetworkID" || k == "PortID") {
            int32_t n = static_cast<int32_t>(strtoll(v.c_str(), nullptr, 0));
            memcpy(at + 16, &n, sizeof n);
        } else {
            char *t = keep(a, v);
            memcpy(at + 16, &t, sizeof t);
        }
    }
    unsigned n = static_cast<unsigned>(attrs.size());
    memcpy(e + 64, &arr, sizeof arr);
    memcpy(e + 72, &n, sizeof n);
}

Answer *make(unsigned count) {
    Answer *a = new Answer;
    a->entries = static_cast<char *>(calloc(count ? count : 1, 80));
    return a;
}

std::map<void *, Answer *> &answers() {
    static std::map<void *, Answer *> m;
    return m;
}

}  // namespace

extern "C" {

int zr_start_session_2(int, int, int scope, void **session) {
    fakepylk::Domain d = fakepylk::load();
    if (d.session_error) return d.session_error;
    *session = reinterpret_cast<void *>(static_cast<intptr_t>(0x5e55 + scope));
    return 0;
}

int zr_query_p_select_bp_1(void *, void **response, unsigned *count, const char *cls, const char *select,
                           const char **attrs, unsigned nattrs) {
    fakepylk::Domain d = fakepylk::load();
    if (const char *log = getenv("CV_FAKE_PYLK_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << cls << "|" << (select ? select : "") << "|" << nattrs << "\n";
    }
    Answer *a = nullptr;
    if (strcmp(cls, "Norrex.PeerNode") == 0) {
        if (d.peer_error) return d.peer_error;
        if (d.peer_data_error) {
            a = make(1);
            put_entry(*a, 0, d.peer_data_error, d.peer_data_text, {});
            *count = 1;
        } else {
            a = make(static_cast<unsigned>(d.nodes.size()));
            for (size_t i = 0; i < d.nodes.size(); ++i)
                put_entry(*a, static_cast<unsigned>(i), 0, "", {{"Name", d.nodes[i]}});
            *count = static_cast<unsigned>(d.nodes.size());
        }
    } else {
        std::string node = select ? select : "";
        size_t q = node.find('"');
        node = q == std::string::npos ? "" : node.substr(q + 1, node.rfind('"') - q - 1);
        if (d.iface_error.count(node)) return d.iface_error[node];
        bool newer = false;
        for (unsigned i = 0; i < nattrs; ++i)
            newer = newer || !strcmp(attrs[i], "DevicePathName") || !strcmp(attrs[i], "NetworkID64") ||
                    !strcmp(attrs[i], "PortID");
        if (d.iface_data_error.count(node) || (d.old_domain && newer)) {
            a = make(1);
            const bool unknown = !d.iface_data_error.count(node);
            put_entry(*a, 0, unknown ? 196645 : d.iface_data_error[node],
                      unknown ? "attribute not defined" : d.iface_data_text[node], {});
            *count = 1;
        } else {
            const std::vector<fakepylk::Iface> &list = d.ifaces[node];
            a = make(static_cast<unsigned>(list.size()));
            for (size_t i = 0; i < list.size(); ++i) {
                std::vector<std::pair<std::string, std::string>> got;
                // In the reverse of the order asked: the reader finds them by name.
                for (unsigned k = nattrs; k-- > 0;) {
                    auto f = list[i].attrs.find(attrs[k]);
                    if (f != list[i].attrs.end()) got.push_back(*f);
                }
                put_entry(*a, static_cast<unsigned>(i), 0, "", got);
            }
            *count = static_cast<unsigned>(list.size());
        }
    }
    *response = a->entries;
    answers()[a->entries] = a;
    return 0;
}

int zr_free_response_1(void *response) {
    auto it = answers().find(response);
    if (it == answers().end()) return -1;
    for (char *b : it->second->blocks) free(b);
    free(it->second->entries);
    delete it->second;
    answers().erase(it);
    return 0;
}

#ifndef CV_FAKE_NO_END_SESSION
int zr_end_session_1(void *) { return fakepylk::load().end_error; }
#endif
}
