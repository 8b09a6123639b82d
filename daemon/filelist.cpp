/*
 * Collects directory entries into the client's buffer and hands them over in batches.
 * filelist_init prepares the state and search mask, and add_dir_entry then runs once per entry
 * found. When the buffer is full it sends an interim response, waits for the client's reply and
 * starts again at the front.
 */
#include "daemon/filelist.h"

#include <cstring>

#include "daemon/log.h"
#include "daemon/operations.h"

const char* last_path_separator(const char* text) {
    if (!text) return nullptr;
    // Counting from the length down to 1 and reading at i - 1 keeps the unsigned index from
    // wrapping; empty text skips the loop.
    for (size_t i = std::strlen(text); i > 0; --i) {
        if (text[i - 1] == '\\' || text[i - 1] == '/') return text + i - 1;
    }
    return nullptr;
}

char* last_path_separator(char* text) {
    return const_cast<char*>(last_path_separator(static_cast<const char*>(text)));
}

void make_list_mask(char (&mask)[CCHMAXPATH], const char* path_field) {
    // One read of the client's field: at most 259 characters, then a zero.
    constexpr size_t keep = CCHMAXPATH - 2;
    std::memcpy(mask, path_field, keep);
    mask[keep] = '\0';
    char* sep = last_path_separator(mask);
    if (sep) {
        // sep is at most at index 258, so both bytes lie inside the mask.
        sep[1] = '*';
        // Ends the mask behind the star: "\docs\a.txt" becomes "\docs\*".
        sep[2] = '\0';
    } else {
        std::memcpy(mask, "\\*", 3);
    }
}

void filelist_init(filelist_state* state, HPIPE hpipe, uint8_t* buffer, uint32_t size,
                   const char* path_field) {
    // Clearing also sets `used` to 0, so the first entry lands at the start of the buffer.
    std::memset(state, 0, sizeof *state);
    state->hpipe = hpipe;
    state->buffer = buffer;
    state->size = size;
    state->callback = add_dir_entry;
    make_list_mask(state->mask, path_field);
}

void add_dir_entry(filelist_state* state) {
    if (!state) return;
    if (state->entry.name[0] == '\0') return;
    if (!state->buffer) {
        log_printf(0, "Malformed filelist_state!\n");
        return;
    }
    constexpr uint32_t entry_size = sizeof(remote_fileinfo);
    // The sum is 64-bit so that it cannot wrap. If entries took 300 bytes, a buffer of 1000 would
    // hold three, and the fourth would send the batch.
    if (uint64_t{state->used} + entry_size > state->size) {
        pipe_response interim{};
        interim.rc = ERROR_MORE_DATA;
        interim.length = state->used;
        ULONG wrote = 0;
        APIRET rc = pipe_ops.write(state->hpipe, &interim, sizeof interim, &wrote);
        if (rc != 0 || wrote < sizeof interim) {
            log_printf(1, "Failed to write to pipe in add_dir_entry %d: %d %d\n",
                       static_cast<int>(state->hpipe), static_cast<int>(rc),
                       static_cast<int>(wrote));
        } else {
            uint8_t ack[sizeof(pipe_response)];
            ULONG got = 0;
            // The client reads the batch from this same buffer, so it must reply before entries
            // are overwritten. The reply's content is not examined.
            rc = pipe_ops.read(state->hpipe, ack, sizeof ack, &got);
            if (rc != 0 || got < sizeof ack) {
                log_printf(0, "Failed to read from pipe in add_dir_entry %d: %d %d\n",
                           static_cast<int>(state->hpipe), static_cast<int>(rc),
                           static_cast<int>(got));
                return;
            }
        }
        state->used = 0;
    }
    // The dispatcher lends at least 570 bytes, so an entry always fits an
    // emptied buffer; a smaller buffer drops the entry instead of overrunning.
    if (uint64_t{state->used} + entry_size > state->size) return;
    std::memcpy(state->buffer + state->used, &state->entry, entry_size);
    state->used += entry_size;
}
