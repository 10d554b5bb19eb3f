/*
 * Frames, pads, seals and opens transport messages on a Session, and decides from its age and send
 * counter whether it may still be used. open_transport checks expiry, then the replay window, then
 * the tag, and records the counter only after the tag holds.
 */
#include "session.h"

#include <algorithm>
#include <cstring>

#include "messages.h"
#include "protocol_limits.h"

namespace wg {

size_t transport_size(size_t plain_size, size_t pad_limit) {
    // With plain 45 and limit 1420, the size rounds up to 48. With plain 1419, 1424 is capped to
    // 1420. With plain 1500, the cap falls below the packet, so max keeps 1500.
    const size_t padded = std::min((plain_size + 15) / 16 * 16, pad_limit);
    return transport_overhead + std::max(padded, plain_size);
}

bool can_send(const Session& s, std::chrono::nanoseconds now) {
    return s.send_counter < limits::reject_after_messages && now - s.created < limits::reject_after_time;
}

bool can_receive(const Session& s, std::chrono::nanoseconds now) {
    return now - s.created < limits::reject_after_time;
}

std::span<uint8_t> seal_transport(Session& s, std::span<const uint8_t> plain, std::span<uint8_t> out,
                                  size_t pad_limit) {
    const size_t total = transport_size(plain.size(), pad_limit);
    const size_t padded = total - transport_overhead;
    uint8_t* payload = out.data() + transport::payload;
    store32(out.data(), type_transport);
    store32(out.data() + transport::receiver, s.remote_index);
    // Post-increment: the first message uses counter 0, which is also its AEAD nonce.
    const uint64_t counter = s.send_counter++;
    store64(out.data() + transport::counter, counter);
    // PLAIN may already sit at the payload offset of OUT for an in-place seal. memmove allows
    // overlap, and equal pointers skip the copy.
    if (!plain.empty() && plain.data() != payload) std::memmove(payload, plain.data(), plain.size());
    std::memset(payload + plain.size(), 0, padded - plain.size());
    // Sealed in place with no associated data; the tag lands after the padded payload.
    crypto::aead_seal(s.keys.send, counter, {payload, padded}, {}, payload);
    return out.first(total);
}

std::span<uint8_t> open_transport(Session& s, std::span<const uint8_t> message, std::span<uint8_t> out,
                                  std::chrono::nanoseconds now, OpenFailure& failure) {
    const uint64_t counter = load64(message.data() + transport::counter);
    if (!can_receive(s, now) || counter >= limits::reject_after_messages) {
        failure = OpenFailure::expired;
        return {};
    }
    if (!s.window.may_accept(counter)) {
        failure = OpenFailure::replayed;
        return {};
    }
    const auto sealed = message.subspan(transport::payload);
    if (!crypto::aead_open(s.keys.receive, counter, sealed, {}, out.data())) {
        failure = OpenFailure::bad_tag;
        return {};
    }
    if (!s.window.accept(counter)) {
        failure = OpenFailure::replayed;
        return {};
    }
    failure = OpenFailure::none;
    // The result still includes padding. The caller finds the packet's real length from its own IP
    // header.
    return out.first(sealed.size() - crypto::tag_size);
}

}  // namespace wg
