#pragma once
// A server list for the dev backend with the cases the server screen draws differently: a country
// with two cities, a city listed twice, tagged servers, and a code that has no flag.
#include <QJsonArray>
#include <QJsonObject>

#include "support/app/app_test_support.h"

namespace screentest {

inline QJsonArray sampleServerList() {
    auto server = [](const char* code, const char* name, const char* region, int load, QJsonArray tags) {
        return QJsonObject{{"location_code", code}, {"name", name},         {"region_code", region},
                           {"ping_target", ""},     {"current_load", load}, {"capacity", 100},
                           {"tags", tags}};
    };
    return {
        server("de-fra", "Germany - Frankfurt am Main", "DE", 35, {"streaming"}),
        server("de-ber", "Germany - Berlin", "DE", 20, {}),
        server("de-fra-2", "Germany - Frankfurt am Main", "de", 10, {}),
        server("jp-tyo", "Japan - Tokyo", "JP", 50, {}),
        server("sg-sin", "Singapore", "SG", 60, {"gaming"}),
        server("us-nyc", "United States - New York", "US", 40, {}),
        server("us-lax", "United States - Los Angeles", "us", 45, {"gaming"}),
        server("lab-1", "Lab Node", "LAB", 5, {}),
    };
}

// Puts `servers` in place of the dev backend's list; false when the backend refused.
inline bool setServers(const apptest::DevBackend& dev, const QJsonArray& servers) {
    return dev.admin(QStringLiteral("/admin/servers"), {{"servers", servers}}) == 200;
}

}  // namespace screentest
