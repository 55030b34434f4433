// made_on_first_use: the object an atomic slot holds, made when the slot
// is still empty (by `make`, or with `new T`). Two threads making it at
// once: the first exchange wins and the other thread deletes its own, so
// any thread may call it under whatever lock it holds. The slot's owner
// deletes the object.
#ifndef COMMON_FIRSTUSE_H
#define COMMON_FIRSTUSE_H

#include <atomic>

template <class T, class Make>
T &made_on_first_use(std::atomic<T *> &slot, Make make) {
    T *held = slot.load(std::memory_order_acquire);
    if (held != nullptr) return *held;
    T *made = make();
    if (slot.compare_exchange_strong(held, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return *made;
    delete made;
    return *held;
}

template <class T>
T &made_on_first_use(std::atomic<T *> &slot) {
    return made_on_first_use(slot, [] { return new T; });
}

#endif
