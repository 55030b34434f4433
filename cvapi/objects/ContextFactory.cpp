// The process's context factory.
#include "cvapi/objects/ContextFactory.h"

#include "cvapi/objects/Context.h"

ContextFactory::ContextFactory() {
    for (int i = 0; i < MAX_TYPE; ++i) _allocators[i].store(nullptr, std::memory_order_relaxed);
}

ContextFactory &context_factory() {
    // Built on first use, so that registrations made from static
    // constructors of other files find it ready.
    static ContextFactory *factory = [] {
        ContextFactory *f = new ContextFactory();
        cv_register_model_types(*f);
        return f;
    }();
    return *factory;
}

int ContextFactory::add_context_allocator(int type, Allocator creator) {
    if (type < 0 || type >= MAX_TYPE || creator == nullptr) return 0;
    _allocators[type].store(creator, std::memory_order_release);
    return 1;
}

Context *ContextFactory::allocate_context(int type) {
    if (type < 0 || type >= MAX_TYPE) return nullptr;
    Allocator a = _allocators[type].load(std::memory_order_acquire);
    return a != nullptr ? a() : nullptr;
}
