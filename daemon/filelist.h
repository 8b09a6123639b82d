// Listing state of RQ_LIST and the batching of its entries.
#pragma once

#include <cstdint>

#include "os2/os2.h"
#include "rovad/filelist.h"

// The last backslash or slash in `text`, or null (null or empty text, or
// neither character in it).
const char* last_path_separator(const char* text);
char* last_path_separator(char* text);

// The search mask of a listing from the requested path field (char[261],
// read once): the path cut to 259 characters with its last component
// replaced by "*", or "\*" when it has no separator.
void make_list_mask(char (&mask)[CCHMAXPATH], const char* path_field);

// Set up `state` for a listing into `buffer` of `size` bytes.
void filelist_init(filelist_state* state, HPIPE hpipe, uint8_t* buffer, uint32_t size,
                   const char* path_field);

// The entry callback: places state->entry in the current batch, first
// delivering the batch with an interim ERROR_MORE_DATA response when the
// entry does not fit.
void add_dir_entry(filelist_state* state);
