/*
 * Encodes and decodes the nested ASN.1 tokens that agree on a security mechanism. The parsers peel
 * one wrapper at a time, then walk the innermost sequence by tag; reads consume their span, so an
 * emptiness test after a read rejects trailing bytes inside that element. The builders work from
 * the inside out, because an element's length comes before its content. A client parses the
 * server's hint, sends the spnego_gen_init token, then pairs spnego_parse_resp with
 * spnego_gen_resp. No state is kept between calls.
 */
#include "smbcli/spnego.h"

#include "smbcli/asn1.h"

namespace {

constexpr const char* OID_SPNEGO = "1.3.6.1.5.5.2";
// The hint text that newer servers send in place of a real principal.
constexpr std::string_view no_principal_hint = "not_defined_in_RFC4178@please_ignore";

// negHints ::= SEQUENCE { hintName [0] GeneralString OPTIONAL,
//                         hintAddress [1] OCTET STRING OPTIONAL }
// (older servers put the same sequence where mechListMIC stands).
bool parse_hints(asn1_span v, std::string& principal) {
    // The principal may already be set when a later field fails; the caller throws its whole
    // partial result away on false.
    asn1_span seq;
    if (!asn1_read_expect(v, ASN1_SEQUENCE, seq) || !v.empty()) return false;
    while (!seq.empty()) {
        uint8_t tag;
        asn1_span field;
        if (!asn1_read_tlv(seq, tag, field)) return false;
        if (tag == asn1_context(0)) {
            if (!asn1_read_general_string(field, principal) || !field.empty()) return false;
        } else if (tag != asn1_context(1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Unwraps [APPLICATION 0] { SPNEGO OID, [0] { SEQUENCE } } before reading the fields. They collect
// in a local that is moved to `hint` last, so a false return leaves `hint` empty, not half filled.
bool spnego_parse_init_hint(const std::vector<uint8_t>& blob, spnego_init_hint& hint) {
    hint = spnego_init_hint{};
    asn1_span in = asn1_span_of(blob), app, choice, seq;
    if (!asn1_read_expect(in, asn1_application(0), app)) return false;
    std::string oid;
    if (!asn1_read_oid(app, oid) || oid != OID_SPNEGO) return false;
    if (!asn1_read_expect(app, asn1_context(0), choice) || !app.empty()) return false;
    if (!asn1_read_expect(choice, ASN1_SEQUENCE, seq) || !choice.empty()) return false;

    spnego_init_hint out;
    while (!seq.empty()) {
        uint8_t tag;
        asn1_span field;
        if (!asn1_read_tlv(seq, tag, field)) return false;
        switch (tag) {
        case asn1_context(0): {  // mechTypes
            asn1_span list;
            if (!asn1_read_expect(field, ASN1_SEQUENCE, list) || !field.empty()) return false;
            while (!list.empty()) {
                std::string m;
                if (!asn1_read_oid(list, m)) return false;
                out.mechs.push_back(std::move(m));
            }
            break;
        }
        // These fields are accepted without looking inside; a tag outside 0 to 4 fails the whole
        // blob.
        case asn1_context(1):  // reqFlags
        case asn1_context(2):  // mechToken
        case asn1_context(4):  // mechListMIC
            break;
        case asn1_context(3): {  // negHints, or an old-style mechListMIC
            uint8_t inner;
            // The inner tag tells the two forms apart: a SEQUENCE must parse as hints, while any
            // other content is passed over and leaves the principal empty.
            if (asn1_peek_tag(field, inner) && inner == ASN1_SEQUENCE) {
                if (!parse_hints(field, out.principal)) return false;
            }
            break;
        }
        default:
            return false;
        }
    }
    if (out.principal == no_principal_hint) out.principal.clear();
    hint = std::move(out);
    return true;
}

// The result nests as [APPLICATION 0] { OID, [0] { SEQUENCE { [0] mechanism list, [2] token } } }.
// It is empty when `mech_oid` cannot be encoded, so test it before sending. An empty `mech_token`
// leaves field [2] out altogether.
std::vector<uint8_t> spnego_gen_init(const std::string& mech_oid, const std::vector<uint8_t>& mech_token) {
    std::vector<uint8_t> mechs;
    if (!asn1_push_oid(mechs, mech_oid)) return {};
    std::vector<uint8_t> body;
    asn1_push_tlv(body, asn1_context(0), asn1_tlv(ASN1_SEQUENCE, mechs));
    if (!mech_token.empty()) asn1_push_tlv(body, asn1_context(2), asn1_tlv(ASN1_OCTET_STRING, mech_token));
    std::vector<uint8_t> app;
    asn1_push_oid(app, OID_SPNEGO);
    asn1_push_tlv(app, asn1_context(0), asn1_tlv(ASN1_SEQUENCE, body));
    return asn1_tlv(asn1_application(0), app);
}

// Unlike the first token, this one has no application wrapper and no SPNEGO OID. With an empty
// `mech_token` the sequence is empty too, giving the four bytes A1 02 30 00.
std::vector<uint8_t> spnego_gen_resp(const std::vector<uint8_t>& mech_token) {
    std::vector<uint8_t> body;
    if (!mech_token.empty()) asn1_push_tlv(body, asn1_context(2), asn1_tlv(ASN1_OCTET_STRING, mech_token));
    return asn1_tlv(asn1_context(1), asn1_tlv(ASN1_SEQUENCE, body));
}

// `blob` and `mech_token` must be different vectors, since the output is cleared before the input
// is read. A state of -1 comes with both failure and an absent negState; only the return value
// tells them apart.
bool spnego_parse_resp(const std::vector<uint8_t>& blob, int& neg_state, std::vector<uint8_t>& mech_token) {
    neg_state = -1;
    mech_token.clear();
    asn1_span in = asn1_span_of(blob), choice, seq;
    if (!asn1_read_expect(in, asn1_context(1), choice)) return false;
    if (!asn1_read_expect(choice, ASN1_SEQUENCE, seq) || !choice.empty()) return false;
    int state = -1;
    std::vector<uint8_t> token;
    while (!seq.empty()) {
        uint8_t tag;
        asn1_span field;
        if (!asn1_read_tlv(seq, tag, field)) return false;
        switch (tag) {
        case asn1_context(0): {  // negState
            int32_t v;
            if (!asn1_read_enumerated(field, v) || !field.empty() || v < 0 || v > 3) return false;
            state = v;
            break;
        }
        case asn1_context(1): {  // supportedMech
            // Decoded only to check its form; the mechanism named here is not passed to the
            // caller.
            std::string m;
            if (!asn1_read_oid(field, m) || !field.empty()) return false;
            break;
        }
        case asn1_context(2):  // responseToken
            if (!asn1_read_octet_string(field, token) || !field.empty()) return false;
            break;
        case asn1_context(3): {  // mechListMIC
            std::vector<uint8_t> mic;
            if (!asn1_read_octet_string(field, mic) || !field.empty()) return false;
            break;
        }
        default:
            return false;
        }
    }
    neg_state = state;
    mech_token = std::move(token);
    return true;
}
