// Name query replies (UDP datagrams of the name service), checked against
// the query that was sent, and the name decoder with its compression
// pointers on its own. The first two input bytes choose the name type
// asked for; the rest is the datagram.
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/nmblib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int types[] = {0x20, 0x00, 0x1D, 0x1B};
    nmb_name asked;
    make_nmb_name(&asked, (data[0] & 4) ? "ROVADWG" : "ROVADSRV", types[data[0] & 3]);
    const uint8_t* pkt = data + 1;
    const size_t len = size - 1;
    // Replies carry the transaction id of the query: the seeds use 0x1234.
    std::vector<struct in_addr> addrs;
    nmb_parse_name_query_reply(pkt, len, 0x1234, asked, addrs);
    // A second reply of the same query adds to the same list.
    nmb_parse_name_query_reply(pkt, len, 0x1234, asked, addrs);
    if (addrs.size() > NMB_MAX_ADDRESSES) {
        std::fprintf(stderr, "name_query fuzz: %zu addresses\n", addrs.size());
        std::abort();
    }
    // The question's name, where a reply keeps it, decoded directly.
    nmb_name n;
    size_t next = 0;
    if (nmb_decode_name(pkt, len, 12, &n, &next) && (next > len || next <= 12)) {
        std::fprintf(stderr, "name_query fuzz: name ends at %zu of %zu\n", next, len);
        std::abort();
    }
    return 0;
}
