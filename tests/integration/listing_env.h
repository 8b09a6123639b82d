// Shared pieces of the listing tests: wrp_list in this process with the
// entries collected in a vector, and RQ_LIST through the real daemon.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "daemon/filelist.h"
#include "tests/integration/connect_env.h"

namespace listing_test {

// The entries a listing in this process produced, in order.
struct collected {
    std::vector<remote_fileinfo> entries;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(field_text(e.name));
        return out;
    }
    const remote_fileinfo* find(const std::string& name) const {
        for (const auto& e : entries)
            if (field_text(e.name) == name) return &e;
        return nullptr;
    }
};

inline collected*& sink() {
    thread_local collected* s = nullptr;
    return s;
}

inline void collect_entry(filelist_state* state) {
    if (sink() && state) sink()->entries.push_back(state->entry);
}

// wrp_list for `params` on `cli` with the listing path `path`; the entries
// in `out`, the errno value returned.
inline int list_here(connection_params params, cli_state* cli, const std::string& path,
                     collected* out) {
    char field[CCHMAXPATH] = {};
    std::strncpy(field, path.c_str(), sizeof field - 1);
    filelist_state state;
    filelist_init(&state, 0, nullptr, 0, field);
    state.callback = collect_entry;
    sink() = out;
    int rc = wrp_list(&params, cli, &state);
    sink() = nullptr;
    return rc;
}

// The real daemon with one client and a block large enough for big
// listing buffers.
struct listing_daemon {
    connect_test::daemon_session d;
    std::unique_ptr<rovad_test::shared_block> big;
    static constexpr uint32_t big_base = 0x30000000;
    static constexpr uint32_t big_size = 4 * 1024 * 1024;

    bool start(const std::string& ports, const std::vector<std::string>& extra = {}) {
        if (!d.start(ports, extra)) return false;
        big = rovad_test::shared_block::create(big_size, big_base);
        return big && d.client.lend(*big).ok();
    }

    // RQ_LIST of `path` with `params` and an entry buffer of `buffer` bytes.
    rovad_test::listing list(const connection_params& params, const std::string& path,
                             uint32_t buffer) {
        int32_t paramlen = 0, len = 0;
        if (!rovad_test::put_list_area(*big, big_base, params, path, buffer, &paramlen, &len))
            return {};
        return d.client.list(*big, big_base, paramlen, len);
    }
};

inline std::vector<std::string> names_of(const rovad_test::listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(field_text(e.name));
    return out;
}

}  // namespace listing_test
