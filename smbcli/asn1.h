// A small DER reader and writer for the SPNEGO tokens. The reader checks
// every tag and length against the bytes it was given and refuses anything
// it cannot read whole; it never reads outside its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint8_t ASN1_INTEGER = 0x02;
inline constexpr uint8_t ASN1_BIT_STRING = 0x03;
inline constexpr uint8_t ASN1_OCTET_STRING = 0x04;
inline constexpr uint8_t ASN1_OID = 0x06;
inline constexpr uint8_t ASN1_ENUMERATED = 0x0a;
inline constexpr uint8_t ASN1_GENERAL_STRING = 0x1b;
inline constexpr uint8_t ASN1_SEQUENCE = 0x30;
constexpr uint8_t asn1_context(unsigned n) { return static_cast<uint8_t>(0xa0 | n); }      // [n], constructed
constexpr uint8_t asn1_application(unsigned n) { return static_cast<uint8_t>(0x60 | n); }  // [APPLICATION n]

// A view of bytes still to be read.
struct asn1_span {
    const uint8_t* p = nullptr;
    size_t len = 0;
    bool empty() const { return len == 0; }
};
inline asn1_span asn1_span_of(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// The tag of the next element; false when nothing is left.
bool asn1_peek_tag(const asn1_span& in, uint8_t& tag);
// Read the next element: its tag (one byte; high tag numbers are refused),
// its length (short or long form, at most 4 length bytes, never the
// indefinite form) and its contents, which must lie wholly in `in`. On
// success `in` moves past the element; on failure `in` is unchanged.
bool asn1_read_tlv(asn1_span& in, uint8_t& tag, asn1_span& value);
// As asn1_read_tlv, and the tag must be `tag`.
bool asn1_read_expect(asn1_span& in, uint8_t tag, asn1_span& value);

// Contents decoders (of the value span of an element).
bool asn1_decode_oid(asn1_span value, std::string& dotted);
bool asn1_decode_int(asn1_span value, int32_t& v);  // INTEGER or ENUMERATED, up to 32 bits

// Read whole elements of one type.
bool asn1_read_oid(asn1_span& in, std::string& dotted);
bool asn1_read_octet_string(asn1_span& in, std::vector<uint8_t>& out);
bool asn1_read_enumerated(asn1_span& in, int32_t& v);
bool asn1_read_general_string(asn1_span& in, std::string& out);

// Writer: the element `tag` holding `value`, appended to `out`.
void asn1_push_tlv(std::vector<uint8_t>& out, uint8_t tag, const uint8_t* value, size_t len);
inline void asn1_push_tlv(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& value) {
    asn1_push_tlv(out, tag, value.data(), value.size());
}
// The element as a new buffer.
std::vector<uint8_t> asn1_tlv(uint8_t tag, const std::vector<uint8_t>& value);
// The contents of an OID from its dotted text; false when the text is no
// valid OID (fewer than two arcs, a first arc above 2, a second above 39
// under 0 or 1, an arc beyond 64 bits, or other characters).
bool asn1_encode_oid(std::string_view dotted, std::vector<uint8_t>& out);
// Append an OID element; false (nothing appended) for an invalid text.
bool asn1_push_oid(std::vector<uint8_t>& out, std::string_view dotted);
void asn1_push_enumerated(std::vector<uint8_t>& out, int32_t v);
