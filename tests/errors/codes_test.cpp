// The compiler holds every enumerator to a spelling and a fixed text to its enumerator; what it
// cannot see is a spelling given twice, left empty or not in the wire's snake_case.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "errors/code.h"
#include "errors/service_error.h"

namespace {

using errors::Code;

// Far past the last enumerator: the walk sees where the spellings end.
constexpr int walk_limit = 4096;

// The enumerators take no explicit values, so they are the values from zero up to the first
// one without a spelling.
std::vector<Code> all_codes() {
    std::vector<Code> codes;
    for (int i = 0; i < walk_limit && !errors::spelling(static_cast<Code>(i)).empty(); ++i)
        codes.push_back(static_cast<Code>(i));
    return codes;
}

bool snake_case(std::string_view s) {
    if (s.empty() || s.front() == '_' || s.back() == '_' || s.find("__") != std::string_view::npos)
        return false;
    if (!std::islower(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) &&
            c != '_')
            return false;
    return true;
}

TEST(ErrorCodes, every_enumerator_has_one_snake_case_spelling_of_its_own) {
    const auto codes = all_codes();
    ASSERT_GT(codes.size(), 100u);
    std::map<std::string_view, int> seen;
    for (Code c : codes) {
        const std::string_view s = errors::spelling(c);
        EXPECT_TRUE(snake_case(s)) << static_cast<int>(c) << ": \"" << s << "\"";
        const auto [at, fresh] = seen.emplace(s, static_cast<int>(c));
        EXPECT_TRUE(fresh) << "\"" << s << "\" spells enumerators " << at->second << " and "
                           << static_cast<int>(c);
    }
}

TEST(ErrorCodes, no_spelling_follows_the_end_of_the_walk) {
    const int end = static_cast<int>(all_codes().size());
    for (int i = end; i < walk_limit; ++i)
        EXPECT_TRUE(errors::spelling(static_cast<Code>(i)).empty())
            << "enumerator " << i << " follows one without a spelling";
}

TEST(ErrorCodes, a_code_read_from_the_wire_matches_its_enumerator_by_spelling) {
    for (Code c : all_codes()) {
        const auto read = errors::WireCode::read(std::string(errors::spelling(c)));
        EXPECT_EQ(read, c) << errors::spelling(c);
        EXPECT_EQ(read, errors::WireCode(c)) << errors::spelling(c);
    }
    const auto unknown = errors::WireCode::read("a_code_of_a_newer_service");
    EXPECT_EQ(unknown.spelling(), "a_code_of_a_newer_service");
    for (Code c : all_codes()) EXPECT_FALSE(unknown == c) << errors::spelling(c);
}

// The compiler refuses a code compared with a text or made from one; a spelling copied into a
// call site as a text, compared through spelling() or made into a code as the wire's is what it
// cannot see.
TEST(ErrorCodes, no_code_is_spelled_outside_the_catalogue) {
    namespace fs = std::filesystem;
    const fs::path root = LK_NATIVE_SOURCES;
    const std::regex from_text(R"(spelling\(\)\s*[!=]=\s*"|wire_error\(|WireCode::read\(\s*")");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
        if (fs::relative(p, root).begin()->string() == "errors") continue;
        ++files;
        std::ifstream in(p);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (Code c : all_codes()) {
            const std::string quoted = "\"" + std::string(errors::spelling(c)) + "\"";
            EXPECT_EQ(source.find(quoted), std::string::npos) << p << " spells " << quoted;
        }
        EXPECT_FALSE(std::regex_search(source, from_text))
            << p << " compares a code with a text or makes one from it";
    }
    EXPECT_GT(files, 50);
}

}  // namespace
