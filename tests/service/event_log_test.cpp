// The service's journal lines: what a person reads of a failure a bad network brings.
#include "service/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "errors/code.h"
#include "errors/error_texts.h"
#include "support/temp_folder.h"

namespace {

using errors::Code;

// What write_failure puts on standard error.
std::string journal_of(service::event_log::Failure what, const ipc::ServiceError& error) {
    // Standard error is captured by pointing descriptor 2 at a file in a temporary folder while
    // write_failure runs, then putting the saved descriptor back and reading the file.
    test_support::TempFolder dir;
    const std::string path = dir.path + "/stderr";
    // This flush keeps anything the test process buffered earlier out of the captured file, and
    // the flush after write_failure gets its line into the file before descriptor 2 is restored.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    FILE* file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), STDERR_FILENO);
    service::event_log::write_failure(what, error);
    std::fflush(stderr);
    // The real standard error is put back before the read, so later test output goes where it
    // normally does. fclose ends the file's own stream before the file is read back.
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(file);
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each line is a syslog-style error priority prefix, the failure's kind, the code's spelling, then
// a text. Three codes (best_route_failed, endpoint_ipv4_not_found, route_readback_mismatch) and
// the https_probe_no_answer known error, spelled https_probe_failed, get a fixed sentence for the
// person. handshake_timeout keeps its own message, and a Win32 code with no fixed form reads as
// "Win32 error 5010".
TEST(EventLog, fixed_forms_read_as_the_sentence_the_person_gets_and_other_texts_stay) {
    using service::event_log::Failure;
    const struct {
        ipc::ServiceError error;
        const char* line;
    } cases[] = {
        {errors::win32(Code::best_route_failed, 1231),
         "<3>connect failed: best_route_failed: This computer has no network connection. Check your internet "
         "connection and try again.\n"},
        {errors::bare(Code::endpoint_ipv4_not_found),
         "<3>connect failed: endpoint_ipv4_not_found: The selected server has no IPv4 address. Please choose "
         "another server.\n"},
        {errors::bare(Code::route_readback_mismatch),
         "<3>connect failed: route_readback_mismatch: Another program changed this computer's routes while "
         "connecting. Please try again.\n"},
        {errors::known(errors::Known::https_probe_no_answer),
         "<3>connect failed: https_probe_failed: The Larkspire site did not answer through the VPN. Check your "
         "internet connection and try again.\n"},
        {errors::known(errors::Known::handshake_timeout),
         "<3>connect failed: handshake_timeout: WireGuard handshake did not complete before connection "
         "timeout\n"},
        {errors::win32(Code::route_create_failed, 5010), "<3>connect failed: route_create_failed: Win32 error 5010\n"},
    };
    // Every case is written as a connect failure.
    for (const auto& c : cases) EXPECT_EQ(journal_of(Failure::connect, c.error), c.line);
}

}  // namespace
