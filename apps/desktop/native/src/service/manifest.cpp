#include "service/manifest.h"

#include <cerrno>

#include "base/utf8.h"
#include "base/whole_file.h"
#include "service/service_paths.h"
#include "windows/ipc/error_texts.h"

namespace service {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ipc::Result<identity::Sha256> bridge_hash_from_manifest(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t split = std::string_view::npos, split_len = 0;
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
        const std::string_view hex = base::utf8::trim_space(line.substr(0, split));
        identity::Sha256 digest{};
        if (hex.size() != digest.size() * 2) return ipc::fail(ipc::service_error_code("core_hash_invalid"));
        for (size_t k = 0; k < digest.size(); ++k) {
            const int hi = hex_value(hex[2 * k]), lo = hex_value(hex[2 * k + 1]);
            if (hi < 0 || lo < 0) return ipc::fail(ipc::service_error_code("core_hash_invalid"));
            digest[k] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return digest;
    }
    return ipc::fail(ipc::service_error_code("core_hash_missing"));
}

ipc::Result<identity::Sha256> read_bridge_hash(const std::string& path) {
    auto read = base::read_whole_file(path, base::Links::follow);
    if (!read) {
        const auto& why = read.error();
        return ipc::fail(ipc::io_error("install_manifest_missing", why.opened ? EIO : why.error));
    }
    const std::string& text = *read;
    if (!base::utf8::valid(text)) return ipc::fail(ipc::known_error(ipc::Known::install_manifest_missing));
    return bridge_hash_from_manifest(text);
}

}  // namespace service
