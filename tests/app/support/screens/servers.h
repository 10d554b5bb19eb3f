#pragma once
// A server list for the dev backend with the cases the server screen draws differently: a country
// with two cities, a city listed twice, tagged servers, and a code that has no flag.
#include <QJsonArray>
#include <QJsonObject>

#include "support/app/app_test_support.h"

namespace screentest {

inline QJsonArray sampleServerList() {
    auto server = [](const char* code, const char* name, const char* region, int load, QJsonArray tags) {
        // With what a connect needs (the dev backend's peer gives them back), so any city connects.
        return QJsonObject{{"location_code", code},
                           {"name", name},
                           {"region_code", region},
                           {"ping_target", ""},
                           {"current_load", load},
                           {"capacity", 100},
                           {"tags", tags},
                           {"endpoint", "127.0.0.1:51830"},
                           {"server_public_key", "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s="},
                           {"dns", QJsonArray{"10.0.0.1"}}};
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
