// The machine file of the simulated control system: parsing and the
// partition lines of the write-back (syntax: README.md).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "cvapi/vq/VqSim.h"

namespace vqsim {

namespace {

// The position in this table is the port number that port_of returns, so the order is part of the
// file format: PLUS_Y is 2 and S0 is 6. The step of 2 per dimension in make_grid follows the same
// pairing.
const char *const kPortNames[] = {"PLUS_X", "MINUS_X", "PLUS_Y", "MINUS_Y", "PLUS_Z", "MINUS_Z",
                                  "S0",     "S1",      "S2",     "S3",      "S4",     "S5"};
const char *const kCalls[] = {
    "rm_get_VQ",           "rm_get_partitions",   "rm_get_jobs",          "rm_get_nodecards",
    "rm_get_partition",    "rm_get_data",         "rm_set_data",          "rm_new_partition",
    "rm_new_BP",           "rm_new_nodecard",     "rm_new_ionode",        "rm_new_switch",
    "rm_add_partition",    "rm_modify_partition", "rm_add_part_user",     "rm_remove_part_user",
    "rm_remove_partition", "pm_create_partition", "pm_destroy_partition", "rm_free_VQ"};

// Thrown by bad() and caught in parse, which puts the path and line number in front of the reason;
// the helpers below therefore need not know which line they work on.
struct Bad {
    std::string why;
};

[[noreturn]] void bad(const std::string &why) { throw Bad{why}; }

// Splits a line into words; a double-quoted part of a word may hold blanks.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    // in_word is kept apart from cur because a word may be empty: a lone "" sets in_word and so
    // yields an empty word, where testing cur alone would lose it.
    bool in_word = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                cur += c;
        } else if (c == '"') {
            // A quote can open in the middle of a word and the quote signs themselves are dropped,
            // so desc="two words" becomes the single word desc=two words. There is no escape sign:
            // the next double quote ends the quoted part.
            quoted = true;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) out.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (quoted) bad("unterminated quote");
    if (in_word) out.push_back(cur);
    return out;
}

long number(const std::string &text, long lo, long hi, const char *what) {
    // Without this test strtol would turn an empty text into 0 with end at the terminator, and
    // "state=" would pass as state=0.
    if (text.empty()) bad(std::string("empty ") + what);
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the text choose its base: 16, 0x10 and 020 all give 16. errno is cleared first
    // because strtol sets it on overflow but does not reset it.
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') bad(std::string("bad ") + what + " \"" + text + "\"");
    if (v < lo || v > hi)
        bad(std::string(what) + " " + text + " outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
}

// An empty text gives no pieces at all, which is how "users=" empties a list. Otherwise empty
// pieces are kept: "a,,b" gives three, and id_of then refuses the middle one in users= or bps=.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t p = text.find(sep, start);
        out.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

void three(const std::string &text, char sep, int out[3], long lo, long hi, const char *what) {
    std::vector<std::string> p = split(text, sep);
    if (p.size() != 3) bad(std::string("bad ") + what + " \"" + text + "\"");
    for (int i = 0; i < 3; ++i) out[i] = (int)number(p[i], lo, hi, what);
}

int port_of(const std::string &text) {
    for (int i = 0; i < 12; ++i)
        if (text == kPortNames[i]) return i;
    return (int)number(text, 0, 11, "port");
}

// An id: letters, digits and "_-.", at most 64 of them.
const std::string &id_of(const std::string &text, const char *what) {
    // The permitted characters leave out the signs that the lists use as separators (comma, colon,
    // plus, slash), so an id written by partition_line comes back whole when the line is read
    // again. The result refers to the argument itself, which must outlive it.
    if (text.empty() || text.size() > 64) bad(std::string("bad ") + what + " id \"" + text + "\"");
    for (char c : text)
        if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
            bad(std::string("bad ") + what + " id \"" + text + "\"");
    return text;
}

// The key=value options of a line after its `skip` leading words.
struct Options {
    std::map<std::string, std::string> kv;
    bool remove = false;
    Options(const std::vector<std::string> &w, size_t skip, std::initializer_list<const char *> allowed) {
        for (size_t i = skip; i < w.size(); ++i) {
            if (w[i] == "remove") {
                remove = true;
                continue;
            }
            // The first equals sign separates key and value, so a value may contain more of them:
            // option=a=b has the key option and the value a=b.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos || eq == 0) bad("expected key=value, got \"" + w[i] + "\"");
            std::string k = w[i].substr(0, eq);
            bool ok = false;
            for (const char *a : allowed) ok = ok || k == a;
            if (!ok) bad("unknown key \"" + k + "\"");
            if (kv.count(k)) bad("key \"" + k + "\" given twice");
            kv[k] = w[i].substr(eq + 1);
        }
    }
    bool has(const char *k) const { return kv.count(k) != 0; }
    // Ask has() first: for a missing key at() throws std::out_of_range, which parse does not
    // catch.
    const std::string &get(const char *k) const { return kv.at(k); }
    // The default is returned without a range check. parse_line often passes the field's present
    // value here, so a line that leaves the key out leaves the field as it was.
    int num(const char *k, long lo, long hi, int dflt) const {
        return has(k) ? (int)number(get(k), lo, hi, k) : dflt;
    }
    void text(const char *k, std::string &out) const {
        if (has(k)) out = get(k);
    }
};

// One digit for the low four bits. The machine size is capped at 16 per dimension, so positions 0
// to 15 each get their own digit: 10 becomes A.
std::string hex(int v) {
    const char *d = "0123456789ABCDEF";
    return std::string(1, d[v & 15]);
}

// Replaces all I/O nodes of the card. The address is built from the index of the base partition,
// split over two bytes, and a last part that starts a new block of eight for each card: base
// partition 258, card 3, node 1 yields 1, 2 and 3 * 8 + 1 + 1 = 26.
void make_ionodes(NodeCard &c, int count, int bp_index, int card_index) {
    c.ions.clear();
    for (int j = 0; j < count; ++j) {
        IONode ion;
        ion.id = std::string("J") + (j < 10 ? "0" : "") + std::to_string(j);
        ion.ip = "10." + std::to_string((bp_index >> 8) & 255) + "." + std::to_string(bp_index & 255) + "." +
                 std::to_string(card_index * 8 + j + 1);
        c.ions.push_back(ion);
    }
}

// Throws away the present cards, with any state set on them, and numbers new ones from N00.
void make_cards(BP &b, int count, int bp_index) {
    b.cards.clear();
    for (int i = 0; i < count; ++i) {
        NodeCard c;
        c.id = std::string("N") + (i < 10 ? "0" : "") + std::to_string(i);
        // Four cards make a quarter: N05 is in quarter 5 / 4 = 1 and N15 in quarter 3. From N16 on
        // there is none, so RM_QNONE is stored.
        c.quarter = i / 4 < 4 ? i / 4 : RM_QNONE;
        make_ionodes(c, 2, bp_index, i);
        b.cards.push_back(c);
    }
}

// The pointer leads into the vector and can go stale as soon as an element is added or erased;
// that is why parse_line takes &back() anew after a push_back.
template <class T>
T *find_id(std::vector<T> &v, const std::string &id) {
    for (T &e : v)
        if (e.id == id) return &e;
    return nullptr;
}

template <class T>
void erase_id(std::vector<T> &v, const std::string &id) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].id == id) {
            v.erase(v.begin() + (long)i);
            return;
        }
}

const char *kDimNames = "XYZ";

// Fills an empty machine: base partitions first, then three switches for each, then the wires that
// join switches of the same dimension by name. It appends, so it must run once per State.
void make_grid(Machine &m, bool split_x) {
    const int X = m.size[0], Y = m.size[1], Z = m.size[2];
    auto bp_name = [](int x, int y, int z) { return "R" + hex(x) + hex(y) + hex(z); };
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                BP b;
                b.id = bp_name(x, y, z);
                b.loc[0] = x;
                b.loc[1] = y;
                b.loc[2] = z;
                // This index equals the place the base partition gets in m.bps, because x runs
                // fastest and z slowest. In a 4x2x2 machine (1,1,1) gets 1 + 4 * (1 + 2 * 1) = 13.
                make_cards(b, 16, x + X * (y + Y * z));
                m.bps.push_back(b);
            }
    for (const BP &b : m.bps)
        for (int d = 0; d < 3; ++d) {
            Switch s;
            s.id = std::string(1, kDimNames[d]) + "_" + b.id;
            s.bp = b.id;
            s.dim = d;
            m.switches.push_back(s);
        }
    auto add_wire = [&](int d, const int from[3], const int to[3], int fport, int tport) {
        std::string fs = std::string(1, kDimNames[d]) + "_" + bp_name(from[0], from[1], from[2]);
        std::string ts = std::string(1, kDimNames[d]) + "_" + bp_name(to[0], to[1], to[2]);
        // The wire id is made of the two ends alone, so a second wire between the same ends in the
        // same direction would repeat the id. The first one stays; the reverse direction has an id
        // of its own.
        for (const Wire &w : m.wires)
            if (w.from.comp == fs && w.to.comp == ts) return;
        Wire w;
        w.id = "W" + fs + "-" + bp_name(to[0], to[1], to[2]);
        w.from.comp = fs;
        w.from.port = fport;
        w.to.comp = ts;
        w.to.port = tport;
        m.wires.push_back(w);
    };
    // The rings: position p to p + 1 along each dimension, the last back to the first.
    for (int d = 0; d < 3; ++d) {
        const int n = m.size[d];
        if (n < 2) continue;
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) {
                    int from[3] = {x, y, z}, to[3] = {x, y, z};
                    // The remainder closes the ring: with n = 4, position 3 leads to 0. With n = 2
                    // there are two wires, 0 to 1 and 1 to 0.
                    to[d] = (from[d] + 1) % n;
                    add_wire(d, from, to, RM_PORT_PLUS_X + 2 * d, RM_PORT_MINUS_X + 2 * d);
                }
    }
    // Two-way split cables along X: ring positions 0 and 1, then k and n-k+1.
    if (split_x && X >= 2) {
        // For X = 8 the pairs are 0-1, 2-7, 3-6 and 4-5. The ring wires already exist by now, so
        // add_wire skips 0 to 1 and 4 to 5 and adds the others.
        std::vector<std::pair<int, int>> pairs{{0, 1}};
        for (int k = 2; k <= X / 2; ++k) pairs.push_back({k, X - k + 1});
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (auto &pr : pairs) {
                    int a[3] = {pr.first, y, z}, b[3] = {pr.second, y, z};
                    add_wire(0, a, b, RM_PORT_S0, RM_PORT_S1);
                    add_wire(0, b, a, RM_PORT_S0, RM_PORT_S1);
                }
    }
}

// A key that is present replaces its field, lists included, and a missing one keeps it, so several
// lines for one partition build on each other. The base partitions, cards and switches are held by
// name and not looked up in the machine.
void partition_fields(const Options &o, Partition &p) {
    p.state = o.num("state", 0, RM_PARTITION_NAV, p.state);
    p.connection = o.num("connection", 0, RM_NAV_CONNECTION, p.connection);
    p.small = o.num("small", 0, 1, p.small);
    p.groups = o.num("groups", 0, 1 << 20, p.groups);
    o.text("desc", p.desc);
    o.text("owner", p.owner);
    o.text("option", p.option);
    o.text("mloader", p.mloader);
    o.text("cnload", p.cnload);
    o.text("ioload", p.ioload);
    if (o.has("users")) {
        p.users.clear();
        for (const std::string &u : split(o.get("users"), ',')) p.users.push_back(id_of(u, "user"));
    }
    if (o.has("bps")) {
        p.bps.clear();
        for (const std::string &b : split(o.get("bps"), ',')) {
            BP e;
            e.id = id_of(b, "base partition");
            p.bps.push_back(e);
        }
    }
    if (o.has("cards")) {
        p.cards.clear();
        for (const std::string &c : split(o.get("cards"), ',')) {
            std::vector<std::string> parts = split(c, ':');
            if (parts.size() > 2) bad("bad node card \"" + c + "\"");
            NodeCard nc;
            nc.id = id_of(parts[0], "node card");
            if (parts.size() == 2)
                for (const std::string &i : split(parts[1], '+')) {
                    IONode ion;
                    ion.id = id_of(i, "I/O node");
                    nc.ions.push_back(ion);
                }
            p.cards.push_back(nc);
        }
    }
    if (o.has("switches")) {
        p.switches.clear();
        for (const std::string &s : split(o.get("switches"), ',')) {
            // Four separators nest here: X_R000:0/1+6/7,Y_R000 is two switches, the first with the
            // connections to 0 from 1 and to 6 from 7, the second with none.
            std::vector<std::string> parts = split(s, ':');
            if (parts.size() > 2) bad("bad switch \"" + s + "\"");
            Switch sw;
            sw.id = id_of(parts[0], "switch");
            if (parts.size() == 2)
                for (const std::string &c : split(parts[1], '+')) {
                    std::vector<std::string> tf = split(c, '/');
                    if (tf.size() != 2) bad("bad connection \"" + c + "\"");
                    Conn cn;
                    cn.to = port_of(tf[0]);
                    cn.from = port_of(tf[1]);
                    sw.conns.push_back(cn);
                }
            p.switches.push_back(sw);
        }
    }
}

// Needs at least one word, since w[0] is read at once; parse skips blank lines before this. Except
// for machine and fault lines, the first line for an id creates the entry, later ones amend it,
// and remove deletes it and ignores the other keys of its line.
void parse_line(const std::vector<std::string> &w, State &st, bool &have_machine) {
    Machine &m = st.m;
    const std::string &kind = w[0];
    if (kind == "machine") {
        // make_grid would append the whole grid again, with its ids doubled.
        if (have_machine) bad("a second machine line");
        if (w.size() < 4) bad("machine: expected <name> <X>x<Y>x<Z> <x>x<y>x<z>");
        m.name = id_of(w[1], "machine");
        three(w[2], 'x', m.size, 1, 16, "machine size");
        three(w[3], 'x', m.bpsize, 1, 64, "base partition size");
        Options o(w, 4,
                  {"split", "grid", "calllog", "image1", "image2", "image3", "image4", "image5", "image6",
                   "image7", "image8", "image9"});
        if (o.remove) bad("machine: remove is not allowed");
        for (int i = 0; i < 9; ++i) o.text(("image" + std::to_string(i + 1)).c_str(), m.images[i]);
        st.calllog = o.num("calllog", 0, 1, 1) != 0;
        // The grid is built unless grid=0 is given; then the machine starts empty and bp, switch
        // and wire lines must supply everything. split matters only together with the grid.
        if (o.num("grid", 0, 1, 1)) make_grid(m, o.num("split", 0, 1, 0) != 0);
        have_machine = true;
        return;
    }
    if (kind != "fault" && !have_machine) bad("\"" + kind + "\" before the machine line");
    if (kind == "bp") {
        if (w.size() < 2) bad("bp: expected an id");
        Options o(w, 2, {"loc", "state", "memory", "sdb", "partition", "pstate", "cards"});
        const std::string &id = id_of(w[1], "base partition");
        BP *b = find_id(m.bps, id);
        if (o.remove) {
            if (!b) bad("no base partition " + id + " to remove");
            erase_id(m.bps, id);
            return;
        }
        if (!b) {
            if (!o.has("loc")) bad("a new base partition needs loc=x,y,z");
            BP nb;
            nb.id = id;
            m.bps.push_back(nb);
            b = &m.bps.back();
            make_cards(*b, 16, (int)m.bps.size() - 1);
        }
        if (o.has("loc")) three(o.get("loc"), ',', b->loc, 0, 255, "location");
        // Rebuilds all cards with default values, so nodecard lines for this base partition have
        // to come after it. The index is the distance from the first element of the vector.
        if (o.has("cards")) make_cards(*b, o.num("cards", 0, 64, 16), (int)(b - &m.bps[0]));
        b->state = o.num("state", 0, 255, b->state);
        b->memory = o.num("memory", 0, RM_MEM_4096, b->memory);
        b->sdb = o.num("sdb", 0, 1, b->sdb);
        o.text("partition", b->part);
        b->pstate = o.num("pstate", 0, RM_PARTITION_NAV, b->pstate);
    } else if (kind == "nodecard") {
        if (w.size() < 3) bad("nodecard: expected <bp> <id>");
        Options o(w, 3, {"quarter", "state", "sdb", "ionodes", "partition", "pstate"});
        BP *b = find_id(m.bps, w[1]);
        if (!b) bad("no base partition " + w[1]);
        const std::string &id = id_of(w[2], "node card");
        NodeCard *c = find_id(b->cards, id);
        if (o.remove) {
            if (!c) bad("no node card " + id + " to remove");
            erase_id(b->cards, id);
            return;
        }
        if (!c) {
            NodeCard nc;
            nc.id = id;
            nc.quarter = RM_QNONE;
            b->cards.push_back(nc);
            c = &b->cards.back();
        }
        c->quarter = o.num("quarter", 0, RM_QNONE, c->quarter);
        c->state = o.num("state", 0, 255, c->state);
        c->sdb = o.num("sdb", 0, 1, c->sdb);
        if (o.has("ionodes"))
            make_ionodes(*c, o.num("ionodes", 0, 8, 2), (int)(b - &m.bps[0]), (int)(c - &b->cards[0]));
        o.text("partition", c->part);
        c->pstate = o.num("pstate", 0, RM_PARTITION_NAV, c->pstate);
    } else if (kind == "switch") {
        if (w.size() < 2) bad("switch: expected an id");
        Options o(w, 2, {"bp", "dim", "state", "conns"});
        const std::string &id = id_of(w[1], "switch");
        Switch *s = find_id(m.switches, id);
        if (o.remove) {
            if (!s) bad("no switch " + id + " to remove");
            erase_id(m.switches, id);
            return;
        }
        if (!s) {
            if (!o.has("bp") || !o.has("dim")) bad("a new switch needs bp= and dim=");
            Switch ns;
            ns.id = id;
            m.switches.push_back(ns);
            s = &m.switches.back();
        }
        if (o.has("bp")) s->bp = id_of(o.get("bp"), "base partition");
        s->dim = o.num("dim", 0, 2, s->dim);
        s->state = o.num("state", 0, 255, s->state);
        if (o.has("conns")) {
            s->conns.clear();
            for (const std::string &c : split(o.get("conns"), ',')) {
                std::vector<std::string> p = split(c, ':');
                // Either to:from, or to:from:partition:state, as in PLUS_X:MINUS_X:P1:2. Three
                // pieces are refused, so a partition comes with its state.
                if (p.size() != 2 && p.size() != 4) bad("bad connection \"" + c + "\"");
                Conn cn;
                cn.to = port_of(p[0]);
                cn.from = port_of(p[1]);
                if (p.size() == 4) {
                    cn.part = id_of(p[2], "partition");
                    cn.pstate = (int)number(p[3], 0, RM_PARTITION_NAV, "partition state");
                }
                s->conns.push_back(cn);
            }
        }
    } else if (kind == "wire") {
        if (w.size() < 2) bad("wire: expected an id");
        Options o(w, 2, {"from", "to", "state", "partition", "pstate"});
        const std::string &id = id_of(w[1], "wire");
        Wire *wi = find_id(m.wires, id);
        if (o.remove) {
            if (!wi) bad("no wire " + id + " to remove");
            erase_id(m.wires, id);
            return;
        }
        if (!wi) {
            if (!o.has("from") || !o.has("to")) bad("a new wire needs from= and to=");
            Wire nw;
            nw.id = id;
            m.wires.push_back(nw);
            wi = &m.wires.back();
        }
        for (const char *end : {"from", "to"}) {
            if (!o.has(end)) continue;
            std::vector<std::string> p = split(o.get(end), ':');
            if (p.size() != 2)
                bad(std::string("bad ") + end + " \"" + o.get(end) + "\": expected component:port");
            Port &port = std::string(end) == "from" ? wi->from : wi->to;
            port.comp = id_of(p[0], "component");
            port.port = port_of(p[1]);
        }
        wi->state = o.num("state", 0, 255, wi->state);
        o.text("partition", wi->part);
        wi->pstate = o.num("pstate", 0, RM_PARTITION_NAV, wi->pstate);
    } else if (kind == "partition") {
        if (w.size() < 2) bad("partition: expected an id");
        Options o(w, 2,
                  {"state", "connection", "small", "groups", "desc", "owner", "option", "mloader", "cnload",
                   "ioload", "users", "bps", "cards", "switches"});
        const std::string &id = id_of(w[1], "partition");
        Partition *p = find_id(st.parts, id);
        if (o.remove) {
            if (!p) bad("no partition " + id + " to remove");
            erase_id(st.parts, id);
            return;
        }
        if (!p) {
            Partition np;
            np.id = id;
            st.parts.push_back(np);
            p = &st.parts.back();
        }
        partition_fields(o, *p);
    } else if (kind == "job") {
        if (w.size() < 2) bad("job: expected an id");
        Options o(w, 2, {"partition", "state", "dbid"});
        const std::string &id = id_of(w[1], "job");
        Job *j = find_id(st.jobs, id);
        if (o.remove) {
            if (!j) bad("no job " + id + " to remove");
            erase_id(st.jobs, id);
            return;
        }
        if (!j) {
            Job nj;
            nj.id = id;
            // Default number: one more than the jobs present, so the first job gets 1, unless
            // dbid= says otherwise.
            nj.dbid = (int)st.jobs.size() + 1;
            st.jobs.push_back(nj);
            j = &st.jobs.back();
        }
        if (o.has("partition"))
            j->part = o.get("partition").empty() ? "" : id_of(o.get("partition"), "partition");
        j->state = o.num("state", 0, RM_JOB_DYING, j->state);
        j->dbid = o.num("dbid", 0, INT_MAX, j->dbid);
    } else if (kind == "fault") {
        Options o(w, 1, {"call", "code", "id", "rc", "from", "times", "rename", "transit"});
        if (o.remove || !o.has("call")) bad("fault: expected call=<function>");
        Fault f;
        f.call = o.get("call");
        bool known = false;
        for (const char *c : kCalls) known = known || f.call == c;
        if (!known) bad("fault: unknown call \"" + f.call + "\"");
        // -1 stands for "no code given", since 0 is a code the line may name.
        f.code = o.num("code", 0, INT_MAX, -1);
        if (o.has("id")) f.id = id_of(o.get("id"), "fault");
        f.rc = o.num("rc", INT_MIN, INT_MAX, 0);
        f.from = o.num("from", 1, INT_MAX, 1);
        f.times = o.num("times", 0, INT_MAX, 1);
        if (o.has("rename")) f.rename = id_of(o.get("rename"), "partition");
        f.transit = o.num("transit", 0, 1000, 0);
        if (f.rc == 0 && f.rename.empty() && f.transit == 0)
            bad("fault: nothing to do (rc=, rename= or transit=)");
        st.faults.push_back(f);
    } else {
        bad("unknown line \"" + kind + "\"");
    }
}

}  // namespace

bool parse(const std::string &path, const std::string &text, State &st, std::string &why) {
    // Whatever st held is dropped even when the parse fails later; on failure it holds what the
    // lines before gave.
    st = State();
    bool have_machine = false;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.size() > 8192) {
            why = path + ":" + std::to_string(n) + ": line too long";
            return false;
        }
        try {
            size_t start = line.find_first_not_of(" \t\r");
            // A # starts a comment only as the first sign of a line. Such lines and blank ones are
            // stored unchanged for the write-back.
            if (start == std::string::npos || line[start] == '#') {
                st.lines.push_back(line);
                continue;
            }
            std::vector<std::string> w = words(line);
            parse_line(w, st, have_machine);
            // Stored after parse_line has accepted it. Partition lines are left out because
            // partition_line makes them anew from a Partition; keeping them too would define a
            // partition twice.
            if (w[0] != "partition") st.lines.push_back(line);
        } catch (const Bad &b) {
            why = path + ":" + std::to_string(n) + ": " + b.why;
            return false;
        }
    }
    if (!have_machine) {
        why = path + ": no machine line";
        return false;
    }
    return true;
}

namespace {

std::string quoted(const std::string &v) {
    for (char c : v)
        if (c == ' ' || c == '\t' || c == '=' || c == '#') return "\"" + v + "\"";
    return v;
}

std::string joined(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

}  // namespace

// The counterpart of partition_fields: reading this line gives a new partition the settings
// written here. State and the other three numbers are written even at their defaults; list cursors
// and the transit count are left out.
std::string partition_line(const Partition &p) {
    std::string l = "partition " + p.id + " state=" + std::to_string(p.state) +
                    " connection=" + std::to_string(p.connection) + " small=" + std::to_string(p.small) +
                    " groups=" + std::to_string(p.groups);
    // Texts with a double quote cannot be written back; the calls refuse them.
    auto text = [&](const char *k, const std::string &v) {
        if (!v.empty()) l += std::string(" ") + k + "=" + quoted(v);
    };
    text("desc", p.desc);
    text("owner", p.owner);
    text("option", p.option);
    text("mloader", p.mloader);
    text("cnload", p.cnload);
    text("ioload", p.ioload);
    if (!p.users.empty()) l += " users=" + joined(p.users, ",");
    std::vector<std::string> bps;
    for (const BP &b : p.bps) bps.push_back(b.id);
    if (!bps.empty()) l += " bps=" + joined(bps, ",");
    std::vector<std::string> cards;
    for (const NodeCard &c : p.cards) {
        std::vector<std::string> ions;
        for (const IONode &i : c.ions) ions.push_back(i.id);
        cards.push_back(c.id + (ions.empty() ? "" : ":" + joined(ions, "+")));
    }
    if (!cards.empty()) l += " cards=" + joined(cards, ",");
    std::vector<std::string> sws;
    for (const Switch &s : p.switches) {
        std::vector<std::string> conns;
        // Ports go out as numbers, which port_of accepts as well as names, so PLUS_X/MINUS_X
        // returns as 0/1.
        for (const Conn &c : s.conns) conns.push_back(std::to_string(c.to) + "/" + std::to_string(c.from));
        sws.push_back(s.id + (conns.empty() ? "" : ":" + joined(conns, "+")));
    }
    if (!sws.empty()) l += " switches=" + joined(sws, ",");
    return l;
}

}  // namespace vqsim
