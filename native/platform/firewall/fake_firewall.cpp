/*
 * Keeps a filtering engine in memory for tests. FakeFilterPlatform holds the installed state, the
 * fault plan, the known programs and a count of open engines, all guarded by its mutex. Each
 * FakeEngine works on that shared state, or during a transaction on its own copy, which commit
 * puts in place whole. Every call first asks the fault plan for a code for its Call and fails with
 * it, leaving the state untouched.
 */
#include "platform/fake_firewall.h"

#include <algorithm>

namespace platform::firewall {
namespace {

template <class T>
auto find_key(std::vector<T>& v, const Guid& key) {
    // A linear search on the key field, shared by providers, sublayers and filters.
    return std::find_if(v.begin(), v.end(), [&](const T& x) { return x.key == key; });
}

class FakeEngine final : public Engine {
public:
    // open_engine raises the count of open engines, not this constructor; the destructor lowers
    // it. The platform must outlive each engine.
    explicit FakeEngine(FakeFilterPlatform& p) : p_(p) {}
    ~FakeEngine() override {
        std::lock_guard lock(p_.mutex);
        --p_.open_engines;
    }

    PResult<void> transaction_begin() override {
        if (auto c = p_.faults.next(Call::transaction_begin)) return fail(c);
        std::lock_guard lock(p_.mutex);
        if (txn_) return fail(fwp::txn_in_progress);
        // The whole state is copied. Until commit, this engine's changes go to the copy through
        // view(), while other engines still see the shared state.
        txn_ = p_.state;
        return lk::Ok{};
    }
    PResult<void> transaction_commit() override {
        // A commit fault also drops the copy. The transaction's changes are lost, as after an
        // abort, and a further commit gets no_txn_in_progress.
        if (auto c = p_.faults.next(Call::transaction_commit)) {
            std::lock_guard lock(p_.mutex);
            txn_.reset();
            return fail(c);
        }
        std::lock_guard lock(p_.mutex);
        if (!txn_) return fail(fwp::no_txn_in_progress);
        // The copy replaces the shared state whole, so anything another engine committed after
        // this transaction began is overwritten.
        p_.state = std::move(*txn_);
        txn_.reset();
        return lk::Ok{};
    }
    PResult<void> transaction_abort() override {
        // An abort fault leaves the transaction open.
        if (auto c = p_.faults.next(Call::transaction_abort)) return fail(c);
        std::lock_guard lock(p_.mutex);
        if (!txn_) return fail(fwp::no_txn_in_progress);
        txn_.reset();
        return lk::Ok{};
    }
    PResult<void> add_provider(const Provider& provider) override {
        if (auto c = p_.faults.next(Call::add_provider)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        if (find_key(s.providers, provider.key) != s.providers.end()) return fail(fwp::already_exists);
        s.providers.push_back(provider);
        return lk::Ok{};
    }
    PResult<void> add_sublayer(const Sublayer& sublayer) override {
        if (auto c = p_.faults.next(Call::add_sublayer)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        // The parent must exist in what this engine sees, its open transaction included.
        if (find_key(s.providers, sublayer.provider_key) == s.providers.end())
            return fail(fwp::provider_not_found);
        if (find_key(s.sublayers, sublayer.key) != s.sublayers.end()) return fail(fwp::already_exists);
        s.sublayers.push_back(sublayer);
        return lk::Ok{};
    }
    PResult<void> add_filter(const Filter& filter) override {
        if (auto c = p_.faults.next(Call::add_filter)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        if (find_key(s.sublayers, filter.sublayer_key) == s.sublayers.end())
            return fail(fwp::sublayer_not_found);
        if (find_key(s.filters, filter.key) != s.filters.end()) return fail(fwp::already_exists);
        // The filter is inserted before the first lower weight, so equal weights keep their order
        // of adding. Given weights 15, 10, 10, 5, a new 10 goes fourth, before the 5.
        auto at = std::find_if(s.filters.begin(), s.filters.end(),
                               [&](const Filter& f) { return f.weight < filter.weight; });
        s.filters.insert(at, filter);
        return lk::Ok{};
    }
    PResult<void> delete_filter(const Guid& key) override {
        if (auto c = p_.faults.next(Call::delete_filter)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        auto it = find_key(s.filters, key);
        if (it == s.filters.end()) return fail(fwp::filter_not_found);
        s.filters.erase(it);
        return lk::Ok{};
    }
    PResult<void> delete_sublayer(const Guid& key) override {
        if (auto c = p_.faults.next(Call::delete_sublayer)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        auto it = find_key(s.sublayers, key);
        if (it == s.sublayers.end()) return fail(fwp::sublayer_not_found);
        // A sublayer with filters in it, like a provider with sublayers, is refused with in_use,
        // so deletes must go from filters upward.
        for (const auto& f : s.filters) {
            if (f.sublayer_key == key) return fail(fwp::in_use);
        }
        s.sublayers.erase(it);
        return lk::Ok{};
    }
    PResult<void> delete_provider(const Guid& key) override {
        if (auto c = p_.faults.next(Call::delete_provider)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        auto it = find_key(s.providers, key);
        if (it == s.providers.end()) return fail(fwp::provider_not_found);
        for (const auto& l : s.sublayers) {
            if (l.provider_key == key) return fail(fwp::in_use);
        }
        s.providers.erase(it);
        return lk::Ok{};
    }
    PResult<Provider> get_provider(const Guid& key) override {
        if (auto c = p_.faults.next(Call::get_provider)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        auto it = find_key(s.providers, key);
        if (it == s.providers.end()) return fail(fwp::provider_not_found);
        return *it;
    }
    PResult<Filter> get_filter(const Guid& key) override {
        if (auto c = p_.faults.next(Call::get_filter)) return fail(c);
        std::lock_guard lock(p_.mutex);
        auto& s = view();
        auto it = find_key(s.filters, key);
        if (it == s.filters.end()) return fail(fwp::filter_not_found);
        return *it;
    }

    PResult<std::vector<SetEntry>> read_set() override {
        if (auto c = p_.faults.next(Call::read_set)) return fail(c);
        std::lock_guard lock(p_.mutex);
        const auto& s = view();
        std::vector<SetEntry> set;
        // Providers come first, then sublayers, then filters in weight order, each read from the
        // open transaction's copy when there is one.
        for (const auto& p : s.providers) set.push_back({"table", guid_text(p.key) + " " + p.name});
        for (const auto& l : s.sublayers) set.push_back({"chains", guid_text(l.key) + " " + l.name});
        for (const auto& f : s.filters) set.push_back({"rule \"" + f.name + "\"", describe(f)});
        return set;
    }

private:
    static std::string describe(const Filter& f) {
        const auto& c = f.conditions;
        // The uint8_t weight goes through to_string as a number, so a filter of weight 10 that
        // blocks IPv4 reads "w=10 v4 block" after its key.
        std::string t = guid_text(f.key) + " w=" + std::to_string(f.weight) +
                        (f.layer == Layer::connect_v4 ? " v4" : " v6") +
                        (f.action == Action::permit ? " permit" : " block");
        // Set conditions are appended in one fixed order, so equal filters always give equal text.
        if (c.remote_address) t += " to " + ipv4_text(*c.remote_address);
        if (c.remote_port) t += " dport " + std::to_string(*c.remote_port);
        if (c.local_port) t += " sport " + std::to_string(*c.local_port);
        if (c.protocol) t += " proto " + std::to_string(*c.protocol);
        if (c.local_interface) t += " if " + std::to_string(*c.local_interface);
        if (c.arrival_interface) t += " from " + std::to_string(*c.arrival_interface);
        if (c.app_id) t += " app " + *c.app_id;
        if (c.socket_mark) t += " mark " + std::to_string(*c.socket_mark);
        return t;
    }
    FakeFirewallState& view() { return txn_ ? *txn_ : p_.state; }
    FakeFilterPlatform& p_;
    std::optional<FakeFirewallState> txn_;
};

}  // namespace

PResult<std::unique_ptr<Engine>> FakeFilterPlatform::open_engine() {
    // A failed open is not counted, so open_engines stays the number of live engines.
    if (auto c = faults.next(Call::open_engine)) return fail(c);
    std::lock_guard lock(mutex);
    ++open_engines;
    return std::unique_ptr<Engine>(std::make_unique<FakeEngine>(*this));
}

PResult<std::string> FakeFilterPlatform::app_id_from_file_name(const std::string& path) {
    if (auto c = faults.next(Call::app_id_from_file_name)) return fail(c);
    std::lock_guard lock(mutex);
    // Only an exact path listed in programs has an id, and that id is the path with "app:" in
    // front.
    if (std::find(programs.begin(), programs.end(), path) == programs.end()) return fail(fwp::file_not_found);
    return "app:" + path;
}

const Filter* FakeFilterPlatform::filter(const Guid& key) const {
    // Reads only the committed state and takes no lock. The pointer is good until the filters
    // vector next changes.
    for (const auto& f : state.filters) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

}  // namespace platform::firewall
