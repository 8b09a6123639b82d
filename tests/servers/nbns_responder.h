// A scripted NetBIOS name service (RFC 1002 name queries over UDP) on the
// loopback network, for master-browser and name lookups without nmbd.
//
// It listens on one UDP port both at 127.0.0.1 (unicast queries) and at
// 127.255.255.255 (broadcasts to the loopback network 127.0.0.1/8), so a
// client run with SMBCLI_INTERFACES=127.0.0.1/8 and SMBCLI_NMB_PORT=<port()>
// reaches it by broadcast. Queries for registered names get a positive
// answer, sent back to the address and port the query came from; queries
// for other names get none (as on a real network), or a negative answer
// when `negative_for_unknown` is set. Every query is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/servers/smb_builders.h"

namespace rovad_test {

struct nb_query {
    std::string name;        // trailing spaces removed
    uint8_t name_type = 0;
    bool broadcast = false;  // the B flag of the query
    uint16_t trn_id = 0;
};

// Name query request packet (name type in the 16th byte).
bytes nb_name_query(const std::string& name, uint8_t type, bool broadcast, uint16_t trn_id = 1);
// Parses a name query; false when it is none.
bool parse_name_query(const bytes& packet, nb_query* out);
// Parses a positive answer: the addresses in it. False when it is none.
bool parse_name_answer(const bytes& packet, std::vector<std::string>* addresses);

class nbns_responder {
public:
    nbns_responder();
    ~nbns_responder();
    nbns_responder(const nbns_responder&) = delete;
    nbns_responder& operator=(const nbns_responder&) = delete;

    uint16_t port() const { return port_.port(); }
    std::string broadcast_address() const { return "127.255.255.255"; }

    // Answer queries for `name` (any case; compared upper case) of `type`
    // with the dotted address `ip`. Several addresses per name are allowed.
    void add_name(const std::string& name, uint8_t type, const std::string& ip, bool group = false);
    void set_negative_for_unknown(bool on);

    std::vector<nb_query> queries() const;

    void stop();

private:
    struct entry {
        std::string name;
        uint8_t type;
        std::string ip;
        bool group;
    };
    void loop();

    port_lease port_;
    int unicast_fd_ = -1;
    int broadcast_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::vector<entry> names_;
    std::vector<nb_query> queries_;
    bool negative_ = false;
    std::thread thread_;
};

}  // namespace rovad_test
