#include "service/event_log.h"

#include <cstdio>
#include <string>

#include "errors/person_text.h"

namespace service::event_log {
namespace {

std::string_view what_failed(Failure what) {
    switch (what) {
        case Failure::connect:
            return "connect failed";
        case Failure::teardown:
            return "teardown failed";
        case Failure::recovery:
            return "recovery failed";
        case Failure::client_refused:
            return "client refused";
        case Failure::dns_rewrite:
            return "dns rewrite not saved";
    }
    return "failed";
}

}  // namespace

std::string journal_line(Priority priority, std::string_view text) {
    std::string line = "<" + std::to_string(static_cast<int>(priority)) + ">";
    line += text;
    // A system or library text with a line break in it still makes one line.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    return line;
}

void write_line(Priority priority, std::string_view text) {
    const std::string line = journal_line(priority, text);
    // One call for the whole line: the pipe thread and the stop may write at the same time.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void write_failure(Failure what, const ipc::ServiceError& error) {
    // A fixed form (a code, a Windows number) reads as the sentence a person gets on screen.
    const std::string_view message = errors::person_text(error.message).value_or(error.message);
    write_line(Priority::error, std::string(what_failed(what)) + ": " + error.code.spelling() + ": " + std::string(message));
}

void write_app_permit_left_out(std::string_view why) {
    write_line(Priority::warning, "app permit left out: " + std::string(why));
}

}  // namespace service::event_log
