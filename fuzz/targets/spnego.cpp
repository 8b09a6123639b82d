// SPNEGO tokens and the DER reader under them: the negotiation reply's
// hint, a server negTokenResp, and the reader's own element walk.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/asn1.h"
#include "smbcli/spnego.h"

namespace {

// Walk every element, into constructed ones, as deep as the reader lets us.
void walk(asn1_span in, int depth) {
    while (!in.empty() && depth < 32) {
        uint8_t tag = 0;
        asn1_span value;
        if (!asn1_read_tlv(in, tag, value)) return;
        std::string text;
        int32_t v = 0;
        switch (tag) {
        case ASN1_OID: asn1_decode_oid(value, text); break;
        case ASN1_INTEGER:
        case ASN1_ENUMERATED: asn1_decode_int(value, v); break;
        default:
            if (tag & 0x20) walk(value, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blob(data, data + size);
    spnego_init_hint hint;
    spnego_parse_init_hint(blob, hint);
    int state = 0;
    std::vector<uint8_t> token;
    spnego_parse_resp(blob, state, token);
    walk(asn1_span_of(blob), 0);
    // The readers of single elements, as the token parsers use them.
    asn1_span in = asn1_span_of(blob);
    std::string s;
    std::vector<uint8_t> o;
    int32_t e = 0;
    asn1_read_oid(in, s);
    asn1_read_octet_string(in, o);
    asn1_read_enumerated(in, e);
    asn1_read_general_string(in, s);
    return 0;
}
