// The tree is a multiset ordered by the queue's comparison; a map from entry
// to its node finds an entry without comparing (its stamp may have changed
// since it was inserted) and tells whether process() left it in place (the
// node's sequence number is unchanged).
#include "cvapi/threads/TimeDelayQueue.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace {

const char *const kLock = "interval timer";
const int kOneDayMs = 86400000;
const int kRetryMs = 1000;  // an entry that process() declined is offered again after this

long long wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

}  // namespace

struct TimeDelayTree {
    struct Less {
        TimeDelayQueue::Compare cmp;
        bool operator()(Context *a, Context *b) const { return cmp(a, b) < 0; }
    };
    typedef std::multiset<Context *, Less> Set;
    struct Node {
        Set::iterator it;
        unsigned long seq;
    };

    explicit TimeDelayTree(TimeDelayQueue::Compare cmp) : set(Less{cmp}) {}

    Set set;
    std::unordered_map<Context *, Node> where;
    unsigned long next_seq = 0;
    std::atomic<int> size{0};
};

TimeDelayQueue::TimeDelayQueue(Compare compare) : _tree(new TimeDelayTree(compare)), _delay(0) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop_and_wait();
    delete _tree;
}

int TimeDelayQueue::lock_needed() { return 1; }

void TimeDelayQueue::set_timestamp(Context *) {}

int64_t TimeDelayQueue::get_timestamp(Context *) { return 0x7fffffff; }

int TimeDelayQueue::process(Context *) { return 0; }

int TimeDelayQueue::enqueue(Context *entry) {
    if (!entry) return 0;
    CV_WRITE_LOCK(timer_lock(), kLock);
    if (_tree->where.count(entry)) {
        CV_UNLOCK(timer_lock(), kLock);
        return 0;
    }
    set_timestamp(entry);
    TimeDelayTree::Set::iterator it = _tree->set.insert(entry);
    _tree->where[entry] = TimeDelayTree::Node{it, _tree->next_seq++};
    _tree->size.fetch_add(1);
    if (it == _tree->set.begin()) {
        // The new earliest entry: the timer must fire at its due time.
        long long wait = get_timestamp(entry) * 1000LL - wall_ms();
        if (wait <= 0)
            wakeup();
        else
            update_interval(wait > kOneDayMs ? kOneDayMs : static_cast<int>(wait));
    }
    CV_UNLOCK(timer_lock(), kLock);
    return 1;
}

int TimeDelayQueue::dequeue(Context *entry) {
    CV_WRITE_LOCK(timer_lock(), kLock);
    auto found = _tree->where.find(entry);
    int was = found != _tree->where.end();
    if (was) {
        _tree->set.erase(found->second.it);
        _tree->where.erase(found);
        _tree->size.fetch_sub(1);
    }
    CV_UNLOCK(timer_lock(), kLock);
    return was;
}

int TimeDelayQueue::scan(ScanFn fn, void *a, void *b) {
    int visited = 0;
    CV_READ_LOCK(timer_lock(), kLock);
    for (Context *entry : _tree->set) {
        fn(entry, a, b);
        visited++;
    }
    CV_UNLOCK(timer_lock(), kLock);
    return visited;
}

int TimeDelayQueue::count() const { return _tree->size.load(); }

Context *TimeDelayQueue::first_entry() { return _tree->set.empty() ? nullptr : *_tree->set.begin(); }

Context *TimeDelayQueue::next_entry(Context *entry) {
    auto found = _tree->where.find(entry);
    if (found == _tree->where.end()) return nullptr;
    TimeDelayTree::Set::iterator it = found->second.it;
    ++it;
    return it == _tree->set.end() ? nullptr : *it;
}

// Runs with the queue's lock held (lock_needed() is 1).
void TimeDelayQueue::IntervalAction() {
    std::unordered_set<Context *> kept;  // due entries that process() left in place
    for (;;) {
        // Due times are compared with time(), the clock the stamps come
        // from (it may lag gettimeofday by a few milliseconds).
        long long now = time(nullptr);
        Context *due = nullptr;
        for (Context *entry : _tree->set) {
            if (get_timestamp(entry) > now) break;
            if (!kept.empty() && kept.count(entry)) continue;
            due = entry;
            break;
        }
        if (!due) break;
        unsigned long seq = _tree->where[due].seq;
        hold_entry(due);
        CV_UNLOCK(timer_lock(), kLock);
        process(due);
        // Released outside the lock: a last reference may take the entry
        // out of queues (this one's lock included) as it goes. Only the
        // address is compared below, with the entry's insertion number.
        release_entry(due);
        CV_WRITE_LOCK(timer_lock(), kLock);
        auto found = _tree->where.find(due);
        if (found != _tree->where.end() && found->second.seq == seq) kept.insert(due);
    }

    long long now_ms = wall_ms();
    int wait = 0;  // empty: stopped until the next enqueue
    for (Context *entry : _tree->set) {
        if (kept.count(entry)) {
            if (!wait) wait = kRetryMs;
            continue;
        }
        long long ms = get_timestamp(entry) * 1000LL - now_ms;
        if (ms < 1) ms = 1;
        if (ms > kOneDayMs) ms = kOneDayMs;
        if (!wait || ms < wait) wait = static_cast<int>(ms);
        break;
    }
    update_interval(wait);
}
