// The gate's reading of the backend's answer.
#include "features/maintenance/app_gate.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Maintenance is on only when config is an object whose maintenance_mode is the JSON boolean true.
// A string, a number, a missing key, a config that is not an object, a top-level array and null
// all read as off.
TEST(AppGateAnswer, only_the_boolean_true_closes) {
    const struct {
        const char* answer;
        bool maintenance;
    } cases[] = {
        {R"({"config":{"maintenance_mode":true}})", true},
        {R"({"config":{"maintenance_mode":true,"other":1},"x":2})", true},
        {R"({"config":{"maintenance_mode":false}})", false},
        {R"({"config":{"maintenance_mode":"true"}})", false},
        {R"({"config":{"maintenance_mode":1}})", false},
        {R"({"config":{}})", false},
        {R"({"config":"maintenance"})", false},
        {R"({"config":[true]})", false},
        {R"({})", false},
        {R"([{"config":{"maintenance_mode":true}}])", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        // Wrapping each answer in an array and taking element 0 turns every case, null and arrays
        // included, into one QJsonValue.
        const QJsonValue v = QJsonDocument::fromJson(QByteArray("[") + c.answer + "]").array().at(0);
        EXPECT_EQ(maintenanceFromAppConfig(v), c.maintenance) << c.answer;
    }
}

}  // namespace
