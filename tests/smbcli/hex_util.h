// Hex text to bytes and back, for the test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_hex {

inline std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

template <typename C>
std::string hex(const C& c) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : c) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace test_hex
