// Listing state of one RQ_LIST request, built by the dispatcher and filled
// by the listing operations of smbwrp through its callback.
#pragma once

#include <cstdint>

#include "rovad/records.h"

struct filelist_state;
using filelist_callback = void (*)(filelist_state* state);

struct filelist_state {
    uint32_t hpipe;             // the client's pipe instance
    uint8_t* buffer;            // data part of the request area (client memory)
    uint32_t used;              // bytes of entries in the current batch
    uint32_t size;              // capacity of buffer
    filelist_callback callback; // always add_dir_entry
    char mask[CCHMAXPATH];      // search mask, always terminated
    remote_fileinfo entry;      // the current entry, filled before each callback
};
