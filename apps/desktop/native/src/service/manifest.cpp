/*
 * Finds the one bridge digest in the install manifest. The file is read whole and must be valid
 * UTF-8; each line is split at its first Unicode whitespace, and the first line whose trimmed name
 * matches the bridge file name, ignoring ASCII case, gives the hex that is decoded into a SHA-256.
 */
#include "service/manifest.h"

#include <sodium.h>

#include <cerrno>

#include "base/utf8.h"
#include "base/whole_file.h"
#include "service/service_paths.h"
#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace service {

ipc::Result<identity::Sha256> bridge_hash_from_manifest(std::string_view text) {
    size_t start = 0;
    // `<=` lets a last line without a line feed be read too; setting start to size + 1 ends the
    // loop. For "ab x", nl is npos, the whole text is the line, and start becomes 5.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t split = std::string_view::npos, split_len = 0;
        // A byte that is not valid UTF-8 is stepped over one at a time, so the scan always moves
        // forward.
        for (size_t i = 0; i < line.size();) {
            const auto d = base::utf8::decode(line, i);
            const size_t n = d ? d->length : 1;
            if (d && base::utf8::is_space(d->value)) {
                split = i;
                split_len = n;
                break;
            }
            i += n;
        }
        if (split == std::string_view::npos) continue;
        if (!identity::same_path_ignoring_ascii_case(base::utf8::trim_space(line.substr(split + split_len)),
                                                     bridge_file_name))
            continue;
        // Only the first line naming the bridge counts: bad hex there fails at once instead of
        // searching on.
        const std::string_view hex = base::utf8::trim_space(line.substr(0, split));
        identity::Sha256 digest{};
        size_t decoded = 0;
        // Without an end pointer the whole text must be digits, in pairs.
        if (sodium_hex2bin(digest.data(), digest.size(), hex.data(), hex.size(), nullptr, &decoded,
                           nullptr) != 0 ||
            decoded != digest.size())
            return ipc::fail(errors::bare(Code::core_hash_invalid));
        return digest;
    }
    return ipc::fail(errors::bare(Code::core_hash_missing));
}

ipc::Result<identity::Sha256> read_bridge_hash(const std::string& path) {
    auto read = base::read_whole_file(path, base::Links::follow);
    if (!read) {
        const auto& why = read.error();
        // When the file was opened but could not be read whole, EIO is reported in place of the
        // recorded error.
        return ipc::fail(errors::io(Code::install_manifest_missing, why.opened ? EIO : why.error));
    }
    const std::string& text = *read;
    if (!base::utf8::valid(text)) return ipc::fail(errors::known(Known::install_manifest_missing));
    return bridge_hash_from_manifest(text);
}

}  // namespace service
