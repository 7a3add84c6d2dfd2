// Test helper: what the capture tools make of a pcap file. capinfos is fast
// and serves most checks; tshark (slow to start) reads every packet.
#pragma once

#include <string>
#include <vector>

#include "support/text_oracle.h"

namespace pcap_oracle {

// capinfos' table row without the file name:
// "encapsulation<TAB>packets<TAB>data bytes<TAB>first time<TAB>last time"
// (times as seconds since the epoch), or "" when it cannot read the file.
inline std::string summary(const std::string& path) {
    std::string out;
    if (!text_oracle::run_tool("capinfos -T -r -E -c -d -a -e -S '" + path + "' 2>/dev/null", "", &out)) return "";
    const size_t tab = out.find('\t');
    if (tab == std::string::npos) return "";
    out = out.substr(tab + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// "time_epoch<TAB>length" of every packet as tshark reads the file.
inline std::vector<std::string> packets(const std::string& path) {
    std::string out;
    text_oracle::run_tool("tshark -n -T fields -e frame.time_epoch -e frame.len -r '" + path + "' 2>/dev/null", "",
                          &out);
    return text_oracle::split_lines(out);
}

}  // namespace pcap_oracle
