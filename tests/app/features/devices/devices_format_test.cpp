// The device lines: subtitles by status and age, the header count.
#include <gtest/gtest.h>

#include "features/devices/device_management_model.h"

namespace {

// now is fixed so that each age is exact. Ages are truncated, never rounded: 59 minutes 59 seconds
// gives 59 minutes, and 25 hours gives 1 day. Units change at one hour and at 24 hours. A revoked
// device shows its status whatever its age.
TEST(Devices, subtitles_by_status_and_last_seen_age) {
    const QDateTime now(QDate(2025, 3, 10), QTime(10, 0));
    struct Case {
        const char* status;
        std::optional<qint64> secondsAgo;
        const char* text;
    };
    for (const Case& c : {Case{"revoked", 60, "Status: revoked"}, Case{"active", std::nullopt, "Aktif"},
                          Case{"active", 59 * 60 + 59, "Terakhir dilihat 59 menit lalu"},
                          Case{"active", 3600, "Terakhir dilihat 1 jam lalu"},
                          Case{"active", 23 * 3600 + 59 * 60, "Terakhir dilihat 23 jam lalu"},
                          Case{"active", 24 * 3600, "Terakhir dilihat 1 hari lalu"},
                          Case{"active", 25 * 3600, "Terakhir dilihat 1 hari lalu"},
                          Case{"active", 30, "Terakhir dilihat 0 menit lalu"},
                          // A clock ahead of ours is no negative age.
                          Case{"active", -600, "Terakhir dilihat 0 menit lalu"}}) {
        // lastSeenAt stays unset unless the case gives an age, so the nullopt case is a device
        // that has never been seen.
        RegisteredDevice d{"id", "Laptop", c.status, std::nullopt};
        if (c.secondsAgo) d.lastSeenAt = now.addSecs(-*c.secondsAgo);
        EXPECT_EQ(deviceSubtitle(d, now).toStdString(), c.text)
            << c.status << " " << c.secondsAgo.value_or(-1);
    }
}

// Only the status "active" is counted: one revoked device out of three leaves 2, and an empty list
// gives 0.
TEST(Devices, header_counts_only_active_devices) {
    EXPECT_EQ(activeDevicesText({}), "0 perangkat aktif");
    EXPECT_EQ(
        activeDevicesText({{"a", "A", "active", {}}, {"b", "B", "revoked", {}}, {"c", "C", "active", {}}}),
        "2 perangkat aktif");
}

}  // namespace
