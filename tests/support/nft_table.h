#pragma once
// An nftables table of a test's own in a network namespace, removed when the object ends, with
// the counters of its rules.
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace test_support {

class NftTable {
public:
    // NETNS: the namespace's name; TAG: a few letters for the table's name; BODY: the chains and
    // rules of an `ip` table, without the "table ip NAME { }" around them.
    NftTable(std::string netns, const std::string& tag, const std::string& body)
        : in_(netns.empty() ? "" : "ip netns exec " + netns + " "), name_("lk" + tag + std::to_string(getpid())) {
        const std::string ruleset = "table ip " + name_ + " {\n" + body + "\n}\n";
        ok_ = sh("printf '%s' " + quote(ruleset) + " | " + in_ + "nft -f -") == 0;
    }
    ~NftTable() { remove(); }
    NftTable(const NftTable&) = delete;
    NftTable& operator=(const NftTable&) = delete;

    bool ok() const { return ok_; }
    // Removes it before its end (the faults it makes stop now).
    bool remove() {
        if (!ok_) return false;
        ok_ = false;
        return succeeds(in_ + "nft delete table ip " + name_);
    }
    // The packets counted by the counter that follows RULE (as nft lists it); nullopt when no rule
    // lists so.
    std::optional<uint64_t> packets(const std::string& rule) const {
        const std::string listed = sh_out(in_ + "nft list table ip " + name_);
        const std::string key = rule + " counter packets ";
        const auto at = listed.find(key);
        if (at == std::string::npos) return std::nullopt;
        return std::stoull(listed.substr(at + key.size()));
    }

private:
    std::string in_;
    std::string name_;
    bool ok_ = false;
};

}  // namespace test_support
