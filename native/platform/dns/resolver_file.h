#pragma once
// The file work of the DNS layer: its own state files and the resolver file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/whole_file.h"
#include "base/win_error.h"

namespace platform::dns {

// The whole file; a link in its place is followed only when asked.
PResult<std::string> read_file(const std::filesystem::path& p, base::Links links = base::Links::refuse);
// A state file of ours: written beside, then renamed into place, so a crash leaves old or new.
PResult<void> write_state(const std::filesystem::path& p, std::string_view data);
// Removes a file; one that is not there counts as removed.
PResult<void> remove_file(const std::filesystem::path& p);
// The resolver file's new content, replacing a link in its place.
PResult<void> write_resolver(const std::filesystem::path& p, std::string_view data);
// The resolver file as a link to TARGET again.
PResult<void> link_resolver(const std::filesystem::path& p, const std::string& target);

// The name servers a resolver file names, in its order.
std::vector<std::string> name_servers_in(std::string_view text);
// Its lines that are not name servers, comments or blank (search, domain, options...), each
// ending in a line feed.
std::string other_lines_in(std::string_view text);

}  // namespace platform::dns
