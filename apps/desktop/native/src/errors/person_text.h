#pragma once
// What a person reads of the service's failures that a bad network brings, on screen and in the
// journal. Several messages are fixed in their form (a code alone, a Windows error number, the
// resolver's own words); each of those has a sentence here that says what happened and what to
// do. The service's own sentences for such failures stand as they are.
#include <optional>
#include <string_view>

namespace errors {

// The sentence for MESSAGE (a ServiceError's message, as the bridge relays it to the app), or
// nullopt when it is no failure of this kind.
std::optional<std::string_view> person_text(std::string_view message);

}  // namespace errors
