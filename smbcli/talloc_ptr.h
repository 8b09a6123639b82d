// Ownership of a talloc context or chunk: freed, with everything allocated
// under it, when its owner goes.
//
//     talloc_ptr ctx(talloc_init("ealist"));
//     if (!ctx) ...;
//     ea_struct* eas = ...;  // allocated in ctx.get()
#pragma once

#include <talloc.h>

#include <memory>

struct talloc_deleter {
    void operator()(void* p) const { talloc_free(p); }
};
using talloc_ptr = std::unique_ptr<void, talloc_deleter>;
