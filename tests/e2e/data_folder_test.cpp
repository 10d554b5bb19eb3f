// The service's data folder swapped while it runs: as if someone renamed `Larkspire` away and put a
// link to a folder of theirs in its place (done here by root: the start refuses a data root that
// anyone else could change). The service reaches its data through the folder it opened at start,
// so a new user's key file, the journal and the DNS layer's files all land in that folder, under
// its new name, and nothing in the other one.
#include <unistd.h>

#include <filesystem>

#include "e2e/e2e_fixture.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

constexpr uid_t user_b = 65534;

// Every path under FOLDER, relative to it, one per line.
std::string everything_under(const std::string& folder) {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out += fs::relative(it->path(), folder).string() + "\n";
    return out;
}

class DataFolder : public RoadTest {
protected:
    void TearDown() override {
        // The names as they were, for the end's comparison of the machine.
        if (!moved_.empty()) {
            fs::remove(ours_);
            fs::rename(moved_, ours_);
        }
        RoadTest::TearDown();
    }
    std::string ours_, moved_;
};

TEST_F(DataFolder, a_swap_of_the_data_folder_while_running_redirects_no_write) {
    ours_ = inst_.data + "/Larkspire";
    moved_ = inst_.data + "/Larkspire.away";
    const std::string theirs = inst_.data + "/theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), user_b, user_b), 0);
    fs::permissions(theirs, fs::perms::all);
    fs::rename(ours_, moved_);
    fs::create_directory_symlink(theirs, ours_);

    // A new user's key, then a connect's journal and DNS state, then its end.
    Bridge b(inst_, user_b);
    const json key = b.ask(1, "public_key");
    EXPECT_TRUE(key.value("ok", false)) << key.dump() << "\n" << service_->log();
    Bridge owner(inst_);
    const json up = connect(owner, 1, /*kill_switch=*/false);
    ASSERT_TRUE(healthy(up)) << up.dump() << "\n" << service_->log();
    const std::string during = everything_under(theirs);
    const std::string kept = everything_under(moved_);
    EXPECT_EQ(phase(owner.ask(3, "disconnect")), "disconnected");

    std::printf("the other folder during the tunnel: [%s]\n", during.c_str());
    EXPECT_EQ(during, "") << "nothing written through the link";
    EXPECT_EQ(everything_under(theirs), "");
    EXPECT_NE(kept.find("recovery.jsonl"), std::string::npos) << kept;
    EXPECT_NE(kept.find("dns/"), std::string::npos) << kept;
    EXPECT_NE(kept.find("S-1-22-1-65534/"), std::string::npos) << kept;
}

}  // namespace
