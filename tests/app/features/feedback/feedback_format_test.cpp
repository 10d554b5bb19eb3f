// The feedback message checks and the diagnostics it carries.
#include <gtest/gtest.h>

#include <QJsonObject>

#include "features/feedback/feedback.h"

namespace {

// Checks run on the trimmed text: blank text gets the first message, nine characters inside spaces
// are too short, and ten pass. The 2000 limit is inclusive.
TEST(Feedback, message_checks) {
    EXPECT_EQ(validateFeedbackMessage("   "), "Please describe your feedback first.");
    EXPECT_EQ(validateFeedbackMessage("  123456789  "), "Add a bit more detail (at least 10 characters).");
    EXPECT_FALSE(validateFeedbackMessage("1234567890").has_value());
    EXPECT_EQ(validateFeedbackMessage(QString(2001, QLatin1Char('x'))),
              "Message limited to 2000 characters.");
    EXPECT_FALSE(validateFeedbackMessage(QString(2000, QLatin1Char('x'))).has_value());
}

// With no controller, the snapshot falls back to the disconnected state and leaves the region and
// the load unset.
TEST(Feedback, without_a_controller_the_snapshot_is_disconnected_with_no_server) {
    const ConnectionSnapshot s = connectionSnapshot(nullptr);
    EXPECT_EQ(s.tunnelState, "disconnected");
    EXPECT_FALSE(s.regionCode.has_value());
    EXPECT_FALSE(s.loadPercent.has_value());
}

// An unset region or load becomes a JSON null rather than a missing key, so both keys are always
// present. Set values are copied as given.
TEST(Feedback, diagnostics_carry_nulls_without_a_chosen_server) {
    const QJsonObject d = feedbackDiagnostics(ConnectionSnapshot{});
    EXPECT_EQ(d.value("tunnel_state"), "disconnected");
    EXPECT_TRUE(d.value("selected_server_region").isNull());
    EXPECT_TRUE(d.value("selected_server_load_percent").isNull());
    const QJsonObject chosen = feedbackDiagnostics(ConnectionSnapshot{"connected", QStringLiteral("SG"), 60});
    EXPECT_EQ(chosen.value("selected_server_region"), "SG");
    EXPECT_EQ(chosen.value("selected_server_load_percent"), 60);
}

}  // namespace
