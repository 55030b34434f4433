/*
 * Spreads one message over a list of machines as a tree: the sender reaches only the first, and
 * each receiver passes the message on to its children. A node's place is its index and stride in
 * the destination list, from which children() derives the next hops without any stored tree. A
 * receiver answers first, then delivers the payload locally, then forwards. Machines that could
 * not be reached or failed to deliver are collected as errors in the payload object and sent back
 * to the originator in a separate report.
 */
#include "cvapi/hier/HierarchicalCommunique.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/config/CvLocalSettings.h"
#include "cvapi/hier/HierarchicalData.h"
#include "cvapi/objects/Element.h"
#include "cvapi/process/MachineQueue.h"
#include "cvapi/streams/CvMemStream.h"
#include "cvapi/streams/CvStream.h"
#include "cvapi/threads/Semaphore.h"
#include "cvapi/threads/Thread.h"

namespace {

// Atomic because messages may be built on several threads. Received messages draw a number too,
// which decoding then replaces with the sender's.
std::atomic<int> g_next_number{1};

// A missing, empty, malformed or out-of-range setting gives the default and is not moved to the
// nearest bound: with the limits 1 to 1000 and default 2, "0", "3x" and "5000" all give 2. The
// text param returns is freed here.
int int_setting(const char *keyword, int dflt, int lo, int hi) {
    char *v = CvConfigTree::param(keyword);
    int n = dflt;
    if (v && *v) {
        char *end = nullptr;
        long l = strtol(v, &end, 10);
        if (end != v && *end == '\0' && l >= lo && l <= hi) n = static_cast<int>(l);
    }
    delete[] v;
    return n;
}

// Without local settings the fixed ports apply. Every kind other than CV_KIND_SCHEDD gets the
// startd port.
int port_of_kind(int kind) {
    const CvLocalSettings *ls = CvConfigTree::local_settings();
    if (kind == CV_KIND_SCHEDD) return ls ? ls->schedd_stream_port() : 9605;
    return ls ? ls->startd_stream_port() : 9611;
}

// The payload, encoded once for every hop of this node: its bytes are
// written as they stand after each hop's header.
struct EncodedPayload {
    datum bytes{nullptr, 0};
    ~EncodedPayload() { delete[] bytes.dptr; }
};

// One hop of a message, or its failure report, sent on a synchronous queue
// in the caller's thread: a single attempt (the caller decides what a
// failure means).
class HierarchicalOut : public OutboundTransAction {
  public:
    // The message and the payload are held by reference, so both must outlive the transaction.
    // send_one's synchronous queue and the joins in forwardToChildren see to that.
    HierarchicalOut(int code, HierarchicalCommunique &m, const datum &payload, int index, int stride,
                    int level, const string &parent)
        : OutboundTransAction(code, STREAM),
          _m(m),
          _payload(payload),
          _index(index),
          _stride(stride),
          _level(level),
          _parent(parent) {
        // A hop goes down to the kind of daemon the message is meant for, a failure report goes
        // back to the kind that started it.
        setDestination(code == HierarchicalCommunique::CODE ? m.destinationKind() : m.origin());
        setRetryLimit(0);
    }
    void set_thread_control() override { Thread::loseControl(); }
    int reInit(int) override { return REINIT_DROP; }
    int do_command() override {
        CvStream &s = *getStream();
        s.encode();
        int ok = 1;
        // These fields must keep the order HierarchicalCommunique::route decodes. Index, stride,
        // level and parent describe the receiver's place in the tree, not the sender's. A failure
        // report has no such header.
        if (code() == HierarchicalCommunique::CODE) {
            int origin = _m.origin(), dest = _m.destinationKind(), flag = _m.flag(),
                number = _m.messageNumber(), fanout = _m.fanout();
            string originator = _m.originator();
            Vector<string> names(0, 5);
            for (int i = 0; i < _m.destinationCount(); ++i) names.insert(_m.destinationAt(i));
            ok = s.route(origin) && s.route(dest) && s.route(flag) && s.route(number) && s.route(fanout) &&
                 s.route(originator) && s.route(_index) && s.route(_stride) && s.route(_level) &&
                 s.route(_parent) && names.route(s);
        }
        ok = ok && s.route_bytes(_payload.dptr, static_cast<unsigned>(_payload.dsize));
        // The errors follow the payload, in the order HierarchicalFailureIn reads them. They are
        // encoded on each attempt, whereas the payload bytes are reused.
        if (ok && code() == HierarchicalCommunique::FAILURE_CODE) ok = _m.data()->routeErrors(s);
        ok = ok && s.endofrecord(true);
        int answer = 0;
        if (ok) {
            s.decode();
            ok = s.route(answer) && s.skiprecord();
        }
        // Success needs a readable, positive answer. It says that the other side took the message,
        // not that it delivered or forwarded it.
        setStatus(ok && answer > 0 ? 1 : 0);
        return 0;
    }

  private:
    HierarchicalCommunique &_m;
    const datum &_payload;
    int _index, _stride, _level;
    string _parent;
};

int send_one(HierarchicalCommunique &m, int code, const string &host, int port, const datum &payload,
             int index, int stride, int level, const string &parent, int timeout_ms) {
    MachineQueue *q = new MachineStreamQueue(nullptr, port);  // one reference, released below
    q->setHost(host.chars());
    q->setSynchronous(1);
    q->setConnectTimeout(timeout_ms);
    q->setTimeout(timeout_ms);
    int ok = q->enQueue(new HierarchicalOut(code, m, payload, index, stride, level, parent));
    q->rel_ref("HierarchicalCommunique");
    return ok;
}

// Encoding ahead of the sends lets several threads write the same finished bytes without touching
// the data object at once. It fails when the message has no data.
int encode_payload(HierarchicalCommunique &m, EncodedPayload &out) {
    CvMemStream ms;
    ms.encode();
    // The origin goes into the top four bits and the destination kind into the next four: origin 1
    // and destination 2 give 0x12000000, combined with the message code. The unsigned casts keep
    // the shift into the top bit well defined.
    ms.set_route_flag((unsigned(cv_transaction_origin()) << 28) | (unsigned(m.destinationKind()) << 24) |
                      HierarchicalCommunique::CODE);
    if (!m.data() || !Element::route_encode(ms, m.data())) return 0;
    out.bytes = ms.take_datum();
    return 1;
}

}  // namespace

// ---- the message -----------------------------------------------------------------

HierarchicalCommunique::HierarchicalCommunique(int origin, int destination, int flag)
    : _origin(origin),
      _destination(destination),
      _flag(flag),
      _number(g_next_number.fetch_add(1)),
      _fanout(0),
      _destinations(0, 5),
      _data(nullptr),
      _index(-1),
      _stride(1),
      _level(0) {}

HierarchicalCommunique::~HierarchicalCommunique() {
    if (_data) _data->destroy();
}

void HierarchicalCommunique::destination(const Vector<string> &names) {
    _destinations.clear();
    for (int i = 0; i < names.size(); ++i) _destinations.insert(names[i]);
}

void HierarchicalCommunique::destination(const std::vector<string> &names) {
    _destinations.clear();
    for (const string &n : names) _destinations.insert(n);
}

// The message owns its data: a replaced object is destroyed, but setting the same one again must
// not destroy it.
void HierarchicalCommunique::data(HierarchicalData *d) {
    if (_data && _data != d) _data->destroy();
    _data = d;
}

int HierarchicalCommunique::global_fanout() { return int_setting("HIERARCHICAL_FANOUT", 2, 1, 1000); }

int HierarchicalCommunique::hop_timeout_ms() {
    // The setting is in seconds and bounded at 3600, so the product, at most 3600000, fits an int.
    return int_setting("HIERARCHICAL_TIMEOUT", 30, 1, 3600) * 1000;
}

// 0 stands for not chosen; rootSend and forward fill it in before the first hop.
int HierarchicalCommunique::fanout() const { return _fanout > 0 ? _fanout : global_fanout(); }

// The children are index + i * stride for i from 1 to fanout, and each child's own stride is
// stride * fanout. With fanout 2, node 0 (stride 1) has 1 and 2; node 1 (stride 2) has 3 and 5;
// node 2 has 4 and 6. So each position is reached by exactly one path.
void HierarchicalCommunique::children(int index, int stride, int fanout, int count, std::vector<int> &out) {
    out.clear();
    if (index < 0 || stride < 1 || fanout < 1) return;
    for (int i = 1; i <= fanout; ++i) {
        long c = static_cast<long>(index) + static_cast<long>(i) * stride;
        // Positions only grow with i, so the first one past the end ends the search.
        if (c >= count) break;
        out.push_back(static_cast<int>(c));
    }
}

int HierarchicalCommunique::childCount() const {
    std::vector<int> c;
    children(_index, _stride, fanout(), destinationCount(), c);
    return static_cast<int>(c.size());
}

int HierarchicalCommunique::route(CvStream &s) {
    Vector<string> names(0, 5);
    if (s.isEncoding()) names = _destinations;
    if (!s.route(_origin) || !s.route(_destination) || !s.route(_flag) || !s.route(_number) ||
        !s.route(_fanout) || !s.route(_originator) || !s.route(_index) || !s.route(_stride) ||
        !s.route(_level) || !s.route(_parent) || !names.route(s))
        return 0;
    if (s.isDecoding()) {
        // Later code relies on these bounds: the receiver looks up its own name by _index, and a
        // stride below 1 would keep failSubtree from advancing. The index test also refuses an
        // empty list.
        if (names.size() > MAX_DESTINATIONS || _index < 0 || _index >= names.size() || _stride < 1 ||
            _level < 0 || _fanout < 0)
            return 0;
        _destinations = names;
        cv_register_hier_types();
        Element *e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        // The wire may hold an element of another class; that one is freed here, because only a
        // HierarchicalData can be handed to the message.
        HierarchicalData *d = dynamic_cast<HierarchicalData *>(e);
        if (!d) {
            Element::free_decoded(e);
            return 0;
        }
        data(d);
        return 1;
    }
    return _data && Element::route_encode(s, _data);
}

int HierarchicalCommunique::sendTo(int index, int stride, int level, const string &parent) {
    EncodedPayload p;
    if (!encode_payload(*this, p)) return 0;
    const string &host = destinationAt(index);
    int ok = send_one(*this, CODE, host, port_of_kind(_destination), p.bytes, index, stride, level, parent,
                      hop_timeout_ms());
    if (!ok)
        dprintfx(D_ALWAYS, "HierarchicalCommunique: message %d could not be delivered to %s.\n", _number,
                 host.chars());
    return ok;
}

void HierarchicalCommunique::failSubtree(int index, int stride) {
    if (!_data) return;
    // A node's subtree is every stride-th position from its own. For index 1, stride 2 and 7
    // destinations these are 1, 3 and 5: 1 was not reached itself, while 3 and 5 are also marked
    // as lost through a failure above them.
    for (long n = index; n < destinationCount(); n += stride)
        _data->addError(destinationAt(static_cast<int>(n)),
                        n == index ? HIC_NOT_REACHED : (HIC_NOT_REACHED | HIC_ABOVE_FAILED));
}

// Must run after route has set this node's index and stride. It returns only when every child has
// answered or failed, with the failures already added to the data.
void HierarchicalCommunique::forwardToChildren(const string &self) {
    std::vector<int> kids;
    const int k = fanout();
    children(_index, _stride, k, destinationCount(), kids);
    if (kids.empty()) return;
    EncodedPayload p;
    if (!encode_payload(*this, p)) {
        // Without a payload no child can be sent anything, so each subtree is recorded as lost.
        for (int c : kids) failSubtree(c, _stride * k);
        return;
    }
    const int port = port_of_kind(_destination);
    const int timeout = hop_timeout_ms();
    // Each thread writes its own int, so no lock is needed. A vector of bool would pack
    // neighbouring results into shared bytes and make these writes collide.
    std::vector<int> ok(kids.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kids.size(); ++i)
        threads.emplace_back([&, i] {
            // i is captured by value, since the loop goes on changing it while the threads run.
            // The rest is shared by reference and stays alive until the joins.
            ok[i] = send_one(*this, CODE, destinationAt(kids[i]), port, p.bytes, kids[i], _stride * k,
                             _level + 1, self, timeout);
        });
    for (std::thread &t : threads) t.join();
    // Errors are added only after all threads have ended, so addError is called from this thread
    // alone.
    for (size_t i = 0; i < kids.size(); ++i) {
        if (ok[i]) continue;
        dprintfx(D_ALWAYS, "HierarchicalCommunique: message %d could not be delivered to %s.\n", _number,
                 destinationAt(kids[i]).chars());
        failSubtree(kids[i], _stride * k);
    }
}

int HierarchicalCommunique::reportToOriginator() {
    EncodedPayload p;
    if (!_data || !encode_payload(*this, p)) return 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Index, stride and level are mere fillers here, as a failure report does not write them.
        // Up to three attempts are made, with a pause of one second after each failure.
        if (send_one(*this, FAILURE_CODE, _originator, port_of_kind(_origin), p.bytes, 0, 1, 0, string(),
                     hop_timeout_ms()))
            return 1;
        sleep(1);
    }
    dprintfx(D_ALWAYS, "HierarchicalCommunique: the failures of message %d could not be reported to %s.\n",
             _number, _originator.chars());
    return 0;
}

// Takes over the message and deletes it. Only the first destination is contacted; the rest of the
// tree depends on that node forwarding.
void HierarchicalCommunique::rootSend(void *message) {
    HierarchicalCommunique *m = static_cast<HierarchicalCommunique *>(message);
    // Fixed before sending, so that all nodes compute the same tree even if their own fanout
    // settings differ.
    if (m->_fanout == 0) m->_fanout = global_fanout();
    if (m->destinationCount() > 0 && !m->sendTo(0, 1, 0, string())) {
        // Nobody forwards when the first node is lost, so every destination is marked, and the
        // failure is handled in this process.
        m->failSubtree(0, 1);
        if (m->_data) m->_data->reportFailure();
    }
    delete m;
}

// Works like rootSend, but on behalf of another daemon: a failed first hop is reported to the
// originator over the network.
void HierarchicalCommunique::forward(void *message) {
    HierarchicalCommunique *m = static_cast<HierarchicalCommunique *>(message);
    if (m->_fanout == 0) m->_fanout = global_fanout();
    if (m->destinationCount() > 0 && !m->sendTo(0, 1, 0, string())) {
        m->failSubtree(0, 1);
        m->reportToOriginator();
    }
    delete m;
}

// ---- 103 and 102 -------------------------------------------------------------------

int cv_is_daemon_identity(const CvIdentity &id) {
    if (!id.valid()) return 0;
    if (id.uid() == 0 || id.uid() == geteuid()) return 1;
    char *user = CvConfigTree::param("CORV_USER");
    // CORV_USER not given: its default.
    const char *name = user && *user ? user : "corvane";
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // An unknown user also makes getpwnam_r return 0, so the result pointer has to be tested as
    // well. The lookup must end before user is freed, because name may point into it.
    const int ok = getpwnam_r(name, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_uid == id.uid();
    delete[] user;
    return ok;
}

void HierarchicalMessageIn::set_thread_control() { Thread::loseControl(); }

int HierarchicalMessageIn::commandFilter() { return cv_is_daemon_identity(identity()) ? 0 : 1; }

int HierarchicalMessageIn::do_command() {
    CvStream &s = *getStream();
    s.decode();
    // The zeros are placeholders that route overwrites with the sender's values.
    HierarchicalCommunique *m = new HierarchicalCommunique(0, 0, 0);
    // On failure no answer is written, so the sender's read of it fails and it counts this node's
    // subtree as not reached.
    if (!m->route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "HierarchicalMessageIn: a hierarchical message from %s cannot be read.\n",
                 identity().peerHost().chars());
        setStatus(0);
        delete m;
        return 0;
    }
    s.encode();
    // The answer goes out before delivery and forwarding, so the sender's timeout covers one hop
    // and not the work of the whole subtree. A failed answer is only logged, and the message is
    // still delivered.
    int answer = 1;
    if (!s.route(answer) || !s.endofrecord(true))
        dprintfx(D_ALWAYS, "HierarchicalMessageIn: cannot answer the sender of message %d.\n",
                 m->messageNumber());
    const string self = m->destinationAt(m->index());
    dprintfx(D_HIERARCHICAL, "HierarchicalMessageIn: message %d (%s) from %s, node %d of %d, level %d.\n",
             m->messageNumber(), m->data()->type_name(),
             m->parent().empty() ? m->originator().chars() : m->parent().chars(), m->index(),
             m->destinationCount(), m->level());
    Semaphore done(0, 0);
    int status = 0;
    m->data()->deliver(&done, status, *m);
    // The semaphore starts at 0, so this waits until the delivery signals its end. status may be
    // read only after that.
    done.p();
    // The delivery status is shifted above the low eight bits to leave them to the HIC flags:
    // status 3 adds 0x300. A failed local delivery does not stop the forwarding below.
    if (!HierarchicalData::deliverySucceeded(status))
        m->data()->addError(self, HIC_DELIVERY_FAILED | (status << 8));
    m->forwardToChildren(self);
    // Comes after the forwarding so that one report carries both the local failure and those of
    // the children.
    if (m->data()->errorCount() > 0) m->reportToOriginator();
    delete m;
    return 0;
}

void HierarchicalFailureIn::set_thread_control() { Thread::loseControl(); }

int HierarchicalFailureIn::commandFilter() { return cv_is_daemon_identity(identity()) ? 0 : 1; }

int HierarchicalFailureIn::do_command() {
    CvStream &s = *getStream();
    s.decode();
    cv_register_hier_types();
    Element *e = nullptr;
    HierarchicalData *d = nullptr;
    // d stays null when decoding fails or gives another class; the cleanup below then frees e
    // instead.
    if (Element::route_decode(s, e)) d = dynamic_cast<HierarchicalData *>(e);
    if (!d || !d->routeErrors(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "HierarchicalFailureIn: a failure report from %s cannot be read.\n",
                 identity().peerHost().chars());
        if (d)
            d->destroy();
        else
            Element::free_decoded(e);
        setStatus(0);
        return 0;
    }
    // Answered before the failure is acted on, so that the reporting node does not wait for that
    // work or send its report again.
    s.encode();
    int answer = 1;
    s.route(answer);
    s.endofrecord(true);
    d->reportFailure();
    d->destroy();
    return 0;
}
