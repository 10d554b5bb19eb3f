#pragma once
// The install manifest: lines of "<hex sha256> <file name>"; the bridge's line gives the one
// digest the pipe accepts.
#include <string>
#include <string_view>

#include "identity/client_identity.h"
#include "errors/service_error.h"

namespace service {

// The bridge's digest from the manifest text (valid UTF-8).
ipc::Result<identity::Sha256> bridge_hash_from_manifest(std::string_view text);
// Reads the file, checks it is UTF-8, and takes the bridge's digest.
ipc::Result<identity::Sha256> read_bridge_hash(const std::string& path);

}  // namespace service
