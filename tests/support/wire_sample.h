#pragma once
// The wire samples that the service's, the bridge's and the app's tests all read, so that a
// member added or renamed on one side fails the other sides' tests.
#include <string>

namespace test_support {

// The sample `name` (a file of tests/wire-samples/) as one message without its final line feed;
// fails the test when it cannot be read.
std::string wire_sample(const std::string& name);

}  // namespace test_support
