/*
 * Makes one round trip to the service. It waits for a pipe instance, opens it, encodes and writes
 * the request as one frame, then reads and decodes one response frame. Each step that fails
 * returns its own error through ipc::fail, and later steps are skipped.
 */
#include "bridge/service_client.h"

#include <chrono>

#include "ipc/frame.h"

using errors::Code;

namespace bridge {
namespace {

// When client.wait finds no instance within this time, the caller gets vpn_service_unavailable.
constexpr std::chrono::milliseconds kInstanceWait{5000};

}  // namespace

ipc::Result<ipc::Response> call_service(ipc::Request request, platform::pipe::PipeClient& client) {
    auto instance = client.wait(platform::pipe::vpn_pipe_name, kInstanceWait);
    if (!instance) return ipc::fail(errors::bare(Code::vpn_service_unavailable));
    auto pipe = client.open(std::move(*instance));
    if (!pipe) return ipc::fail(errors::system(Code::pipe_connect_failed, pipe.error().code));
    auto body = ipc::encode_request(request);
    if (!body) return ipc::fail(std::move(body).error());
    // Over the limit nothing is written: the size is checked before the header goes out.
    if (auto sent = ipc::write_frame(pipe->get(), *body); !sent) return ipc::fail(std::move(sent).error());
    auto frame = ipc::read_frame(pipe->get());
    if (!frame) return ipc::fail(std::move(frame).error());
    return ipc::decode_response(*frame);
}

}  // namespace bridge
