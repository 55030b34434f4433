// The context factory: makes a new object from its type code when a decoder
// meets an object it has no target for. The library registers its own
// types; a daemon registers its types (or replaces the library's) before
// any decoding, and installs the allocation hooks of the library's classes
// so that decoded jobs, steps and machines are its own subclasses:
//
//   Step::_allocFcn = cm::allocStep;       // or Step::registerAlloc(...)
//   Job::_allocFcn = cm::allocJob;
//   Machine::_allocFcn = cm::alloccmMachine;
//   context_factory().add_context_allocator(158, MetaResourceAllocation::createNew);
//
// Registration is meant for start-up; allocate_context may run in any
// thread at any time and takes no lock.
#ifndef CVAPI_OBJECTS_CONTEXTFACTORY_H
#define CVAPI_OBJECTS_CONTEXTFACTORY_H

#include <atomic>

class Context;

class ContextFactory {
  public:
    typedef Context *(*Allocator)();
    enum { MAX_TYPE = 1024 };

    // Installs (or replaces) the allocator of a type code: 1, or 0 for a
    // code outside 0 .. MAX_TYPE - 1 or a null allocator.
    int add_context_allocator(int type, Allocator creator);
    // A new object of the type (count 0, the caller's), or null when no
    // allocator is known or the allocator gave none.
    Context *allocate_context(int type);

  private:
    friend ContextFactory &context_factory();
    ContextFactory();

    std::atomic<Allocator> _allocators[MAX_TYPE];
};

// The process's factory (made on first use, with the library's types).
ContextFactory &context_factory();

// Registers the library's model types (cvapi/model/ModelTypes.cpp).
void cv_register_model_types(ContextFactory &factory);

// An allocation hook of a library class: `_allocFcn` (null: the library's
// own class), `registerAlloc(fn)`, and `allocate()`, which uses the hook.
#define CV_ALLOC_HOOK(Class)                                     \
    typedef Class *(*AllocFcn)();                                \
    static AllocFcn _allocFcn;                                   \
    static void registerAlloc(AllocFcn fcn) { _allocFcn = fcn; } \
    static Class *allocate()

// Defines the hook; `Default` is the class made while no hook is set.
#define CV_ALLOC_HOOK_DEFINE(Class, Default)    \
    Class::AllocFcn Class::_allocFcn = nullptr; \
    Class *Class::allocate() { return _allocFcn != nullptr ? _allocFcn() : new Default(); }

#endif
