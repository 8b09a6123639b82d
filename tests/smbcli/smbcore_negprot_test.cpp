// The negotiation: what each dialect's reply leaves in the connection, and
// malformed or truncated replies failing cleanly.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/negprot.h"
#include "smbcli/smb_packet.h"
#include "smbcli/time.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

using reply_maker = std::function<rt::bytes(const rt::bytes& req)>;

// Run cli_negprot against one scripted reply; the request seen is returned
// through `seen`.
bool negotiate_with(paired_cli& p, const reply_maker& make, rt::bytes* seen = nullptr) {
    // The server side runs in its own thread because cli_negprot blocks this one until a reply or
    // an end of stream arrives. It serves exactly one request.
    std::thread server([&] {
        rt::bytes req = p.read();
        if (seen) *seen = req;
        if (!req.empty()) {
            rt::bytes out = make(req);
            if (!out.empty()) p.write(out);
        }
        // Closing the peer after the single reply gives a client that reads on an end of stream to
        // notice. When make returns no bytes, nothing is written and this close is all the client
        // gets.
        p.close_peer();
    });
    bool ok = cli_negprot(p.cli.get());
    // The join must come before the return: the thread uses p, make and seen by reference, and the
    // caller may read *seen only once the thread has finished writing it.
    server.join();
    return ok;
}

// Only the captured request matters here, so the result of negotiate_with is ignored. The order is
// checked along with the names because a reply names its dialect by index into this list.
TEST(SmbcoreNegprot, OffersEveryDialectOldestFirst) {
    paired_cli p;
    rt::bytes req;
    negotiate_with(p, [](const rt::bytes& r) { return rt::negotiate_nt1_reply(r); }, &req);
    EXPECT_EQ(rt::negotiate_dialects(req),
              (std::vector<std::string>{"PC NETWORK PROGRAM 1.0", "MICROSOFT NETWORKS 1.03",
                                        "MICROSOFT NETWORKS 3.0", "LANMAN1.0", "LM1.2X002",
                                        "LANMAN2.1", "NT LM 0.12"}));
    EXPECT_TRUE(rt::smb_flags2(req) & rt::FLAGS2_EXTENDED_SECURITY);
    EXPECT_TRUE(rt::smb_flags2(req) & rt::FLAGS2_NT_STATUS);
}

TEST(SmbcoreNegprot, Nt1WithChallenge) {
    paired_cli p;
    rt::nt1_negotiate n;
    n.time_zone = -120;  // two hours east of UTC
    n.max_buffer = 16644;
    n.security_mode = rt::SECMODE_USER | rt::SECMODE_ENCRYPT | rt::SECMODE_SIGNATURES_REQUIRED;
    n.session_key = 0x01020304;
    ASSERT_TRUE(negotiate_with(p, [&](const rt::bytes& r) { return rt::negotiate_nt1_reply(r, n); }));
    const cli_state& c = *p.cli;
    EXPECT_EQ(c.protocol, PROTOCOL_NT1);
    EXPECT_EQ(c.sec_mode, n.security_mode);
    EXPECT_EQ(c.capabilities, rt::CAP_DEFAULT_NT);
    EXPECT_EQ(c.max_xmit, 16644u);
    EXPECT_EQ(c.max_mux, 50);
    EXPECT_EQ(c.sesskey, 0x01020304u);
    // The wire carries minutes and serverzone holds seconds, with the sign kept: -120 * 60 =
    // -7200.
    EXPECT_EQ(c.serverzone, -7200);
    EXPECT_FALSE(c.use_spnego);
    EXPECT_TRUE(c.unicode);
    EXPECT_EQ(c.challenge, n.challenge);
    EXPECT_EQ(c.server_domain, "ROVADWG");
}

TEST(SmbcoreNegprot, Nt1WithExtendedSecurity) {
    paired_cli p;
    rt::nt1_negotiate n;
    n.extended_security = true;
    n.security_blob = {0x60, 0x03, 0x06, 0x01, 0x00};
    n.time_zone = 60;
    // Leaving the Unicode bit out is what makes the c.unicode check below expect false. The list
    // doesn't name the extended security bit either, though the test expects it in c.capabilities
    // once extended_security is set.
    n.capabilities = rt::CAP_STATUS32 | rt::CAP_NT_SMBS;  // no Unicode
    ASSERT_TRUE(negotiate_with(p, [&](const rt::bytes& r) { return rt::negotiate_nt1_reply(r, n); }));
    const cli_state& c = *p.cli;
    EXPECT_TRUE(c.use_spnego);
    EXPECT_TRUE(c.capabilities & CAP_EXTENDED_SECURITY);
    EXPECT_FALSE(c.unicode);
    EXPECT_EQ(c.server_guid, n.guid);
    EXPECT_EQ(c.secblob, n.security_blob);
    EXPECT_EQ(c.serverzone, 3600);
}

TEST(SmbcoreNegprot, LanmanKeepsTheDefaultCapabilities) {
    paired_cli p;
    rt::lanman_negotiate n;
    n.time_zone = 300;
    n.max_buffer = 4356;
    ASSERT_TRUE(negotiate_with(p, [&](const rt::bytes& r) { return rt::negotiate_lanman_reply(r, n); }));
    const cli_state& c = *p.cli;
    EXPECT_EQ(c.protocol, PROTOCOL_LANMAN2);
    // This is the same value that MalformedRepliesFailCleanly finds after a failed negotiation, so
    // a LANMAN reply must leave the field as it was before the exchange.
    EXPECT_EQ(c.capabilities, 0x1044u);
    EXPECT_EQ(c.max_xmit, 4356u);
    EXPECT_EQ(c.serverzone, 300 * 60);
    EXPECT_EQ(c.challenge, n.challenge);
    EXPECT_FALSE(c.unicode);
    EXPECT_FALSE(c.use_spnego);
}

TEST(SmbcoreNegprot, CoreTakesTheOwnZoneOffset) {
    paired_cli p;
    // Taken before the exchange so that the expected offset is computed for practically the same
    // moment as the client's own; the two could differ only if the local offset changed in
    // between.
    time_t before = std::time(nullptr);
    ASSERT_TRUE(negotiate_with(p, [](const rt::bytes& r) { return rt::negotiate_core_reply(r); }));
    const cli_state& c = *p.cli;
    EXPECT_EQ(c.protocol, PROTOCOL_CORE);
    EXPECT_EQ(c.capabilities, 0x1044u);
    EXPECT_EQ(c.serverzone, get_time_zone(before));
    EXPECT_GT(c.max_xmit, 0u);
}

// One row of the malformed-reply table: make builds the bad reply from the request received, and
// what labels the row in failure messages.
struct bad_negprot {
    const char* what;
    reply_maker make;
};

// An NT1 reply with its words changed by `f` (offsets in the SMB message).
reply_maker patched_nt1(std::function<void(rt::bytes& smb)> f, rt::nt1_negotiate n = {}) {
    // f and n are captured by copy because the returned maker is called after patched_nt1 has
    // returned. The edit works on the bare SMB message, and frame_of wraps the result again, so f
    // may also change its size.
    return [f, n](const rt::bytes& req) {
        rt::bytes smb = smb_of(rt::negotiate_nt1_reply(req, n));
        f(smb);
        return frame_of(smb);
    };
}

TEST(SmbcoreNegprot, MalformedRepliesFailCleanly) {
    rt::nt1_negotiate ext;
    ext.extended_security = true;
    // Offsets in the patches add up as 32 header bytes, 1 word-count byte, then the position
    // within the words. An NT1 reply has 17 words, 34 bytes, so its byte count sits at 32 + 1 + 34
    // = 67. Seven dialects are offered, indexes 0 to 6, which makes 7 the first index past the
    // list.
    const bad_negprot cases[] = {
        {"no dialect chosen", [](const rt::bytes& r) { return rt::negotiate_no_dialect_reply(r); }},
        {"words cut short", [](const rt::bytes& r) { return rt::negotiate_truncated_reply(r); }},
        {"index past the list", [](const rt::bytes& r) { return rt::negotiate_core_reply(r, 7); }},
        {"NT dialect with one word", [](const rt::bytes& r) { return rt::negotiate_core_reply(r, 6); }},
        {"core dialect with NT words",
         [](const rt::bytes& r) {
             rt::nt1_negotiate n;
             n.dialect_index = 0;
             return rt::negotiate_nt1_reply(r, n);
         }},
        {"LANMAN dialect with NT words",
         [](const rt::bytes& r) {
             rt::nt1_negotiate n;
             n.dialect_index = 5;
             return rt::negotiate_nt1_reply(r, n);
         }},
        {"challenge longer than the bytes", patched_nt1([](rt::bytes& m) { m[32 + 1 + 33] = 200; })},
        {"GUID missing",
         patched_nt1(
             [](rt::bytes& m) {
                 // Byte count 10: less than the 16-byte GUID.
                 set_le16(&m[32 + 1 + 34], 10);
                 // The message is cut to 79 bytes so that the byte count of 10 is truthful. The
                 // reply then has to be refused for its short GUID, not for a count that disagrees
                 // with its length.
                 m.resize(32 + 1 + 34 + 2 + 10);
             },
             ext)},
        {"buffer size too small to work with", patched_nt1([](rt::bytes& m) { set_le32(&m[32 + 1 + 7], 12); })},
        {"error status",
         [](const rt::bytes& r) { return rt::smb_error_reply(r, rt::NT_STATUS_NOT_SUPPORTED); }},
        {"byte count past the end",
         patched_nt1([](rt::bytes& m) { set_le16(&m[32 + 1 + 34], 0xFFFF); })},
        {"reply for another command",
         patched_nt1([](rt::bytes& m) { m[4] = SMBsesssetupX; })},
        {"nothing, then EOF", [](const rt::bytes&) { return rt::bytes{}; }},
        {"header only",
         [](const rt::bytes& r) {
             rt::bytes smb = smb_of(rt::negotiate_nt1_reply(r));
             // 32 bytes is the bare header, without even the word-count byte that follows it.
             smb.resize(32);
             return frame_of(smb);
         }},
    };
    for (const auto& c : cases) {
        // Each case needs its own pair, since negotiate_with closes the peer and a leftover
        // connection state would blur the checks below.
        paired_cli p;
        EXPECT_FALSE(negotiate_with(p, c.make)) << c.what;
        // A refused reply must not leave a half-made negotiation behind: the protocol stays unset
        // and the capabilities keep their default.
        EXPECT_EQ(p.cli->protocol, PROTOCOL_NONE) << c.what;
        EXPECT_EQ(p.cli->capabilities, 0x1044u) << c.what;
    }
}

// Every prefix of a valid reply, its byte count fixed up to what is left,
// fed to the decoder directly: no read past the message (ASan watches each
// exact-size copy), and a reply too short for its dialect's words, its
// challenge or its GUID is refused.
TEST(SmbcoreNegprot, EveryTruncationOfAValidReplyIsSafe) {
    // The list has to match the order the library offers, because the decoder interprets the
    // reply's dialect index against its own list.
    rt::bytes req = rt::negotiate_request({"PC NETWORK PROGRAM 1.0", "MICROSOFT NETWORKS 1.03",
                                           "MICROSOFT NETWORKS 3.0", "LANMAN1.0", "LM1.2X002",
                                           "LANMAN2.1", "NT LM 0.12"});
    rt::nt1_negotiate ext;
    ext.extended_security = true;
    ext.security_blob = rt::bytes(40, 0x33);
    // The minimum is 8 bytes where the reply carries a challenge and 16 where it starts with the
    // GUID.
    struct variant {
        rt::bytes full;
        size_t needed;  // data bytes below which the reply is unusable
    } variants[] = {
        {smb_of(rt::negotiate_nt1_reply(req)), 8},
        {smb_of(rt::negotiate_nt1_reply(req, ext)), 16},
        {smb_of(rt::negotiate_lanman_reply(req)), 8},
    };
    for (const variant& v : variants) {
        // Position of the byte count, after the header, the word-count byte and two bytes per
        // word. With 17 words that is 67, so smb_parse is expected to succeed from n = 69 on.
        const size_t bcc_at = 32 + 1 + 2 * v.full[32];
        for (size_t n = 0; n <= v.full.size(); ++n) {
            std::vector<uint8_t> cut(v.full.begin(), v.full.begin() + static_cast<long>(n));
            // Guarded so the write stays inside the copy. At n = 77 with 17 words the count
            // becomes 77 - 67 - 2 = 8, just enough for a challenge. Left unpatched, the count
            // would promise bytes the copy lacks.
            if (n >= bcc_at + 2) set_le16(&cut[bcc_at], static_cast<uint16_t>(n - bcc_at - 2));
            // A new state for every prefix, so nothing decoded from a shorter one can influence
            // the result.
            cli_handle cli = cli_initialise();
            smb_reply r;
            bool parsed = smb_parse(cut.data(), cut.size(), r);
            EXPECT_EQ(parsed, n >= bcc_at + 2) << n;
            if (!parsed) continue;
            bool ok = cli_negprot_decode(cli.get(), r);
            // Between the minimum and the full length either result is accepted, as only the
            // trailing data is incomplete there; those rounds still exercise the decoder's bounds.
            if (n < bcc_at + 2 + v.needed) {
                EXPECT_FALSE(ok) << n << " of " << v.full.size();
            }
            if (n == v.full.size()) {
                EXPECT_TRUE(ok);
            }
        }
    }
}

}  // namespace
